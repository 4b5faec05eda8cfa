// Arbitrary initialisation files through the grammar and the section
// dispatch against a scripted daemon that answers every command the
// sections send: no crash, and a file the grammar refuses (or one without
// a section) sends nothing at all.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "kt/own_root.h"
#include "scripted.h"

namespace {

kt::FakeDaemon* g_daemon = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    // The daemon's socket lives under the product root: a root of our own.
    (void)kt::own_product_root(*argv, "INILOAD_FUZZ_OWNED_ROOT", {"/var", "/var/tolvane"});
    g_daemon = new kt::FakeDaemon;
    iniload_test::scriptEverything(*g_daemon);
    if (!g_daemon->start()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_daemon->clearRecords();
    iniload_test::ScriptedParser parser;
    parser.passwords = {"one", "two"};
    parser.keys = "x2\r1\x1b";
    // Relative file values name files in a directory that does not exist.
    const bool parsed = iniload_test::parseText(parser, std::string(reinterpret_cast<const char*>(data), size),
                                                "/nonexistent-iniload-fuzz/");
    if (!parsed && !g_daemon->requests().empty()) abort();
    return 0;
}
