// Netlink answers are outside input: the walk over one received datagram,
// with and without a callback and with sequence matching.
#include <stddef.h>
#include <stdint.h>

#include "rri/rri_netlink.h"

namespace {
void count(rri::route_t* route, void* user) { *static_cast<size_t*>(user) += route->ifname.size() + 1; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    rri::route_t route;
    size_t seen = 0;
    rri::parse_state_t all;
    rri::rtmsg_parse_to_(data, size, nullptr, count, &seen, &route, error, all);
    rri::parse_state_t first;
    const rri::nl_match_t match{7, 99};
    rri::rtmsg_parse_to_(data, size, &match, nullptr, nullptr, &route, error, first);
    return 0;
}
