// The dispatchers' cost per packet on one or more workers, fed by the
// injection back end: ESP of a tunnel SA with the NULL algorithms taken
// apart, matched against its filter's bundle and passed, beside a plain
// packet looked up and passed; outbound, a packet encapsulated for the same
// tunnel beside a plain one passed. The transforms' own cost with real
// algorithms is ipsec_bench's; the SA contexts are written as the daemon
// writes them (the fuzz targets' writer).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "ki/ki_inject.h"
#include "pktcore/filt.h"
#include "pktcore/filt_bundle.h"
#include "pktcore/niid.h"
#include "pktcore/pcap.h"
#include "pktcore/pktcore.h"
// A C header: its zero initialisers name the first member only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "sa_fuzz_common.h"
#pragma GCC diagnostic pop

namespace {

uint16_t csum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

void readdress(std::vector<uint8_t>& p, uint32_t src, uint32_t dst) {
    ki_store_be32(&p[12], src);
    ki_store_be32(&p[16], dst);
    p[10] = p[11] = 0;
    ki_store_be16(&p[10], csum(p.data(), 20));
}

std::vector<uint8_t> udpPacket(uint32_t total, uint32_t src) {
    std::vector<uint8_t> p(total, 0x5A);
    p[0] = 0x45;
    ki_store_be16(&p[2], static_cast<uint16_t>(total));
    p[6] = p[7] = 0;
    p[8] = 64;
    p[9] = 17;
    readdress(p, src, 0x0A000002);
    return p;
}

void putLe(std::vector<uint8_t>& b, uint32_t v) {
    b.resize(b.size() + 4);
    ki_store_le32(&b[b.size() - 4], v);
}

struct Loaded {
    ki_net_device_t in{}, out{};
    std::vector<uint8_t> esp;  // what the peer sends for a packet of the size asked
    bool ok = false;
    const char* why = "";
    Loaded(int workers, uint32_t size) {
        ki_set_log_sink([](int, const char*, void*) {}, nullptr);
        char mask[16];
        snprintf(mask, sizeof mask, "%x", (1u << workers) - 1);
        pktcore_param_set("threads_mask", mask);
        pktcore_param_set("pcap_defcfg", "0");
        strcpy(in.name, "eth0");
        in.ifindex = 2;
        strcpy(out.name, "eth1");
        out.ifindex = 3;
        for (auto* d : {&in, &out}) {
            d->mtu = 1500;
            d->hard_header_len = 14;
            d->has_header_ops = 1;
        }
        ki_inject_start();
        if (init_module() != 0) {
            why = "step 1";
            return;
        }
        // This host is 192.0.2.2 on eth0; eth1 is captured too.
        std::vector<uint8_t> t;
        putLe(t, 2);
        putLe(t, 1);
        for (uint8_t c : {192, 0, 2, 2}) t.push_back(c);
        putLe(t, 4);
        for (char c : std::string("eth0")) t.push_back(static_cast<uint8_t>(c));
        t.push_back(1);
        putLe(t, 0);
        putLe(t, 4);
        for (char c : std::string("eth1")) t.push_back(static_cast<uint8_t>(c));
        t.push_back(1);
        if (niid_update(t.data(), static_cast<uint32_t>(t.size())) != 1) {
            why = "step 2";
            return;
        }
        uint64_t null1 = sa_fuzz_open_builtin(CP_ALG_NULL), null2 = sa_fuzz_open_builtin(CP_ALG_NULL);
        const uint32_t flags = SA_F_LEADER | SA_F_TUNNEL | SA_F_PARALLEL | (2u << SA_F_INTEG_SHIFT);
        sa_writer_t w;
        sa_fuzz_context(&w, '2', 0, flags | SA_KIND_OUT, 0, 1, 0x11000000u, 0x100, 16, 16, 12, null1, null2);
        if (!mrv_sadb_add_sa(w.b, w.n)) {
            why = "step 3";
            return;
        }
        sa_fuzz_context(&w, '2', 1, flags, 0, 2, 0x11000000u, 0x100, 16, 16, 12, null1, null2);
        if (!mrv_sadb_add_sa(w.b, w.n)) {
            why = "step 4";
            return;
        }
        // An applying filter for 10.0/16 with the SA as its bundle, a pass filter for 10.5/16.
        if (!filter(1, FILT_ACTION_APPLY_DROP, 0x0A000000, 0x0A00FFFF) ||
            !filter(2, FILT_ACTION_PASS, 0x0A050000, 0x0A05FFFF))
            return;
        std::vector<uint8_t> b;
        for (uint32_t v : {1u, 1u, 2u, 2u, 1u}) putLe(b, v);
        for (int i = 0; i < 2; i++)
            for (uint32_t v : {0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu}) putLe(b, v);
        putLe(b, 0);
        const uint32_t handle[2] = {1, 0};
        filt_t* f = sfilt_find_by_handle(handle, 0);
        if (!f || filt_attach_bundle(f, b.data(), static_cast<uint32_t>(b.size()), 0) != 1) {
            why = "step 5";
            return;
        }
        // The peer's packet: what this host sends, its outer addresses swapped.
        auto inner = udpPacket(size, 0x0A000001);
        ki_inject_packet(KI_NFPROTO_IPV4, KI_NF_INET_POST_ROUTING, inner.data(), size, 0, 0x0800, nullptr, &out, 1);
        if (ki_inject_wait(1, 10000) < 1 || ki_inject_outcome(0)->kind != KI_OUT_ROUTED) {
            why = "step 6";
            return;
        }
        esp.assign(ki_inject_outcome(0)->bytes, ki_inject_outcome(0)->bytes + ki_inject_outcome(0)->len);
        readdress(esp, 0xC0000201, 0xC0000202);
        // It must pass (decapsulated and matched), or the figures would be those of a drop.
        ki_inject_packet(KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, esp.data(), static_cast<uint32_t>(esp.size()), 0,
                         0x0800, &in, nullptr, 2);
        if (ki_inject_wait(2, 10000) < 2 || ki_inject_outcome(1)->kind != KI_OUT_CONTINUED) {
            why = "the protected packet did not pass";
            return;
        }
        ki_inject_clear();
        ki_inject_keep_outcomes(0);
        ok = true;
    }
    static bool filter(uint32_t handle, uint8_t action, uint32_t lo, uint32_t hi) {
        sfilt_t* f = filt_alloc_sfilter(2, action, 0, 0, 0, "b", 1);
        if (!f) return false;
        f->f.handle[0] = handle;
        f->sel->split = 1;
        f->sel->ranges[0].low.addr = lo;
        f->sel->ranges[0].high.addr = hi;
        f->sel->ranges[0].low.pp = f->sel->ranges[1].low.pp = f->sel->ranges[1].low.addr = 0;
        f->sel->ranges[0].high.pp = f->sel->ranges[1].high.pp = f->sel->ranges[1].high.addr = 0xFFFFFFFFu;
        return filt_push_static_filter(f, FILT_KIND_ORDINARY, nullptr) != 0;
    }
    ~Loaded() {
        cleanup_module();
        ki_inject_stop();
        pktcore_params_reset();
    }
};

enum Path { kInEsp, kInPlain, kOutEsp, kOutPlain };

void run(benchmark::State& state, Path path) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    Loaded mod(static_cast<int>(state.range(1)), size);
    if (!mod.ok) {
        state.SkipWithError((std::string("the module's set-up failed: ") + mod.why).c_str());
        return;
    }
    std::vector<uint8_t> pkt = path == kInEsp ? mod.esp : udpPacket(size, path == kInPlain ? 0x0A050001 : 0x0A000001);
    if (path == kOutPlain) readdress(pkt, 0x0A000001, 0x0A050002);
    bool outbound = path == kOutEsp || path == kOutPlain;
    uint64_t sent = 0;
    for (auto _ : state) {
        while (ki_inject_in_flight() >= 48) std::this_thread::yield();
        if (outbound)
            ki_inject_packet(KI_NFPROTO_IPV4, KI_NF_INET_POST_ROUTING, pkt.data(), static_cast<uint32_t>(pkt.size()), 0,
                             0x0800, nullptr, &mod.out, 0);
        else
            ki_inject_packet(KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, pkt.data(), static_cast<uint32_t>(pkt.size()), 0,
                             0x0800, &mod.in, nullptr, 0);
        sent++;
    }
    ki_inject_wait(static_cast<unsigned>(sent), 10000);
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.SetBytesProcessed(static_cast<int64_t>(sent * size));
}

// Tunnelled ESP to this host: decapsulated, its bundle checked, passed.
void BM_InboundEspTunnel(benchmark::State& state) { run(state, kInEsp); }
BENCHMARK(BM_InboundEspTunnel)
    ->ArgNames({"bytes", "workers"})
    ->Args({64, 1})
    ->Args({1400, 1})
    ->Args({1400, 2})
    ->UseRealTime();

// A plain packet under a pass filter: header checks, lookup, pass.
void BM_InboundPlain(benchmark::State& state) { run(state, kInPlain); }
BENCHMARK(BM_InboundPlain)
    ->ArgNames({"bytes", "workers"})
    ->Args({64, 1})
    ->Args({1400, 1})
    ->Args({1400, 2})
    ->UseRealTime();

// A packet this host sends under the applying filter: its bundle's MTU
// checked, the tunnel header prepended, encapsulated, sent.
void BM_OutboundEspTunnel(benchmark::State& state) { run(state, kOutEsp); }
BENCHMARK(BM_OutboundEspTunnel)
    ->ArgNames({"bytes", "workers"})
    ->Args({64, 1})
    ->Args({1400, 1})
    ->Args({1400, 2})
    ->UseRealTime();

// A packet this host sends under the pass filter.
void BM_OutboundPlain(benchmark::State& state) { run(state, kOutPlain); }
BENCHMARK(BM_OutboundPlain)
    ->ArgNames({"bytes", "workers"})
    ->Args({64, 1})
    ->Args({1400, 1})
    ->Args({1400, 2})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
