// SPI and CPI reservation with injected random bytes.
#include <thread>

#include "kt/wait.h"
#include "sadb_fixture.h"

namespace {

using namespace LPSADB;
using st::push_random;

uint32_t stored(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    memcpy(&v, bytes, 4);
    return v;
}

class SpiTest : public st::SadbTest {};

TEST_F(SpiTest, DrawsBelow256AreRefusedAndTheValueKeepsPacketOrder) {
    push_random({0, 0, 0, 0xFF, 0, 0, 1, 0});
    const uint32_t spi = generateNewSPI_ESP();
    EXPECT_EQ(spi, stored(0, 0, 1, 0));
    EXPECT_TRUE(findSPI(50, spi));
    EXPECT_FALSE(findSPI(51, spi));
    EXPECT_TRUE(st::random_bytes().empty());
}

TEST_F(SpiTest, ADrawnSpiInUseIsDrawnAgainAndAHundredDuplicatesGiveZero) {
    push_random({1, 2, 3, 4});
    ASSERT_EQ(generateNewSPI_AH(), stored(1, 2, 3, 4));
    push_random({1, 2, 3, 4, 1, 2, 3, 5});
    EXPECT_EQ(generateNewSPI_AH(), stored(1, 2, 3, 5));
    for (int i = 0; i < 100; ++i) push_random({1, 2, 3, 4});
    push_random({9, 9, 9, 9});
    EXPECT_EQ(generateNewSPI_AH(), 0u);
    EXPECT_EQ(st::random_bytes().size(), 4u) << "exactly 100 draws";
    // The ESP set is apart from the AH set.
    st::random_bytes().clear();
    push_random({1, 2, 3, 4});
    EXPECT_EQ(generateNewSPI_ESP(), stored(1, 2, 3, 4));
}

TEST_F(SpiTest, AFailingRandomSourceGivesZeroNeverUnfilledBytes) {
    // Nothing injected: the source fails at the first draw.
    EXPECT_EQ(generateNewSPI_ESP(), 0u);
    EXPECT_EQ(generateNewSPI_AH(), 0u);
    EXPECT_EQ(generateNewSPI_PCP(), 0u);
    push_random({0, 0});  // too short for an SPI
    EXPECT_EQ(generateNewSPI_ESP(), 0u);
}

TEST_F(SpiTest, CpisAreDrawnFrom256To61439AndReservedLikeSpis) {
    // 00 3F and 00 40 are below 256, F0 00 above 61439, EF FF the last one.
    push_random({0x00, 0x3F, 0x00, 0x40, 0xF0, 0x00, 0x00, 0xFF, 0x01, 0x00});
    const uint16_t first = generateNewSPI_PCP();
    uint16_t expect;
    const uint8_t b[2] = {0x01, 0x00};
    memcpy(&expect, b, 2);
    EXPECT_EQ(first, expect);
    EXPECT_TRUE(findCPI(first));
    EXPECT_FALSE(findSPI(108, first)) << "the SPI query knows AH and ESP only";
    push_random({0x01, 0x00, 0xEF, 0xFF});
    const uint16_t second = generateNewSPI_PCP();
    const uint8_t c[2] = {0xEF, 0xFF};
    memcpy(&expect, c, 2);
    EXPECT_EQ(second, expect) << "a CPI in use is not given twice";
    sadbReleaseSPI(2, first);
    EXPECT_FALSE(findCPI(first));
    EXPECT_TRUE(findCPI(second));
}

TEST_F(SpiTest, TheEngineProtocolNumbersMapToAhEspAndIpcomp) {
    struct Case {
        unsigned proto;
        uint8_t bytes[4];
        uint32_t expect;
        uint8_t find_proto;
    } cases[] = {
        {0, {0, 0, 2, 0}, stored(0, 0, 2, 0), 51},
        {1, {0, 0, 3, 0}, stored(0, 0, 3, 0), 50},
        {2, {0x04, 0x00}, 0x0004, 0},
        {3, {0, 0, 5, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proto);
        st::random_bytes().assign(c.bytes, c.bytes + 4);
        const uint32_t spi = sadbReserveSPI(c.proto);
        EXPECT_EQ(spi, c.expect);
        if (c.find_proto != 0) {
            EXPECT_TRUE(findSPI(c.find_proto, spi));
            sadbReleaseSPI(c.proto, spi);
            EXPECT_FALSE(findSPI(c.find_proto, spi));
        } else if (c.proto == 2) {
            EXPECT_TRUE(findCPI((uint16_t)spi));
            sadbReleaseSPI(c.proto, spi);
            EXPECT_FALSE(findCPI((uint16_t)spi));
        }
    }
}

TEST_F(SpiTest, ReleasingZeroTakesNoLockWhileAValueWaitsForIt) {
    push_random({0, 0, 7, 7});
    const uint32_t spi = generateNewSPI_ESP();
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        basekit::ObjectLevelLockable::Lock guard(spi_set_lock(50));
        held = true;
        kt::eventually([&] { return release.load(); });
    });
    ASSERT_TRUE(kt::eventually([&] { return held.load(); }));
    {
        kt::BackgroundCall zero([] { deleteSPI_ESP(0); });
        EXPECT_TRUE(kt::eventually([&] { return zero.returned(); }));
        kt::BackgroundCall real([spi] { deleteSPI_ESP(spi); });
        EXPECT_TRUE(real.waitsOnLock());
        release = true;
        real.join();
    }
    holder.join();
    EXPECT_FALSE(findSPI(50, spi));
}

TEST_F(SpiTest, DestroyingAPairReleasesItsInboundSpiOrCpi) {
    push_random({0, 0, 9, 1, 0x02, 0x00});
    const uint32_t spi = generateNewSPI_ESP();
    const uint16_t cpi = generateNewSPI_PCP();
    auto* esp = st::make_pair(1, SLOT_ESP, spi, 0x11111111);
    auto* comp = st::make_pair(1, SLOT_IPCOMP, cpi, 0x2222);
    ASSERT_TRUE(findSPI(50, spi));
    delete esp;
    delete comp;
    EXPECT_FALSE(findSPI(50, spi));
    EXPECT_FALSE(findCPI(cpi));
}

}  // namespace
