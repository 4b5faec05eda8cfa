// NAPT: new connections per second (the first packet of each: binding,
// translation and the dynamic filter it asks for) and translated packets per
// second of an established connection (its tracking stage), on one worker.
//   build/<dir>/bin/pktcore_nat_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "ki/ki_skb.h"
#include "pktcore/filt.h"
#include "pktcore/filt_lookup.h"
#include "pktcore/filt_wire.h"
#include "pktcore/fwrun.h"
#include "pktcore/pcap.h"
#include "pktcore/pktcore.h"
#include "pktcore/subsystems.h"

namespace {

struct Module {
    Module() {
        ki_set_log_sink([](int, const char*, void*) {}, nullptr);
        ki_clock_use_fake(1000000);
        init_module();
        filt_db_set_eviction_threshold(0xFFFFFFFFu);
    }
    ~Module() {
        cleanup_module();
        pktcore_params_reset();
        ki_clock_use_real();
    }
};

void put32(std::vector<uint8_t>& b, uint32_t v) {
    b.resize(b.size() + 4);
    ki_store_le32(&b[b.size() - 4], v);
}

// A static pass filter over everything with one procedure entry.
filt_t* load(const std::string& proc) {
    std::vector<uint8_t> b;
    put32(b, 1);
    put32(b, 0);
    put32(b, FILT_F_PROCS);
    b.push_back(FILT_ACTION_PASS);
    b.push_back(0);
    put32(b, 2);
    put32(b, 1);
    for (int i = 0; i < 2; i++) {
        put32(b, 0);
        put32(b, 0);
        put32(b, 0xFFFFFFFFu);
        put32(b, 0xFFFFFFFFu);
    }
    b.push_back(0);
    b.push_back(0);
    put32(b, 1);
    b.push_back('n');
    b.push_back(1);
    put32(b, static_cast<uint32_t>(proc.size() + 1));
    b.insert(b.end(), proc.begin(), proc.end());
    b.push_back(0);
    const uint8_t* cur = b.data();
    char* aux = nullptr;
    uint32_t aux_len = 0;
    nat_ranges_t* nat = nullptr;
    sfilt_t* f = import_sfilter(&cur, b.data() + b.size(), FILT_KIND_ORDINARY, &aux, &aux_len, &nat);
    _ki_kfree(aux);
    if (!f || !filt_push_static_filter(f, FILT_KIND_ORDINARY, nat)) return nullptr;
    uint32_t h[2] = {1, 0};
    filt_t* s = sfilt_find_by_handle(h, 0);
    filt_put(s);
    return s;
}

uint16_t csum(const uint8_t* p, size_t n) {
    uint32_t s = 0;
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return static_cast<uint16_t>(~s);
}

// An outbound TCP segment of payload bytes.
std::vector<uint8_t> segment(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, uint8_t flags,
                             size_t payload) {
    std::vector<uint8_t> p(40 + payload, 0x5A);
    p[0] = 0x45;
    ki_store_be16(&p[2], static_cast<uint16_t>(p.size()));
    p[8] = 64;
    p[9] = 6;
    ki_store_be32(&p[12], src);
    ki_store_be32(&p[16], dst);
    ki_store_be16(&p[10], 0);
    ki_store_be16(&p[10], csum(p.data(), 20));
    ki_store_be16(&p[20], sport);
    ki_store_be16(&p[22], dport);
    ki_store_be32(&p[24], 1);
    ki_store_be32(&p[28], 0);
    p[32] = 0x50;
    p[33] = flags;
    ki_store_be16(&p[34], 1000);
    ki_store_be16(&p[36], 0);
    return p;
}

struct Packet {
    pcap_in_rec_t rec{};
    explicit Packet(const std::vector<uint8_t>& b) {
        ki_skb_t* s = ki_alloc_skb(static_cast<uint32_t>(64 + b.size()), 1);
        ki_skb_reserve(s, 64);
        memcpy(ki_skb_put(s, static_cast<uint32_t>(b.size())), b.data(), b.size());
        ki_skb_reset_network_header(s);
        rec.cap.buf = s;
    }
    ~Packet() { _pcap_free_chain(rec.cap.buf); }
    void reset(const std::vector<uint8_t>& b) { memcpy(_pcap_header_net(rec.cap.buf), b.data(), 40); }
};

_kpair_sel selOf(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport) {
    _kpair_sel s;
    s.remote_addr = dst;
    s.remote_pp = 6u << 24 | dport;
    s.local_addr = src;
    s.local_pp = 6u << 24 | sport;
    return s;
}

// Every new connection is the first packet of another inside endpoint; the
// connections' filters are expired every 32768 of them (not timed).
void BM_NaptNewConnection(benchmark::State& state) {
    Module m;
    filt_t* f = load("basic_napt<translated_ip=203.0.113.1..203.0.113.4:1024..65535 arp_reply=0>");
    if (!f) {
        state.SkipWithError("basic_napt was refused");
        return;
    }
    const uint32_t server = 0x0A000001u;
    uint32_t n = 0;
    for (auto _ : state) {
        uint32_t src = 0xC0A80000u + (n >> 14), dst = server + (n & 7);
        uint16_t sport = static_cast<uint16_t>(1024 + (n & 0x3FFF));
        Packet p(segment(src, sport, dst, 80, 0x02, 0));
        _kpair_sel s = selOf(src, sport, dst, 80);
        const char* stage = nullptr;
        int32_t v = mrv_fwrun(f, &p.rec.head, &s, 0, nullptr, nullptr, &stage);
        benchmark::DoNotOptimize(v);
        if (++n % 32768 == 0) {
            state.PauseTiming();
            ki_clock_advance(1300u * KI_HZ);
            dyn_filt_timer(0);
            cleanup_dead_dynamic_filters();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["connections_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NaptNewConnection);

// The packets of one established connection through its dynamic filter's tracking stage.
void BM_NaptTranslatedPacket(benchmark::State& state) {
    Module m;
    filt_t* f = load("basic_napt<translated_ip=203.0.113.1:1024..65535 arp_reply=0>");
    if (!f) {
        state.SkipWithError("basic_napt was refused");
        return;
    }
    const uint32_t src = 0xC0A80105u, dst = 0x0A000001u;
    {
        Packet syn(segment(src, 40000, dst, 80, 0x02, 0));
        _kpair_sel s = selOf(src, 40000, dst, 80);
        const char* stage = nullptr;
        mrv_fwrun(f, &syn.rec.head, &s, 0, nullptr, nullptr, &stage);
    }
    std::vector<uint8_t> data = segment(src, 40000, dst, 80, 0x10, static_cast<size_t>(state.range(0)));
    Packet p(data);
    _kpair_sel s = selOf(src, 40000, dst, 80), inner{};
    uint32_t lookup_state = 1;
    int inner_match = 0;
    filt_t* conn =
        filt_table_lookup(&p.rec.head, _pcap_header_net(p.rec.cap.buf), &s, &lookup_state, &inner, &inner_match);
    if (!conn || !filt_is_dynamic(conn)) {
        if (conn) filt_put(conn);
        state.SkipWithError("no connection filter");
        return;
    }
    for (auto _ : state) {
        p.reset(data);
        _kpair_sel x = s;
        const char* stage = nullptr;
        int32_t v = mrv_fwrun(conn, &p.rec.head, &x, 0, nullptr, nullptr, &stage);
        benchmark::DoNotOptimize(v);
    }
    filt_put(conn);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_NaptTranslatedPacket)->Arg(64)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
