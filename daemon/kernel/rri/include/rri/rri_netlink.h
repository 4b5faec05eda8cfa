// The host's IPv4 routing table over rtnetlink: the route record that route
// injection keeps, a dump of every table, the addition or deletion of one
// route with its acknowledgement, and the kernel's best route toward one
// address. A dump or a change opens its own socket and closes it on every
// path; a lookup uses a socket its thread keeps (see netlink_get_best_route).
//
// Answers are read until the request's end (NLMSG_DONE of a dump, the
// acknowledgement of a change, the route or error of a lookup), keeping only
// messages with the request's sequence number and the socket's port id, with
// a blocking receive under a timeout: a table longer than one datagram is
// read whole, and a late or foreign message is never taken for the answer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace rri {

// One IPv4 route. Addresses and masks in host byte order.
struct route_t {
    uint8_t table = 0;          // rtm_table
    uint32_t ifindex = 0;       // RTA_OIF; 0 when the route names none
    uint32_t dst = 0;           // RTA_DST
    uint32_t mask = 0;          // from rtm_dst_len
    uint32_t gateway = 0;       // RTA_GATEWAY; 0 for none
    uint32_t refcount = 0;      // kept by route injection
    uint32_t nl_pid = 0;        // port id of the message it was read from; 0 when built here
    uint32_t protocol = 0;      // rtm_protocol
    uint32_t scope = 0;         // rtm_scope
    uint32_t rtype = 0;         // rtm_type
    uint32_t metric = 0;        // RTA_PRIORITY
    uint32_t localip = 0;       // RTA_PREFSRC or RTA_SRC
    uint32_t install_time = 0;  // seconds since the epoch of the last add attempt; 0 never
    std::string ifname;         // name of the output interface
    std::string lasterror;      // last error of an add or delete

    // Clears the plain fields and both strings.
    void clear() { *this = route_t(); }
};

enum MODIFY_CMD_t { MODIFY_CMD_ADD = 0, MODIFY_CMD_DEL = 1 };

typedef void (*route_callback_t)(route_t* route, void* user);

// Dumps every table the kernel reports, calling the callback per route.
// True once the request was sent and the dump's end or an error answer came
// (an error answer's text is then in error); false on a socket failure or
// timeout, with its text.
[[nodiscard]] bool netlink_route_enum_all(route_callback_t callback, void* user, std::string& error);

// Adds (exclusive create) or deletes one route. For an add the route's
// protocol, type and scope are set first and stay set. True when the kernel
// acknowledged; otherwise lasterror tells why when a reason is known.
[[nodiscard]] bool netlink_route_modify(MODIFY_CMD_t command, route_t* route);

// The kernel's best route toward the address (host order) into route. True
// when no error came back; an unroutable address gives false with
// "error received: ..." in error.
// The request goes over a socket the calling thread keeps for the network
// namespace it is in, closed again after any failure. The thread keeps the
// answers too, until the namespace announces a change of its routes, rules,
// addresses or links: until then the kernel would answer the same. (Answers
// asked within 100 ms of an announcement are not kept: the kernel may still
// be making the change.)
[[nodiscard]] bool netlink_get_best_route(uint32_t address, route_t* route, std::string& error);
// The descriptor of that socket of the calling thread; -1 when it has none.
[[nodiscard]] int netlink_lookup_socket_fd_();
// How many lookups of the calling thread asked the kernel.
[[nodiscard]] uint64_t netlink_lookup_requests_();

namespace netlink {
// Owns one socket descriptor (-1 when none) and closes it when destroyed.
class socket {
public:
    explicit socket(int fd = -1) : fd_(fd) {}
    ~socket();
    socket(const socket&) = delete;
    socket& operator=(const socket&) = delete;
    int fd() const { return fd_; }
    // Takes the descriptor, closing the one held before.
    void reset(int fd);

private:
    int fd_;
};
}  // namespace netlink

// How long one request waits for each datagram of its answer.
constexpr int kReceiveTimeoutMs = 5000;

// The prefix, strerror of the number and " (n)"; replaces error.
void error_to_str_(std::string& error, const char* prefix, int number);

// Which messages of a received datagram belong to the request.
struct nl_match_t {
    uint32_t seq = 0;
    uint32_t port = 0;
};

// What a walk over received bytes found.
struct parse_state_t {
    bool done = false;   // NLMSG_DONE, or an error answer that ends the request
    bool route = false;  // a route was parsed (without a callback: the walk stopped there)
    bool error = false;  // an NLMSG_ERROR with a non-zero code
    // Interface names already asked for during this request: a dump names
    // the same few interfaces thousands of times.
    std::vector<std::pair<uint32_t, std::string>> names;
    // A socket of the request's namespace to ask the names over; -1: each
    // name opens a socket of its own.
    int nameSocket = -1;
};

// Walks the netlink messages of one datagram (outside input: every length is
// checked against what remains). Messages not matching `match` (when given)
// are skipped. Each RTM_NEWROUTE is parsed into route and passed to the
// callback; without a callback the walk stops at the first route. An
// NLMSG_ERROR with a non-zero code writes "error received: ..." into error.
void rtmsg_parse_to_(const uint8_t* data, size_t size, const nl_match_t* match, route_callback_t callback, void* user,
                     route_t* route, std::string& error, parse_state_t& state);

// The request bytes of an add or delete (44 or 52 bytes): for an add the
// route's protocol, type and scope are set first.
std::vector<uint8_t> build_modify_request_(MODIFY_CMD_t command, route_t* route, uint32_t seq);

// Destination length sent for a mask: 32 minus its trailing zero bits (0 for 0).
uint8_t mask_to_dst_len_(uint32_t mask);

}  // namespace rri
