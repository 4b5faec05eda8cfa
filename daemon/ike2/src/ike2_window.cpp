// The message-id windows of an IKEv2 SA.
#include "ike2/ike2_window.h"

#include "ike/ike_in_message.h"
#include "ike/ike_sa.h"
#include "ike/ike_timer.h"
#include "ike2/ike2_exchange.h"

namespace {

uint32_t net(uint32_t mid) { return __builtin_bswap32(mid); }

}  // namespace

Ike2Exchanges::Ike2Exchanges(IkeSa* sa, bool responder) : sa_(sa), responder_(responder) {
    inline_.sa = sa;
    inline_.typeRole = responder ? 1 : 0;
}

IkeExchangeStub& Ike2Exchanges::zeroSlot() {
    if (!zero_) {
        zero_.reset(new IkeExchangeStub);
        zero_->sa = sa_;
        zero_->typeRole = responder_ ? 1 : 0;
    }
    return *zero_;
}

Ike2Exchanges::~Ike2Exchanges() { clear(); }

IkeExchangeStub& Ike2Exchanges::slotOf(uint32_t mid) { return size_ == 0 ? inline_ : slots_[mid % size_]; }

void Ike2Exchanges::emptySlot(IkeExchangeStub& s, bool dropExchange) {
    // The slot's clear ends a running exchange (IKE SA deleted, or the SA's
    // own reason) without handing the slot back to the SA.
    s.clear(dropExchange);
    s.exchange = nullptr;
    s.lastMessage.clear();
    s.mid = 0;
    s.goal = 0;
    s.typeRole = responder_ ? 1 : 0;
}

int Ike2Exchanges::addExchange(Ike2Exchange* x) {
    IkeExchangeStub& s = slotOf(right_);
    if (s.exchange != nullptr) return IKE2_WND_FULL;
    if (x == nullptr) return IKE2_WND_TAKEN;
    x->messageId = right_;
    x->window = this;
    s.lastMessage.clear();
    s.tieExchange(net(right_), x, 0);
    ++right_;
    if (right_ - left_ > size_) left_ = right_ - size_;
    ++tied_;
    return IKE2_WND_TAKEN;
}

int Ike2Exchanges::addExchange(Ike2Exchange* x, uint32_t mid) {
    IkeExchangeStub* s = nullptr;
    if (size_ == 0) {
        if (mid < right_) return IKE2_WND_OLD;
        if (mid > right_) return IKE2_WND_OUTSIDE;
        s = &inline_;
        // A window of one: the slot still holding the previous exchange is busy.
        if (s->exchange != nullptr) return slotMid(*s) == mid ? IKE2_WND_OLD : IKE2_WND_OUTSIDE;
    } else {
        if (mid < left_) return IKE2_WND_OLD;
        // Only ids below left + size: the slot of left + size is the slot of
        // left, which a late request for left still needs.
        if (mid - left_ >= size_) return IKE2_WND_OUTSIDE;
        s = &slots_[mid % size_];
        if (occupied(*s) && slotMid(*s) == mid) return IKE2_WND_OLD;
        if (s->exchange != nullptr) return IKE2_WND_OUTSIDE;
    }
    if (x != nullptr) {
        // The slot keeps its previous id until the request is approved.
        s->tieExchange(s->mid, x, 0);
        x->messageId = mid;
        x->window = this;
        ++tied_;
    }
    return IKE2_WND_FITS;
}

void Ike2Exchanges::addZeroExchange(Ike2Exchange* x) {
    IkeExchangeStub& zero = zeroSlot();
    emptySlot(zero, true);
    zero.tieExchange(0, x, 0);
    x->messageId = 0;
    x->window = this;
    ++tied_;
}

void Ike2Exchanges::approveExchange(Ike2Exchange* x) {
    if (x == nullptr || (zero_ && x->stub == zero_.get())) return;
    const uint32_t m = x->messageId;
    IkeExchangeStub& s = x->stub != nullptr ? *x->stub : slotOf(m);
    if (slotMid(s) != m) {
        // An IKE_AUTH continuing in the slot of its IKE_SA_INIT keeps that
        // answer for retransmitted IKE_SA_INIT requests.
        const bool keepInit = s.mid == 0 && x->exchangeType() == IKE_XCHG_AUTH;
        if (!keepInit) s.lastMessage.clear();
        s.mid = net(m);
    }
    if (m >= right_) right_ = m + 1;
    if (size_ == 0) left_ = m;
    if (left_ == m) {
        ++left_;
        while (size_ > 0) {
            const IkeExchangeStub& next = slots_[left_ % size_];
            if (!occupied(next) || slotMid(next) != left_ || left_ >= right_) break;
            ++left_;
        }
    }
}

void Ike2Exchanges::setLeftMargin(uint32_t mid) {
    auto drop = [this](IkeExchangeStub& s) {
        if (s.exchange != nullptr) {
            IkeExchange* x = s.exchange;
            if (x->result == 0 || x->result == IKE2_STATUS_CREATED) {
                x->result = IKE2_STATUS_MID_SYNC;
                x->resultValue = 0;
            }
            if (tied_ > 0) --tied_;
        }
        emptySlot(s, true);
    };
    if (size_ == 0) {
        drop(inline_);
    } else {
        for (uint32_t i = 0; i < size_; ++i) drop(slots_[(left_ + i) % size_]);
        if (occupied(inline_)) drop(inline_);
    }
    left_ = right_ = mid;
}

IkeExchangeStub* Ike2Exchanges::getExchangeStub(uint32_t mid) {
    if (occupied(inline_) && slotMid(inline_) == mid) return &inline_;
    if (size_ == 0 || mid >= right_) return nullptr;
    IkeExchangeStub& s = slots_[mid % size_];
    return occupied(s) && slotMid(s) == mid ? &s : nullptr;
}

IkeExchangeStub* Ike2Exchanges::getExchangeInfo(unsigned index) {
    if (occupied(inline_)) {
        if (index == 0) return &inline_;
        --index;
    }
    for (uint32_t i = 0; i < size_; ++i) {
        if (!occupied(slots_[i])) continue;
        if (index == 0) return &slots_[i];
        --index;
    }
    return nullptr;
}

void Ike2Exchanges::moveSlot(IkeExchangeStub& from, IkeExchangeStub& to) {
    to.seq = from.seq;
    to.mid = from.mid;
    to.typeRole = from.typeRole;
    to.goal = from.goal;
    to.lastMessage = static_cast<IkeOutMessage&&>(from.lastMessage);
    to.exchange = from.exchange;
    if (to.exchange != nullptr) to.exchange->stub = &to;
    // The slot's timer and a timer event already queued follow the slot.
    if (from.timer != 0) {
        to.timer = from.timer;
        // A timer that fired has no entry to move.
        (void)timerService.editTimer(from.timer, IKE_TIMER_SLOT, &from, &to);
        from.timer = 0;
    }
    if (sa_ != nullptr) sa_->editEvent(&from, &to);
    from.exchange = nullptr;
    from.mid = 0;
    from.goal = 0;
    from.typeRole = responder_ ? 1 : 0;
}

void Ike2Exchanges::wndSize(uint32_t k) {
    if (k <= 1) return;
    if (k > IKE2_WND_MAX) k = IKE2_WND_MAX;
    if (k <= size_) return;
    std::unique_ptr<IkeExchangeStub[]> fresh(new IkeExchangeStub[k]);
    for (uint32_t i = 0; i < k; ++i) {
        fresh[i].sa = sa_;
        fresh[i].typeRole = responder_ ? 1 : 0;
    }
    if (size_ == 0) {
        if (right_ != 0) {
            // The inline slot's content moves to the slot of its id.
            if (occupied(inline_)) moveSlot(inline_, fresh[slotMid(inline_) % k]);
        } else {
            // A fresh slot 0 must not look like an answered message id 0.
            fresh[0].mid = 0xFFFFFFFFu;
        }
    } else {
        for (uint32_t i = 0; i < size_; ++i)
            if (slots_[i].mid != 0) moveSlot(slots_[i], fresh[slotMid(slots_[i]) % k]);
    }
    slots_ = std::move(fresh);
    size_ = k;
}

void Ike2Exchanges::clear() {
    emptySlot(inline_, true);
    for (uint32_t i = 0; i < size_; ++i) emptySlot(slots_[i], true);
    if (zero_) emptySlot(*zero_, true);
    slots_.reset();
    size_ = 0;
    tied_ = 0;
}
