// The timer policy of an IKEv2 SA: its rekey point inside the lifetime, the
// expiry that rekeys and then deletes, the rekey trigger, the traffic limits
// with their jitter, and the defer timer that holds back new exchanges
// after a temporary failure. It works on the version-independent SA (its
// lifetime, counters, queue and the engine's timer service); the IKEv2 SA
// owns one.
#pragma once

#include <stdint.h>
#include <time.h>

class IkeSa;

// Reasons (the high half of the deletion word).
constexpr uint32_t IKE2_REASON_LIFETIME = 0x150000;  // 21 "Lifetime expired"
constexpr uint32_t IKE2_REASON_TRAFFIC = 0x190000;   // 25 "Traffic limit exceeded"
// The defer timer's kind in the SA's timer events.
constexpr unsigned IKE2_TIMER_DEFER = 3;

// The rekey point, seconds after creation, of lifetime L under exchange
// timeout T with the random value r (0: no jitter).
uint32_t ike2RekeyPoint(uint32_t lifetime, uint32_t timeout, uint16_t r);
// The delay of the defer timer's arm number retries (before the deadline cut).
unsigned ike2DeferDelay(unsigned retries, bool immediate);

class Ike2SaTimers {
public:
    // Draws the traffic jitter: 8192, or 8192 + (R >> 3) with jitter on.
    explicit Ike2SaTimers(IkeSa* sa);
    ~Ike2SaTimers();
    Ike2SaTimers(const Ike2SaTimers&) = delete;
    Ike2SaTimers& operator=(const Ike2SaTimers&) = delete;

    // Arms the SA timer for the rekey point (none for lifetime 0).
    void setSaTimer();
    // The SA timer fired: rekey (established with child SAs, or a
    // management session, and no reauthentication due), then the hard expiry.
    void expired(bool force);
    // Moves a live SA to phase E and queues its rekey at the front.
    void rekeySa(uint32_t reason, bool deleteOld);
    // After every protected message: rekey at the soft limit, destroy at the hard one.
    void checkTraffic();
    // Holds back new exchanges; false once deferring has gone on for
    // EXCHANGE_TIMEOUT since the first arm.
    [[nodiscard]] bool setDeferTimer(bool immediate);
    void delDeferTimer();
    bool deferArmed() const { return deferTimer_ != 0; }
    // The defer timer's event ran on the SA.
    void deferFired() { deferTimer_ = 0; }
    uint64_t deferKey() const { return deferTimer_; }

    uint32_t jitter;
    uint32_t reauthTime = 0;  // absolute; 0 none

private:
    IkeSa* sa_;
    uint64_t deferTimer_ = 0;
    uint8_t deferRetries_ = 0;
    time_t deferDeadline_ = 0;
};
