// The filter record: replies written by the stand-in daemon's own encoder,
// decoded under a clock the test sets, and the rows the views print.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_records_filters.h"
#include "sawatch/filter_record.h"
#include "sawatch/monitor_localizer.h"

namespace {

using MON::FiltDB::container_t;

// The decoder's clock, moved by the test.
struct TestClock {
    // The start value matters little, as the tests only add seconds to it, but it has to be moved
    // between two decodes for a rate to have a time span.
    uint32_t now = 1000000;
    // The lambda captures nothing and gets the object back through the context pointer. That
    // pointer is this, so a TestClock must not be copied or moved while it is installed.
    MON::FiltDB::clock_ops_t ops{[](void* c) { return static_cast<TestClock*>(c)->now; }, this};
    TestClock() { MON::FiltDB::SetClock(&ops); }
    // Takes the clock out before ops goes away, so the decoder keeps no pointer to a dead object
    // once the test ends.
    ~TestClock() { MON::FiltDB::SetClock(nullptr); }
};

// The record is passed in rather than returned, so that a test can decode several replies into the
// same one and see what stays.
void decode(const kt::rec::FilterRecord& rec, container_t& record) {
    const std::string payload = rec.bytes();
    CommandStreamIn in(payload);
    container_t::ClientGet(in, record);
    // A reply the decoder leaves partly unread would mean that it and the encoder differ on the
    // layout, even if every checked field looked right.
    EXPECT_EQ(in.position(), in.size()) << "the whole reply is read";
}

typedef std::vector<std::pair<std::string, std::string>> Rows;

// The callback has no captures and receives the vector as its sink. Label and value are copied
// into strings, so the rows outlive the pointers passed in.
Rows detailRows(const container_t& record) {
    Rows rows;
    MON::FiltDB::ForEachDetailRow(
        record,
        [](void* sink, const char* label, const char* value) { static_cast<Rows*>(sink)->emplace_back(label, value); },
        &rows);
    return rows;
}

// A null result means there is no such row, which several tests expect. The pointer refers into
// rows and is no longer valid once rows is assigned again.
const std::string* row(const Rows& rows, const std::string& label) {
    for (const auto& r : rows)
        if (r.first == label) return &r.second;
    return nullptr;
}

// One protocol is used for both ends, so the ports follow directly after it.
kt::rec::FilterRange range(uint32_t from, uint32_t to, uint8_t proto = 0, uint16_t pfrom = 0, uint16_t pto = 0) {
    kt::rec::FilterRange r;
    r.from_addr = from;
    r.to_addr = to;
    r.from_proto = r.to_proto = proto;
    r.from_port = pfrom;
    r.to_port = pto;
    return r;
}

// The first decode fills all parts. The second, brief one must keep name, action, log level,
// comment, selectors and fwprocs, and refresh interfaces, counters and order.
TEST(FilterRecord, ShortRecordKeepsTheFirstDecodesParts) {
    TestClock clock;
    kt::rec::FilterRecord full;
    full.parent = {7, 9, 0};
    full.name = "web";
    full.action = 1;
    full.log_level = 3;
    full.flags = MON::FF_FW;
    full.comment = "note";
    full.if_names = "eth0";
    full.sets[0] = {range(0x0A000000, 0x0A0000FF)};
    full.sets[3] = {range(0xC0A80105, 0xC0A80105, 6, 80, 80)};
    full.fwprocs = "nat";
    full.pkt_in = 5;
    full.order = 3;
    container_t record;
    decode(full, record);
    EXPECT_EQ(record.updates, 1u);
    EXPECT_EQ(record.parentid.w[0], 7u);
    EXPECT_EQ(record.parentid.w[1], 9u);
    EXPECT_EQ(record.name, "web");
    EXPECT_EQ(record.action, "DROP");
    EXPECT_EQ(record.log_level, 3);
    EXPECT_EQ(record.flags_str, "fw");
    EXPECT_EQ(record.selector_src.size(), 1u);
    EXPECT_EQ(record.selector_dst.size(), 1u);
    EXPECT_FALSE(record.srcsel_as_str.empty());
    EXPECT_FALSE(record.dstsel_as_str.empty());
    EXPECT_EQ(record.fwprocs, "nat");
    EXPECT_EQ(record.stats.pkt_in, 5u);

    kt::rec::FilterRecord brief;
    brief.brief = true;
    brief.if_names = "eth1";
    brief.pkt_in = 6;
    brief.order = 4;
    clock.now += 2;
    // Copied before the second decode, because that one works on the same record and could
    // overwrite the texts they are compared with.
    const std::string src = record.srcsel_as_str, dst = record.dstsel_as_str;
    decode(brief, record);
    EXPECT_EQ(record.updates, 2u);
    EXPECT_EQ(record.name, "web");
    EXPECT_EQ(record.action, "DROP");
    EXPECT_EQ(record.log_level, 3);
    EXPECT_EQ(record.comment, "note");
    EXPECT_EQ(record.srcsel_as_str, src);
    EXPECT_EQ(record.dstsel_as_str, dst);
    EXPECT_EQ(record.fwprocs, "nat");
    EXPECT_EQ(record.if_names, "eth1") << "the interfaces are refreshed";
    EXPECT_EQ(record.stats.pkt_in, 6u);
    // The earlier sample, 5, is kept beside the new 6, and diff_time is the 2 seconds the clock
    // was moved; the rates are made from these.
    EXPECT_EQ(record.first_stats.pkt_in, 5u);
    EXPECT_EQ(record.diff_time, 2);
    EXPECT_EQ(record.order, 4u);
}

// The lifetime and the flags are added only when they are set: a ttl of 30 with FF_FW gives both
// parts, and zeros give the bare name.
TEST(FilterRecord, NameText) {
    TestClock clock;
    kt::rec::FilterRecord rec;
    rec.name = "name";
    rec.ttl = 30;
    rec.flags = MON::FF_FW;
    container_t record;
    decode(rec, record);
    EXPECT_EQ(MON::FiltDB::NameText(record), "name, ttl: 30 (fw)");

    rec.ttl = 0;
    rec.flags = 0;
    // A new record, so that nothing from the first decode can remain in it.
    container_t plain;
    decode(rec, plain);
    EXPECT_EQ(MON::FiltDB::NameText(plain), "name");
}

TEST(FilterRecord, RatesFromTwoSamples) {
    TestClock clock;
    kt::rec::FilterRecord rec;
    rec.pkt_in = 100;
    container_t record;
    decode(rec, record);
    const char* const rateRows[] = {"In packets per second", "In bytes per second",      "Out packets per second",
                                    "Out bytes per second",  "In cache miss per second", "Out cache miss per second"};
    Rows rows = detailRows(record);
    // A single sample has no time span to divide by, so the rate rows must be missing altogether,
    // not shown as zero.
    for (const char* label : rateRows) EXPECT_EQ(row(rows, label), nullptr) << label << " after one decode";

    rec.brief = true;
    rec.pkt_in = 600;
    clock.now += 5;
    decode(rec, record);
    rows = detailRows(record);
    ASSERT_NE(row(rows, "In packets per second"), nullptr);
    // (600 - 100) packets over the 5 seconds the clock moved is 100.00.
    EXPECT_EQ(*row(rows, "In packets per second"), "100.00");
    // All six rows appear after the second decode, including those whose counters did not change.
    for (const char* label : rateRows) EXPECT_NE(row(rows, label), nullptr) << label;

    // A counter that fell: its growth is taken modulo 2^64.
    rec.pkt_in = 599;
    clock.now += 1;
    decode(rec, record);
    float rate = 0;
    ASSERT_TRUE(MON::FiltDB::Rate(record, &MON::FiltDB::stats_t::pkt_in, rate));
    // 599 - 600 is 2^64 - 1 in unsigned arithmetic, about 1.8e19 over one second. This also shows
    // that the base is the previous sample: from the first one it would be only 499 over 6
    // seconds.
    EXPECT_GT(rate, 1e18f);
}

TEST(FilterRecord, StatisticsAndOptionalRows) {
    TestClock clock;
    kt::rec::FilterRecord rec;
    rec.pkt_in = 1234;
    rec.bytes_in = 5678901;
    rec.comment = "";
    container_t record;
    decode(rec, record);
    const Rows rows = detailRows(record);
    ASSERT_NE(row(rows, "In stats"), nullptr);
    // Packets come first and bytes in brackets, with a blank between groups of three digits; a
    // drop count of zero is printed alone.
    EXPECT_EQ(*row(rows, "In stats"), "Pcap: 1 234 (5 678 901)\nDrop: 0");
    EXPECT_EQ(row(rows, "Comment"), nullptr);
    EXPECT_EQ(row(rows, "Interface"), nullptr);
    ASSERT_NE(row(rows, "Cache entries"), nullptr);
    // An empty text drops its row, but a count of zero is still shown.
    EXPECT_EQ(*row(rows, "Cache entries"), "0");

    // Not loaded: no statistics are read and the earlier ones stay.
    rec.brief = true;
    rec.loaded = false;
    // The helper also checks that the whole reply is read, so the encoder and the decoder must
    // both leave the statistics out.
    decode(rec, record);
    EXPECT_FALSE(record.is_loaded);
    EXPECT_EQ(record.stats.pkt_in, 1234u);
}

TEST(FilterRecord, UndefinedCodes) {
    TestClock clock;
    kt::rec::FilterRecord rec;
    // Both codes lie outside the defined ones and still have to decode without an error; only
    // their text becomes "UNDEFINED".
    rec.action = 7;
    rec.log_level = 5;
    container_t record;
    decode(rec, record);
    EXPECT_EQ(record.action, "UNDEFINED");
    EXPECT_STREQ(MON::FiltDB::LogLevelText(record.log_level), "UNDEFINED");
    const char* const actions[] = {"UNDEFINED", "DROP", "PASS", "APPLY(DROP)", "APPLY(PASS)", "APPLY", "UNDEFINED"};
    // The index in the table is the code, so the bound must equal the number of entries. Codes 0
    // and 6 frame the defined range, 1 to 5.
    for (uint32_t code = 0; code < 7; ++code) EXPECT_STREQ(MON::FiltDB::ActionText(code), actions[code]);
}

// Every cut of a full reply ends in the stream error, and the update count
// stays; so do range sets whose length is no multiple of 16 or runs past the end.
TEST(FilterRecord, CutAndMalformedReplies) {
    TestClock clock;
    kt::rec::FilterRecord rec;
    rec.name = "n";
    rec.comment = "c";
    rec.sets[0] = {range(1, 2)};
    rec.fwprocs = "p";
    const std::string payload = rec.bytes();
    // Stops one byte before the full size, since the uncut reply is valid. Each cut gets a new
    // record, so an update count of 0 shows that the failed decode did not raise it.
    for (size_t cut = 0; cut < payload.size(); ++cut) {
        container_t record;
        CommandStreamIn in(payload.data(), static_cast<uint32_t>(cut));
        EXPECT_THROW(container_t::ClientGet(in, record), CommandStreamError) << "cut at " << cut;
        EXPECT_EQ(record.updates, 0u);
    }
    // The first set's length word follows parent id, name, 3 words, comment, interfaces.
    const size_t setAt = 12 + 4 + 1 + 12 + 4 + 1 + 4;
    // 17 and 15 are not multiples of 16. 160 and 0x7FFFFFF0 are, so they pass that test and must
    // be refused for running past the end.
    for (uint32_t length : {17u, 15u, 160u, 0x7FFFFFF0u}) {
        std::string bad = payload;
        memcpy(&bad[setAt], &length, 4);
        container_t record;
        CommandStreamIn in(bad);
        EXPECT_THROW(container_t::ClientGet(in, record), CommandStreamError) << length;
        // The length has to be refused before any range is stored.
        EXPECT_TRUE(record.selector_src.empty());
        EXPECT_EQ(in.decoded(), 2u) << "only the two texts were charged";
    }
}

TEST(FilterRecord, IdOrderAndWire) {
    using MON::FiltDB::filter_id_t;
    filter_id_t a, b;
    a.w[0] = 2;
    a.w[1] = 1;
    b.w[0] = 1;
    b.w[1] = 2;
    // The pair differs in opposite directions in its two words, so only an order that looks at the
    // second word first puts a before b.
    EXPECT_TRUE(a < b) << "the second word counts before the first";
    filter_id_t d;
    d.dynamic = 1;
    // Only the flag is set in d, and b, whose second word is 2, must still come first.
    EXPECT_TRUE(b < d) << "the flag byte counts first";
    std::string bytes;
    b.write(bytes);
    // The bytes are compared with those of the encoder, not with a literal, so both must agree on
    // the layout; the read below checks the other direction.
    EXPECT_EQ(bytes, (kt::rec::FilterId{1, 2, 0}.bytes()));
    const std::string wire = kt::rec::FilterId{5, 6, 1}.bytes();
    CommandStreamIn in(wire);
    filter_id_t back;
    back.read(in);
    EXPECT_EQ(back.w[0], 5u);
    EXPECT_EQ(back.w[1], 6u);
    EXPECT_EQ(back.dynamic, 1u);
}

}  // namespace
