// An IKE_SA_INIT request made by the IKE datagram tool the floods use
// (ike_datagrams.py beside the charon test library): an independent former
// of what a peer sends, for the tests that hand our responder requests it
// must refuse.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hexcodec.h"
#include "kt/support.h"
#include "sa_fixture.h"

namespace ikt {

// The request with these proposals (Python expressions over the tool's
// names) and a KE of that group with publicBytes zero bytes.
inline Bytes ikeSaInitRequest(const std::string& proposals, unsigned group, unsigned publicBytes) {
    const std::string script =
        "import sys; sys.path.insert(0, sys.argv[1]); from ike_datagrams import *\n"
        "print(message(0x1122334455667788, 0, IKE_SA_INIT, FLAG_I, 0, [(SA, sa2([" +
        proposals + "])), (KE, ke2(" + std::to_string(group) + ", bytes(" + std::to_string(publicBytes) +
        "))), (NONCE, nonce2(bytes(range(32))))]).hex())";
    const kt::CommandResult r = kt::run({"/usr/bin/python3", "-c", script, CHARONLIB_DIR});
    Bytes out;
    EXPECT_EQ(0, r.status) << r.output;
    std::string text = r.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    EXPECT_TRUE(hexcodec::decode(text, out)) << r.output;
    return out;
}

}  // namespace ikt
