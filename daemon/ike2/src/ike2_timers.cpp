// The IKEv2 SA's timers and limits.
#include "ike2/ike2_timers.h"

#include "ike/ike_clock.h"
#include "ike/ike_host.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa.h"
#include "ike/ike_timer.h"
#include "settingstore/server.h"

namespace {

typedef basekit::ObjectLevelLockable::Lock Lock;

// The initiator's retransmission backoff, seconds.
const uint8_t kBackoff[10] = {1, 1, 1, 1, 2, 2, 2, 3, 3, 5};

// Falls back to 0 when the host gives no random data; ike2RekeyPoint then returns its latest
// point.
uint16_t random16() {
    uint16_t r = 0;
    if (!ikeHost().getRandomData(reinterpret_cast<uint8_t*>(&r), 2)) r = 0;
    return r;
}

bool jitterOn() { return LPARAMS::server.IKE.IPSEC_LIFETIME_JITTER.getValue(); }
uint32_t exchangeTimeout() { return (uint32_t)LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue(); }

}  // namespace

// Picks the second of the lifetime at which rekeying starts; a larger r moves it earlier. Lifetime
// 3600 and timeout 30 give 3570 down to 3541. A lifetime of 60 takes the second formula, with q =
// 20, and gives 41 down to 22. The products are 64-bit because r * timeout can exceed 32 bits.
uint32_t ike2RekeyPoint(uint32_t lifetime, uint32_t timeout, uint16_t r) {
    if ((uint64_t)lifetime > 3ull * timeout) return lifetime - timeout - (uint32_t)(((uint64_t)r * timeout) >> 16);
    const uint32_t q = lifetime / 3;
    return 2 * q + 1 - (uint32_t)(((uint64_t)r * q) >> 16);
}

unsigned ike2DeferDelay(unsigned retries, bool immediate) {
    return immediate ? 1 : kBackoff[retries < 9 ? retries : 9];
}

Ike2SaTimers::Ike2SaTimers(IkeSa* sa) : jitter(8192), sa_(sa) {
    // The jitter becomes 8192 to 16383; checkTraffic uses it as bytes and, divided by 2048, as 4
    // to 7 messages.
    if (jitterOn()) jitter = 8192 + (random16() >> 3);
}

Ike2SaTimers::~Ike2SaTimers() { delDeferTimer(); }

void Ike2SaTimers::setSaTimer() {
    uint32_t lifetime;
    time_t created;
    {
        Lock lock(*sa_);
        lifetime = sa_->expireTime;
        created = sa_->creationTime;
    }
    if (lifetime == 0) return;
    const uint32_t point = ike2RekeyPoint(lifetime, exchangeTimeout(), jitterOn() ? random16() : 0);
    const uint32_t elapsed = (uint32_t)(ikeNow() - created);
    // A rekey point already passed still arms the timer, one second ahead.
    sa_->addTimer(point > elapsed ? point - elapsed : 1);
}

void Ike2SaTimers::expired(bool force) {
    const time_t now = ikeNow();
    // The timer serves twice: at the rekey point it starts a rekey, and it is armed again below
    // for the hard end. From a nonzero reauthTime on no rekey starts here, so the SA runs out at
    // its lifetime.
    if ((force || sa_->goal > 1) && (reauthTime == 0 || now < (time_t)reauthTime)) rekeySa(IKE2_REASON_LIFETIME, true);
    time_t hard;
    {
        Lock lock(*sa_);
        hard = sa_->expireTime != 0 ? sa_->creationTime + (time_t)sa_->expireTime : 0;
    }
    if (hard == 0) return;  // no lifetime: nothing expires
    if (now >= hard) {
        IkeRequestDeleteIkeSa del(IKE2_REASON_LIFETIME);
        (void)sa_->scheduleEvent(&del, false);  // refused only by a dead SA, which needs no delete
    } else {
        sa_->addTimer((unsigned)(hard - now));
    }
}

void Ike2SaTimers::rekeySa(uint32_t reason, bool deleteOld) {
    if (sa_->getState() < IKE_STATE_LIVE) return;
    sa_->status(IKE_STATE_REKEYING);
    IkeRequestRekeyIkeSa rekey(sa_, reason, deleteOld, 0);
    sa_->processEventNR(&rekey, true);
}

void Ike2SaTimers::checkTraffic() {
    uint64_t sent, received, limit;
    uint32_t msgSent, msgReceived, msgLimit, active;
    {
        Lock lock(*sa_);
        sent = sa_->stats.encBytesSent;
        received = sa_->stats.encBytesReceived;
        limit = sa_->expireTraffic;
        msgSent = sa_->stats.encMessagesSent;
        msgReceived = sa_->stats.encMessagesReceived;
        msgLimit = sa_->expireEncMessages;
        active = sa_->activeExchanges[0] + sa_->activeExchanges[1];
    }
    bool soft = false, hard = false;
    if (limit != 0) {
        const uint64_t most = sent > received ? sent : received;
        // The margin is 2048 bytes per active exchange plus one more, and the jitter. With no
        // exchange active, jitter 8192 and a limit of 1000000, rekeying starts at 989760 bytes in
        // the busier direction.
        soft = most + 2048ull * (active + 1) + jitter >= limit;
        hard = most >= limit;
    }
    if (msgLimit != 0) {
        const uint64_t most = msgSent > msgReceived ? msgSent : msgReceived;
        soft = soft || most + 34 + 2ull * active + jitter / 2048 >= msgLimit;
        hard = hard || most >= msgLimit;
    }
    if (soft) rekeySa(IKE2_REASON_TRAFFIC, true);
    if (hard) sa_->destroy(IKE2_REASON_TRAFFIC);
}

bool Ike2SaTimers::setDeferTimer(bool immediate) {
    if (deferTimer_ != 0) return true;
    const time_t now = ikeNow();
    // The deadline is set on the first try only, so later retries share one exchange timeout.
    if (deferRetries_ == 0) deferDeadline_ = now + exchangeTimeout();
    if (now >= deferDeadline_) return false;
    unsigned delay = ike2DeferDelay(deferRetries_, immediate);
    if ((time_t)delay > deferDeadline_ - now) delay = (unsigned)(deferDeadline_ - now);
    deferTimer_ = timerService.addTimer(delay, IKE_TIMER_VERSION, sa_);
    // Stopping at 255 keeps the count from wrapping to 0, which would set a new deadline.
    if (deferRetries_ < 255) ++deferRetries_;
    return true;
}

void Ike2SaTimers::delDeferTimer() {
    // Reset even with no timer pending, so the next deferral gets a fresh deadline.
    deferRetries_ = 0;
    if (deferTimer_ == 0) return;
    // A timer that already fired has its event waiting in the SA's queue.
    if (!timerService.delTimer(deferTimer_, IKE_TIMER_VERSION, sa_)) sa_->removeEvent(&dftimer);
    deferTimer_ = 0;
}
