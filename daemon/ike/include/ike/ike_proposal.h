// Proposals between the rule lookups and the SA payload code: an interface
// through which a proposal is filled parameter by parameter, and the
// engine's compact container of parameter sets per protocol.
#pragma once

#include <stdint.h>

// Filled by the rule lookups, read by the SA payload code.
class IkeSaProposal {
public:
    virtual ~IkeSaProposal() = default;
    virtual uint32_t numParamSets(uint32_t protocol) const = 0;
    // The next addParam for this protocol starts a new set.
    virtual void endParamSet(uint32_t protocol) = 0;
    virtual uint32_t preferredDhGroup() const = 0;
    // Adds a value of kind 0-9 to the protocol's last set; with exclusive, a
    // kind that already has a value fails; a value already present is kept once.
    // Not nodiscard: builders pass fixed protocols and kinds, so false means only
    // a second exclusive value (the first stays) or no room left (the sets hold what fitted).
    virtual bool addParam(uint32_t protocol, uint32_t kind, uint32_t value, bool exclusive) = 0;
};

// Parameter sets per protocol (IKE slot, AH, ESP), each a record of ten
// start indexes into one value array. Built in order: protocol after
// protocol, a set's values before the next set.
class IkeSaSingleProposal : public IkeSaProposal {
public:
    static constexpr unsigned kKinds = 10;

    IkeSaSingleProposal() = default;
    ~IkeSaSingleProposal() override { release(); }
    IkeSaSingleProposal(const IkeSaSingleProposal&) = delete;
    IkeSaSingleProposal& operator=(const IkeSaSingleProposal&) = delete;

    uint32_t numParamSets(uint32_t protocol) const override;
    void endParamSet(uint32_t protocol) override;
    uint32_t preferredDhGroup() const override { return dhGroup; }
    bool addParam(uint32_t protocol, uint32_t kind, uint32_t value, bool exclusive) override;

    // The n-th value of the kind in the set, 0 when absent; more tells
    // whether another value of the kind follows (when the set exists).
    uint32_t getParam(uint32_t protocol, uint32_t kind, uint32_t set, uint32_t n, bool* more = nullptr) const;
    bool lastParam(uint32_t protocol, uint32_t kind, uint32_t set, uint32_t n) const;
    // False (and this emptied) when equal to other over the masked
    // protocols; otherwise other takes this one's contents (this emptied), true.
    [[nodiscard]] bool cmpAndMove(IkeSaSingleProposal& other, uint32_t mask);

    uint16_t protocols() const { return protocols_; }
    void clear() { release(); }

    uint32_t dhGroup = 0;

private:
    static int slotOf(uint32_t protocol);
    // The record index of set i of the protocol's slot, or -1.
    int record(int slot, uint32_t set) const;
    uint16_t start(int record, unsigned kind) const { return index_[record * kKinds + kind]; }
    [[nodiscard]] bool growIndex();
    [[nodiscard]] bool growValues();
    void release();

    uint16_t protocols_ = 0;
    uint16_t counts_[3] = {0, 0, 0};
    uint16_t open_ = 0;
    // index_: kKinds starts per record, then one closing start; inline 22 bytes.
    uint16_t indexInline_[11] = {0};
    uint16_t* index_ = indexInline_;
    uint16_t indexBytes_ = 2;
    uint32_t valuesInline_[32] = {0};
    uint32_t* values_ = valuesInline_;
    uint16_t valueCapacity_ = 128;  // bytes
};

// The transform of one protocol as the SA payload code, the exchanges and
// the policy lookups exchange it.
struct IkeSaParams {
    uint16_t protocol = 0;
    uint32_t respLifeSeconds = 0;  // announced by the peer (or the policy's rating)
    uint64_t respLifeKbytes = 0;
    uint32_t rating = 0;
    // 0 method or mode, 1 integrity, 2 cipher, 3 compression, 4 PRF or ESN,
    // 5 DH group, 6 lifetime seconds, 7-8 lifetime kilobytes (low word first), 9 packets.
    uint32_t transform[10] = {0};

    uint32_t lifeSeconds() const { return transform[6]; }
    uint64_t lifeKbytes() const { return (uint64_t)transform[8] << 32 | transform[7]; }
    // Lowers the lifetimes in force (words 6-8) to the announced ones where
    // those are nonzero and shorter (or none is in force); true when either changed.
    bool respLifetime();
};
