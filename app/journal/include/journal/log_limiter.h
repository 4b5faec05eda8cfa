// Limits on the log lines that outside input makes the system write (an
// open bridge command of a local user, a refusal sent to a peer of a link),
// so that nobody can roll the earlier lines out of the event log: one line,
// or one command's lines, per key (the peer) and interval is let through,
// the lines held back are counted, and the count goes with the next lines
// let through.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "journal/log_catalogue.h"

class BridgeSession;

namespace elog {

class JOURNAL_API LogLimiter {
public:
    // The bound of the refusals of what arrives from the network, which any
    // sender can cause: a burst of 10 lines per 5 seconds (one key).
    static constexpr unsigned kRefusalBurst = 10;
    static constexpr unsigned kRefusalIntervalSeconds = 5;

    // At most maxKeys keys have intervals of their own; further keys share
    // one. Each key may have `burst` lines in an interval.
    LogLimiter(unsigned intervalSeconds, size_t maxKeys, unsigned burst = 1);
    LogLimiter(const LogLimiter&) = delete;
    LogLimiter& operator=(const LogLimiter&) = delete;

    // True when the key may have its line written now; heldBack is then the
    // number of lines held back for the key since the last one let through.
    // A refusal counts `lines` lines held back (0 for a caller that counts
    // them afterwards with HoldBack).
    bool Admit(const std::string& key, uint32_t& heldBack, uint32_t lines = 1);
    // The same at a time of the monotonic clock, in seconds.
    bool Admit(const std::string& key, int64_t now, uint32_t& heldBack, uint32_t lines = 1);
    // Counts lines held back for a key that Admit refused.
    void HoldBack(const std::string& key, uint32_t lines);

    unsigned IntervalSeconds() const { return interval_; }
    size_t Keys() const;

    // Seconds of the monotonic clock that Admit uses.
    static int64_t Now();

private:
    struct Slot {
        int64_t start = 0;     // when the interval of the lines written began
        unsigned written = 0;  // lines written in it
        uint32_t heldBack = 0;
    };
    Slot* SlotOf(const std::string& key, int64_t now);

    const unsigned interval_;
    const size_t maxKeys_;
    const unsigned burst_;
    mutable std::mutex lock_;
    std::map<std::string, Slot> slots_;
    Slot shared_;  // the keys that found no room
};

// While one lives, the log lines queued on its thread are counted and
// dropped instead of written (lines that report lost lines excepted).
class JOURNAL_API HeldBackLines {
public:
    HeldBackLines();
    ~HeldBackLines();
    HeldBackLines(const HeldBackLines&) = delete;
    HeldBackLines& operator=(const HeldBackLines&) = delete;

    uint32_t Count() const { return count_; }

private:
    HeldBackLines* outer_;
    uint32_t count_ = 0;

    friend bool hold_back_line();
};

// For the bridge's open commands: the lines that one command of a peer
// outside the administrators' group logs on its thread are written once
// per interval and user id, and held back otherwise. Administrators' peers
// (by user id: root, a user whose primary group is root's, a member of
// ADMIN_GROUP, or the daemon's own user) are never limited. After lines let
// through, the count held back before them is logged (message 661).
class JOURNAL_API PeerLogLimiter {
public:
    static constexpr unsigned kDefaultInterval = 60;

    explicit PeerLogLimiter(unsigned intervalSeconds = kDefaultInterval, size_t maxPeers = 1024);

    // Lives on the command's thread for the command's work.
    class JOURNAL_API Scope {
    public:
        Scope(PeerLogLimiter& limiter, const BridgeSession& session);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        // The lines of this command are written (not held back).
        bool Admitted() const { return admitted_; }

    private:
        PeerLogLimiter& limiter_;
        std::string key_;
        uint32_t uid_ = 0;
        bool limited_ = false;  // the peer is not an administrator
        bool admitted_ = true;
        uint32_t heldBack_ = 0;
        std::optional<HeldBackLines> lines_;
    };

private:
    LogLimiter limiter_;
};

}  // namespace elog
