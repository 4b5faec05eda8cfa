// The AJP13 packets the relay exchanges with the management server: the
// request head and body chunks it sends, and the answer packets it reads.
// Every field is encoded and decoded at its own offset; every length is
// checked against the packet it is read from.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace jk {

// The largest packet either side sends, head included.
constexpr size_t kAjpMaxPacket = 8192;
// Head of a packet: two magic bytes and the payload length.
constexpr size_t kAjpHeadSize = 4;
// The most request body bytes one chunk packet carries (head and length out).
constexpr size_t kAjpMaxBodyChunk = kAjpMaxPacket - kAjpHeadSize - 2;

enum AjpPacketType : uint8_t {
    kAjpForwardRequest = 2,
    kAjpSendBodyChunk = 3,
    kAjpSendHeaders = 4,
    kAjpEndResponse = 5,
    kAjpGetBodyChunk = 6,
    kAjpCPong = 9,
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The fields of a FORWARD_REQUEST the relay fills.
struct ForwardRequest {
    std::string method = "GET";
    std::string protocol = "HTTP/1.1";
    std::string uri;
    std::string remote_addr;
    std::string remote_host;
    std::string server_name;
    uint16_t server_port = 80;
    bool is_ssl = false;
    HeaderList headers;  // sent in this order
    std::string query;   // attribute sent when not empty
    std::string ssl_session;
    std::string secret;
};

// The FORWARD_REQUEST packet, head included; false when a text is longer
// than a string field holds or the whole exceeds kAjpMaxPacket.
[[nodiscard]] bool encodeForwardRequest(const ForwardRequest& request, std::string& packet);
// One request body packet of up to kAjpMaxBodyChunk bytes (length 0: the
// empty packet that says no body is left); false when longer.
[[nodiscard]] bool encodeBodyChunk(const void* data, size_t length, std::string& packet);

// The payload length of an answer packet from its head; false when the
// magic is not "AB" or the length is 0 or more than a packet holds.
[[nodiscard]] bool decodeReplyHead(const uint8_t* head, size_t& payload_length);

// One decoded answer packet. chunk points into the payload handed to
// decodeReply and is valid while it is.
struct Reply {
    AjpPacketType type = kAjpEndResponse;
    int status = 0;
    std::string reason;
    HeaderList headers;
    const uint8_t* chunk = nullptr;
    size_t chunk_length = 0;
    uint16_t requested = 0;  // GET_BODY_CHUNK
    bool reuse = false;      // END_RESPONSE
};

// Decodes an answer payload (without its head); false with a reason in
// error for an unknown type or any field running past the payload.
[[nodiscard]] bool decodeReply(const uint8_t* payload, size_t length, Reply& reply, std::string& error);

}  // namespace jk
