// Ike2Exchanges: the message-id window of one direction of an IKEv2 SA.
// The slot of message id m is slot m mod size; a window of size 0 has only
// its inline slot. The window grows (at most 256 slots) and never shrinks;
// its margins only grow, except by cluster synchronisation and import.
//
// Slots are the engine's IkeExchangeStub; a slot carries its message id in
// network order (as the engine forms it), the margins here are host order.
#pragma once

#include <stdint.h>

#include <memory>

#include "ike/ike_exchange.h"

class IkeSa;
class Ike2Exchange;

// Results of the responder's addExchange.
enum : int { IKE2_WND_FITS = 0, IKE2_WND_OLD = 1, IKE2_WND_OUTSIDE = 2 };
// Result of the initiator's addExchange.
enum : int { IKE2_WND_FULL = 0, IKE2_WND_TAKEN = 1 };

constexpr uint32_t IKE2_WND_MAX = 256;

class Ike2Exchanges {
public:
    // The window of the SA's requests (responder false) or the peer's.
    Ike2Exchanges(IkeSa* sa, bool responder);
    ~Ike2Exchanges();
    Ike2Exchanges(const Ike2Exchanges&) = delete;
    Ike2Exchanges& operator=(const Ike2Exchanges&) = delete;

    // Initiator window: the next request of this side takes the right
    // margin. Full (0) while that slot holds an exchange; a probe (null) or
    // a tied exchange gives 1.
    [[nodiscard]] int addExchange(Ike2Exchange* x);
    // Responder window: whether a request with that id fits (0), is old (1)
    // or outside the window / its slot busy (2); a fitting exchange is tied.
    [[nodiscard]] int addExchange(Ike2Exchange* x, uint32_t mid);
    // The message-id-0 exchange of cluster synchronisation.
    void addZeroExchange(Ike2Exchange* x);
    // The request's integrity was verified: its slot takes its id and the
    // margins move past every approved id.
    void approveExchange(Ike2Exchange* x);
    // Cluster synchronisation: every slot emptied (running exchanges end
    // with status 92), both margins := mid.
    void setLeftMargin(uint32_t mid);
    IkeExchangeStub* getExchangeStub(uint32_t mid);
    // The index-th occupied slot (inline slot first); null past the last.
    IkeExchangeStub* getExchangeInfo(unsigned index);
    // Grows to k slots (k <= 1 or not above the size: nothing; above 256: 256).
    void wndSize(uint32_t k);
    // Empties every slot and the array (size 0); the margins stay.
    void clear();

    uint32_t size() const { return size_; }
    uint32_t left() const { return left_; }
    uint32_t right() const { return right_; }
    uint32_t tied() const { return tied_; }
    // The message-id-0 slot exists only once a synchronisation used it (few
    // SAs ever do); then it stays, with its last message, until the window
    // goes. zeroSlot makes it; the others do not.
    IkeExchangeStub& zeroSlot();
    IkeExchangeStub* zeroSlotIfAny() const { return zero_.get(); }
    IkeExchange* zeroExchange() const { return zero_ ? zero_->exchange : nullptr; }
    IkeExchangeStub& inlineSlot() { return inline_; }
    // Cluster import and synchronisation set the margins directly.
    void setMargins(uint32_t left, uint32_t right) {
        left_ = left;
        right_ = right;
    }
    // A tied exchange went away (the SA's delExchange).
    void untie() {
        if (tied_ > 0) --tied_;
    }
    bool responder() const { return responder_; }

    static bool occupied(const IkeExchangeStub& s) { return s.exchange != nullptr || !s.lastMessage.empty(); }
    static uint32_t slotMid(const IkeExchangeStub& s) { return __builtin_bswap32(s.mid); }

private:
    IkeExchangeStub& slotOf(uint32_t mid);
    void emptySlot(IkeExchangeStub& s, bool dropExchange);
    void moveSlot(IkeExchangeStub& from, IkeExchangeStub& to);

    IkeSa* sa_;
    bool responder_;
    IkeExchangeStub inline_;
    std::unique_ptr<IkeExchangeStub[]> slots_;
    uint32_t size_ = 0;
    uint32_t left_ = 0;
    uint32_t right_ = 0;
    uint32_t tied_ = 0;
    std::unique_ptr<IkeExchangeStub> zero_;
};
