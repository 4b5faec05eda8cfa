// The address server's DHCP client: obtains inner addresses for remote
// peers from a DHCP server (RFC 2131, 2132) and gives them back. One client
// serves many peers over one socket on port 68; every exchange carries a
// hardware address made from the lease's 64-bit key, and the addresses are
// handed to peers over IKE only, never configured on the host.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "journal/log_message.h"

namespace dhcp {

// The values of option 53; OPT_TYPE_NOT_FOUND for a message without a usable one.
enum message_type_t : int {
    OPT_TYPE_NOT_FOUND = -1,
    DHCPDISCOVER = 1,
    DHCPOFFER = 2,
    DHCPREQUEST = 3,
    DHCPDECLINE = 4,
    DHCPACK = 5,
    DHCPNAK = 6,
    DHCPRELEASE = 7,
    DHCPINFORM = 8,
};

// Field offsets of a message; multi-byte fields in network order.
enum : uint32_t {
    OFF_OP = 0,
    OFF_HTYPE = 1,
    OFF_HLEN = 2,
    OFF_HOPS = 3,
    OFF_XID = 4,
    OFF_SECS = 8,
    OFF_FLAGS = 10,
    OFF_CIADDR = 12,
    OFF_YIADDR = 16,
    OFF_SIADDR = 20,
    OFF_GIADDR = 24,
    OFF_CHADDR = 28,
    CHADDR_SIZE = 16,
    OFF_COOKIE = 236,
    OFF_OPTIONS = 240,  // also the least size of an acceptable answer
};

// Option codes the client sends or reads.
enum : uint8_t {
    OPT_PAD = 0,
    OPT_SUBNET_MASK = 1,
    OPT_DNS = 6,
    OPT_BROADCAST = 28,
    OPT_REQUESTED_ADDR = 50,
    OPT_MESSAGE_TYPE = 53,
    OPT_SERVER_ID = 54,
    OPT_PARAMETER_LIST = 55,
    OPT_END = 255,
};

enum : uint16_t { CLIENT_PORT = 68, SERVER_PORT = 67 };
enum : uint16_t { FLAG_BROADCAST = 0x8000 };
enum : uint8_t { BOOTREQUEST = 1, BOOTREPLY = 2 };

// One message: `length` valid bytes of `data`.
struct message_t {
    uint32_t length = 0;
    uint8_t data[65536];
};

// The parameters of one lease; addresses in host order, 0 (empty) when no
// answer set them.
struct params_t {
    uint32_t addr = 0;
    uint32_t server = 0;  // the accepted ACK's option 54, else the source of its datagram
    std::vector<uint32_t> dns;
    uint32_t broadcast = 0;
    uint32_t mask = 0;
};

// "DHCPDISCOVER" .. "DHCPINFORM", "OPT_TYPE_NOT_FOUND", else "unknown".
const char* type_name(int type);

// The first option `code` of the message, scanned from offset 240 up to its
// length (pad skipped, 255 ends the scan, an option reaching past the data
// ends it too). False when there is none; else its value and length.
bool find_option(const message_t& message, uint8_t code, const uint8_t*& value, uint8_t& length);
// The value of the first option 53 when its length is 1, else OPT_TYPE_NOT_FOUND.
int message_type(const message_t& message);
// A 4-byte field at the offset in host order; bytes past the message's length read as 0.
uint32_t field32(const message_t& message, uint32_t offset);

// The server an OFFER names: its option 54 when it has one, else siaddr.
uint32_t server_identifier(const message_t& offer);
// Takes the answer's options 1, 6 and 28 into mask, dns and broadcast, each
// only when valid (1 and 28 of length 4, 6 a non-empty multiple of 4);
// the others keep their values.
void lease_options(const message_t& message, params_t& params);

// Why a received datagram is not the `expected` answer to transaction
// `xid` (the checks in their order); empty when it is acceptable.
std::string reject_reason(const message_t& message, int expected, uint32_t xid);

// The dump of a message as one string attribute of the log message; `from`
// and `to` (host order, 0: none) name the sender and the receiver.
void dump_message_(TLogMessage& log, const message_t* message, uint32_t from, uint32_t to);
// The dump's text alone.
std::string dump_text(const message_t& message, uint32_t from, uint32_t to);
// The log form of the parameters as one string attribute.
TLogMessage& operator<<(TLogMessage& log, const params_t& params);
std::string params_text(const params_t& params);

// The client. Used by one thread at a time, under the caller's DHCP socket
// lock from before init to after fini; every exchange blocks until it
// completes or times out. Nothing is ever retried, declined or renewed.
class client_t {
public:
    client_t() = default;
    ~client_t() { fini(); }
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;

    // Opens and binds the socket on 0.0.0.0:68 and takes a fresh random
    // transaction counter; false (logged, 646) when a step failed: the
    // socket then stays as far as it got, -1 when none was made.
    bool init();
    // Closes the socket (logged, 648), when there is one.
    void fini();

    // DISCOVER, OFFER, REQUEST, ACK (or REQUEST and ACK alone when discover
    // is false) towards `server` (0: broadcast). True when an ACK was
    // accepted and `params` filled; up to 30 seconds per answer awaited.
    bool requestParams(uint32_t server, uint64_t hwaddr, uint32_t prefaddr, params_t& params, bool discover,
                       const TLogIdent& ident);
    // One RELEASE of `addr` to `server`, unanswered; nothing without a socket.
    void releaseParams(uint32_t server, uint64_t hwaddr, uint32_t addr, const TLogIdent& ident);
    // A bare DISCOVER by broadcast and up to 10 seconds for an OFFER.
    bool discoverParams(uint64_t hwaddr, const TLogIdent& ident);

    // Sends the message whole as one datagram; false (logged, 640) when not.
    bool sendMessage(const message_t& out, const sockaddr_in& to, const TLogIdent& ident);
    // Waits up to `timeout` seconds for the expected answer to the current
    // transaction; each datagram's source goes to `server`. Unfitting
    // datagrams are logged and skipped. True when `message` holds the answer.
    bool readResponce(message_type_t expected, uint32_t& server, uint32_t timeout, const TLogIdent& ident);

    int sock = -1;
    uint32_t xid = 0;   // the transaction id of the next message
    message_t message;  // the accepted answer after a successful wait
};

// The messages the client sends, built into `out` at their exact lengths
// (249 or 255, 261, 250, 247 bytes).
void build_discover(message_t& out, uint32_t xid, uint64_t hwaddr, uint32_t prefaddr);
void build_request(message_t& out, uint32_t xid, uint64_t hwaddr, uint32_t addr, uint32_t server);
void build_release(message_t& out, uint32_t xid, uint64_t hwaddr, uint32_t addr, uint32_t server);
void build_probe_discover(message_t& out, uint32_t xid, uint64_t hwaddr);

}  // namespace dhcp
