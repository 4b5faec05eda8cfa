// The cluster library's counters: per kind of message, what was sent and
// received, and when the node entered and left each mode. Handed out whole
// (516 bytes, host order) by command 4 of bridge module 19.
#pragma once

#include <stdint.h>

#include <string>

#include "basekit/locks.h"
#include "clustersync/mcast_transp.h"

namespace HA {

#pragma pack(push, 1)
struct triple_t {
    uint64_t messages;
    uint64_t bytes;
    uint64_t errors;
};
struct category_t {
    triple_t sent;
    triple_t recv;
};
struct totalstats_t {
    uint32_t single_start_at, single_stop_at, single_start_count;
    uint32_t active_start_at, active_stop_at, active_start_count;
    uint32_t passive_start_at, passive_stop_at, passive_start_count;
    category_t total;
    category_t create_ike_sa;
    category_t update_ike_sa;
    category_t delete_ike_sa;
    category_t request_ike_sa_list;
    category_t get_ike_sa;
    category_t unknown;
    category_t ikecfg_sync;
    category_t ikecfg_del;
    category_t ikecfg_clear;
};
#pragma pack(pop)
static_assert(sizeof(totalstats_t) == 516, "the bridge form of the statistics is 516 bytes");

// The bridge form: the 516 bytes of the record, field by field in host order.
void EncodeStatistics(const totalstats_t& stats, std::string& out);

extern totalstats_t g_ha_stats;
extern basekit::ObjectLevelLockable g_ha_stats_lock;

// Holds the statistics lock for its lifetime and gives the record.
class stats_lock_t {
public:
    stats_lock_t() : guard_(g_ha_stats_lock) {}
    stats_lock_t(const stats_lock_t&) = delete;
    stats_lock_t& operator=(const stats_lock_t&) = delete;
    totalstats_t* operator->() { return &g_ha_stats; }
    totalstats_t& operator*() { return g_ha_stats; }

    // The start of a mode period (the other open periods end now).
    void ModeSingleStart();
    void ModePassiveStart();
    void ModeActiveStart();

    // One send's result added to the category's and the total's sent
    // triples: messages and errors by socket, the inner bytes sent.
    void CountSent(category_t totalstats_t::*category, const send_result_t& result);
    // A datagram handed to the receiver, empty or not: the total's received
    // messages and bytes; an empty one also an error of the total.
    void CountReceived(uint32_t length);
    // A datagram the transport dropped before handing it on (a seal that
    // did not open, a replay): an error of the total received.
    void CountReceiveDropped();
    // A received datagram of that category (its kind, or the id of a
    // listener message): messages and bytes of the category's received triple.
    void CountReceivedIn(category_t totalstats_t::*category, uint32_t length);
    // A received datagram refused by a check: an error of the category's
    // received triple and of the total's (once when the category is the total).
    void CountReceiveError(category_t totalstats_t::*category);

private:
    basekit::ObjectLevelLockable::Lock guard_;
};

}  // namespace HA
