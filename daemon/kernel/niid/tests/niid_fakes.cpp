/*
 * Answers the calls made into the kernel link and the filter database by writing them into one
 * process-wide record, which a test reads back afterwards. The functions here take the record's
 * lock, so calls may arrive from another thread than the test's. The mutex is not recursive: code
 * that already holds it must read the fields directly, since pushCount() or rebindCount() would
 * lock it again.
 */
#include "niid_fakes.h"

#include "filtdb/filtdb.h"
#include "kernel/kern_calls.h"

namespace nt {

Calls& calls() {
    static Calls c;
    return c;
}

// Sets accept back to true as well, so a test that refused pushes does not affect the next one.
void Calls::reset() {
    std::lock_guard<std::mutex> guard(lock);
    accept = true;
    pushes.clear();
    nullArrays = rebinds = haActive = haPassive = 0;
    broadcastReloads.clear();
    multicastReloads.clear();
}
size_t Calls::pushCount() {
    std::lock_guard<std::mutex> guard(lock);
    return pushes.size();
}
int Calls::rebindCount() {
    std::lock_guard<std::mutex> guard(lock);
    return rebinds;
}

}  // namespace nt

bool niid_update(const niid_k_t* entries, uint32_t count) {
    nt::Calls& c = nt::calls();
    std::lock_guard<std::mutex> guard(c.lock);
    std::vector<nt::pushed_entry_t> pushed;
    if (entries == nullptr) ++c.nullArrays;
    // Names and addresses are copied, so the record does not depend on the caller's table after
    // the return.
    for (uint32_t i = 0; i < count; ++i)
        pushed.push_back({entries[i].phys_name,
                          entries[i].addr_count ? std::vector<uint32_t>(entries[i].addr_list,
                                                                        entries[i].addr_list + entries[i].addr_count)
                                                : std::vector<uint32_t>(),
                          entries[i].flags});
    c.pushes.push_back(pushed);
    // A refused push has been recorded too, so pushCount() counts attempts, not successes.
    return c.accept;
}

bool pktcore_disp_ha_set_active() {
    std::lock_guard<std::mutex> guard(nt::calls().lock);
    ++nt::calls().haActive;
    return true;
}

bool pktcore_disp_ha_set_passive() {
    std::lock_guard<std::mutex> guard(nt::calls().lock);
    ++nt::calls().haPassive;
    return false;
}

bool lp_filtdb_autopass_broadcast_reload(const std::vector<uint32_t>& addresses) {
    std::lock_guard<std::mutex> guard(nt::calls().lock);
    nt::calls().broadcastReloads.push_back(addresses);
    return true;
}

bool lp_filtdb_autopass_multicast_reload(const std::vector<uint32_t>& locals, uint16_t port, uint32_t group,
                                         __log_level& level) {
    std::lock_guard<std::mutex> guard(nt::calls().lock);
    nt::calls().multicastReloads.push_back({locals, port, group, level.level});
    return true;
}
