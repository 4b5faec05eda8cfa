// The module's own cost per packet: packets through capture, ring, worker and
// release with the capture path's pass-everything test mode, fed by the
// injection back end (the filter lookup's cost is filt_bench's). Real
// traffic through NFQUEUE on a veth pair is measured by veth_bench.sh.
#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "disp_test_modes.h"
#include "ki/ki.h"
#include "ki/ki_inject.h"
#include "pktcore/pcap.h"
#include "pktcore/pktcore.h"

namespace {

std::vector<uint8_t> udpPacket(uint32_t total) {
    std::vector<uint8_t> p(total, 0x5A);
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = 17;
    return p;
}

struct Loaded {
    ki_net_device_t dev{};
    explicit Loaded(int workers) {
        ki_set_log_sink([](int, const char*, void*) {}, nullptr);
        char mask[16];
        snprintf(mask, sizeof mask, "%x", (1u << workers) - 1);
        pktcore_param_set("threads_mask", mask);
        pktcore_param_set("pcap_defcfg", "1");  // capture every interface
        strcpy(dev.name, "eth0");
        dev.ifindex = 2;
        dev.mtu = 1500;
        ki_inject_start();
        ki_inject_keep_outcomes(0);
        init_module();
        pcap_disp_set_override(&pcap_disp_pass_all);
    }
    ~Loaded() {
        cleanup_module();
        ki_inject_stop();
        pktcore_params_reset();
    }
};

// Throughput: packets kept in flight below the ring size, taken in turn from
// `flows` UDP flows (a flow's packets all go to one worker).
void BM_InjectThroughput(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    Loaded mod(static_cast<int>(state.range(1)));
    std::vector<std::vector<uint8_t>> pkts(static_cast<size_t>(state.range(2)), udpPacket(size));
    for (size_t i = 0; i < pkts.size(); i++) pkts[i][21] = static_cast<uint8_t>(i);  // source port
    uint64_t sent = 0;
    for (auto _ : state) {
        while (ki_inject_in_flight() >= 48) std::this_thread::yield();
        const auto& pkt = pkts[sent % pkts.size()];
        ki_inject_packet(KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, pkt.data(), size, 0, 0x0800, &mod.dev, nullptr, 0);
        sent++;
    }
    ki_inject_wait(static_cast<unsigned>(sent), 10000);
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    state.SetBytesProcessed(static_cast<int64_t>(sent * size));
}
BENCHMARK(BM_InjectThroughput)
    ->ArgNames({"bytes", "workers", "flows"})
    ->Args({64, 1, 1})
    ->Args({1400, 1, 1})
    ->Args({64, 4, 1})
    ->Args({1400, 4, 1})
    ->Args({64, 4, 16})
    ->Args({1400, 4, 16})
    ->UseRealTime();

// Added latency: one packet at a time, from the hook to its hand-back.
void BM_InjectLatency(benchmark::State& state) {
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    Loaded mod(static_cast<int>(state.range(1)));
    auto pkt = udpPacket(size);
    unsigned done = 0;
    for (auto _ : state) {
        ki_inject_packet(KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, pkt.data(), size, 0, 0x0800, &mod.dev, nullptr, 0);
        ki_inject_wait(++done, 1000);
    }
    state.SetItemsProcessed(static_cast<int64_t>(done));
}
BENCHMARK(BM_InjectLatency)
    ->ArgNames({"bytes", "workers"})
    ->Args({64, 1})
    ->Args({1400, 1})
    ->Args({64, 4})
    ->Args({1400, 4})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
