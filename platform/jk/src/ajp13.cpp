// AJP13 packets: integers are two bytes in network order, strings a length,
// the bytes and a terminating zero (length 0xFFFF: no string).
#include "jk/ajp13.h"

#include <string.h>

namespace jk {
namespace {

// Builds outgoing packets in a std::string and parses incoming payloads in place. An encoder
// reserves the four head bytes, appends the fields in wire order and lets finish fill in the head
// once the length is known. For an answer, decodeReplyHead yields the length of the payload that
// decodeReply then walks with a Reader, filling a fresh Reply. Nothing is kept between calls.
constexpr uint16_t kNoString = 0xFFFF;
constexpr uint8_t kMethodGet = 2;
constexpr uint8_t kMethodPost = 4;
constexpr uint8_t kAttrQueryString = 0x05;
constexpr uint8_t kAttrSslSession = 0x09;
constexpr uint8_t kAttrSecret = 0x0C;
constexpr uint8_t kAttrDone = 0xFF;

// Request header names the protocol sends as codes.
struct NamedCode {
    const char* name;
    uint16_t code;
};
// A code takes the place of a string's length field. The two cannot be confused, because 0xA001
// read as a length would be 40961, far beyond kAjpMaxPacket.
const NamedCode kRequestHeaderCodes[] = {
    {"accept", 0xA001},          {"accept-charset", 0xA002}, {"accept-encoding", 0xA003},
    {"accept-language", 0xA004}, {"authorization", 0xA005},  {"connection", 0xA006},
    {"content-type", 0xA007},    {"content-length", 0xA008}, {"cookie", 0xA009},
    {"cookie2", 0xA00A},         {"host", 0xA00B},           {"pragma", 0xA00C},
    {"referer", 0xA00D},         {"user-agent", 0xA00E},
};
// Answer header names by code 0xA001 upwards.
const char* const kReplyHeaderNames[] = {
    "Content-Type", "Content-Language", "Content-Length", "Date",   "Last-Modified",    "Location",
    "Set-Cookie",   "Set-Cookie2",      "Servlet-Engine", "Status", "WWW-Authenticate",
};

void putByte(std::string& out, uint8_t value) { out.push_back(static_cast<char>(value)); }
void putInt(std::string& out, uint16_t value) {
    putByte(out, static_cast<uint8_t>(value >> 8));
    putByte(out, static_cast<uint8_t>(value));
}
bool putString(std::string& out, const std::string& text) {
    // 0xFFFF is taken by the "no string" mark, so the longest text is 65534 bytes. A refused text
    // appends nothing; an empty one becomes three zero bytes, its length and the terminator.
    if (text.size() >= kNoString) return false;
    putInt(out, static_cast<uint16_t>(text.size()));
    out += text;
    putByte(out, 0);
    return true;
}

uint16_t requestHeaderCode(const std::string& name) {
    for (const NamedCode& c : kRequestHeaderCodes)
        if (strcasecmp(c.name, name.c_str()) == 0) return c.code;
    // 0 can stand for "no code" because no entry of the table uses it.
    return 0;
}

// Prepends the head to a payload built after its first four bytes.
bool finish(std::string& packet) {
    // The packet must already begin with kAjpHeadSize reserved bytes, or the subtraction below
    // would wrap or the head would overwrite fields. After this check the payload is at most 8188
    // bytes, which fits the two length bytes.
    if (packet.size() > kAjpMaxPacket) return false;
    const size_t payload = packet.size() - kAjpHeadSize;
    packet[0] = 0x12;
    packet[1] = 0x34;
    packet[2] = static_cast<char>(payload >> 8);
    packet[3] = static_cast<char>(payload);
    return true;
}

// Reads fields from one payload; every read checks what is left.
class Reader {
public:
    // The payload is not copied, so it has to outlive the reader and every pointer that bytes()
    // gives out.
    Reader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
    bool byte(uint8_t& value) {
        // pos_ never passes length_, because each read checks before it advances; so this
        // subtraction cannot wrap. Adding to pos_ without such a check would break all the later
        // ones.
        if (length_ - pos_ < 1) return false;
        value = data_[pos_++];
        return true;
    }
    bool integer(uint16_t& value) {
        if (length_ - pos_ < 2) return false;
        value = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool string(std::string& text) {
        uint16_t n = 0;
        if (!integer(n)) return false;
        text.clear();
        // An absent string succeeds and reads as empty, so callers cannot tell it from one of
        // length 0.
        if (n == kNoString) return true;
        // The terminator is not counted in n: "OK" takes five bytes, 00 02 4F 4B 00. The size test
        // must come first, as it is what keeps the look at the terminator inside the payload.
        if (length_ - pos_ < static_cast<size_t>(n) + 1 || data_[pos_ + n] != 0) return false;
        text.assign(reinterpret_cast<const char*>(data_ + pos_), n);
        pos_ += static_cast<size_t>(n) + 1;
        return true;
    }
    bool bytes(size_t n, const uint8_t*& at) {
        if (length_ - pos_ < n) return false;
        at = data_ + pos_;
        pos_ += n;
        return true;
    }

private:
    const uint8_t* data_;
    size_t length_;
    size_t pos_ = 0;
};

bool decodeHeaders(Reader& in, Reply& reply, std::string& error) {
    uint16_t status = 0;
    uint16_t count = 0;
    if (!in.integer(status) || !in.string(reply.reason) || !in.integer(count)) {
        error = "truncated SEND_HEADERS";
        return false;
    }
    reply.status = status;
    // count is the sender's claim and nothing is reserved for it. The loop ends at the first
    // missing field, so a count of 65535 in a short packet costs no more than the headers really
    // there.
    for (unsigned i = 0; i < count; ++i) {
        std::string name;
        std::string value;
        uint16_t code = 0;
        if (!in.integer(code)) {
            error = "truncated header name";
            return false;
        }
        if ((code & 0xFF00) == 0xA000) {
            const unsigned index = code & 0xFFu;
            // Codes start at 1 and the table at 0: 0xA001 is "Content-Type" and 0xA00B, the
            // eleventh, is "WWW-Authenticate". 0xA000 and 0xA00C are refused.
            if (index < 1 || index > sizeof kReplyHeaderNames / sizeof kReplyHeaderNames[0]) {
                error = "unknown header code";
                return false;
            }
            name = kReplyHeaderNames[index - 1];
        } else {
            // Not a code: the two bytes were the name's length.
            const uint8_t* at = nullptr;
            uint8_t zero = 1;
            // Reader::string cannot be used here because the length has already been consumed, so
            // the bytes and the terminator are read separately. Unlike a value, a name may not be
            // the "no string" mark.
            if (code == kNoString || !in.bytes(code, at) || !in.byte(zero) || zero != 0) {
                error = "truncated header name";
                return false;
            }
            name.assign(reinterpret_cast<const char*>(at), code);
        }
        if (!in.string(value)) {
            error = "truncated header value";
            return false;
        }
        reply.headers.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

}  // namespace

bool encodeForwardRequest(const ForwardRequest& request, std::string& packet) {
    // The header count is sent in two bytes, and a larger one would be cut off silently by the
    // cast below.
    if (request.headers.size() > 0xFFFF) return false;
    // assign also drops whatever the string held, so a caller can reuse one packet buffer.
    packet.assign(kAjpHeadSize, '\0');
    putByte(packet, kAjpForwardRequest);
    putByte(packet, request.method == "POST" ? kMethodPost : kMethodGet);
    // ok gathers failures while the building goes on, so after a false return packet holds an
    // incomplete request and must not be sent.
    bool ok = putString(packet, request.protocol) && putString(packet, request.uri) &&
              putString(packet, request.remote_addr) && putString(packet, request.remote_host) &&
              putString(packet, request.server_name);
    putInt(packet, request.server_port);
    putByte(packet, request.is_ssl ? 1 : 0);
    putInt(packet, static_cast<uint16_t>(request.headers.size()));
    for (const auto& h : request.headers) {
        const uint16_t code = requestHeaderCode(h.first);
        if (code != 0)
            putInt(packet, code);
        else
            ok = ok && putString(packet, h.first);
        ok = ok && putString(packet, h.second);
    }
    const std::pair<uint8_t, const std::string*> attributes[] = {
        {kAttrQueryString, &request.query}, {kAttrSslSession, &request.ssl_session}, {kAttrSecret, &request.secret}};
    // Attributes carry no count: each is a code byte and a string, and kAttrDone ends the list. It
    // is therefore written even when all three are empty.
    for (const auto& a : attributes) {
        if (a.second->empty()) continue;
        putByte(packet, a.first);
        ok = ok && putString(packet, *a.second);
    }
    putByte(packet, kAttrDone);
    return ok && finish(packet);
}

bool encodeBodyChunk(const void* data, size_t length, std::string& packet) {
    if (length > kAjpMaxBodyChunk) return false;
    packet.assign(kAjpHeadSize, '\0');
    // An empty chunk omits even its length field, leaving just the head 12 34 00 00. The largest
    // one is 4 + 2 + 8186 bytes, exactly kAjpMaxPacket.
    if (length > 0) {
        putInt(packet, static_cast<uint16_t>(length));
        packet.append(static_cast<const char*>(data), length);
    }
    return finish(packet);
}

// head must have four readable bytes. A length of 0x1FFC (8188) passes and 0x1FFD does not.
// payload_length is written before that test, so it counts only when the result is true.
bool decodeReplyHead(const uint8_t* head, size_t& payload_length) {
    if (head[0] != 'A' || head[1] != 'B') return false;
    payload_length = static_cast<size_t>(head[2] << 8 | head[3]);
    return payload_length > 0 && payload_length <= kAjpMaxPacket - kAjpHeadSize;
}

bool decodeReply(const uint8_t* payload, size_t length, Reply& reply, std::string& error) {
    // Clears what an earlier packet left, so a reused Reply cannot show old headers or an old
    // chunk pointer.
    reply = Reply();
    Reader in(payload, length);
    uint8_t type = 0;
    if (!in.byte(type)) {
        error = "empty packet";
        return false;
    }
    switch (type) {
        case kAjpSendHeaders: reply.type = kAjpSendHeaders; return decodeHeaders(in, reply, error);
        case kAjpSendBodyChunk: {
            reply.type = kAjpSendBodyChunk;
            uint16_t n = 0;
            // The chunk stays in the payload and is not copied. Bytes after the n counted ones are
            // not looked at.
            if (!in.integer(n) || !in.bytes(n, reply.chunk)) {
                error = "body chunk longer than its packet";
                return false;
            }
            reply.chunk_length = n;
            return true;
        }
        case kAjpGetBodyChunk:
            reply.type = kAjpGetBodyChunk;
            if (!in.integer(reply.requested)) {
                error = "truncated GET_BODY_CHUNK";
                return false;
            }
            return true;
        case kAjpEndResponse: {
            reply.type = kAjpEndResponse;
            uint8_t reuse = 0;
            if (!in.byte(reuse)) {
                error = "truncated END_RESPONSE";
                return false;
            }
            // Only the value 1 allows reuse; any other byte, such as 2, leaves it false.
            reply.reuse = reuse == 1;
            return true;
        }
        default: error = "unexpected packet type " + std::to_string(type); return false;
    }
}

}  // namespace jk
