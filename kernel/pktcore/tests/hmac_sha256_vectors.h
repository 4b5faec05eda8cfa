// HMAC-SHA-256 answers for keys shorter than, as long as and longer than the
// hash's 64-byte block: RFC 4231 test cases 1 to 4, 6 and 7, and a key of
// exactly one block (answer from Python's hmac module). Shared by the tests
// of both HMACs built from a hash: the packet module's and the provider's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hexcodec.h"

namespace hmacvec {

struct Vector {
    const char* name;
    std::string key, data;
    const char* mac;  // hex
};

inline std::vector<Vector> sha256() {
    std::string counting;
    for (int i = 1; i <= 25; i++) counting += (char)i;
    std::string block;
    for (int i = 0; i < 64; i++) block += (char)i;
    return {
        {"rfc4231 1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"rfc4231 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"rfc4231 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"rfc4231 4", counting, std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"one block", block, "Hi There", "e311769a0a9a3af1ad9da74c1933bab5ac0aa48367b55ab6ec995508bdab1db6"},
        {"rfc4231 6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"rfc4231 7", std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
         "be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
}

inline std::string hex(const uint8_t* p, size_t n) { return hexcodec::encode(p, n, hexcodec::Case::Lower); }

}  // namespace hmacvec
