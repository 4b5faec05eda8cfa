// iniload over files of 1k, 10k and 20k items: the grammar alone, and the
// grammar with the dispatch of one interface section whose groups (a Name
// and an Identifier each) are applied to as many interfaces of a stand-in
// daemon that answers at once.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "bench/machine.h"
#include "bench/private_root.h"
#include "consolekit/sessions_pool.h"
#include "scripted.h"

namespace {

// An interface section of `items` items: the quantity and two per group.
std::string interfaceFile(int items) {
    const int groups = (items - 1) / 2;
    std::string text = "[NET_INTERFACES_SETTINGS]\nNetInterfaces_Quantity=" + std::to_string(groups) + "\n";
    for (int g = 0; g < groups; ++g) {
        const std::string n = std::to_string(g);
        text += "NetInterface_" + n + "_Name=eth" + n + "\nNetInterface_" + n + "_Identifier=id" + n + "\n";
    }
    return text;
}

void scriptInterfaces(kt::FakeDaemon& daemon, int items) {
    std::vector<kt::rec::Interface> table((items - 1) / 2);
    for (size_t i = 0; i < table.size(); ++i) table[i].name = "eth" + std::to_string(i);
    daemon.script(iniload_test::kInterfaces, 0, {kt::FakeAnswer::reply(kt::rec::list(table))});
    daemon.script(iniload_test::kInterfaces, 1, {kt::FakeAnswer::reply()});
}

void BM_ParseOnly(benchmark::State& state) {
    const std::string text = interfaceFile(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        TItemList sections, items;
        int count = 0;
        unsigned badLine = 0;
        const bool ok = parse_cfg_file("/nonexistent/", stream, sections, items, count, badLine);
        fclose(stream);
        if (!ok || items.size() != static_cast<size_t>(state.range(0))) state.SkipWithError("the file did not parse");
        benchmark::DoNotOptimize(items.size());
    }
    state.counters["items"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ParseOnly)->Arg(1001)->Arg(10001)->Arg(20001)->Unit(benchmark::kMillisecond);

void BM_ParseAndDispatch(benchmark::State& state) {
    const int items = static_cast<int>(state.range(0));
    kt::FakeDaemon daemon;
    scriptInterfaces(daemon, items);
    if (!daemon.start()) {
        state.SkipWithError("the stand-in daemon did not start");
        return;
    }
    const std::string text = interfaceFile(items);
    for (auto _ : state) {
        iniload_test::ScriptedParser parser;
        if (!iniload_test::parseText(parser, text)) state.SkipWithError("the file did not parse");
        daemon.clearRecords();
    }
    state.counters["items"] = static_cast<double>(items);
    SessionsPool::Instance().CloseSession(SESSION_INTERFACES);
    daemon.stop();
}
BENCHMARK(BM_ParseAndDispatch)->Arg(1001)->Arg(10001)->Arg(20001)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Under a private product root (the stand-in daemon's socket); the reports
// on standard error, the tool's output on /dev/null.
int main(int argc, char** argv) {
    bench::addMachineContext();
    return bench::runUnderPrivateRoot(argc, argv);
}
