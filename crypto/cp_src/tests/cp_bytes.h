// Byte helpers of the crypto tests: hex texts, random bytes, requests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>
#include <vector>

#include "hexcodec.h"
#include "pktcore/cp_types.h"

namespace cptest {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string& s) {
    Bytes out;
    EXPECT_TRUE(hexcodec::decode(s, out)) << s;
    return out;
}

inline Bytes randomBytes(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), (int)n);
    return b;
}

// A request for an algorithm at one level.
inline CP_ALG_INFO request(uint32_t id, uint32_t type, uint32_t mode, uint32_t keylen = 0,
                           uint32_t level = CP_FLAG_USER) {
    CP_ALG_INFO r;
    memset(&r, 0, sizeof r);
    r.Id = id;
    r.Type = type;
    r.Mode = mode;
    r.Keylen = keylen;
    r.Flags = level;
    return r;
}

}  // namespace cptest
