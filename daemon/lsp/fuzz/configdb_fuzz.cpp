// configdb.xml from the input, read by the loads of every kind and by a save
// that writes back what it could read.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "kt/own_root.h"
#include "lsp/lsp_configdb.h"
#include "prodinfo.h"

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    const std::string root =
        kt::own_product_root(*argv, "CONFIGDB_FUZZ_OWNED_ROOT", {"/var", "/var/tolvane", "/var/tolvane/etc"});
    // The index must lie under the fuzzer's own root, never the host's.
    if (CONFIGDB::configdb_path().compare(0, root.size(), root) != 0) abort();
    // The loader's complaints (std::cerr) would flood the output; only that
    // stream is muted, so libFuzzer's lines and sanitizer reports on
    // descriptor 2 still reach the log.
    static std::ofstream sink("/dev/null");
    std::cerr.rdbuf(sink.rdbuf());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string index = CONFIGDB::configdb_path();
    {
        std::ofstream out(index, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    CONFIGDB::FROM_FILE_t file;
    CONFIGDB::FROM_HMC_t hmc;
    CONFIGDB::FROM_PMP_t pmp;
    pmp.pmp_id = "SIG:CN=a";
    (void)file.load();  // only a crash counts here
    (void)hmc.load();   // only a crash counts here
    (void)pmp.load();   // only a crash counts here

    // What the save wrote back must hold the new entry and read again.
    static const std::string text = "policy";
    CONFIGDB::FROM_HMC_t fresh;
    fresh.hash = LPSADB::calc_lsp_hash(text);
    fresh.text = &text;
    fresh.title = "t";
    if (fresh.save()) {
        CONFIGDB::FROM_HMC_t back;
        if (!back.load() || back.hash != fresh.hash) abort();
    }
    return 0;
}
