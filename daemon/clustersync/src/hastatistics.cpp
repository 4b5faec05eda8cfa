// The cluster library's counters and mode periods, under one lock.
#include "clustersync/hastatistics.h"

#include <string.h>
#include <time.h>

namespace HA {

totalstats_t g_ha_stats = {};
basekit::ObjectLevelLockable g_ha_stats_lock;

namespace {

// The three mode periods, by their fields.
struct period_t {
    uint32_t totalstats_t::*start_at;
    uint32_t totalstats_t::*stop_at;
    uint32_t totalstats_t::*start_count;
};
constexpr period_t kSingle = {&totalstats_t::single_start_at, &totalstats_t::single_stop_at,
                              &totalstats_t::single_start_count};
constexpr period_t kPassive = {&totalstats_t::passive_start_at, &totalstats_t::passive_stop_at,
                               &totalstats_t::passive_start_count};
constexpr period_t kActive = {&totalstats_t::active_start_at, &totalstats_t::active_stop_at,
                              &totalstats_t::active_start_count};
constexpr period_t kPeriods[] = {kSingle, kPassive, kActive};

// The entered period starts now; every other open period ends now.
void enter(totalstats_t& stats, const period_t& entered) {
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    stats.*entered.start_at = now;
    stats.*entered.stop_at = 0;
    ++(stats.*entered.start_count);
    for (const period_t& other : kPeriods) {
        if (other.start_at == entered.start_at) continue;
        if (stats.*other.start_at != 0 && stats.*other.stop_at == 0) stats.*other.stop_at = now;
    }
}

void add(triple_t& triple, uint64_t messages, uint64_t bytes, uint64_t errors) {
    triple.messages += messages;
    triple.bytes += bytes;
    triple.errors += errors;
}

}  // namespace

void stats_lock_t::ModeSingleStart() { enter(g_ha_stats, kSingle); }
void stats_lock_t::ModePassiveStart() { enter(g_ha_stats, kPassive); }
void stats_lock_t::ModeActiveStart() { enter(g_ha_stats, kActive); }

void stats_lock_t::CountSent(category_t totalstats_t::*category, const send_result_t& result) {
    for (triple_t* triple : {&(g_ha_stats.*category).sent, &g_ha_stats.total.sent})
        add(*triple, result.sent, result.bytes, result.failed);
}

void stats_lock_t::CountReceived(uint32_t length) { add(g_ha_stats.total.recv, 1, length, length == 0 ? 1 : 0); }

void stats_lock_t::CountReceiveDropped() { add(g_ha_stats.total.recv, 0, 0, 1); }

void stats_lock_t::CountReceivedIn(category_t totalstats_t::*category, uint32_t length) {
    add((g_ha_stats.*category).recv, 1, length, 0);
}

void stats_lock_t::CountReceiveError(category_t totalstats_t::*category) {
    add((g_ha_stats.*category).recv, 0, 0, 1);
    if (category != &totalstats_t::total) add(g_ha_stats.total.recv, 0, 0, 1);
}

namespace {
template <typename T>
void put(std::string& out, T value) {
    char bytes[sizeof(T)];
    memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}
}  // namespace

void EncodeStatistics(const totalstats_t& stats, std::string& out) {
    out.clear();
    out.reserve(sizeof(totalstats_t));
    for (uint32_t value : {stats.single_start_at, stats.single_stop_at, stats.single_start_count, stats.active_start_at,
                           stats.active_stop_at, stats.active_start_count, stats.passive_start_at,
                           stats.passive_stop_at, stats.passive_start_count})
        put(out, value);
    for (const category_t* category :
         {&stats.total, &stats.create_ike_sa, &stats.update_ike_sa, &stats.delete_ike_sa, &stats.request_ike_sa_list,
          &stats.get_ike_sa, &stats.unknown, &stats.ikecfg_sync, &stats.ikecfg_del, &stats.ikecfg_clear})
        for (const triple_t* triple : {&category->sent, &category->recv})
            for (uint64_t value : {triple->messages, triple->bytes, triple->errors}) put(out, value);
}

}  // namespace HA
