// The IKEv2 Delete payload: structure check, rendering, the SPIs taken from
// a received one, and the payloads formed from SPI lists.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike2/ike2_delete.h"
#include "ike_fakes.h"

using namespace ikt;

namespace {

// A Delete payload (generic header included) of that protocol, SPI size and SPIs.
Bytes del(uint8_t protocol, uint8_t spiSize, const std::vector<uint32_t>& spis, int countDelta = 0) {
    Bytes b = {0, 0, 0, 0, protocol, spiSize, 0, 0};
    const unsigned count = (unsigned)((int)spis.size() + countDelta);
    b[6] = (uint8_t)(count >> 8);
    b[7] = (uint8_t)count;
    for (uint32_t spi : spis)
        for (int k = spiSize - 1; k >= 0; --k)
            b.push_back(k < 4 ? (uint8_t)(spi >> (8 * k)) : 0);  // wider SPIs: zero-filled high bytes
    b[2] = (uint8_t)(b.size() >> 8);
    b[3] = (uint8_t)b.size();
    return b;
}

std::string render(const Bytes& p) {
    IkeLogBuffer out(1);
    printPldDEL2(IkePayload(p.data()), out, 0, nullptr);
    return out.text();
}

// The payload in an INFORMATIONAL request, run through processPldDEL2.
struct Taken {
    IkeIPsecSPIs lists[3];
    bool deleteIkeSa = false;
    std::string error;
    bool taken = false;
};
Taken take(const std::vector<Bytes>& payloads, bool deleteIkeSa = false) {
    Builder b(0x20, 37, 0x08, 2);
    for (const Bytes& p : payloads) b.payload(42, Bytes(p.begin() + 4, p.end()));
    Message msg(b.done());
    Taken t;
    t.deleteIkeSa = deleteIkeSa;
    IkePayload pld = msg.firstPayload();
    for (size_t i = 0; i < payloads.size(); ++i, pld = pld.following()) {
        t.taken = processPldDEL2(nullptr, &msg, pld, t.lists, t.deleteIkeSa);
        if (msg.hasError()) {
            t.error = msg.error();
            break;
        }
    }
    return t;
}

std::vector<uint32_t> spisOf(const IkeIPsecSPIs& l) {
    std::vector<uint32_t> out;
    for (unsigned i = 0; i < l.count(); ++i) out.push_back(l.at(i));
    return out;
}

}  // namespace

TEST(Delete2, StructureCheck) {
    struct Case {
        Bytes payload;
        bool ok;
    } cases[] = {
        {del(1, 0, {}), true},
        {del(3, 4, {0x01020304}), true},
        {del(3, 4, {1, 2, 3}), true},
        {del(3, 4, {1, 2}, +1), false},  // count beyond the length
        {del(3, 4, {1, 2}, -1), false},  // bytes left over
        {del(3, 5, {1}), false},         // SPI size above 4
        {Bytes{0, 0, 0, 7, 1, 0, 0}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.ok, checkPldDEL2(nullptr, IkePayload(c.payload.data())))
            << toHex(c.payload.data(), c.payload.size());
}

TEST(Delete2, Rendering) {
    EXPECT_EQ("(IKE)", render(del(1, 0, {})));
    EXPECT_EQ("(ESP:#2){0a0b0c0d, 00000101}", render(del(3, 4, {0x0a0b0c0d, 0x101})));
    EXPECT_EQ("(AH:#1){deadbeef}", render(del(2, 4, {0xdeadbeef})));
    EXPECT_EQ("(9:#1){0001}", render(del(9, 2, {1})));
}

// The lists hold the SPIs as the SA database does: the wire bytes as they lie.
TEST(Delete2, TakesTheSpisByProtocol) {
    Taken t = take({del(3, 4, {0x11223344, 0, 0x22222222}), del(2, 4, {0x33445566})});
    EXPECT_TRUE(t.taken);
    EXPECT_TRUE(t.error.empty()) << t.error;
    EXPECT_FALSE(t.deleteIkeSa);
    EXPECT_EQ(std::vector<uint32_t>({htonl(0x11223344), 0x22222222}), spisOf(t.lists[IKE_PROTO_ESP]))
        << "zero SPIs dropped";
    EXPECT_EQ(std::vector<uint32_t>({htonl(0x33445566)}), spisOf(t.lists[IKE_PROTO_AH]));
}

// A Delete of the IKE SA beside child Deletes: the child SPIs are ignored,
// before it and after it.
TEST(Delete2, TheIkeSaDeleteIgnoresChildSpis) {
    Taken t = take({del(1, 0, {}), del(3, 4, {0x11111111})});
    EXPECT_TRUE(t.deleteIkeSa);
    EXPECT_EQ(0u, t.lists[IKE_PROTO_ESP].count());
    Taken already = take({del(3, 4, {0x11111111})}, true);
    EXPECT_EQ(0u, already.lists[IKE_PROTO_ESP].count());
}

TEST(Delete2, RefusesUnknownProtocolsAndSpiSizes) {
    const Taken protocol = take({del(9, 4, {1})});
    EXPECT_TRUE(protocol.taken) << "taken, with the message error set";
    EXPECT_FALSE(protocol.error.empty());
    const Taken size = take({del(3, 2, {1})});
    EXPECT_FALSE(size.error.empty());
    EXPECT_EQ(0u, size.lists[IKE_PROTO_ESP].count());
}

// A list with a zero entry in the middle is packed without it; an empty
// list forms no payload; no lists: the IKE SA's Delete.
TEST(Delete2, FormsFromTheLists) {
    IkeIPsecSPIs lists[3];
    for (uint32_t spi : {0x0a0b0c0du, 0u, 0x01020304u}) lists[IKE_PROTO_ESP].append(htonl(spi));
    lists[IKE_PROTO_ESP].set(0, htonl(0x0a0b0c0e));
    IkeOutMessage out;
    ASSERT_TRUE(formPldDEL2(nullptr, &out, 0, lists));
    EXPECT_EQ(toHex(del(3, 4, {0x0a0b0c0e, 0x01020304}).data(), 16), toHex(out.data(), out.size()));
    IkeIPsecSPIs none[3];
    IkeOutMessage empty;
    ASSERT_TRUE(formPldDEL2(nullptr, &empty, 0, none));
    EXPECT_EQ(0u, empty.size());
    IkeOutMessage ike;
    ASSERT_TRUE(formPldDEL2(nullptr, &ike, 0, nullptr));
    EXPECT_EQ(toHex(del(1, 0, {}).data(), 8), toHex(ike.data(), ike.size()));
}

// Beyond two SPIs the list moves to the heap and keeps its order.
TEST(Delete2, SpiListGrows) {
    IkeIPsecSPIs l;
    for (uint32_t i = 1; i <= 5; ++i) l.append(i);
    EXPECT_EQ(std::vector<uint32_t>({1, 2, 3, 4, 5}), spisOf(l));
    EXPECT_TRUE(l.contains(4));
    EXPECT_FALSE(l.contains(6));
}
