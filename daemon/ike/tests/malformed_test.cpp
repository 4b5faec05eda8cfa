// Bad input: the malformed table and a bounded mutation loop over valid
// fixtures. Each datagram is an exact-size heap copy, so AddressSanitizer
// (scripts/test --sanitize) catches any read past it; every result is a
// clean accept or a recorded error with a description.
#include <gtest/gtest.h>

#include <random>

#include "ike/ike_vid.h"
#include "ike_fakes.h"

using namespace ikt;

namespace {

std::vector<Bytes> fixtures() {
    const Bytes nonce(24, 0x5A);
    const VidDescription& dpd = viddata[34];
    const Bytes vid(dpd.bytes, dpd.bytes + dpd.length());
    return {
        Builder().payload(33, Bytes(44, 0)).payload(34, Bytes(264, 1)).payload(40, nonce).payload(43, vid).done(),
        Builder(0x10, 2, 0)
            .payload(1, Bytes(48, 0))
            .payload(13, vid)
            .payload(13, Bytes(viddata[19].bytes, viddata[19].bytes + 16))
            .payload(20, Bytes(20, 3))
            .done(),
        Builder(0x10, 32, 1).payload(8, Bytes(20, 0)).done(),
        Builder().payload(46, Bytes(80, 9)).done(),
        Builder().payload(37, Bytes(300, 0x30)).payload(38, Bytes(41, 4)).done(),
    };
}

void checkAnyway(const Bytes& datagram, uint16_t port) {
    Bytes exact(datagram);
    Message m(exact, port);
    const bool ok = m.checkReceived();
    if (!ok) {
        EXPECT_GE(m.errorWord, 16u);
    }
    EXPECT_FALSE(m.error().empty());
    m.describeWarnings(nullptr);
}

}  // namespace

TEST(Malformed, FixturesPass) {
    for (const Bytes& f : fixtures()) {
        Message m(f);
        EXPECT_TRUE(m.checkReceived()) << m.error();
    }
}

TEST(Malformed, BoundedMutationsNeverReadPastTheDatagram) {
    std::mt19937 rng(0x1E2801);
    unsigned rejected = 0, total = 0;
    for (const Bytes& f : fixtures()) {
        for (int i = 0; i < 3000; ++i) {
            Bytes d = f;
            switch (rng() % 4) {
                case 0:  // flip bytes
                    for (int k = 0, n = 1 + rng() % 4; k < n; ++k) d[rng() % d.size()] ^= (uint8_t)(1 + rng() % 255);
                    break;
                case 1:  // truncate
                    d.resize(rng() % d.size());
                    break;
                case 2: {  // a wild payload or header length
                    const size_t at = 28 + rng() % (d.size() > 30 ? d.size() - 30 : 1);
                    if (at + 2 <= d.size()) ikePut16(&d[at], (uint16_t)rng());
                    break;
                }
                default:  // grow with junk
                    for (int k = 0, n = rng() % 40; k < n; ++k) d.push_back((uint8_t)rng());
                    break;
            }
            checkAnyway(d, (rng() & 1) ? 500 : 4500);
            ++total;
            Message m(d);
            rejected += m.checkReceived() ? 0 : 1;
        }
    }
    EXPECT_GT(rejected, total / 4) << "the mutations reach the error paths";
}
