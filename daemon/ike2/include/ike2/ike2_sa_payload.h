// The IKEv2 SA payload (RFC 7296 section 3.3): the transform-id tables
// against the engine's algorithm ids, the structure check of a received
// payload, the readers that turn a proposal into one protocol slot's
// choices (refused transforms with their texts), the walk over the
// payload's proposal numbers, and the log rendering.
//
// The choice among the parsed slots (the policy's ratings) and the forming
// of the payload sit on top of `ike2ParseSa`'s per-number callback.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "ike/ike_attributes.h"
#include "ike/ike_log.h"
#include "ike/ike_proposal.h"
#include "ike/ike_types.h"
#include "ike/ike_wire.h"
#include "journal/log_ids.h"

class IkeInMessage;
class IkeSa;

// Transform types and their CrossDeps bits (bit = 1 << (type - 1)); 0x20
// stands for the Key Length attribute.
enum : uint8_t { IKE2_TT_ENCR = 1, IKE2_TT_PRF = 2, IKE2_TT_INTEG = 3, IKE2_TT_DH = 4, IKE2_TT_ESN = 5 };
enum : uint32_t {
    IKE2_TB_ENCR = 0x01,
    IKE2_TB_PRF = 0x02,
    IKE2_TB_INTEG = 0x04,
    IKE2_TB_DH = 0x08,
    IKE2_TB_ESN = 0x10,
    IKE2_TB_KEYLEN = 0x20,
};

// Protocol bits of a proposal number's protocol set and of IkeSaParams.
enum : uint16_t { IKE2_PB_AH = 1, IKE2_PB_ESP = 2, IKE2_PB_IPCOMP = 4, IKE2_PB_IKE = 0x100 };

// Parse error codes (CrossDeps::error).
enum : uint32_t {
    IKE2_PE_PROTOCOL = 1,
    IKE2_PE_DUP_PROTOCOL = 2,
    IKE2_PE_SPI_SIZE = 3,
    IKE2_PE_TRANSFORM_TYPE = 4,
    IKE2_PE_TRANSFORM_ID = 5,
    IKE2_PE_UNSUPPORTED_ID = 6,
    IKE2_PE_PROHIBITED_ID = 7,
    IKE2_PE_DH_DIFFER = 8,
    IKE2_PE_MIXED = 9,
    IKE2_PE_ONLY_NONE = 10,
    IKE2_PE_ATTR_TYPE = 13,
    IKE2_PE_ATTR_VALUE = 16,
    IKE2_PE_MISSING = 17,
    IKE2_PE_PROHIBITED = 18,
};

// Message errors returned by the walk over the proposal numbers (reason << 16 | notify).
enum : uint32_t {
    IKE2_SA_SAME_NUMBER = 0x8a0010,  // a repeated proposal number without the private extension
    IKE2_SA_AMBITIOUS = 0x8b0010,    // a response with more than one proposal number
    IKE2_SA_NONE_INITIATOR = 0x62000e,
    IKE2_SA_NONE_RESPONDER = 0x63000e,
    // A proposal or transform that does not fit in the bytes that hold it
    // (127, as the structure check's refusal without an error of its own).
    IKE2_SA_MALFORMED = 0x7f0010,
};

// The private extension: the product's own vendor ID (bit 0 of a vendor-ID set).
constexpr uint32_t IKE2_VB_OWN = 1;

// A proposal substructure.
class Ike2Proposal {
public:
    explicit Ike2Proposal(const uint8_t* at) : p_(at) {}
    uint8_t last() const { return p_[0]; }
    uint16_t length() const { return ikeGet16(p_ + 2); }
    uint8_t number() const { return p_[4]; }
    uint8_t protocol() const { return p_[5]; }
    uint8_t spiSize() const { return p_[6]; }
    uint8_t transforms() const { return p_[7]; }
    const uint8_t* spi() const { return p_ + 8; }
    const uint8_t* firstTransform() const { return p_ + 8 + spiSize(); }
    const uint8_t* bytes() const { return p_; }

private:
    const uint8_t* p_;
};

// A transform substructure.
class Ike2Transform {
public:
    explicit Ike2Transform(const uint8_t* at) : p_(at) {}
    uint8_t last() const { return p_[0]; }
    uint16_t length() const { return ikeGet16(p_ + 2); }
    uint8_t type() const { return p_[4]; }
    uint16_t id() const { return ikeGet16(p_ + 6); }
    const uint8_t* attributes() const { return p_ + 8; }
    uint32_t attributesLength() const { return length() >= 8 ? length() - 8u : 0u; }
    const uint8_t* bytes() const { return p_; }

private:
    const uint8_t* p_;
};

// One row of a transform-id table. id 0 with a name: supported by the
// protocol but not by the engine (error 6).
enum : uint8_t {
    IKE2_TF_PRIVATE = 0x01,     // only with the private extension
    IKE2_TF_NOT_IKE = 0x02,     // refused in a proposal for IKE (error 7)
    IKE2_TF_KEYLEN = 0x04,      // Key Length required
    IKE2_TF_KEYLEN_OPT = 0x08,  // Key Length allowed, 128 bits when absent
    IKE2_TF_COMBINED = 0x10,    // carries its own integrity check
};
struct Ike2TransformRow {
    uint16_t id;
    uint32_t engine;  // ciphers without their key code where Key Length applies
    const char* name;
    uint8_t flags;
};
// The row of a transform id of a type, or null (ESN has no table).
const Ike2TransformRow* ike2TransformRow(uint8_t type, uint16_t id);
// The transform id that forms an engine id of a type under a vendor-ID
// set; -1 when none (unlisted, or private without the extension). The
// engine value 1 forms id 0 for integrity and DH; ESN takes 1 (off) and 2 (on).
int ike2TransformIdOf(uint8_t type, uint32_t engine, uint32_t vids);
// The name the log shows for a transform id: the table's name, in angle
// brackets when the engine lacks it, null when unknown or private without
// flag bit 0.
const char* ike2TransformName(uint8_t type, uint16_t id, uint32_t flags, char (&scratch)[24]);
// Diffie-Hellman groups: the engine id of a group number (0 "NONE" gives
// 1; unsupported, unknown, or private without the extension give 0), and
// the group number of an engine id (-1 when none).
uint32_t dhConvertI2L(uint16_t group, uint32_t vids);
int dhConvertL2I(uint32_t engine, uint32_t vids);
// "Encryption", "PRF", "Integrity", "Group", "ESN"; "?" otherwise.
const char* ike2TypeName(uint8_t type);

// The engine protocol of an IKEv2 protocol id and SPI size; 255 with
// message error 137 (protocol above 3) or 130 (SPI size) recorded.
uint8_t Ike2getProtoNum(IkeInMessage* msg, uint8_t protocol, uint8_t spiSize);
// The IKEv2 protocol id of an engine protocol: AH 2, ESP 3, IKE 1, else 0.
uint8_t Ike2ProtoNum2Proto(unsigned number);

// Structure check of a received SA payload; false refuses the message
// (with a message error recorded, or none: the engine then says 127).
[[nodiscard]] bool checkPldSA2(IkeInMessage* msg, IkePayload pld);

// The transform readers: each writes its word of params and reads the
// attributes; false refuses the transform with the reason in deps (none
// recorded for a silently refused Key Length). deps.kind carries the
// proposal's protocol (IKE2_PB_ bits, low byte: 1 AH, 2 ESP, 0 IKE).
[[nodiscard]] bool processTransformENCRYPTION(const Ike2Transform* t, unsigned flags, CrossDeps& deps,
                                              IkeSaParams* params);
[[nodiscard]] bool processTransformPRF(const Ike2Transform* t, unsigned flags, CrossDeps& deps, IkeSaParams* params);
[[nodiscard]] bool processTransformINTEGRITY(const Ike2Transform* t, unsigned flags, CrossDeps& deps,
                                             IkeSaParams* params);
[[nodiscard]] bool processTransformDH(const Ike2Transform* t, unsigned flags, CrossDeps& deps, IkeSaParams* params);
[[nodiscard]] bool processTransformESN(const Ike2Transform* t, unsigned flags, CrossDeps& deps, IkeSaParams* params);
[[nodiscard]] bool processAttrENCRYPTION(IkeAttribute attr, uint32_t flags, CrossDeps& deps, IkeSaParams* params);
[[nodiscard]] bool processAttr0(IkeAttribute attr, uint32_t flags, CrossDeps& deps, IkeSaParams* params);
void printAttrENCRYPTION(IkeAttribute attr, IkeLogBuffer& out, uint32_t flags);

// Writes the text of the recorded parse error ("Proposal 1 (ESP): ...")
// into out (emptied first) and clears the error; false when none was
// recorded. Nothing is written while out is off.
[[nodiscard]] bool describeParseError(unsigned flags, const Ike2Proposal* proposal, CrossDeps& deps, IkeLogBuffer& out);

// Log rendering of an SA payload; flag bit 0 names the private ids.
void printPldSA2(IkePayload pld, IkeLogBuffer& out, uint32_t flags, IkeSa* sa);

// One protocol of one proposal number as parsed: the current choice of
// each type (wire position of the transform, 0xFF none), the refused
// transform positions, the proposed DH groups, and the parameters of the
// first accepted transform of each type.
struct Ike2SaSlot {
    const uint8_t* proposal = nullptr;
    uint16_t protocol = 0;  // IKE2_PB_
    bool ok = false;
    bool mixed = false;  // normal and combined-mode ciphers both accepted
    uint32_t seen = 0;   // transform types accepted
    uint32_t allowed = 0, required = 0;
    uint8_t current[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    uint64_t refused[4] = {0, 0, 0, 0};
    std::vector<uint32_t> groups;  // engine ids of the accepted DH transforms, wire order
    IkeSaParams params;
    // Per wire position: the transform type (0 unknown) and, when
    // accepted, the IkeSaParams word it gives; where the transform starts.
    std::vector<uint8_t> type;
    std::vector<uint32_t> word;
    std::vector<const uint8_t*> at;

    bool isRefused(unsigned pos) const { return (refused[pos >> 6] >> (pos & 63)) & 1; }
    void refuse(unsigned pos) { refused[pos >> 6] |= 1ull << (pos & 63); }
    // The transform at a wire position the parse walked (pos below at.size()).
    Ike2Transform transform(unsigned pos) const { return Ike2Transform(at[pos]); }
};

// The starts of a proposal's transforms, as many as its count says, each
// inside the proposal's own length (which the caller bounded by the
// payload). False, with `at` emptied, when the SPI or a transform runs
// past that length or a transform is shorter than its header.
[[nodiscard]] bool ike2ProposalTransforms(const Ike2Proposal& p, std::vector<const uint8_t*>& at);

// What the parse of a received payload needs of its exchange.
struct Ike2SaParseInput {
    uint16_t protocols = IKE2_PB_IKE;  // protocols the payload may carry
    bool dh = false;                   // the exchange carries a KE payload
    bool rekey = false;                // an IKE SA rekey: IKE proposals carry an 8-byte SPI
    bool responder = true;
    uint32_t flags = 0;  // bit 0: the private extension
    // The responder's DH candidates: every group id the initiator offered,
    // in order, without duplicates (null: not collected).
    std::vector<uint16_t>* candidates = nullptr;
    // Logging of refused proposals (log 85, 86) above these levels.
    TLogIdent ident = IkeLogger::lid;  // the exchange's identity
    unsigned logLevel = 0;
};

// The protocols of one proposal number.
struct Ike2SaGroup {
    uint8_t number = 0;
    uint16_t protocols = 0;  // protocol bits met in this number
    bool ok = false;         // every slot parsed
    Ike2SaSlot slot[2];      // 0 IKE or AH, 1 ESP
};

// Parses one proposal into its slot (steps of protocol check and transform
// reading); true when it parsed without error. The proposal's 8-byte
// header and its length are the caller's to bound by the payload; the
// transforms are read only inside that length (a proposal whose transforms
// do not fit is refused). `firstGroups` is the DH group set of an earlier
// slot of the same number (null for the first).
[[nodiscard]] bool ike2ParseProposal(const Ike2Proposal& p, const Ike2SaParseInput& in, uint16_t metInNumber,
                                     const std::vector<uint32_t>* firstGroups, Ike2SaSlot& slot, IkeLogBuffer& log);

// Walks an SA payload number by number: each proposal number is parsed
// into a group and handed to onGroup, which returns false to stop. The
// payload's length must lie within the datagram; its layout is bounded
// here again, whatever check ran before. Returns 0, or IKE2_SA_MALFORMED
// (a proposal or transform past the bytes that hold it), IKE2_SA_SAME_NUMBER
// (a repeated number without the private extension) / IKE2_SA_AMBITIOUS (a
// second number in a response); nothing is handed on then.
uint32_t ike2ParseSa(IkePayload pld, const Ike2SaParseInput& in, const std::function<bool(Ike2SaGroup&)>& onGroup);

// What the choice asks of the policy: the rating of a proposal number's
// protocol set and of one candidate transform set. Ratings: low 12 bits
// the value (0 best, 4095 and above refused), negative when the rule no
// longer exists; a candidate's refusal may name elements with
// IKE2_RB_ bits. The exchange answers them with the policy lookups.
class Ike2SaRater {
public:
    virtual ~Ike2SaRater() = default;
    virtual int32_t rateProtoSet(uint16_t protocols) = 0;
    // index: -1 at the initiator (a check of the responder's choice), else
    // the count of better choices found so far.
    virtual int32_t rateTransform(int index, uint16_t protocols, const IkeSaParams& params) = 0;
};
enum : uint32_t {
    IKE2_RB_PROTOCOLS = 0x1000,
    IKE2_RB_INTEG = 0x2000,
    IKE2_RB_ENCR = 0x4000,
    IKE2_RB_PRF = 0x10000,
    IKE2_RB_DH = 0x20000,
};
constexpr uint32_t IKE2_RATING_REFUSED = 4095;
// At most this many rating calls per SA payload: past them the best choice
// found so far stands (or none), so a peer's thousands of transform
// combinations cannot hold the SA's thread.
constexpr unsigned IKE2_SA_MAX_RATINGS = 4096;

// The chosen proposal.
struct Ike2SaChoice {
    uint8_t proposalNumber = 0;
    uint16_t chosen = 0;                             // protocol bits
    IkeSaParams params[2];                           // slot 0 IKE or AH, slot 1 ESP
    uint32_t dhGroup = 0;                            // engine id, 0 none
    const uint8_t* peerSpi[2] = {nullptr, nullptr};  // inside the payload
    uint8_t peerSpiSize[2] = {0, 0};
    uint32_t result = 0;  // an exchange result (reason << 16 | detail) to record, 0 none
    unsigned ratingCalls = 0;
    bool limited = false;  // the rating limit cut the search short
};

// Chooses one proposal of an SA payload (walked as ike2ParseSa walks it: its
// layout bounded whatever check ran before): groups by number, rates
// each number's protocol set and searches each slot's transform
// combinations. Initiator of an IKE SA rekey: `current` holds the SA's
// algorithms, which the answer must repeat (no rater call). Returns 0 (a
// choice, or a result recorded in out.result) or a message error:
// IKE2_SA_MALFORMED, IKE2_SA_SAME_NUMBER, IKE2_SA_AMBITIOUS, IKE2_SA_NONE_INITIATOR,
// IKE2_SA_NONE_RESPONDER. Logs 88, 90 and 91 above log level 0.
uint32_t ike2ChooseSa(IkePayload pld, const Ike2SaParseInput& in, Ike2SaRater& rater, Ike2SaChoice& out,
                      const IkeSaParams* current = nullptr);

// What forming an SA payload needs of its exchange.
struct Ike2SaFormInput {
    bool dh = false;    // a KE payload goes with it (else no DH transforms)
    uint32_t vids = 0;  // the exchange's offered and approved vendor ids (bit 0: the private extension)
    // The inbound SPIs reserved for the exchange: AH (0) and ESP (1), 4 wire bytes each.
    const uint8_t* spi[2] = {nullptr, nullptr};
    const uint8_t* ikeSpi = nullptr;  // this side's new IKE SPI (8 wire bytes) when an IKE SA is rekeyed
    // The initiator's DH candidates: every group written is appended once.
    std::vector<uint16_t>* candidates = nullptr;
    TLogIdent ident = IkeLogger::lid;
    unsigned logLevel = 0;  // log 108 (a skipped algorithm) above 1
};

// The offer of an initiator: the policy's proposals in the order fetched
// (consecutive equal ones formed once); each parameter set becomes one
// proposal number (an AH and ESP bundle: every pair, the AH set fastest),
// a set mixing normal and combined-mode ciphers two numbers. Writes the
// whole payload (generic header included; next payload and flags 0) into
// out. Returns 0 or an exchange result LP/<code> (reason 82 << 16 | code)
// with the value it is about in *value.
uint32_t ike2FormSaOffer(const std::vector<const IkeSaSingleProposal*>& proposals, const Ike2SaFormInput& in,
                         std::vector<uint8_t>& out, uint32_t* value);
// The responder's answer: one proposal with the chosen number, per chosen
// protocol the chosen transform of each type.
uint32_t ike2FormSaAnswer(const Ike2SaChoice& choice, const Ike2SaFormInput& in, std::vector<uint8_t>& out,
                          uint32_t* value);
