#include "journal/log_limiter.h"

#include <time.h>
#include <unistd.h>

#include "basekit/accounts.h"
#include "cmdlink/session.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "message_hooks.h"
#include "settingstore/server.h"

namespace elog {

namespace {
thread_local HeldBackLines* t_heldBack = nullptr;
}  // namespace

LogLimiter::LogLimiter(unsigned intervalSeconds, size_t maxKeys, unsigned burst)
    : interval_(intervalSeconds), maxKeys_(maxKeys), burst_(burst != 0 ? burst : 1) {}

int64_t LogLimiter::Now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

size_t LogLimiter::Keys() const {
    std::lock_guard<std::mutex> guard(lock_);
    return slots_.size();
}

// A slot whose interval has passed with nothing held back is as good as
// none, so it makes room for a new key.
LogLimiter::Slot* LogLimiter::SlotOf(const std::string& key, int64_t now) {
    auto found = slots_.find(key);
    if (found != slots_.end()) return &found->second;
    if (slots_.size() >= maxKeys_) {
        for (auto it = slots_.begin(); it != slots_.end();)
            it = now >= it->second.start + interval_ && it->second.heldBack == 0 ? slots_.erase(it) : std::next(it);
    }
    if (slots_.size() >= maxKeys_) return &shared_;
    return &slots_[key];
}

bool LogLimiter::Admit(const std::string& key, uint32_t& heldBack, uint32_t lines) {
    return Admit(key, Now(), heldBack, lines);
}

bool LogLimiter::Admit(const std::string& key, int64_t now, uint32_t& heldBack, uint32_t lines) {
    std::lock_guard<std::mutex> guard(lock_);
    Slot* slot = SlotOf(key, now);
    if (slot->written == 0 || now >= slot->start + interval_) {
        slot->start = now;
        slot->written = 0;
    }
    if (slot->written >= burst_) {
        slot->heldBack = lines > UINT32_MAX - slot->heldBack ? UINT32_MAX : slot->heldBack + lines;
        return false;
    }
    ++slot->written;
    heldBack = slot->heldBack;
    slot->heldBack = 0;
    return true;
}

void LogLimiter::HoldBack(const std::string& key, uint32_t lines) {
    std::lock_guard<std::mutex> guard(lock_);
    Slot* slot = SlotOf(key, Now());
    slot->heldBack = lines > UINT32_MAX - slot->heldBack ? UINT32_MAX : slot->heldBack + lines;
}

HeldBackLines::HeldBackLines() : outer_(t_heldBack) { t_heldBack = this; }

HeldBackLines::~HeldBackLines() { t_heldBack = outer_; }

bool hold_back_line() {
    HeldBackLines* lines = t_heldBack;
    if (lines == nullptr) return false;
    if (lines->count_ != UINT32_MAX) ++lines->count_;
    return true;
}

PeerLogLimiter::PeerLogLimiter(unsigned intervalSeconds, size_t maxPeers) : limiter_(intervalSeconds, maxPeers) {}

PeerLogLimiter::Scope::Scope(PeerLogLimiter& limiter, const BridgeSession& session) : limiter_(limiter) {
    const bridge::PeerCredentials& peer = session.Credentials();
    // Peers the kernel did not name share one count.
    uid_ = peer.known ? peer.uid : UINT32_MAX;
    limited_ = !peer.known || (peer.uid != getuid() &&
                               !basekit::is_administrator_uid(peer.uid, LPARAMS::server.ADMIN.ADMIN_GROUP.getValue()));
    if (!limited_) return;
    key_ = std::to_string(uid_);
    admitted_ = limiter_.limiter_.Admit(key_, heldBack_, 0);
    if (!admitted_) lines_.emplace();
}

PeerLogLimiter::Scope::~Scope() {
    if (!limited_) return;
    if (!admitted_) {
        const uint32_t count = lines_->Count();
        lines_.reset();
        if (count != 0) limiter_.limiter_.HoldBack(key_, count);
        return;
    }
    if (heldBack_ == 0) return;
    const uint32_t interval = limiter_.limiter_.IntervalSeconds();
    TLogMessage(LOG_MSG_SYSTEM_MESSAGES_SAME_KIND_ONES, no_log_ident())
        .append_attr(message_t::attr_t::u32, &heldBack_, sizeof heldBack_)
        .append_attr(message_t::attr_t::u32, &uid_, sizeof uid_)
        .append_attr(message_t::attr_t::u32, &interval, sizeof interval);
}

}  // namespace elog
