// The filter record of the daemon's filter listener (module 4 commands 2 and
// 3) as the stand-in daemon answers it, written field by field in wire order
// by a writer of its own, so that the monitor's decoder is checked against the
// layout and not against the daemon's code. Host byte order; texts as a
// 32-bit length and the bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cmdlink/stream.h"

namespace kt {
namespace rec {

// One 16-byte selector range: address, port, ICMP type, protocol, twice.
struct FilterRange {
    uint32_t from_addr = 0;
    uint16_t from_port = 0;
    uint8_t from_type = 0, from_proto = 0;
    uint32_t to_addr = 0;
    uint16_t to_port = 0;
    uint8_t to_type = 0, to_proto = 0;

    void write(std::string& out) const {
        CommandStreamOut s(out);
        s << from_addr << from_port << from_type << from_proto << to_addr << to_port << to_type << to_proto;
    }
};

// The 12-byte id: two words, the dynamic flag, three zero bytes.
struct FilterId {
    uint32_t w0 = 0, w1 = 0;
    uint8_t dynamic = 0;

    void write(std::string& out) const {
        CommandStreamOut s(out);
        s << w0 << w1 << dynamic << uint8_t(0) << uint8_t(0) << uint8_t(0);
    }
    std::string bytes() const {
        std::string out;
        write(out);
        return out;
    }
};

struct FilterRecord {
    FilterId parent;
    std::string name = "filter";
    uint32_t action = 2, log_level = 1, flags = 0;
    std::string comment, if_names;
    // Local main, fw in, fw out; remote main, fw in, fw out.
    std::vector<FilterRange> sets[6];
    bool loaded = true;
    uint64_t pkt_in = 0, pkt_out = 0, bytes_in = 0, bytes_out = 0, drop_in = 0, drop_out = 0, miss_in = 0, miss_out = 0,
             fh_count = 0;
    uint32_t stats_unused = 0, ttl = 0;
    std::string fwprocs;
    uint32_t order = 0;
    // The short form: what the listener sends to a request with an update count.
    bool brief = false;

    void write(std::string& out) const {
        parent.write(out);
        CommandStreamOut s(out);
        if (!brief) s << name << action << log_level << flags << comment;
        s << if_names;
        if (!brief) {
            for (const auto& set : sets) {
                s << static_cast<uint32_t>(set.size() * 16);
                for (const FilterRange& r : set) r.write(out);
            }
        }
        s << static_cast<uint8_t>(loaded ? 1 : 0);
        if (loaded) {
            s << pkt_in << pkt_out << bytes_in << bytes_out << drop_in << drop_out << miss_in << miss_out << fh_count
              << stats_unused << ttl;
        }
        if (!brief) s << fwprocs;
        s << order;
    }
    std::string bytes() const {
        std::string out;
        write(out);
        return out;
    }
};

// The list reply (module 4 command 1): the created ids, then the deleted ones.
inline std::string filterList(const std::vector<FilterId>& created, const std::vector<FilterId>& deleted = {}) {
    std::string out;
    for (const auto* ids : {&created, &deleted}) {
        CommandStreamOut(out) << static_cast<uint32_t>(ids->size());
        for (const FilterId& id : *ids) id.write(out);
    }
    return out;
}

// The details request (module 4 command 3): the path's indexes and the update count.
inline std::string filterDetailsRequest(const std::vector<uint32_t>& path, uint32_t updates) {
    std::string out;
    CommandStreamOut s(out);
    s << static_cast<uint32_t>(path.size());
    for (uint32_t index : path) s << index;
    s << updates;
    return out;
}

// The item request (module 4 command 2): the id and the update count.
inline std::string filterItemRequest(const FilterId& id, uint32_t updates) {
    std::string out = id.bytes();
    CommandStreamOut(out) << updates;
    return out;
}

}  // namespace rec
}  // namespace kt
