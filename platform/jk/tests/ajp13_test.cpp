// The AJP13 packets: the request head and body chunks byte for byte, and
// the answer packets with every length cut short.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>

#include "jk/ajp13.h"

namespace {

using jk::Reply;

std::string str(const std::string& s) {
    std::string out;
    out.push_back(static_cast<char>(s.size() >> 8));
    out.push_back(static_cast<char>(s.size()));
    return out + s + std::string(1, '\0');
}
std::string u16(unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }

bool decode(const std::string& payload, Reply& reply, std::string& error) {
    return jk::decodeReply(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), reply, error);
}

TEST(Ajp13Request, ForwardRequestFieldsHeadersAndAttributesInOrder) {
    jk::ForwardRequest r;
    r.uri = "/distributor/";
    r.remote_addr = r.remote_host = "10.1.2.3";
    r.server_name = "distributor";
    r.server_port = 443;
    r.is_ssl = true;
    r.headers = {{"Content-Length", "5"}, {"Cookie", "JSESSIONID=x"}, {"Accept-Encoding", "compress"}, {"X-A", "b"}};
    r.query = "hash=1";
    r.ssl_session = "client";
    r.secret = "s";
    std::string packet;
    ASSERT_TRUE(jk::encodeForwardRequest(r, packet));
    const std::string payload = std::string("\x02\x02", 2) + str("HTTP/1.1") + str("/distributor/") + str("10.1.2.3") +
                                str("10.1.2.3") + str("distributor") + u16(443) + "\x01" + u16(4) + u16(0xA008) +
                                str("5") + u16(0xA009) + str("JSESSIONID=x") + u16(0xA003) + str("compress") +
                                str("X-A") + str("b") + "\x05" + str("hash=1") + "\x09" + str("client") + "\x0C" +
                                str("s") + "\xFF";
    EXPECT_EQ(packet, std::string("\x12\x34", 2) + u16(static_cast<unsigned>(payload.size())) + payload);
}

TEST(Ajp13Request, EmptyAttributesAreLeftOutAndOversizeIsRefused) {
    jk::ForwardRequest r;
    std::string packet;
    ASSERT_TRUE(jk::encodeForwardRequest(r, packet));
    EXPECT_EQ(packet.back(), '\xFF');
    EXPECT_EQ(packet.find('\x05'), std::string::npos);
    r.query.assign(jk::kAjpMaxPacket, 'q');
    EXPECT_FALSE(jk::encodeForwardRequest(r, packet));
    r.query.assign(70000, 'q');  // more than a string field's length holds
    EXPECT_FALSE(jk::encodeForwardRequest(r, packet));
}

TEST(Ajp13Request, BodyChunksAndTheEmptyEndPacket) {
    std::string packet;
    ASSERT_TRUE(jk::encodeBodyChunk("abc", 3, packet));
    EXPECT_EQ(packet, std::string("\x12\x34\x00\x05\x00\x03"
                                  "abc",
                                  9));
    ASSERT_TRUE(jk::encodeBodyChunk(nullptr, 0, packet));
    EXPECT_EQ(packet, std::string("\x12\x34\x00\x00", 4));
    const std::string full(jk::kAjpMaxBodyChunk, 'b');
    ASSERT_TRUE(jk::encodeBodyChunk(full.data(), full.size(), packet));
    EXPECT_EQ(packet.size(), jk::kAjpMaxPacket);
    EXPECT_FALSE(jk::encodeBodyChunk(full.data(), full.size() + 1, packet));
}

TEST(Ajp13Reply, HeadsAreCheckedForMagicAndLength) {
    struct Case {
        const char* head;
        bool ok;
        size_t length;
    } cases[] = {
        {"AB\x00\x05", true, 5},  {"AB\x1f\xfc", true, 8188},     {"AB\x1f\xfd", false, 0},
        {"AB\x00\x00", false, 0}, {"\x12\x34\x00\x05", false, 0},
    };
    for (const Case& c : cases) {
        size_t n = 0;
        EXPECT_EQ(jk::decodeReplyHead(reinterpret_cast<const uint8_t*>(c.head), n), c.ok) << c.head;
        if (c.ok) {
            EXPECT_EQ(n, c.length);
        }
    }
}

TEST(Ajp13Reply, EachAnswerPacketDecodes) {
    Reply r;
    std::string error;
    const std::string headers = std::string("\x04") + u16(404) + str("Not Found") + u16(3) + u16(0xA007) +
                                str("JSESSIONID=abc; Path=/") + str("PMP-Timeout") + str("30") + u16(0xA003) +
                                str("12");
    ASSERT_TRUE(decode(headers, r, error)) << error;
    EXPECT_EQ(r.type, jk::kAjpSendHeaders);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.reason, "Not Found");
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>("Set-Cookie", "JSESSIONID=abc; Path=/")));
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>("PMP-Timeout", "30")));
    EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>("Content-Length", "12")));

    // A null reason (length 0xFFFF) reads as empty.
    ASSERT_TRUE(decode(std::string("\x04") + u16(200) + u16(0xFFFF) + u16(0), r, error)) << error;
    EXPECT_EQ(r.reason, "");

    const std::string chunk = std::string("\x03") + u16(3) + "xyz" + std::string(1, '\0');  // chunk points into it
    ASSERT_TRUE(decode(chunk, r, error));
    EXPECT_EQ(r.type, jk::kAjpSendBodyChunk);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.chunk), r.chunk_length), "xyz");

    ASSERT_TRUE(decode(std::string("\x06") + u16(8186), r, error));
    EXPECT_EQ(r.type, jk::kAjpGetBodyChunk);
    EXPECT_EQ(r.requested, 8186);

    ASSERT_TRUE(decode(std::string("\x05\x01", 2), r, error));
    EXPECT_EQ(r.type, jk::kAjpEndResponse);
    EXPECT_TRUE(r.reuse);
    ASSERT_TRUE(decode(std::string("\x05\x00", 2), r, error));
    EXPECT_FALSE(r.reuse);
}

// Every packet cut anywhere before its end is refused, never read past.
TEST(Ajp13Reply, EveryTruncationIsRefused) {
    const std::string packets[] = {
        std::string("\x04") + u16(200) + str("OK") + u16(2) + str("Policy-Id") + str("0A1B") + u16(0xA001) +
            str("text/plain"),
        std::string("\x03") + u16(4) + "abcd",
        std::string("\x06") + u16(100),
        std::string("\x05\x01", 2),
    };
    for (const std::string& p : packets) {
        Reply r;
        std::string error;
        ASSERT_TRUE(decode(p, r, error)) << error;
        for (size_t cut = 0; cut < p.size(); ++cut) {
            const std::string part = p.substr(0, cut);
            // A copy of its own, so that a read past the cut is an over-read.
            std::unique_ptr<uint8_t[]> copy(new uint8_t[cut + 1]);
            memcpy(copy.get(), part.data(), cut);
            EXPECT_FALSE(jk::decodeReply(copy.get(), cut, r, error)) << "type " << int(p[0]) << " cut " << cut;
        }
    }
}

TEST(Ajp13Reply, MalformedFieldsAreRefused) {
    const std::string cases[] = {
        std::string("\x04") + u16(200) + str("OK") + u16(1) + u16(0xA00C) + str("v"),  // unknown header code
        std::string("\x04") + u16(200) + "\x00\x02OKx" + u16(0),                       // reason not terminated
        std::string("\x04") + u16(200) + str("OK") + u16(1) + u16(0xFFFF) + str("v"),  // null header name
        std::string("\x03") + u16(10) + "abc",                                         // chunk past the packet
        std::string("\x09"),                                                           // CPONG is not an answer
        std::string("\x02"),                                                           // nor a request
    };
    for (const std::string& p : cases) {
        Reply r;
        std::string error;
        EXPECT_FALSE(decode(p, r, error)) << int(p[0]);
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
