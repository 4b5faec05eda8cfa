// Replies of the lease monitor (module 22) and the route monitor (module 24)
// as the stand-in daemon sends them, written field by field in wire order
// (host order integers, texts as a u32 length and the bytes): the id lists
// (u64 lease references, u32 route handles) and one record of each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmdlink/stream.h"

namespace kt {
namespace rec {

constexpr uint32_t kLeaseModule = 22;
constexpr long kLeaseList = 1;
constexpr long kLeaseItem = 2;
constexpr uint32_t kRouteModule = 24;
constexpr long kRouteMainList = 1;
constexpr long kRouteItem = 2;
constexpr long kRouteSystemList = 3;

// Created ids, then (unless left out) the deleted ones.
template <class Id>
std::string idList(const std::vector<Id>& created, const std::vector<Id>& deleted = {}, bool withDeleted = true) {
    std::string out;
    CommandStreamOut s(out);
    s << created;
    if (withDeleted) s << deleted;
    return out;
}

struct Lease {
    uint32_t address = 0;
    uint64_t reference = 0;
    std::string identity;
    uint32_t peer = 0;
    uint8_t allocated = 1;
    uint32_t state = 1;
    uint32_t requested = 0;
    uint32_t released = 0;
    std::string rule;

    std::string bytes() const {
        std::string out;
        CommandStreamOut s(out);
        s << address << reference << identity << peer << allocated << state << requested << released << rule;
        return out;
    }
};

struct Route {
    uint8_t table = 254;
    uint32_t ifindex = 0;
    std::string ifname;
    uint32_t address = 0;
    uint32_t mask = 0;
    uint32_t gateway = 0;
    uint32_t refcount = 0;
    uint32_t created = 0;
    uint32_t local = 0;
    uint32_t protocol = 0;
    uint32_t scope = 0;
    uint32_t type = 0;
    uint32_t priority = 0;
    std::string error;

    std::string bytes() const {
        std::string out;
        CommandStreamOut s(out);
        s << table << ifindex << ifname << address << mask << gateway << refcount << created << local << protocol
          << scope << type << priority << error;
        return out;
    }
};

// The host-order value of a dotted address.
constexpr uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

}  // namespace rec
}  // namespace kt
