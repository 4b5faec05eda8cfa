// A management server's answer from the input turned into the agent's
// reply: the first byte chooses the session and the answer's flags, the
// rest is the body. An empty body gives no reply; a compressed body is the
// reply as it came; any other reply inflates to the body; an answer that
// had no hash leaves with 32 '0'; the header list is never changed.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "pmp/pmp2_pool.h"
#include "pmp/pmp_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    PMP::server::jk_stub_response_t answer;
    answer.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    answer.compressed = (flags & 1) != 0;
    if ((flags & 2) != 0) answer.hash = "0A1B";
    if ((flags & 4) != 0) answer.headers.push_back("pmp_cmd=restart");
    const bool direct = (flags & 8) != 0;
    const bool version4 = (flags & 16) != 0;
    const PMP::server::jk_stub_response_t sent = answer;

    std::string reply;
    PMP::server::pmp_process_jk_resp_(answer, direct, reply, version4, TLogIdent{});
    if (answer.headers != sent.headers) abort();
    if (sent.body.empty()) {
        if (!reply.empty() || answer.hash != sent.hash) abort();
        return 0;
    }
    if (answer.hash != (sent.hash.empty() ? std::string(32, '0') : sent.hash)) abort();
    if (sent.compressed) {
        if (reply != sent.body) abort();
        return 0;
    }
    std::string plain;
    if (!pmp_tools_uncompress_data(reply, plain) || plain != sent.body) abort();
    return 0;
}
