// The DHCP client of the address server: its messages, the checks of an
// answer, the option scan, the dump and log texts, and the exchanges.
#include "ikecfg/dhcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <limits.h>

#include "journal/log_ids.h"
#include "strbuf.h"

namespace dhcp {

namespace {

const uint8_t kCookie[4] = {99, 130, 83, 99};
const uint8_t kRequestedOptions[] = {OPT_SUBNET_MASK, OPT_DNS, OPT_BROADCAST};
const uint8_t kProbeOptions[] = {OPT_DNS};
const uint32_t kRequestWait = 30, kProbeWait = 10;

// ---- the messages sent ----

void put32(uint8_t* at, uint32_t value) {
    at[0] = (uint8_t)(value >> 24);
    at[1] = (uint8_t)(value >> 16);
    at[2] = (uint8_t)(value >> 8);
    at[3] = (uint8_t)value;
}

// The fixed part: a BOOTREQUEST for the hardware address (its bytes least
// significant first, hlen 6), no relay, the cookie; options follow.
void start_message(message_t& out, uint32_t xid, uint64_t hwaddr, uint16_t flags) {
    memset(out.data, 0, OFF_OPTIONS);
    out.data[OFF_OP] = BOOTREQUEST;
    out.data[OFF_HTYPE] = 1;
    out.data[OFF_HLEN] = 6;
    put32(out.data + OFF_XID, xid);
    out.data[OFF_FLAGS] = (uint8_t)(flags >> 8);
    out.data[OFF_FLAGS + 1] = (uint8_t)flags;
    for (unsigned i = 0; i < 8; ++i) out.data[OFF_CHADDR + i] = (uint8_t)(hwaddr >> (8 * i));
    memcpy(out.data + OFF_COOKIE, kCookie, sizeof kCookie);
    out.length = OFF_OPTIONS;
}

void add_option(message_t& out, uint8_t code, const uint8_t* value, uint8_t length) {
    out.data[out.length] = code;
    out.data[out.length + 1] = length;
    memcpy(out.data + out.length + 2, value, length);
    out.length += 2u + length;
}
void add_type(message_t& out, message_type_t type) {
    const uint8_t value = (uint8_t)type;
    add_option(out, OPT_MESSAGE_TYPE, &value, 1);
}
void add_address(message_t& out, uint8_t code, uint32_t address) {
    uint8_t value[4];
    put32(value, address);
    add_option(out, code, value, sizeof value);
}
void end_message(message_t& out) { out.data[out.length++] = OPT_END; }

sockaddr_in server_port_of(uint32_t address) {
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(SERVER_PORT);
    to.sin_addr.s_addr = htonl(address);
    return to;
}

// ---- the option values of an answer ----

// A 4-byte option (1, 28, 54) when its first occurrence has that length.
bool address_option(const message_t& m, uint8_t code, uint32_t& out) {
    const uint8_t* value;
    uint8_t length;
    if (!find_option(m, code, value, length) || length != 4) return false;
    out = (uint32_t)value[0] << 24 | (uint32_t)value[1] << 16 | (uint32_t)value[2] << 8 | value[3];
    return true;
}

// Option 6 when its first occurrence holds one or more whole addresses.
bool dns_option(const message_t& m, std::vector<uint32_t>& out) {
    const uint8_t* value;
    uint8_t length;
    if (!find_option(m, OPT_DNS, value, length) || length < 4 || length % 4 != 0) return false;
    out.clear();
    for (unsigned at = 0; at < length; at += 4)
        out.push_back((uint32_t)value[at] << 24 | (uint32_t)value[at + 1] << 16 | (uint32_t)value[at + 2] << 8 |
                      value[at + 3]);
    return true;
}

uint64_t seconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec;
}

// The key as the log texts show it: its eight bytes least significant first.
void append_hwaddr(TLogMessage& log, uint64_t hwaddr) {
    uint8_t bytes[8];
    for (unsigned i = 0; i < 8; ++i) bytes[i] = (uint8_t)(hwaddr >> (8 * i));
    log.append_attr(elog::message_t::attr_t::hex, bytes, sizeof bytes);
}
void append_u32(TLogMessage& log, uint32_t value) { log.append_attr(elog::message_t::attr_t::u32, &value, 4); }
void append_ip(TLogMessage& log, uint32_t value) { log.append_attr(elog::message_t::attr_t::ipv4, &value, 4); }
void append_i32(TLogMessage& log, int32_t value) { log.append_attr(elog::message_t::attr_t::i32, &value, 4); }

// Message 641, 642 or 643 up to its discover marker.
void log_exchange(TLogMessage& log, uint32_t xid, uint64_t hwaddr, uint32_t prefaddr, uint32_t server) {
    append_u32(log, xid);
    append_hwaddr(log, hwaddr);
    append_ip(log, prefaddr);
    append_ip(log, server);
}
const char* discover_marker(bool discover) { return discover ? ", discover" : ""; }

void log_init_failed(const char* what, const int* result) {
    TLogMessage log(LOG_MSG_DHCP_INIT_FAILED, no_log_ident());
    log.addStr(what);
    if (result != nullptr)
        append_i32(log, *result);
    else
        log.addStr("");
}

typedef strbuf_out_t<512> text_t;

void dump_to(text_t& out, const message_t& m, uint32_t from, uint32_t to) {
    const char* const line = "\\\n\t";
    out.str("\\\nDHCP message ");
    if (from != 0) out.str("from: ").ip(from).str(", ");
    if (to != 0) out.str("to: ").ip(to).str(", ");
    out.str("size: ").u32(m.length);
    const uint8_t op = m.length > OFF_OP ? m.data[OFF_OP] : 0;
    const uint8_t flags[2] = {m.length > OFF_FLAGS ? m.data[OFF_FLAGS] : (uint8_t)0,
                              m.length > OFF_FLAGS + 1 ? m.data[OFF_FLAGS + 1] : (uint8_t)0};
    out.str(line).str("OP: ").u32(op).str("\t XID: ").u32(field32(m, OFF_XID)).str("\t flags: ").hex(flags, 2);
    out.str(line).str("YIADDR: ").ip(field32(m, OFF_YIADDR)).str("\t SIADDR: ").ip(field32(m, OFF_SIADDR));
    uint8_t chaddr[CHADDR_SIZE];
    for (unsigned i = 0; i < CHADDR_SIZE; ++i) chaddr[i] = m.length > OFF_CHADDR + i ? m.data[OFF_CHADDR + i] : 0;
    out.str(line).str("CHADDR: ").hex(chaddr, sizeof chaddr);
    out.str(line).str("OPT 53: DHCP message type ").str(type_name(message_type(m)));

    static const struct {
        uint8_t code;
        const char* title;
    } addresses[] = {{OPT_REQUESTED_ADDR, "OPT 50: Requested addr "},
                     {OPT_SERVER_ID, "OPT 54: Server identifier "},
                     {OPT_SUBNET_MASK, "OPT  1: subnet mask "},
                     {OPT_BROADCAST, "OPT 28: broadcast addr "}};
    for (const auto& a : addresses) {
        uint32_t value;
        if (address_option(m, a.code, value)) out.str(line).str(a.title).ip(value);
    }
    const uint8_t* value;
    uint8_t length;
    if (find_option(m, OPT_DNS, value, length) && length >= 4) {
        out.str(line).str("OPT  6: Domain Name Server ").i32(length / 4).str(": ");
        for (unsigned at = 0; at + 4 <= length; at += 4) {
            if (at != 0) out.str(", ");
            out.ip((uint32_t)value[at] << 24 | (uint32_t)value[at + 1] << 16 | (uint32_t)value[at + 2] << 8 |
                   value[at + 3]);
        }
    }
    if (find_option(m, OPT_PARAMETER_LIST, value, length) && length >= 1) {
        out.str(line).str("OPT 55: Requested options ").i32(length).str(": ");
        for (unsigned i = 0; i < length; ++i) {
            if (i != 0) out.str(", ");
            out.u32(value[i]);
        }
    }
}

void params_to(text_t& out, const params_t& p) {
    out.str("server: ").ip(p.server).str(", addr: ").ip(p.addr);
    if (p.mask != 0) out.str(", mask").str(": ").ip(p.mask);
    if (p.broadcast != 0) out.str(", broadcast: ").ip(p.broadcast);
    if (!p.dns.empty()) {
        out.str(", DNS: ");
        for (size_t i = 0; i < p.dns.size(); ++i) {
            if (i != 0) out.str(", ");
            out.ip(p.dns[i]);
        }
    }
}

}  // namespace

// ---- reading messages ----

const char* type_name(int type) {
    static const char* const names[] = {"DHCPDISCOVER", "DHCPOFFER", "DHCPREQUEST", "DHCPDECLINE",
                                        "DHCPACK",      "DHCPNAK",   "DHCPRELEASE", "DHCPINFORM"};
    if (type == OPT_TYPE_NOT_FOUND) return "OPT_TYPE_NOT_FOUND";
    if (type < DHCPDISCOVER || type > DHCPINFORM) return "unknown";
    return names[type - DHCPDISCOVER];
}

bool find_option(const message_t& m, uint8_t code, const uint8_t*& value, uint8_t& length) {
    const uint32_t end = m.length < sizeof m.data ? m.length : (uint32_t)sizeof m.data;
    uint32_t at = OFF_OPTIONS;
    while (at < end) {
        const uint8_t c = m.data[at];
        if (c == OPT_PAD) {
            ++at;
            continue;
        }
        if (c == OPT_END || at + 1 >= end) return false;
        const uint8_t n = m.data[at + 1];
        if (at + 2u + n > end) return false;
        if (c == code) {
            value = m.data + at + 2;
            length = n;
            return true;
        }
        at += 2u + n;
    }
    return false;
}

int message_type(const message_t& m) {
    const uint8_t* value;
    uint8_t length;
    if (!find_option(m, OPT_MESSAGE_TYPE, value, length) || length != 1) return OPT_TYPE_NOT_FOUND;
    return value[0];
}

uint32_t field32(const message_t& m, uint32_t offset) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i) value = value << 8 | (offset + i < m.length ? m.data[offset + i] : 0u);
    return value;
}

uint32_t server_identifier(const message_t& offer) {
    uint32_t id = 0;
    if (address_option(offer, OPT_SERVER_ID, id) && id != 0) return id;
    return field32(offer, OFF_SIADDR);
}

void lease_options(const message_t& m, params_t& params) {
    dns_option(m, params.dns);
    address_option(m, OPT_SUBNET_MASK, params.mask);
    address_option(m, OPT_BROADCAST, params.broadcast);
}

std::string reject_reason(const message_t& m, int expected, uint32_t xid) {
    if (m.length < OFF_OPTIONS)
        return "invalid size: " + std::to_string(m.length) +
               " (must be greater than min size: " + std::to_string((unsigned)OFF_OPTIONS) + ")";
    if (m.data[OFF_OP] != BOOTREPLY) return "not BOOTREPLY";
    const uint32_t got = field32(m, OFF_XID);
    if (got != xid) return "wrong transaction id: " + std::to_string(got) + ", expected: " + std::to_string(xid);
    if (expected != DHCPNAK) {
        if (field32(m, OFF_YIADDR) == 0) return "YIADDR not specified";
        // The REQUEST must name a server: option 54, else siaddr.
        if (expected == DHCPOFFER && server_identifier(m) == 0) return "SIADDR not specified";
    }
    const int type = message_type(m);
    if (type != expected) return std::string("wrong type: ") + type_name(type) + ", expected: " + type_name(expected);
    return std::string();
}

// ---- texts ----

std::string dump_text(const message_t& message, uint32_t from, uint32_t to) {
    text_t out;
    dump_to(out, message, from, to);
    return std::string(out.c_str(), out.position());
}

void dump_message_(TLogMessage& log, const message_t* message, uint32_t from, uint32_t to) {
    text_t out;
    if (message != nullptr) dump_to(out, *message, from, to);
    log << out;
}

std::string params_text(const params_t& params) {
    text_t out;
    params_to(out, params);
    return std::string(out.c_str(), out.position());
}

TLogMessage& operator<<(TLogMessage& log, const params_t& params) {
    text_t out;
    params_to(out, params);
    return log << out;
}

// ---- building messages ----

void build_discover(message_t& out, uint32_t xid, uint64_t hwaddr, uint32_t prefaddr) {
    start_message(out, xid, hwaddr, FLAG_BROADCAST);
    add_type(out, DHCPDISCOVER);
    if (prefaddr != 0) add_address(out, OPT_REQUESTED_ADDR, prefaddr);
    add_option(out, OPT_PARAMETER_LIST, kRequestedOptions, sizeof kRequestedOptions);
    end_message(out);
}

void build_request(message_t& out, uint32_t xid, uint64_t hwaddr, uint32_t addr, uint32_t server) {
    start_message(out, xid, hwaddr, FLAG_BROADCAST);
    put32(out.data + OFF_SIADDR, server);
    add_type(out, DHCPREQUEST);
    add_address(out, OPT_REQUESTED_ADDR, addr);
    add_address(out, OPT_SERVER_ID, server);
    add_option(out, OPT_PARAMETER_LIST, kRequestedOptions, sizeof kRequestedOptions);
    end_message(out);
}

void build_release(message_t& out, uint32_t xid, uint64_t hwaddr, uint32_t addr, uint32_t server) {
    start_message(out, xid, hwaddr, 0);
    // The address in ciaddr, as RFC 2131 has it, and no option 50, which it
    // forbids in a RELEASE: servers ignore a release without ciaddr or with
    // option 50 (dnsmasq does both). yiaddr names the address as well.
    put32(out.data + OFF_CIADDR, addr);
    put32(out.data + OFF_YIADDR, addr);
    put32(out.data + OFF_SIADDR, server);
    add_type(out, DHCPRELEASE);
    add_address(out, OPT_SERVER_ID, server);
    end_message(out);
}

void build_probe_discover(message_t& out, uint32_t xid, uint64_t hwaddr) {
    start_message(out, xid, hwaddr, FLAG_BROADCAST);
    add_type(out, DHCPDISCOVER);
    add_option(out, OPT_PARAMETER_LIST, kProbeOptions, sizeof kProbeOptions);
    end_message(out);
}

// ---- the client ----

bool client_t::init() {
    if (getrandom(&xid, sizeof xid, 0) != (ssize_t)sizeof xid) {
        // No entropy pool answer: the kernel's generator through the device.
        const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            if (read(fd, &xid, sizeof xid) != (ssize_t)sizeof xid) xid ^= (uint32_t)time(nullptr);
            close(fd);
        }
    }
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        sock = -1;
        log_init_failed("can't create UDP socket", nullptr);
        return false;
    }
    const int one = 1;
    int result = setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (result != 0) {
        log_init_failed("setsockopt SO_REUSEADDR error: ", &result);
        return false;
    }
    result = setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (result != 0) {
        log_init_failed("setsockopt SO_BROADCAST error: ", &result);
        return false;
    }
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(CLIENT_PORT);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    result = bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    if (result != 0) {
        log_init_failed("bind error: ", &result);
        return false;
    }
    TLogMessage log(LOG_MSG_DHCP_SOCKET_CREATED, no_log_ident());
    append_i32(log, sock);
    return true;
}

void client_t::fini() {
    if (sock < 0) return;
    {
        TLogMessage log(LOG_MSG_DHCP_SOCKET_DELETED, no_log_ident());
        append_i32(log, sock);
    }
    close(sock);
    sock = -1;
}

bool client_t::sendMessage(const message_t& out, const sockaddr_in& to, const TLogIdent& ident) {
    const ssize_t sent = sendto(sock, out.data, out.length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const bool whole = sent >= 0 && (size_t)sent == out.length;
    TLogMessage log(whole ? LOG_MSG_DHCP_SENT_MESSAGE : LOG_MSG_DHCP_SEND_MESSAGE_ERROR, ident);
    dump_message_(log, &out, 0, ntohl(to.sin_addr.s_addr));
    return whole;
}

bool client_t::readResponce(message_type_t expected, uint32_t& server, uint32_t timeout, const TLogIdent& ident) {
    const uint64_t start = seconds_now();
    uint64_t allowance = timeout;
    for (;;) {
        pollfd ready = {sock, POLLIN, 0};
        const int wait_ms = allowance > (uint64_t)INT_MAX / 1000 ? INT_MAX : (int)(allowance * 1000);
        ssize_t got = -1;
        sockaddr_in from;
        if (poll(&ready, 1, wait_ms) > 0) {
            socklen_t size = sizeof from;
            memset(&from, 0, sizeof from);
            got = recvfrom(sock, message.data, sizeof message.data, 0, reinterpret_cast<sockaddr*>(&from), &size);
        }
        if (got < 0) {
            TLogMessage log(LOG_MSG_DHCP_RECEIVE_MESSAGE_ERROR, ident);
            append_u32(log, xid);
            log.addStr(type_name(expected));
            return false;
        }
        server = ntohl(from.sin_addr.s_addr);
        message.length = (uint32_t)got;
        const std::string reason = reject_reason(message, expected, xid);
        if (reason.empty()) {
            TLogMessage log(LOG_MSG_DHCP_RECEIVED_MESSAGE, ident);
            dump_message_(log, &message, server, 0);
            return true;
        }
        {
            TLogMessage log(LOG_MSG_DHCP_RECEIVED_MESSAGE_IGNORED_REASON, ident);
            log.addStr(reason);
            dump_message_(log, &message, server, 0);
        }
        const uint64_t elapsed = seconds_now() - start;
        if (elapsed >= timeout) {
            TLogMessage log(LOG_MSG_DHCP_RECEIVE_MESSAGE_TIMEOUT_WAIT, ident);
            append_u32(log, xid);
            log.addStr(type_name(expected));
            append_u32(log, timeout);
            return false;
        }
        allowance = timeout - elapsed;
    }
}

bool client_t::requestParams(uint32_t server, uint64_t hwaddr, uint32_t prefaddr, params_t& params, bool discover,
                             const TLogIdent& ident) {
    if (sock < 0) {
        TLogMessage log(LOG_MSG_DHCP_DHCP_MODULE_NOT_INITIALIZED, ident);
        log_exchange(log, xid, hwaddr, prefaddr, server);
        log.addStr(discover_marker(discover));
        return false;
    }
    // Both messages go where the first went, broadcast when no server is known.
    const sockaddr_in to = server_port_of(server != 0 ? server : INADDR_BROADCAST);
    message_t out;
    if (discover) {
        {
            TLogMessage log(LOG_MSG_DHCP_INITIATED_DHCP_DISCOVER_HWADDR, ident);
            log_exchange(log, xid, hwaddr, prefaddr, server);
        }
        build_discover(out, xid, hwaddr, prefaddr);
        if (!sendMessage(out, to, ident) || !readResponce(DHCPOFFER, params.server, kRequestWait, ident)) return false;
        lease_options(message, params);
        prefaddr = field32(message, OFF_YIADDR);
        server = server_identifier(message);
        ++xid;
    }
    {
        TLogMessage log(LOG_MSG_DHCP_INITIATED_DHCP_REQUEST_HWADDR, ident);
        log_exchange(log, xid, hwaddr, prefaddr, server);
    }
    build_request(out, xid, hwaddr, prefaddr, server);
    if (!sendMessage(out, to, ident) || !readResponce(DHCPACK, params.server, kRequestWait, ident)) return false;
    params.addr = field32(message, OFF_YIADDR);
    // The server as it names itself: a server with several addresses may
    // answer from another one, and ignores a RELEASE or REQUEST naming that.
    uint32_t named = 0;
    if (address_option(message, OPT_SERVER_ID, named) && named != 0) params.server = named;
    // What the ACK leaves out stays as the OFFER gave it.
    lease_options(message, params);
    {
        TLogMessage log(LOG_MSG_DHCP_DONE_PARAMS_REQUEST_DHCP, ident);
        log_exchange(log, xid, hwaddr, prefaddr, server);
        log.addStr(discover_marker(discover));
        log << params;
    }
    ++xid;
    return true;
}

void client_t::releaseParams(uint32_t server, uint64_t hwaddr, uint32_t addr, const TLogIdent& ident) {
    if (sock < 0) return;
    {
        params_t given;
        given.server = server;
        given.addr = addr;
        TLogMessage log(LOG_MSG_DHCP_RELEASE_PARAMS_REQUESTED_DHCP, ident);
        append_u32(log, xid);
        append_hwaddr(log, hwaddr);
        log << given;
    }
    message_t out;
    build_release(out, xid, hwaddr, addr, server);
    // Unanswered and never repeated: the counter moves on whatever the send did.
    (void)sendMessage(out, server_port_of(server), ident);
    ++xid;
}

bool client_t::discoverParams(uint64_t hwaddr, const TLogIdent& ident) {
    if (sock < 0) return false;
    message_t out;
    build_probe_discover(out, xid, hwaddr);
    uint32_t from = 0;
    if (!sendMessage(out, server_port_of(INADDR_BROADCAST), ident) || !readResponce(DHCPOFFER, from, kProbeWait, ident))
        return false;
    ++xid;
    return true;
}

}  // namespace dhcp
