// The filter database as the tests drive it: selectors, static filter
// descriptions as the daemon writes them, dynamic filters made as the
// procedure engine makes them, and the module loaded with a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon_side.h"
#include "ki/ki_byteorder.h"
#include "packets.h"
#include "pktcore/filt.h"
#include "pktcore/filt_chan.h"
#include "pktcore/filt_group.h"
#include "pktcore/filt_wire.h"
#include "pktcore/filth.h"
#include "pktcore/fwrun.h"
#include "pktcore/subsystems.h"

namespace pt {

constexpr uint32_t ip4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }
// A service word: protocol, port (or ICMP identifier / code << 8), ICMP type.
constexpr uint32_t svc(uint32_t proto, uint32_t port = 0, uint32_t type = 0) { return proto << 24 | type << 16 | port; }
constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1;

inline _sel_range rng(uint32_t lo_addr, uint32_t hi_addr, uint32_t lo_pp, uint32_t hi_pp) {
    _sel_range r;
    r.low = {lo_addr, lo_pp};
    r.high = {hi_addr, hi_pp};
    return r;
}
inline _sel_range anyRange() { return rng(0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu); }
// Every port of one protocol.
inline _sel_range protoRange(uint8_t proto, uint32_t lo_addr = 0, uint32_t hi_addr = 0xFFFFFFFFu) {
    return rng(lo_addr, hi_addr, svc(proto), svc(proto) | 0xFFFFFFu);
}
inline _kpair_sel pairSel(uint32_t raddr, uint32_t rpp, uint32_t laddr, uint32_t lpp) {
    _kpair_sel s;
    s.remote_addr = raddr;
    s.remote_pp = rpp;
    s.local_addr = laddr;
    s.local_pp = lpp;
    return s;
}

inline void putRange(Bytes& b, const _sel_range& r) {
    for (uint32_t v : {r.low.addr, r.low.pp, r.high.addr, r.high.pp}) {
        size_t at = b.size();
        b.resize(at + 4);
        ki_store_le32(&b[at], v);
    }
}
inline void put32(Bytes& b, uint32_t v) {
    size_t at = b.size();
    b.resize(at + 4);
    ki_store_le32(&b[at], v);
}
inline void put16(Bytes& b, uint16_t v) {
    size_t at = b.size();
    b.resize(at + 2);
    ki_store_le16(&b[at], v);
}

// A static filter description as the daemon writes it (count before split).
struct SfiltDesc {
    uint32_t handle[2] = {1, 0};
    uint32_t flags = 0;
    uint8_t action = FILT_ACTION_PASS;
    uint8_t log = 0;
    uint32_t split = 1;
    std::vector<_sel_range> ranges = {anyRange(), anyRange()};
    std::vector<uint16_t> itfs;
    std::string name = "f";
    int present = -1;                // field 12; -1: as flag bit 1 says
    std::vector<std::string> procs;  // entries "name<options>", each followed by a NUL
    std::string rawProcs;            // used instead of procs when set
    bool useRaw = false;

    SfiltDesc() = default;
    SfiltDesc(uint32_t h, uint8_t act = FILT_ACTION_PASS) : action(act) { handle[0] = h; }
    Bytes bytes() const {
        Bytes b;
        put32(b, handle[0]);
        put32(b, handle[1]);
        put32(b, flags);
        b.push_back(action);
        b.push_back(log);
        put32(b, static_cast<uint32_t>(ranges.size()));
        put32(b, split);
        for (const auto& r : ranges) putRange(b, r);
        put16(b, static_cast<uint16_t>(itfs.size()));
        for (uint16_t i : itfs) put16(b, i);
        put32(b, static_cast<uint32_t>(name.size()));
        b.insert(b.end(), name.begin(), name.end());
        int p = present >= 0 ? present : (flags & FILT_F_PROCS ? 1 : 0);
        b.push_back(static_cast<uint8_t>(p));
        if (p) {
            std::string t = rawProcs;
            if (!useRaw) {
                t.clear();
                for (const auto& e : procs) t += e + std::string(1, '\0');
            }
            put32(b, static_cast<uint32_t>(t.size()));
            b.insert(b.end(), t.begin(), t.end());
        }
        return b;
    }
};

// Reads and loads a description as the load procedure does (without its answer).
inline bool loadStatic(uint8_t kind, const SfiltDesc& d, std::string* aux = nullptr) {
    Bytes b = d.bytes();
    const uint8_t* cur = b.data();
    char* a = nullptr;
    uint32_t alen = 0;
    nat_ranges_t* nat = nullptr;
    sfilt_t* f = import_sfilter(&cur, b.data() + b.size(), kind, &a, &alen, &nat);
    if (f && cur != b.data() + b.size()) {
        filt_destroy_fields_and_free(&f->f);
        f = nullptr;
    }
    if (aux) *aux = a ? std::string(a, alen) : std::string();
    _ki_kfree(a);
    if (!f) {
        nat_ranges_free(nat);
        return false;
    }
    if (!filt_push_static_filter(f, kind, nat)) {
        filt_destroy_fields_and_free(&f->f);
        return false;
    }
    return true;
}

// The static filter with a handle, held for the scope.
struct Held_ {
    filt_t* f = nullptr;
    Held_() = default;
    explicit Held_(filt_t* x) : f(x) {}
    Held_(const Held_&) = delete;
    Held_& operator=(const Held_&) = delete;
    Held_(Held_&& o) noexcept : f(o.f) { o.f = nullptr; }
    ~Held_() {
        if (f) filt_put(f);
    }
    filt_t* operator->() const { return f; }
    explicit operator bool() const { return f != nullptr; }
};
inline Held_ findStatic(uint32_t h0, bool temporary = false, uint32_t h1 = 0) {
    uint32_t h[2] = {h0, h1};
    return Held_(sfilt_find_by_handle(h, temporary));
}

// A dynamic filter under parent, made as the engine makes one: 3 references
// (lists, handle tree, the description event), the root's procedures
// shared. Returns what the store now holds for the connection, or none.
struct DynSpec {
    _kpair_sel sel{};
    const _kpair_sel* second = nullptr;  // translated selector
    const _sel_range* ranges = nullptr;  // a range pair instead of sel
    uint32_t ttl = 60;                   // 0xFFFFFFFF: no time-out
    uint32_t holders = 1;                // for a no-timeout filter
    uint32_t extraFlags = 0;
    uint32_t refsToAdd = 0;
    uint32_t holdersToAdd = 0;
    filt_t* replace = nullptr;
};
inline filt_t* pushDynamic(filt_t* parent, const DynSpec& s) {
    sfilt_t* root = filt_root(parent);
    uint32_t flags = s.extraFlags | (root->f.flags & FILT_F_ONE_REQUEST) |
                     (root->f.flags & (FILT_F_STAGE_MASK | FILT_F_SEL_CB | FILT_F_STAGE_100));
    if (s.ranges) flags |= FILT_F_RANGE;
    if (s.second) flags |= FILT_F_TRANSLATED;
    if (s.ttl == 0xFFFFFFFFu) flags |= FILT_F_NO_TIMEOUT;
    dfilt_t* d = filt_alloc_dfilter(parent->action, flags, root->f.proc_count, 1);
    if (!d) return nullptr;
    for (uint32_t i = 0; i < root->f.proc_count; i++) {
        d->f.procs[i] = root->f.procs[i];
        fw_retain_cb_arg(d->f.procs[i]);
    }
    filt_get(parent);
    d->parent = parent;
    d->root = root;
    d->f.log_level = parent->log_level & 0x7F;
    if (s.ranges) {
        d->sel.range[0][0] = s.ranges[0];
        d->sel.range[0][1] = s.ranges[1];
        d->sel.range[1][0] = s.ranges[0];
        d->sel.range[1][1] = s.ranges[1];
    } else {
        d->sel.exact[0] = s.sel;
        d->sel.exact[1] = s.second ? *s.second : s.sel;
    }
    KI_ATOMIC_SET(&d->expiry, s.ttl == 0xFFFFFFFFu ? s.holders : ki_kgetseconds() + s.ttl);
    KI_ATOMIC_SET(&d->f.refs, 3);
    dyn_info_event_t* ev = alloc_dyn_filt_info_event(d, 1);
    filt_t* got = filt_push_dynamic_filter(d, s.replace, ev, s.refsToAdd, s.holdersToAdd);
    if (got != &d->f) {
        free_dyn_filt_info_event(ev);
        filt_destroy_fields_and_free(&d->f);
    }
    return got;
}
inline filt_t* pushExact(filt_t* parent, const _kpair_sel& sel, uint32_t ttl = 60) {
    DynSpec s;
    s.sel = sel;
    s.ttl = ttl;
    return pushDynamic(parent, s);
}
// The n-th distinct TCP connection selector.
inline _kpair_sel conn(uint32_t n) {
    return pairSel(ip4(10, 0, 0, 1) + n / 60000, svc(kTcp, 80), ip4(192, 168, 1, 5), svc(kTcp, 1024 + n % 60000));
}

// The elements of a store list in order: names of static filters, "#" for a
// group marker, "d<id>" for a dynamic filter.
inline std::vector<std::string> listOf(int list) {
    std::vector<std::string> v;
    filt_elem_t* head = filt_db_list_head(list);
    filt_db_read_lock();
    for (filt_elem_t* e = head->next; e != head; e = e->next) {
        if (filt_elem_is_group(e)) {
            v.push_back("#");
            continue;
        }
        filt_t* f = reinterpret_cast<filt_t*>(e);
        v.push_back(filt_is_dynamic(f) ? "d" + std::to_string(f->handle[0]) : std::string(filt_static(f)->name));
    }
    filt_db_read_unlock();
    return v;
}

// The module loaded into the test process, on a clock that moves only when told.
class FiltModule : public ::testing::Test {
protected:
    LoadedModule mod{false};
    void SetUp() override {
        ki_clock_use_fake(1000000);
        mod.rc = init_module();
        ASSERT_EQ(mod.rc, 0);
    }
    void TearDown() override {
        if (mod.rc == 0) cleanup_module();
        mod.rc = -1;
        ki_clock_use_real();
    }
};

}  // namespace pt
