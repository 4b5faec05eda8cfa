// What the GOST benchmarks share: the GOST engine for OpenSSL (loaded by the
// benchmarks and the tests only, never by the product), a test key and a
// buffer of known bytes.
#pragma once

#include <openssl/engine.h>

#include <cstdint>
#include <vector>

namespace gostbench {

inline ENGINE* Engine() {
    static ENGINE* engine = [] {
        ENGINE* e = ENGINE_by_id("gost");
        if (e != nullptr && !ENGINE_init(e)) {
            ENGINE_free(e);
            e = nullptr;
        }
        if (e != nullptr) ENGINE_set_default(e, ENGINE_METHOD_ALL);
        return e;
    }();
    return engine;
}

inline const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

inline std::vector<uint8_t>& Buffer(size_t size) {
    static std::vector<uint8_t> data;
    if (data.size() < size) {
        data.resize(size);
        for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 131 + 7);
    }
    return data;
}

}  // namespace gostbench
