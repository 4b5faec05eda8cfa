// The bridge payload reader on arbitrary payloads, for the shapes listeners
// read: the first byte picks the shape. A payload either reads or throws the
// stream error, allocates no more than its cap, and what it read writes and
// reads back the same.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "cmdlink/stream.h"

namespace {

struct Record {
    uint32_t id = 0;
    std::string name;
    bool flag = false;
    int64_t stamp = 0;
    std::vector<uint64_t> values;
    template <class S>
    void sync(S& s) {
        s& id& name& flag& stamp& values;
    }
};

struct Outer {
    std::string title;
    std::list<std::pair<std::string, std::string>> pairs;
    std::vector<Record> records;
    uint16_t port = 0;
    template <class S>
    void sync(S& s) {
        s& title& pairs& records& port;
    }
};

// Reads one value of the shape, writes it, and checks that the written form
// reads and writes again unchanged.
template <class T>
void check(const uint8_t* data, size_t size) {
    // A small cap, so that the fuzzer meets it as well as the end of the bytes.
    const uint64_t cap = size + 4096;
    T value{};
    try {
        CommandStreamIn in(data, static_cast<uint32_t>(size), cap);
        in >> value;
        if (in.decoded() > cap) abort();
    } catch (const CommandStreamError&) {
        return;
    }
    std::string first;
    CommandStreamOut out(first);
    out << value;
    T again{};
    CommandStreamIn back(first);
    back >> again;  // must not throw: it was written whole
    std::string second;
    CommandStreamOut out2(second);
    out2 << again;
    if (first != second || back.remaining() != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t* payload = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 6) {
        case 0: check<std::vector<std::string>>(payload, n); break;
        case 1: check<std::list<std::pair<std::string, std::string>>>(payload, n); break;
        case 2: check<std::vector<Record>>(payload, n); break;
        case 3: check<Outer>(payload, n); break;
        case 4: check<std::list<std::vector<std::string>>>(payload, n); break;
        default: check<std::vector<std::list<uint8_t>>>(payload, n); break;
    }
    return 0;
}
