// The management server list text, names resolved by a stand-in.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lsp/lsp_pmp_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string list(reinterpret_cast<const char*>(data), size);
    // Names of one letter fail, others give their length in addresses (up to 3).
    auto resolve = [](const std::string& name) {
        std::vector<uint32_t> out;
        if (name.size() > 1)
            for (size_t i = 0; i < name.size() && i < 3; ++i) out.push_back(0x0A000001u + static_cast<uint32_t>(i));
        return out;
    };
    std::vector<LPCFG::netpeer_t> peers(1);  // an entry from before stays
    std::string error;
    const bool ok = lsp_parse_server_list_(peers, list, no_log_ident(), &error, resolve);
    if (peers.empty() || peers[0].address != 0) abort();
    if (ok != (peers.size() > 1) && ok) abort();
    if (!ok && error.empty()) abort();
    for (size_t i = 1; i < peers.size(); ++i)
        if (peers[i].address == 0 || peers[i].port > 61535) abort();
    return 0;
}
