// Route adds and deletes per second, and the dump of a 10,000-route table,
// through our rtnetlink requests and through iproute2 beside them. The
// process moves into a network namespace of its own first (root), so the
// host's table is never touched.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "rri/rri_netlink.h"

namespace {

const char* kLink = "rb0";
uint32_t g_index = 0;

bool sh(const std::string& command) { return system(command.c_str()) == 0; }

bool batch(const std::string& lines) {
    FILE* p = popen("ip -batch -", "w");
    if (p == nullptr) return false;
    fwrite(lines.data(), 1, lines.size(), p);
    return pclose(p) == 0;
}

std::string net(unsigned i, unsigned table) {
    return "10." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250) + ".0/24 via 10.9.0.254 dev " + kLink +
           " table " + std::to_string(table);
}

rri::route_t route(unsigned i) {
    rri::route_t r;
    r.table = 111;
    r.ifindex = g_index;
    r.dst = (10u << 24) | ((100 + i / 250) << 16) | ((i % 250) << 8);
    r.mask = 0xFFFFFF00u;
    r.gateway = (10u << 24) | (9u << 16) | 254;
    return r;
}

// One add and one delete per iteration; items are changes.
void BM_OurAddDelete(benchmark::State& state) {
    unsigned i = 0;
    for (auto _ : state) {
        rri::route_t r = route(i++ % 1000);
        if (!rri::netlink_route_modify(rri::MODIFY_CMD_ADD, &r) ||
            !rri::netlink_route_modify(rri::MODIFY_CMD_DEL, &r)) {
            state.SkipWithError(r.lasterror.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_OurAddDelete)->UseRealTime();

// iproute2 adding and deleting 1,000 routes in one batch (one socket for all).
void BM_IpBatchAddDelete(benchmark::State& state) {
    std::string adds, dels;
    for (unsigned i = 0; i < 1000; ++i) {
        adds += "route add " + net(i, 112) + "\n";
        dels += "route del " + net(i, 112) + "\n";
    }
    for (auto _ : state)
        if (!batch(adds + dels)) {
            state.SkipWithError("ip -batch failed");
            break;
        }
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_IpBatchAddDelete)->UseRealTime()->Unit(benchmark::kMillisecond);

void count(rri::route_t*, void* user) { ++*static_cast<size_t*>(user); }

// The dump of every table with 10,000 routes in table 111.
void BM_OurDump10k(benchmark::State& state) {
    size_t routes = 0;
    for (auto _ : state) {
        routes = 0;
        std::string error;
        if (!rri::netlink_route_enum_all(count, &routes, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.counters["routes"] = static_cast<double>(routes);
}
BENCHMARK(BM_OurDump10k)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_IpRouteShow10k(benchmark::State& state) {
    for (auto _ : state)
        if (!sh("ip route show table all >/dev/null")) {
            state.SkipWithError("ip route show failed");
            break;
        }
}
BENCHMARK(BM_IpRouteShow10k)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        fprintf(stderr, "rri_route_bench: needs root for a network namespace of its own\n");
        return 1;
    }
    std::string setup = "link set lo up\nlink add " + std::string(kLink) + " type veth peer name rb1\nlink set " +
                        kLink + " up\nlink set rb1 up\naddr add 10.9.0.1/24 dev " + kLink + "\n";
    for (unsigned i = 0; i < 10000; ++i) setup += "route add " + net(i, 113) + "\n";
    if (!batch(setup) || (g_index = if_nametoindex(kLink)) == 0) {
        fprintf(stderr, "rri_route_bench: cannot set up the namespace\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
