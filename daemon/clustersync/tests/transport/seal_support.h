// What the seal tests share: the peer's datagrams as seal_peer.py reads
// them, and the oracle's seal and open run on their own.
#pragma once

#include <string>
#include <vector>

#include "transport_fixture.h"

namespace hatr {

const char kKey[] = "cluster key one";
const uint64_t kEpoch = uint64_t(0x5F000000) << 32 | 0x1234;

#define NEED_PEER()                                                                  \
    do {                                                                             \
        std::string why;                                                             \
        if (!MakeNamespaces(&why)) GTEST_SKIP() << why;                              \
        if (kt::run({"/usr/bin/python3", "-c", "import cryptography"}).status != 0)  \
            GTEST_SKIP() << "needs python3-cryptography (scripts/deps/cluster.txt)"; \
    } while (0)

// One datagram the peer sends, as seal_peer.py reads it.
struct Datagram {
    std::string inner;       // the bytes
    const char* key = kKey;  // null: sent unsealed
    uint64_t epoch = kEpoch;
    uint64_t counter = 0;
    std::string sender;  // the sender it names; empty: the address it is sent from
    int flip = -1;       // a bit to flip in the sealed datagram
    std::string raw;     // when not empty: these bytes as they are
};

inline std::string json(const std::vector<Datagram>& list) {
    std::string out = "[";
    for (const Datagram& d : list) {
        if (out.size() > 1) out += ", ";
        out += "{\"inner\": \"" + hex(d.inner) + "\", \"key\": ";
        out += d.key ? "\"" + std::string(d.key) + "\"" : "null";
        out += ", \"epoch\": " + std::to_string(d.epoch) + ", \"counter\": " + std::to_string(d.counter);
        if (!d.sender.empty()) out += ", \"sender\": \"" + d.sender + "\"";
        if (!d.raw.empty()) out += ", \"raw\": \"" + hex(d.raw) + "\"";
        out += ", \"flip\": " + (d.flip < 0 ? std::string("null") : std::to_string(d.flip)) + "}";
    }
    return out + "]";
}

inline Datagram sealed(const std::string& inner, uint64_t counter, uint64_t epoch = kEpoch) {
    Datagram d;
    d.inner = inner;
    d.counter = counter;
    d.epoch = epoch;
    return d;
}

// These bytes sent as they are.
inline Datagram raw(const std::string& bytes) {
    Datagram d;
    d.raw = bytes;
    return d;
}

inline std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// seal_peer.py's output for the arguments and input, without its line end.
inline std::string oracle(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv{"/usr/bin/python3", SEAL_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    const kt::CommandResult r = kt::run(argv, input);
    EXPECT_EQ(r.status, 0) << r.output;
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace hatr
