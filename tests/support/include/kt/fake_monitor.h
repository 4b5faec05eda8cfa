// Replies of a monitor test area as the stand-in daemon sends them: the list
// reply of the monitor's list protocol (created ids, then deleted ids, either
// vector may be left out) and an item record with a text, a counter and a log
// level, written field by field in wire order. Ids are 32-bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmdlink/stream.h"

namespace kt {
namespace rec {

// The test area's module and commands.
constexpr uint32_t kTestAreaModule = 40;
constexpr long kTestAreaList = 1;
constexpr long kTestAreaItem = 2;

struct MonitorList {
    std::vector<uint32_t> created;
    std::vector<uint32_t> deleted;
    bool withDeleted = true;  // false: the reply ends after the created ids

    std::string bytes() const {
        std::string out;
        CommandStreamOut s(out);
        s << created;
        if (withDeleted) s << deleted;
        return out;
    }
};

// Full record (asked with update count 0): text, counter, level; a short one
// (asked with a non-zero count) carries only the counter.
struct MonitorItem {
    std::string text;
    uint64_t counter = 0;
    int32_t level = 0;

    std::string bytes(bool full = true) const {
        std::string out;
        CommandStreamOut s(out);
        if (full) s << text;
        s << counter;
        if (full) s << level;
        return out;
    }
};

// The payload of an item request: the id, then the update count.
inline std::string monitorItemRequest(uint32_t id, uint32_t updates = 0) {
    std::string out;
    CommandStreamOut s(out);
    s << id << updates;
    return out;
}

}  // namespace rec
}  // namespace kt
