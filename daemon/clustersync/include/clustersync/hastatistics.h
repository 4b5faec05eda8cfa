// The cluster library's counters: per kind of message, what was sent and
// received, and when the node entered and left each mode. Handed out whole
// (516 bytes, host order) by command 4 of bridge module 19.
#pragma once

#include <stdint.h>

#include "basekit/locks.h"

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

extern totalstats_t g_ha_stats;
extern basekit::ObjectLevelLockable g_ha_stats_lock;

// Holds the statistics lock for its lifetime and gives the record.
class stats_lock_t {
public:
    stats_lock_t();
    ~stats_lock_t();
    stats_lock_t(const stats_lock_t&) = delete;
    stats_lock_t& operator=(const stats_lock_t&) = delete;
    totalstats_t* operator->() { return &g_ha_stats; }
    totalstats_t& operator*() { return g_ha_stats; }

    // The start of a mode period (the other open periods end now).
    void ModeSingleStart();
    void ModePassiveStart();
    void ModeActiveStart();
};

}  // namespace HA
