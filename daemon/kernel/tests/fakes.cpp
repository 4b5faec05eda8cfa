/*
 * Stands in for the kernel link's receivers and keeps what they were called with: the function's
 * name, its numbers and a copy of the bytes behind its pointers. Static initialisation at the end
 * enters the receivers in the link's table, so a test only has to link this code. Events arrive on
 * the listener's thread while the test reads the list from its own, so g_mu guards it and readers
 * get copies. Two macros leave the filter events or the interface names to the real
 * implementations.
 */
#include "fakes.h"

#include <stdio.h>
#include <string.h>

#include <mutex>

#include "kernel/kern_receivers.h"
#ifdef KT_FAKES_NO_FILTER_EVENTS
#include "filtdb/filtdb.h"
#endif
#ifdef KT_FAKES_NO_INTERFACES
#include "niid/niid_manager.h"
#endif

namespace kt45 {

namespace {
std::mutex g_mu;
std::vector<Recorded> g_recorded;

void record(const char* name, std::vector<uint64_t> args, std::vector<uint8_t> bytes = {}) {
    std::lock_guard<std::mutex> g(g_mu);
    g_recorded.push_back({name, std::move(args), std::move(bytes)});
}

// Copies the entries as they lie in memory, so a record stays valid after the receiver has
// returned. With n of 0 the pointer is not touched.
std::vector<uint8_t> spis(const _spi_with_proto* a, uint32_t n) {
    std::vector<uint8_t> v;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&a[i]);
        v.insert(v.end(), p, p + sizeof a[i]);
    }
    return v;
}

// The inbound list comes first, then the outbound one, both n long, then 16 bytes for each
// selector range. With n = 2 and one range, the range starts after four entries.
std::vector<uint8_t> soft(const _spi_with_proto* in, const _spi_with_proto* out, uint32_t n,
                          const kern_sel_block_t* sel) {
    std::vector<uint8_t> v = spis(in, n), o = spis(out, n);
    v.insert(v.end(), o.begin(), o.end());
    for (uint32_t i = 0; i < sel->count; i++) {
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&sel->ranges[i]);
        v.insert(v.end(), p, p + 16);
    }
    return v;
}
}  // namespace

std::atomic<bool> accept_dynamic_filter{true};
void (*on_static_filter_destroyed)();

std::vector<Recorded> recorded() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_recorded;
}
std::vector<std::string> recordedNames() {
    std::vector<std::string> v;
    // recorded() takes g_mu itself, so this function must not hold it. The loop keeps the returned
    // copy alive until it ends.
    for (const auto& r : recorded()) v.push_back(r.name);
    return v;
}
size_t recordedCount() {
    std::lock_guard<std::mutex> g(g_mu);
    return g_recorded.size();
}
void clearRecorded() {
    std::lock_guard<std::mutex> g(g_mu);
    g_recorded.clear();
}

}  // namespace kt45

namespace {

using kt45::record;

void LPSADB_sa_start_dpd(uint64_t ref) { record(__func__, {ref}); }
void LPSADB_sa_stop_dpd() { record(__func__, {}); }
void LPSADB_sa_esp_udp_peer_changed(uint64_t ref, uint32_t address, uint16_t port) {
    record(__func__, {ref, address, port});
}
void LPSADB_ike_sa_ref_updated() { record(__func__, {}); }
// __func__ is evaluated inside each generated function, so every record carries that receiver's
// own name. The HARD variant below also records both list lengths, as they may differ and the
// joined bytes alone would not show where the outbound list starts.
#define SOFT(name)                                                                                    \
    void name(uint64_t ref, const _spi_with_proto* in, const _spi_with_proto* out, uint32_t count,    \
              const kern_sel_block_t* sel, uint32_t idx) {                                            \
        record(__func__, {ref, count, sel->split, sel->count, idx}, kt45::soft(in, out, count, sel)); \
    }
SOFT(LPSADB_sa_soft_trf_expired)
SOFT(LPSADB_sa_soft_seq_number_overflow)
SOFT(LPSADB_sa_soft_lifetime_expired)
#define HARD(name)                                                                                  \
    void name(uint64_t ref, uint32_t peer, uint16_t port, const _spi_with_proto* in, uint32_t n_in, \
              const _spi_with_proto* out, uint32_t n_out) {                                         \
        std::vector<uint8_t> b = kt45::spis(in, n_in), o = kt45::spis(out, n_out);                  \
        b.insert(b.end(), o.begin(), o.end());                                                      \
        record(__func__, {ref, peer, port, n_in, n_out}, b);                                        \
    }
HARD(LPSADB_sa_hard_trf_expired)
HARD(LPSADB_sa_hard_lifetime_expired)
HARD(LPSADB_sa_seq_overflow)
void LPSADB_sa_destroyed_wrapper(const _destroyed_sa_info* info) {
    record(__func__, {}, std::vector<uint8_t>(info->bytes, info->bytes + sizeof info->bytes));
}
void LPSADB_IkeNotifyType_INVALID_SPI(uint32_t peer_addr, uint16_t peer_port, uint32_t local_addr, uint16_t local_port,
                                      uint8_t protocol, uint32_t spi) {
    record(__func__, {peer_addr, peer_port, local_addr, local_port, protocol, spi});
}
void LPSADB_ha_del_sa_pkt(uint64_t ref, uint32_t peer_addr, uint16_t peer_port, uint8_t protocol, uint32_t spi) {
    record(__func__, {ref, peer_addr, peer_port, protocol, spi});
}
void LPSADB_ha_del_sa_expired() { record(__func__, {}); }

void filtwcb_sfilt_bundle_request(uint32_t cookie1, uint32_t cookie2, const kern_sel_range_t* p) {
    // The fields are copied out one by one because the record must not keep the pointer.
    record(__func__, {cookie1, cookie2, p->addr_from, p->key_from, p->addr_to, p->key_to});
}
void filtwcb_dfilt_bundle_request() { record(__func__, {}); }
// Test programs that link the real filter database leave these to it.
#ifndef KT_FAKES_NO_FILTER_EVENTS
void filtwcb_static_filter_destroyed(uint32_t cookie1) {
    // The hook runs without g_mu held, so a test can go on reading the list while the hook blocks
    // this thread.
    if (kt45::on_static_filter_destroyed) kt45::on_static_filter_destroyed();
    record(__func__, {cookie1});
}
void filtwcb_eth_filter_destroyed(uint32_t cookie1, uint32_t cookie2) { record(__func__, {cookie1, cookie2}); }
bool filtwcb_dynamic_filter_created(const kern_dfilter_info_t* r) {
    // Recorded before the answer is chosen, so a refused filter shows up in the list as well.
    record(__func__, {r->handle[0], r->handle[1], r->action});
    return kt45::accept_dynamic_filter;
}
void filtwcb_dynamic_filter_expired(uint32_t handle1, uint32_t handle2) { record(__func__, {handle1, handle2}); }
#endif

// The interfaces manager's logical names, as the packet-event log asks for
// them: positions 0 and 1 are "lan" and "wan", others unnamed. Test programs
// that link the real interfaces manager leave this to it.
#ifndef KT_FAKES_NO_INTERFACES
int print_logical_itf_name(char* buffer, size_t size, unsigned position) {
    const char* names[] = {"lan", "wan"};
    // The result is the length snprintf needs without the NUL, even if the buffer is shorter:
    // position 0 gives "lan:" and 4, position 7 gives ":" and 1.
    return snprintf(buffer, size, "%s:", position < 2 ? names[position] : "");
}
#endif

}  // namespace

// The kernel link's receivers: these fakes, or the real filter database and
// interfaces manager where the program runs them.
const bool g_kernReceivers = [] {
    // The variable exists only so that its initialiser runs before the tests do. The names in the
    // list resolve to the fakes above or, where a macro left one out, to the declaration in the
    // real header.
    KernReceiverOps& table = kernReceiverTable();
    KERN_RECEIVERS(KERN_SET_RECEIVER, table)
    return true;
}();
