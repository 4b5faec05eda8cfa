// The filter stage with SA bundles: ESP SAs installed as the daemon sends
// them, owner filters with bundles attached, and the packet-event log's
// filter reasons, for the bundle, encapsulation and inbound dispatch tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capture_fixture.h"
#include "filt_fixture.h"
#include "daemon_side.h"
#include "pktcore/disp_filt.h"
#include "pktcore/disp_stat.h"
#include "pktcore/filt_bundle.h"
#include "pktcore/kern_wrap.h"
#include "sa_fixture.h"

namespace pt {
namespace {

const pcap_disp_override_t kHoldAll = {holdArp, holdHead, holdHead, nullptr, nullptr};

constexpr uint32_t kLeader = SA_F_LEADER, kAbsent = SA_F_MAY_BE_ABSENT, kTunnel = SA_F_TUNNEL;

struct BundleDesc {
    std::vector<uint32_t> out, in;  // SA indexes, innermost first
    uint32_t split = 1;
    std::vector<_sel_range> ranges = {anyRange(), anyRange()};
    uint32_t flags = 0;
    Bytes bytes() const {
        Bytes b;
        put32(b, static_cast<uint32_t>(out.size()));
        for (uint32_t i : out) put32(b, i);
        for (uint32_t i : in) put32(b, i);
        put32(b, static_cast<uint32_t>(ranges.size()));
        put32(b, split);
        for (const auto& r : ranges) putRange(b, r);
        put32(b, flags);
        return b;
    }
};

// The events of the packet log (the filter database's reasons).
struct LogSeen {
    std::mutex m;
    std::vector<uint32_t> reasons;
};
LogSeen* g_log;
void observe(const char* event, filt_t*, uint32_t reason) {
    if (std::string(event) != "disp_out_log_filt_action") return;
    std::lock_guard<std::mutex> l(g_log->m);
    g_log->reasons.push_back(reason);
}

class Bundles : public Capture {
protected:
    LogSeen log;
    uint64_t cipher = 0, integ = 0;
    void SetUp() override {
        load({{"pcap_defcfg", "0"}});
        pcap_disp_set_override(&kHoldAll);
        g_log = &log;
        disp_log_set_observer(observe);
        cipher = st::openBuiltin(CP_ALG_NULL);
        integ = st::openBuiltin(CP_ALG_NULL);
        ASSERT_NE(cipher, 0u);
        ASSERT_NE(integ, 0u);
    }
    void TearDown() override {
        disp_log_set_observer(nullptr);
        Capture::TearDown();
        g_log = nullptr;
    }
    // Installs the outbound (index o) and inbound (index i) context of one
    // ESP SA (block 16, IV 16, ICV 12) of negotiation ike with the flags of
    // each direction.
    bool espSaDirs(uint32_t o, uint32_t i, uint32_t outFlags, uint32_t inFlags, uint64_t ike = 0x100,
                   const std::function<void(st::SaSpec&)>& edit = nullptr) {
        st::SaSpec s;
        s.window = 0;
        s.cipher = cipher;
        s.integ = integ;
        s.ike = ike;
        bool ok = true;
        for (bool inbound : {false, true}) {
            s.inbound = inbound;
            s.flags = (2u << SA_F_INTEG_SHIFT) | (inbound ? inFlags : outFlags);
            if (edit) edit(s);
            s.idx = inbound ? i : o;
            s.spi = st::wireSpi(inbound ? 0x2000 + i : 0x1000 + o);
            Bytes r = s.request();
            ok = ok && mrv_sadb_add_sa(r.data(), static_cast<uint32_t>(r.size())) == 1;
        }
        return ok;
    }
    bool espSa(uint32_t o, uint32_t i, uint32_t flags) { return espSaDirs(o, i, flags, flags); }
    // Whether some bundle hangs on the context.
    static bool carries(const in_out_context_t* c) { return c->bundles.next != &c->bundles; }
    // The context with the index, without keeping a reference (the database holds it).
    static in_out_context_t* ctx(uint32_t idx) {
        in_out_context_t* c = mrv_sadb_find_sa_by_idx(idx);
        if (c) mrv_sa_release(&c->c);
        return c;
    }
    // The daemon's kill of one context by index (the pair partner stays).
    static bool kill(uint32_t idx) {
        const exported_modules_t* list = kern_wrap_exported_modules();
        for (uint32_t m = 0; m < list->count; m++) {
            const exported_module_t* mod = list->modules[m];
            if (std::string(mod->name) != "mrv_sa") continue;
            for (uint32_t p = 0; p < mod->proc_count; p++) {
                if (std::string(mod->procs[p].name) != "mrv_sa_kill_wrapper") continue;
                uint8_t block[KAPI_ASK_HEAD + 8] = {};
                ki_store_le32(block, m | p << 16);
                ki_store_le32(block + 4, 4);
                ki_store_le32(block + 8, 4);
                ki_store_le32(block + KAPI_ASK_HEAD, idx);
                auto fn = reinterpret_cast<int (*)(kapi_channel_t*, uint8_t*, const exported_proc_info_t*)>(
                    mod->procs[p].handler);
                return fn(nullptr, block, &mod->procs[p]) == 1;
            }
        }
        return false;
    }
    // An owner filter of an action, with flags and log level.
    filt_t* owner(uint32_t handle, uint8_t action, uint32_t flags = 0, uint8_t level = 2) {
        SfiltDesc d(handle, action);
        d.flags = flags;
        d.log = level;
        if (!loadStatic(FILT_KIND_ORDINARY, d)) return nullptr;
        uint32_t h[2] = {handle, 0};
        filt_t* f = sfilt_find_by_handle(h, 0);
        filt_put(f);  // the store keeps it
        return f;
    }
    static int attach(filt_t* f, const BundleDesc& d, int temporary = 0) {
        filt_get(f);  // as the handle search gives it
        Bytes b = d.bytes();
        return filt_attach_bundle(f, b.data(), static_cast<uint32_t>(b.size()), temporary);
    }
    // n outbound packets captured and held by the test, each held before the
    // next is fed: with several workers the hold order would otherwise not be
    // the feed order, and the cases tie each packet to its connection by it.
    std::vector<pcap_head_t*> packets(unsigned n) {
        size_t before;
        {
            std::lock_guard<std::mutex> l(held.m);
            before = held.heads.size();
        }
        for (unsigned i = 0; i < n; i++) {
            out(ipPacket(100, kTcp), &eth1, 1000 + i);
            if (!held.waitFor(before + i + 1)) break;
        }
        held.waitFor(before + n);
        std::lock_guard<std::mutex> l(held.m);
        if (held.heads.size() < before + n) {
            ADD_FAILURE() << "only " << held.heads.size() - before << " of " << n << " packets arrived";
            return {};
        }
        // In the order they were fed.
        std::vector<pcap_head_t*> v(held.heads.begin() + static_cast<long>(before), held.heads.end());
        return v;
    }
    std::vector<uint32_t> reasons() {
        std::lock_guard<std::mutex> l(log.m);
        return log.reasons;
    }
    static bundle_t* ownerBundles(filt_t* f) { return f->owner->bundles; }
};

// The selector of the n-th connection (kept, so that its address can be passed).
inline const _kpair_sel* to(uint32_t n) {
    static _kpair_sel sels[2048];
    sels[n] = pairSel(ip4(10, 1, 0, 0) + n, svc(kTcp, 80), ip4(10, 2, 0, 1), svc(kTcp, 2000));
    return &sels[n];
}

// The daemon's end of the device with the packet-event log modules taken:
// the events the dispatchers post, as (module, procedure). Opened on a
// loaded module.
struct PacketLog {
    static constexpr uint16_t kIn = 2, kOut = 3;
    std::string path;
    int w = -1, r = -1;
    void open() {
        char p[512];
        ASSERT_TRUE(kdev_device_path("pktcore", p, sizeof p));
        path = p;
        ASSERT_EQ(kdev_register_inproc(p, &pktcore_dev_ops), 0);
        w = kdev_open(p, O_WRONLY);
        ASSERT_EQ(kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, w), 0);
        r = kdev_open(p, O_RDONLY);
        ASSERT_EQ(kdev_ioctl(r, KAPI_IOCTL_ATTACH_READER, w), 0);
        ASSERT_EQ(offer(w, modInfo("app_wrap", {"dropped_count_wrapper"}, 0)), 0);
        ASSERT_EQ(offer(w, modInfo("disp_in_log", names(disp_in_log_required), kIn)), 0);
        ASSERT_EQ(offer(w, modInfo("disp_out_log", names(disp_out_log_required), kOut)), 0);
        ASSERT_EQ(callProc(w, "kern_wrap", "set_daemon_wrapper", {}, 400), 0);
        events();
    }
    void close() {
        if (r >= 0) kdev_close(r);
        if (w >= 0) kdev_close(w);
        r = w = -1;
        if (!path.empty()) kdev_unregister_inproc(path.c_str());
        path.clear();
    }
    static std::vector<const char*> names(const required_module_t& m) {
        std::vector<const char*> v;
        for (uint32_t i = 0; i < m.proc_count; i++) v.push_back(m.procs[i].name);
        return v;
    }
    std::vector<std::pair<uint16_t, uint16_t>> events() {
        std::vector<std::pair<uint16_t, uint16_t>> out;
        while (kdev_ioctl(r, KAPI_IOCTL_TOP_SIZE, 0) > 0) {
            Bytes b(70000);
            long n = kdev_read(r, b.data(), b.size());
            if (n < 4) break;
            uint32_t word = ki_load_le32(b.data());
            out.emplace_back(static_cast<uint16_t>(word & 0xFFFF), static_cast<uint16_t>(word >> 16));
        }
        return out;
    }
};

// An event and its log-level gate: the packet that causes it, the level it
// depends on (set by level) and the first level at which it is posted.
struct LogGate {
    const char* what;
    std::function<Bytes()> packet;
    std::function<void(uint8_t)> level;
    uint8_t gate;
    uint16_t proc;
};

// Each packet once one level under its gate (no event) and once at it (one
// event of module `module`); feed hands a packet to the dispatcher and waits
// for its outcome.
inline void expectGates(PacketLog& log, std::vector<LogGate>& gates, uint16_t module,
                        const std::function<void(const Bytes&)>& feed) {
    for (auto& g : gates) {
        SCOPED_TRACE(g.what);
        for (uint8_t level : {static_cast<uint8_t>(g.gate - 1), g.gate}) {
            Bytes p = g.packet();
            log.events();  // what making the packet posted
            g.level(level);
            feed(p);
            auto ev = log.events();
            auto n = std::count(ev.begin(), ev.end(), std::make_pair(module, g.proc));
            EXPECT_EQ(n, level == g.gate ? 1 : 0) << "at level " << int(level);
        }
        g.level(0);
    }
}

// Outbound packets go through the filter stage for real.
class Encap : public Bundles {
protected:
    void SetUp() override {
        Bundles::SetUp();
        pcap_disp_set_override(nullptr);
    }
    // Since the outcomes were cleared: the packet of that id answered with
    // fragmentation needed reporting mtu, then dropped.
    void expectAnsweredWithFit(uint32_t id, uint16_t mtu) {
        auto o = outcomes(2);
        ASSERT_EQ(o.size(), 2u);
        EXPECT_EQ(o[0], std::make_pair(static_cast<int>(KI_OUT_ROUTED), 0u)) << "an ICMP answer the module made";
        EXPECT_EQ(o[1], std::make_pair(static_cast<int>(KI_OUT_DROPPED), id));
        Bytes icmp = sent(0);
        ASSERT_GE(icmp.size(), 28u);
        EXPECT_EQ(icmp[9], 1);
        EXPECT_EQ(icmp[20], 3);
        EXPECT_EQ(icmp[21], 4);
        EXPECT_EQ(ki_load_be16(&icmp[26]), mtu);
    }
    static uint64_t outStat(int which) {
        uint8_t b[DISP_STAT_BLOCK_SIZE];
        disp_stat_read(b);
        return ki_load_le32(b + 8 * which) | static_cast<uint64_t>(ki_load_le32(b + 8 * which + 4)) << 32;
    }
    static Bytes sent(unsigned i) {
        const ki_inject_outcome_t* o = ki_inject_outcome(i);
        return Bytes(o->bytes, o->bytes + o->len);
    }
    // The inner packet of a tunnelled ESP packet through the inbound context
    // (the outer header, protocol 4 again after ESP, left off), or empty.
    static Bytes decapsulated(in_out_context_t* in, const Bytes& esp) {
        pcap_data_t* b = st::packetBuffer(esp, 64, 16);
        uint32_t status[2] = {0, 0};
        int v = in->c.pmodule->decapsulate(&b, 0, in, status);
        Bytes r = v == SA_V_DONE ? st::packetBytes(b) : Bytes{};
        ki_kfree_skb(b);
        if (r.size() < 20 || r[9] != 4) return {};
        return Bytes(r.begin() + 20, r.end());
    }
    // The packet as it leaves the tunnel: TTL one less, header checksum updated.
    static Bytes forwarded(Bytes p) {
        p[8]--;
        p[10] = p[11] = 0;
        ki_store_be16(&p[10], csum(p.data(), 20));
        return p;
    }
};

}  // namespace
}  // namespace pt
