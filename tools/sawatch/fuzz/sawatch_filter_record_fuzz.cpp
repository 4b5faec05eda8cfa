// Random replies to the filter record decoder and random words to "-f".
// The first byte picks: even, the rest is a reply, decoded first in full and
// then again as the short record of a filter already known; odd, the rest is
// cut into words at NUL and newline bytes and given to "-f" against an
// in-process stand-in daemon that knows three filters. Each ends in a
// record, the stream error or an error text; a range set the bytes cannot
// hold allocates nothing.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <strings.h>

#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records_filters.h"
#include "kt/own_root.h"
#include "sawatch/filter_record.h"
#include "sawatch/showfilters.h"

namespace {

kt::FakeDaemon* g_daemon = nullptr;

void noSleep() {}

void decodeReply(const uint8_t* data, uint32_t length) {
    MON::FiltDB::container_t record;
    for (int pass = 0; pass < 2; ++pass) {
        CommandStreamIn in(data, length, length);
        try {
            MON::FiltDB::container_t::ClientGet(in, record);
        } catch (const CommandStreamError&) {
        }
    }
    unsigned rows = 0;
    MON::FiltDB::ForEachDetailRow(
        record, [](void* sink, const char*, const char*) { ++*static_cast<unsigned*>(sink); }, &rows);
}

void runWords(const uint8_t* data, size_t size) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' || c == '\n') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (size != 0) words.push_back(word);
    // A delay of billions of (skipped) seconds would only print dots.
    for (const std::string& w : words)
        if (strcasecmp(w.c_str(), "-delay") == 0) return;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    cli::usage usage;
    try {
        MON::ShowFilters(cli::argsi_t{argv.data(), argv.data() + words.size()}, usage);
    } catch (const CommandStreamError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    (void)kt::own_product_root(*argv, "SAWATCH_FILTER_FUZZ_ROOT", {"/var", "/var/run"});
    using A = kt::FakeAnswer;
    kt::rec::FilterRecord top, child;
    top.name = "top";
    top.sets[0] = {kt::rec::FilterRange{0x0A000000, 0, 0, 6, 0x0A0000FF, 80, 0, 6}};
    child.name = "child";
    child.parent = {1, 0, 0};
    const kt::rec::FilterId ids[] = {{1, 0, 0}, {2, 0, 0}, {7, 0, 1}};
    g_daemon = new kt::FakeDaemon;  // lives to the end: the bridge threads may still run at exit
    g_daemon->script(bridge::module::Filters, 1, {A::reply(kt::rec::filterList({ids[0], ids[1], ids[2]}))});
    g_daemon->script(bridge::module::Filters, 2,
                     {A::reply(top.bytes()), A::reply(top.bytes()), A::reply(child.bytes())});
    g_daemon->script(bridge::module::Filters, 3, {A::reply(ids[2].bytes() + child.bytes())});
    g_daemon->script(bridge::module::Filters, 6, {A::reply("")});
    if (!g_daemon->start()) abort();
    MON::SetDelaySleep(noSleep);
    // The views' output would flood the fuzzer's.
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The monitor reads replies of the bridge, whose length is 32 bits.
    const size_t rest = size - 1;
    if (data[0] & 1) {
        runWords(data + 1, rest);
    } else {
        decodeReply(data + 1, static_cast<uint32_t>(rest > UINT32_MAX ? UINT32_MAX : rest));
    }
    return 0;
}
