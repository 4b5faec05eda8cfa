#include "rri/rri_netlink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>

namespace rri {

namespace netlink {
socket::~socket() { reset(-1); }
void socket::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}
}  // namespace netlink

void error_to_str_(std::string& error, const char* prefix, int number) {
    char text[64];
    snprintf(text, sizeof text, " (%d)", number);
    error = prefix;
    error += strerror(number);
    error += text;
}

namespace {

constexpr size_t kHeaderSize = 16;  // nlmsghdr
constexpr size_t kRtmsgSize = 12;   // rtmsg
constexpr size_t kAttrHeaderSize = 4;

uint32_t get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint16_t get16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

size_t align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Sequence numbers of this process's requests; never 0, so that a kernel
// notification (sequence 0) is never taken for an answer.
uint32_t next_seq() {
    static std::atomic<uint32_t> counter{0};
    uint32_t seq;
    do seq = ++counter;
    while (seq == 0);
    return seq;
}

struct header_t {
    uint32_t len;
    uint16_t type;
    uint16_t flags;
    uint32_t seq;
    uint32_t pid;
};

// Calls visit(header, message bytes) for each well-formed header of the
// datagram until it returns false; a header whose length is short or runs
// past the end ends the walk.
template <class Visit>
void walk(const uint8_t* data, size_t size, Visit visit) {
    size_t pos = 0;
    while (size - pos >= kHeaderSize) {
        const uint8_t* p = data + pos;
        header_t h{get32(p), get16(p + 4), get16(p + 6), get32(p + 8), get32(p + 12)};
        if (h.len < kHeaderSize || h.len > size - pos) break;
        if (!visit(h, p)) break;
        pos += align4(h.len);
        if (pos > size) break;
    }
}

// The error number of an NLMSG_ERROR code (the kernel sends it negated); a
// malformed code that cannot be negated is kept within int.
int error_number(int32_t code) {
    const int64_t n = -static_cast<int64_t>(code);
    return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

bool matches(const header_t& h, const nl_match_t* match) {
    return match == nullptr || (h.seq == match->seq && h.pid == match->port);
}

uint32_t mask_of_len(unsigned len) {
    if (len == 0) return 0;
    if (len >= 32) return 0xFFFFFFFFu;
    return ~(0xFFFFFFFFu >> len);
}

void name_interface(route_t& route, parse_state_t& state) {
    if (route.ifindex == 0) return;
    for (const auto& known : state.names)
        if (known.first == route.ifindex) {
            route.ifname = known.second;
            return;
        }
    ifreq request{};
    request.ifr_ifindex = static_cast<int>(route.ifindex);
    char name[IF_NAMESIZE + 1] = {0};
    if (state.nameSocket >= 0 ? ioctl(state.nameSocket, SIOCGIFNAME, &request) == 0
                              : if_indextoname(route.ifindex, name) != nullptr) {
        if (state.nameSocket >= 0) memcpy(name, request.ifr_name, IF_NAMESIZE);
        route.ifname = name;
    }
    if (state.names.size() < 64) state.names.emplace_back(route.ifindex, route.ifname);
}

void parse_route(const header_t& h, const uint8_t* msg, route_t& route, parse_state_t& state) {
    route.clear();
    route.nl_pid = h.pid;
    const uint8_t* rtm = msg + kHeaderSize;
    route.mask = mask_of_len(rtm[1]);
    route.table = rtm[4];
    route.protocol = rtm[5];
    route.scope = rtm[6];
    route.rtype = rtm[7];
    size_t pos = kHeaderSize + kRtmsgSize;
    while (h.len - pos >= kAttrHeaderSize) {
        const uint8_t* a = msg + pos;
        const uint16_t alen = get16(a);
        const uint16_t type = get16(a + 2);
        if (alen < kAttrHeaderSize || alen > h.len - pos) break;
        if (alen >= kAttrHeaderSize + 4) {
            const uint32_t value = get32(a + kAttrHeaderSize);
            switch (type) {
                case RTA_DST: route.dst = ntohl(value); break;
                case RTA_SRC:
                case RTA_PREFSRC: route.localip = ntohl(value); break;
                case RTA_OIF: route.ifindex = value; break;
                case RTA_GATEWAY: route.gateway = ntohl(value); break;
                case RTA_PRIORITY: route.metric = value; break;
                default: break;
            }
        }
        pos += align4(alen);
        if (pos >= h.len) break;
    }
    name_interface(route, state);
}

// An open socket with its receive timeout, bound so that the kernel gives it
// a port id, which the answers carry.
bool open_socket(netlink::socket& owner, uint32_t& port, std::string& error) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        error_to_str_(error, "socket open error: ", errno);
        return false;
    }
    owner.reset(fd);
    timeval tv{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    socklen_t length = sizeof local;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        error_to_str_(error, "socket open error: ", errno);
        return false;
    }
    port = local.nl_pid;
    return true;
}

bool send_request(int fd, const uint8_t* data, size_t size, std::string& error) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const ssize_t sent = sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (sent != static_cast<ssize_t>(size)) {
        error_to_str_(error, "socket send error: ", sent < 0 ? errno : EMSGSIZE);
        return false;
    }
    return true;
}

// One datagram, whole: its size is peeked first and the buffer grown to it.
bool receive(int fd, std::vector<uint8_t>& buffer, size_t& size, std::string& error) {
    for (;;) {
        const ssize_t peeked = recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_TRUNC);
        if (peeked < 0) {
            if (errno == EINTR) continue;
            error_to_str_(error, "socket read error: ", errno);
            return false;
        }
        if (static_cast<size_t>(peeked) > buffer.size()) buffer.resize(static_cast<size_t>(peeked));
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            error_to_str_(error, "socket read error: ", errno);
            return false;
        }
        size = static_cast<size_t>(got);
        return true;
    }
}

void put_header(uint8_t* p, uint32_t len, uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid) {
    put32(p, len);
    put16(p + 4, type);
    put16(p + 6, flags);
    put32(p + 8, seq);
    put32(p + 12, pid);
}

size_t put_attr(uint8_t* p, uint16_t type, uint32_t value) {
    put16(p, 8);
    put16(p + 2, type);
    put32(p + 4, value);
    return 8;
}

}  // namespace

void rtmsg_parse_to_(const uint8_t* data, size_t size, const nl_match_t* match, route_callback_t callback, void* user,
                     route_t* route, std::string& error, parse_state_t& state) {
    walk(data, size, [&](const header_t& h, const uint8_t* msg) {
        if (!matches(h, match)) return true;
        switch (h.type) {
            case NLMSG_ERROR: {
                if (h.len < kHeaderSize + 4) return true;
                const int32_t code = static_cast<int32_t>(get32(msg + kHeaderSize));
                if (code != 0) {
                    error_to_str_(error, "error received: ", error_number(code));
                    state.error = true;
                    state.done = true;
                }
                return true;
            }
            case NLMSG_DONE: state.done = true; return true;
            case RTM_NEWROUTE: {
                if (h.len < kHeaderSize + kRtmsgSize) return true;
                parse_route(h, msg, *route, state);
                state.route = true;
                if (callback == nullptr) return false;
                callback(route, user);
                return true;
            }
            default: return true;
        }
    });
}

uint8_t mask_to_dst_len_(uint32_t mask) {
    if (mask == 0) return 0;
    return static_cast<uint8_t>(32 - __builtin_ctz(mask));
}

std::vector<uint8_t> build_modify_request_(MODIFY_CMD_t command, route_t* route, uint32_t seq) {
    const bool add = command == MODIFY_CMD_ADD;
    if (add) {
        route->protocol = RTPROT_STATIC;
        route->rtype = RTN_UNICAST;
        route->scope = route->gateway == 0 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    }
    const size_t attrs = route->gateway != 0 ? 3 : 2;
    std::vector<uint8_t> request(kHeaderSize + kRtmsgSize + 8 * attrs, 0);
    uint8_t* p = request.data();
    put_header(p, static_cast<uint32_t>(request.size()), add ? RTM_NEWROUTE : RTM_DELROUTE,
               add ? (NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE) : (NLM_F_REQUEST | NLM_F_ACK), seq,
               route->nl_pid);
    uint8_t* rtm = p + kHeaderSize;
    rtm[0] = AF_INET;
    rtm[1] = mask_to_dst_len_(route->mask);
    rtm[4] = route->table;
    if (add) {
        rtm[5] = static_cast<uint8_t>(route->protocol);
        rtm[6] = static_cast<uint8_t>(route->scope);
        rtm[7] = static_cast<uint8_t>(route->rtype);
    }
    uint8_t* a = rtm + kRtmsgSize;
    a += put_attr(a, RTA_DST, htonl(route->dst));
    a += put_attr(a, RTA_OIF, route->ifindex);
    if (route->gateway != 0) put_attr(a, RTA_GATEWAY, htonl(route->gateway));
    return request;
}

bool netlink_route_enum_all(route_callback_t callback, void* user, std::string& error) {
    netlink::socket owner;
    nl_match_t match;
    if (!open_socket(owner, match.port, error)) return false;
    match.seq = next_seq();
    uint8_t request[kHeaderSize + kRtmsgSize] = {0};
    put_header(request, sizeof request, RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, match.seq,
               static_cast<uint32_t>(getpid()));
    request[kHeaderSize] = AF_INET;
    if (!send_request(owner.fd(), request, sizeof request, error)) return false;

    std::vector<uint8_t> buffer(16384);
    route_t scratch;
    parse_state_t state;
    while (!state.done) {
        size_t size = 0;
        if (!receive(owner.fd(), buffer, size, error)) return false;
        rtmsg_parse_to_(buffer.data(), size, &match, callback, user, &scratch, error, state);
    }
    return true;
}

bool netlink_route_modify(MODIFY_CMD_t command, route_t* route) {
    netlink::socket owner;
    nl_match_t match;
    if (!open_socket(owner, match.port, route->lasterror)) return false;
    match.seq = next_seq();
    const std::vector<uint8_t> request = build_modify_request_(command, route, match.seq);
    if (!send_request(owner.fd(), request.data(), request.size(), route->lasterror)) return false;

    std::vector<uint8_t> buffer(1024);
    enum { waiting, acknowledged, refused, other } outcome = waiting;
    while (outcome == waiting) {
        size_t size = 0;
        if (!receive(owner.fd(), buffer, size, route->lasterror)) return false;
        walk(buffer.data(), size, [&](const header_t& h, const uint8_t* msg) {
            if (!matches(h, &match) || h.type == NLMSG_NOOP) return true;
            if (h.type != NLMSG_ERROR || h.len < kHeaderSize + 4) {
                outcome = other;
                return false;
            }
            const int32_t code = static_cast<int32_t>(get32(msg + kHeaderSize));
            if (code == 0) {
                outcome = acknowledged;
            } else {
                error_to_str_(route->lasterror, "received error message: ", error_number(code));
                outcome = refused;
            }
            return false;
        });
    }
    return outcome == acknowledged;
}

namespace {

// The calling thread's socket for route lookups: every tunnel set up asks for
// one route, and opening and binding a socket each time cost more than the
// question. It answers for the network namespace it was opened in, so a
// thread found in another one opens a new socket; any failure closes it.
struct lookup_socket_t {
    netlink::socket owner;
    uint32_t port = 0;
    uint64_t nsInode = 0;
    // The thread's own namespace directory, opened at its first lookup: its
    // "net" link names the namespace the thread is in at each look, and
    // reading it there spares the walk through /proc/thread-self and the
    // namespace file's own lookup that a stat of the path costs every time.
    netlink::socket nsDir;
    bool nsDirTried = false;
    // The kernel's answers by destination. Every tunnel towards a peer asks
    // about the same address, and the answer only changes with the routes,
    // rules, addresses or links of the namespace: each such change is
    // announced on `changes`, and any announcement, or one lost to a full
    // buffer, forgets every answer. Without that socket nothing is kept.
    netlink::socket changes;
    std::unordered_map<uint32_t, route_t> answers;
    // When the last change was heard of (or the socket opened), in ms.
    uint64_t changedMs = 0;
    uint64_t requests = 0;
};
thread_local lookup_socket_t t_lookup;

// More destinations than a gateway has peers: past it the answers start over.
constexpr size_t kMaxAnswers = 4096;
// The kernel announces some changes before it has made all of them (a link
// going down, before its routes are flushed): answers asked this soon after
// an announcement are not kept.
constexpr uint64_t kSettleMs = 100;

uint64_t coarse_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

// Opens the socket that hears of the namespace's changes; -1 when it cannot.
int open_changes_socket() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    for (const int group : {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV4_RULE})
        ok = ok && setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    if (ok) return fd;
    ::close(fd);
    return -1;
}

// Reads what was announced since the last lookup and forgets the answers if
// anything was; false when answers cannot be kept at all.
bool answers_hold() {
    const int fd = t_lookup.changes.fd();
    if (fd < 0) return false;
    bool changed = false;
    for (;;) {
        uint8_t discard[8192];
        const ssize_t n = recv(fd, discard, sizeof discard, MSG_DONTWAIT | MSG_TRUNC);
        if (n >= 0 || errno == ENOBUFS) {
            changed = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else if (errno != EINTR) {
            t_lookup.changes.reset(-1);
            t_lookup.answers.clear();
            return false;
        }
    }
    if (changed) {
        t_lookup.answers.clear();
        t_lookup.changedMs = coarse_ms();
    }
    return true;
}

// The inode of the network namespace the calling thread is in now (the
// namespaces share one file system, so it tells them apart); 0 when there is
// no telling.
uint64_t thread_namespace() {
    if (!t_lookup.nsDirTried) {
        t_lookup.nsDirTried = true;
        t_lookup.nsDir.reset(open("/proc/thread-self/ns", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (t_lookup.nsDir.fd() >= 0) {
        // The link reads "net:[INODE]".
        char link[64];
        const ssize_t length = readlinkat(t_lookup.nsDir.fd(), "net", link, sizeof link - 1);
        if (length > 0) {
            link[length] = 0;
            unsigned long long inode = 0;
            char close = 0;
            if (sscanf(link, "net:[%llu%c", &inode, &close) == 2 && close == ']') return inode;
        }
    }
    struct stat ns {};
    return stat("/proc/thread-self/ns/net", &ns) == 0 ? uint64_t(ns.st_ino) : 0;
}

// The thread's socket, opened when it has none or its namespace changed;
// `reused` tells whether it served an earlier lookup.
bool lookup_socket(bool& reused, std::string& error) {
    // Without procfs there is no telling: a socket per lookup, as before.
    const uint64_t ns = thread_namespace();
    reused = t_lookup.owner.fd() >= 0 && ns != 0 && ns == t_lookup.nsInode;
    if (reused) return true;
    t_lookup.nsInode = ns;
    // Answers of another namespace, or of a socket that failed, start over;
    // the changes are heard from before the first new answer is asked.
    t_lookup.answers.clear();
    t_lookup.changes.reset(ns != 0 ? open_changes_socket() : -1);
    t_lookup.changedMs = coarse_ms();
    if (open_socket(t_lookup.owner, t_lookup.port, error)) return true;
    t_lookup.owner.reset(-1);
    return false;
}

}  // namespace

int netlink_lookup_socket_fd_() { return t_lookup.owner.fd(); }
uint64_t netlink_lookup_requests_() { return t_lookup.requests; }

bool netlink_get_best_route(uint32_t address, route_t* route, std::string& error) {
    error.clear();
    bool reused = false;
    if (!lookup_socket(reused, error)) return false;
    const bool keep = answers_hold();
    if (keep) {
        const auto known = t_lookup.answers.find(address);
        if (known != t_lookup.answers.end()) {
            *route = known->second;
            return true;
        }
    }
    ++t_lookup.requests;
    nl_match_t match;
    match.port = t_lookup.port;
    match.seq = next_seq();
    uint8_t request[kHeaderSize + kRtmsgSize + 8] = {0};
    put_header(request, sizeof request, RTM_GETROUTE, NLM_F_REQUEST, match.seq, 0);
    request[kHeaderSize] = AF_INET;
    request[kHeaderSize + 1] = 32;
    put_attr(request + kHeaderSize + kRtmsgSize, RTA_DST, htonl(address));
    if (!send_request(t_lookup.owner.fd(), request, sizeof request, error)) {
        t_lookup.owner.reset(-1);
        // A kept socket that went bad gets one fresh try, as a new socket had.
        if (!reused) return false;
        error.clear();
        if (!lookup_socket(reused, error)) return false;
        match.port = t_lookup.port;
        if (!send_request(t_lookup.owner.fd(), request, sizeof request, error)) {
            t_lookup.owner.reset(-1);
            return false;
        }
    }

    // Answers to earlier requests (one that timed out) carry other sequence
    // numbers and are passed over.
    std::vector<uint8_t> buffer(1024);
    parse_state_t state;
    state.nameSocket = t_lookup.owner.fd();
    while (!state.route && !state.done) {
        size_t size = 0;
        if (!receive(t_lookup.owner.fd(), buffer, size, error)) {
            t_lookup.owner.reset(-1);
            return false;
        }
        rtmsg_parse_to_(buffer.data(), size, &match, nullptr, nullptr, route, error, state);
    }
    if (!error.empty()) return false;
    if (keep && state.route && coarse_ms() - t_lookup.changedMs >= kSettleMs) {
        if (t_lookup.answers.size() >= kMaxAnswers) t_lookup.answers.clear();
        t_lookup.answers[address] = *route;
    }
    return true;
}

}  // namespace rri
