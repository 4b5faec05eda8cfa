// The statistics records and the ALG proxy record against the stand-in
// daemon's encoders: a record is taken only at its exact size; each row
// reads the counters at its own offsets (fixtures whose every counter holds
// its own offset show which field a row printed); values, left-out rows,
// summaries and the Russian labels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_records_stats.h"
#include "sawatch/algproxy_record.h"
#include "sawatch/algproxy_view.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/statistics_tables.h"

namespace {

using kt::rec::ClusterStats;
using kt::rec::DispatcherStats;
using kt::rec::FilterCacheStats;
using kt::rec::IkeCounters;
using MON::StatRow;
using MON::StatRows;

class StatsTables : public ::testing::Test {
protected:
    void SetUp() override { MON::LC::setlang(MON::LC::LANG_EN); }
    void TearDown() override { MON::LC::setlang(MON::LC::LANG_EN); }
};

// Every u32 of the IKE block holds its own byte offset.
IkeCounters ikeByOffset() {
    IkeCounters r;
    for (uint32_t off = 0; off < 436; off += 4) r.u32(off, off);
    return r;
}

template <class R>
R decoded(const std::string& bytes) {
    R r;
    EXPECT_TRUE(MON::DecodeStats(bytes, r));
    return r;
}

std::string value(const StatRows& rows, const std::string& label) {
    for (const StatRow& row : rows)
        if (row.first == label) return row.second;
    return "<no row>";
}

template <class R>
void expectOnlyExactSize(const std::string& good, const char* name) {
    const size_t size = good.size();
    for (size_t wrong : {size_t(0), size - 1, size + 1, size + 4, size * 2}) {
        R r;
        const R before = r;
        std::string bytes = good;
        bytes.resize(wrong, '\x7f');
        EXPECT_FALSE(MON::DecodeStats(bytes, r)) << name << " of " << wrong << " bytes";
        EXPECT_EQ(0, memcmp(&before, &r, sizeof r)) << name << " changed by a reply of " << wrong << " bytes";
    }
    R r;
    EXPECT_TRUE(MON::DecodeStats(good, r)) << name;
}

TEST_F(StatsTables, RecordsAreTakenOnlyAtTheirExactSize) {
    expectOnlyExactSize<::IPsecStatistics_t>(kt::rec::IPsecCounts().set(1, 2, 3, 4).bytes(), "IPsec counts");
    expectOnlyExactSize<FiltDBStatistics_t>(kt::rec::FilterCounts().set(1, 2, 3, 4).bytes(), "filter counts");
    expectOnlyExactSize<MON::IkeInfo>(ikeByOffset().bytes(), "IKE counters");
    expectOnlyExactSize<_disp_stat>(DispatcherStats().u64(0, 5).bytes(), "dispatcher");
    expectOnlyExactSize<HA::totalstats_t>(ClusterStats().mode(ClusterStats::ACTIVE, 9, 9, 9).bytes(), "cluster");
    expectOnlyExactSize<_filth_stats>(FilterCacheStats().u64(FilterCacheStats::LIVE, 3).bytes(), "hash cache");
    // A 516-byte record laid over a host struct would take 520 bytes.
    HA::totalstats_t ha;
    EXPECT_FALSE(MON::DecodeStats(ClusterStats().resized(520), ha));
}

TEST_F(StatsTables, DispatcherRowsReadTheirOwnCounters) {
    DispatcherStats r;
    for (uint32_t off = 0; off < 160; off += 8) r.u64(off, off);
    const StatRows expected = {
        {"IPsec", ""},
        {"Packets (bytes) received", "80 (88)"},
        {"Packets (bytes) sent", "0 (8)"},
        {"Decapsulated packets", "120"},
        {"Encapsulated packets", "40"},
        {"Packets received unsecure", "96"},
        {"Packets sent unsecure", "16"},
        {"Incoming errors", "104"},
        {"Outgoing errors", "24"},
        {"Incoming auth errors", "144"},
        {"Incoming anti-replay errors", "152"},
        {"Dropped packets (in/out)", "144 (112 / 32)"},
        {"Input frags consumed", "128"},
        {"Output frags consumed", "48"},
        {"Output frags created", "56"},
        {"Decrease MTU requests", "64"},
        {"Incoming packets not found in hash table", "136"},
        {"Outgoing packets not found in hash table", "72"},
    };
    EXPECT_EQ(MON::IPsecDispatcherRows(decoded<_disp_stat>(r.bytes())), expected);
}

TEST_F(StatsTables, DispatcherValuesAreGroupedButTheDroppedSumIsNot) {
    DispatcherStats r;
    r.u64(DispatcherStats::RECEIVED, 1234567).u64(DispatcherStats::RECEIVED_BYTES, 9876543210ull);
    r.u64(DispatcherStats::DECAPSULATED, 1234567)
        .u64(DispatcherStats::IN_DROPPED, 3000)
        .u64(DispatcherStats::OUT_DROPPED, 2);
    const StatRows rows = MON::IPsecDispatcherRows(decoded<_disp_stat>(r.bytes()));
    EXPECT_EQ(value(rows, "Decapsulated packets"), "1 234 567");
    EXPECT_EQ(value(rows, "Packets (bytes) received"), "1 234 567 (9 876 543 210)");
    EXPECT_EQ(value(rows, "Dropped packets (in/out)"), "3002 (3000 / 2)");
    r.u64(DispatcherStats::IN_DROPPED, 3);
    EXPECT_EQ(value(MON::IPsecDispatcherRows(decoded<_disp_stat>(r.bytes())), "Dropped packets (in/out)"), "5 (3 / 2)");
    // Counters of 0 still print their rows.
    EXPECT_EQ(MON::IPsecDispatcherRows(decoded<_disp_stat>(DispatcherStats().bytes())).size(), 18u);
}

TEST_F(StatsTables, IkeTablesReadTheirOwnCounters) {
    const MON::IkeInfo info = decoded<MON::IkeInfo>(ikeByOffset().bytes());
    // Kind k: completed initiated 172+8k, failed initiated 260+8k, completed
    // responded 176+8k, failed responded 264+8k.
    const StatRows v1 = {
        {"IKEv1", ""},
        {"IKE SAs created (failed) initiated/responded", "132 (156) / 136 (160)"},
        {"Denied IKE SAs requests", "352"},
        {"IPsec SA bundles created", "364"},
        {"MM exchanges completed (failed) initiated/responded", "180 (268) / 184 (272)"},
        {"AM exchanges completed (failed) initiated/responded", "188 (276) / 192 (280)"},
        {"QM exchanges completed (failed) initiated/responded", "196 (284) / 200 (288)"},
        {"IX exchanges completed (failed) initiated/responded", "204 (292) / 208 (296)"},
        {"TX exchanges completed (failed) initiated/responded", "212 (300) / 216 (304)"},
    };
    EXPECT_EQ(MON::Ike1Rows(info), v1);
    const StatRows v2 = {
        {"IKEv2", ""},
        {"IKE SAs created (failed) initiated/responded", "140 (164) / 144 (168)"},
        {"Resumed IKE SAs initiated/responded", "380 / 384"},
        {"IKE SA redirections received/sent", "388 / 392"},
        {"COOKIE requested/sent", "376 / 372"},
        {"Denied IKE SA requests", "356"},
        {"IKE SA rekeys initiated/responded/collisions", "396 / 400 / 412"},
        {"IPsec SA bundles created", "368"},
        {"IPsec SA rekeys initiated/responded/collisions", "404 / 408 / 416"},
        {"Attempts to rekey non-existent IPsec SA by this host/by peer", "420 / 424"},
        {"Temporary rekey failures on this host/on peer", "428 / 432"},
        {"INIT exchanges completed (with errors or failed) initiated/responded", "228 (316) / 232 (320)"},
        {"RESUME exchanges completed (with errors or failed) initiated/responded", "220 (308) / 224 (312)"},
        {"AUTH exchanges completed (with errors or failed) initiated/responded", "236 (324) / 240 (328)"},
        {"CHILD exchanges completed (with errors or failed) initiated/responded", "244 (332) / 248 (336)"},
        {"INFO exchanges completed (with errors or failed) initiated/responded", "252 (340) / 256 (344)"},
    };
    EXPECT_EQ(MON::Ike2Rows(info), v2);
}

TEST_F(StatsTables, ClusterRowsLeaveOutTimesOfZeroAndReadEachBlock) {
    ClusterStats r;
    r.mode(ClusterStats::SINGLE, 0, 0, 0).mode(ClusterStats::ACTIVE, 1700000000, 0, 4);
    // Sent and received sides apart, every block its own numbers.
    for (unsigned b = 0; b < 10; ++b) {
        r.sent(ClusterStats::Block(b), 100 * b + 1, 100 * b + 2, 100 * b + 3);
        r.received(ClusterStats::Block(b), 100 * b + 4, 100 * b + 5, 100 * b + 6);
    }
    r.received(ClusterStats::UNKNOWN, 1234567, 7654321, 0);
    const StatRows rows = MON::HaRows(decoded<HA::totalstats_t>(r.bytes()));
    EXPECT_EQ(rows.front(), StatRow("HA", ""));
    EXPECT_EQ(value(rows, "Single start at"), "<no row>");
    EXPECT_EQ(value(rows, "Single stop at"), "<no row>");
    EXPECT_EQ(value(rows, "Single start count"), "0");
    MON::fmt_t f;
    EXPECT_EQ(value(rows, "Active start at"), f.format_time_string(1700000000));
    EXPECT_EQ(value(rows, "Active stop at"), "<no row>");
    EXPECT_EQ(value(rows, "Active start count"), "4");
    EXPECT_EQ(value(rows, "Passive start count"), "0");
    const struct {
        const char* name;
        unsigned block;
    } blocks[] = {{"Total", 0},         {"Create IKE SA", 1},       {"Delete IKE SA", 3},
                  {"Update IKE SA", 2}, {"Request IKE SA list", 4}, {"Get IKE SA", 5},
                  {"IKE-CFG sync", 7},  {"IKE-CFG del", 8},         {"IKE-CFG clear", 9}};
    for (const auto& b : blocks) {
        const std::string n = std::to_string(100 * b.block);
        auto at = [&n, &b](int k) { return std::to_string(100 * b.block + k); };
        const std::string messages = b.block == 0 ? std::string("Total recv/sent messages (bytes)")
                                                  : std::string(b.name) + ": recv/sent messages (bytes)";
        const std::string errors = b.block == 0 ? std::string("Total errors in recv/sent messages")
                                                : std::string(b.name) + ": errors in recv/sent messages";
        EXPECT_EQ(value(rows, messages), at(4) + " (" + at(5) + ") / " + at(1) + " (" + at(2) + ")") << b.name;
        EXPECT_EQ(value(rows, errors), at(6) + " / " + at(3)) << b.name;
    }
    EXPECT_EQ(value(rows, "Unknown messages (bytes) recv"), "1 234 567 (7 654 321)");
    // Title, 9 mode rows less the 5 times of 0, 19 message rows.
    EXPECT_EQ(rows.size(), 1u + 4u + 19u);
}

TEST_F(StatsTables, FilterCacheSizeLinesAndAverage) {
    FilterCacheStats r;
    r.geometry(4, 1024, 8, 44, 20, 488).u64(FilterCacheStats::ALLOCATED, 100);
    r.u64(FilterCacheStats::LIVE, 10).u64(FilterCacheStats::EMPTY_LINES, 4091).u64(FilterCacheStats::FULL_LINES, 1);
    r.u64(FilterCacheStats::VALIDITY_TAG, 1234567)
        .u64(FilterCacheStats::DEAD, 40)
        .u64(FilterCacheStats::DEAD_REUSED, 48);
    r.u64(FilterCacheStats::LINE_REUSED, 56).u64(FilterCacheStats::COLLISIONS, 80);
    const StatRows expected = {
        {"FiltDB Cache", ""},
        {"Hash table size (bytes max/alloc)", "4 * 1024 * 8 (1524200/86808)"},
        {"Validity tag", "1 234 567"},
        {"Live entries", "10"},
        {"Dead entries", "40"},
        {"Allocated entries", "100"},
        {"Dead reused", "48"},
        {"Line reused", "56"},
        {"Collisions", "80"},
        {"Full lines", "1"},
        {"Empty lines", "4 091"},
        {"Other lines", "4"},
        {"Avarage length of non-empty lines", "2.00"},
    };
    EXPECT_EQ(MON::FilterCacheRows(decoded<_filth_stats>(r.bytes())), expected);
    // Every line empty: the average has no divisor and shows 0.
    r.u64(FilterCacheStats::EMPTY_LINES, 4096).u64(FilterCacheStats::FULL_LINES, 0);
    EXPECT_EQ(value(MON::FilterCacheRows(decoded<_filth_stats>(r.bytes())), "Avarage length of non-empty lines"),
              "0.00");
    // An empty record: nothing divides by zero either.
    EXPECT_EQ(value(MON::FilterCacheRows(decoded<_filth_stats>(FilterCacheStats().bytes())),
                    "Avarage length of non-empty lines"),
              "0.00");
}

TEST_F(StatsTables, SummaryLinesAndTheirValueCounts) {
    IkeCounters ike;
    ike.u32(IkeCounters::V1_SAS_INIT, 2).u32(IkeCounters::V1_SAS_RESP, 1);
    ike.u32(IkeCounters::V2_SAS_INIT, 0).u32(IkeCounters::V2_SAS_RESP, 1).u32(IkeCounters::V2_HALF_OPEN, 7);
    const MON::IkeInfo info = decoded<MON::IkeInfo>(ike.bytes());
    unsigned count = 99;
    EXPECT_EQ(MON::Ike1Summary(info, count), "IKEv1:\tinit: 2, resp: 1\n");
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(MON::Ike2Summary(info, count), "IKEv2:\tinit: 0, resp: 1, halfopen: 7\n");
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(MON::IPsecSummary(decoded<::IPsecStatistics_t>(kt::rec::IPsecCounts().set(3, 2, 1, 4).bytes()), count),
              "IPsec:\tbundles: 4, ESP: 3, AH: 2, IPcomp: 1\n");
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(MON::FilterSummary(decoded<FiltDBStatistics_t>(kt::rec::FilterCounts().set(1, 2, 5, 3).bytes()), count),
              "FiltDB:\talt: 1, main: 2, dynamic: 5, deleted: 3\n");
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(MON::FilterSummary(decoded<FiltDBStatistics_t>(kt::rec::FilterCounts().set(1, 2, 5, 0).bytes()), count),
              "FiltDB:\talt: 1, main: 2, dynamic: 5\n");
    EXPECT_EQ(count, 3u);
}

TEST_F(StatsTables, RussianLabels) {
    MON::LC::setlang(MON::LC::LANG_RU);
    const StatRows cache = MON::FilterCacheRows(decoded<_filth_stats>(FilterCacheStats().bytes()));
    EXPECT_EQ(cache.front().first, "FiltDB Кэш");
    EXPECT_EQ(cache[1].first, "Размер хэш-таблицы (байт максимум/выделено)");
    const StatRows disp = MON::IPsecDispatcherRows(decoded<_disp_stat>(DispatcherStats().bytes()));
    EXPECT_EQ(disp[1].first, "Получено пакетов (байт)");
    EXPECT_EQ(disp.back().first, "Количество промахов для исходящих пакетов при поиске фильтра в хэш-таблице");
    const MON::IkeInfo info = decoded<MON::IkeInfo>(IkeCounters().bytes());
    EXPECT_EQ(MON::Ike1Rows(info)[1].first, "IKE SA создано (не создано) инициированных/отвеченных");
    EXPECT_EQ(MON::Ike2Rows(info).back().first,
              "INFO обменов успешных (с ошибками или неуспешных) инициировано/отвечено");
    const StatRows ha = MON::HaRows(decoded<HA::totalstats_t>(ClusterStats().bytes()));
    unsigned latinC = 0;
    for (const StatRow& row : ha) {
        if (row.first.find("оздание IKE SA") == 1) {
            EXPECT_EQ(row.first[0], 'C') << row.first;
            ++latinC;
        }
        // No English label is left among the Russian ones.
        EXPECT_EQ(row.first.find("recv/sent"), std::string::npos) << row.first;
    }
    EXPECT_EQ(latinC, 2u);
    EXPECT_EQ(ha[1].first, "Переходов в одиночный режим");
    // Titles and summary names are the same in both languages.
    unsigned count = 0;
    EXPECT_EQ(MON::Ike1Summary(info, count), "IKEv1:\tinit: 0, resp: 0\n");
}

// --- the ALG proxy record ---

kt::rec::AlgProxyStatus fullStatus() {
    kt::rec::AlgProxyStatus s;
    s.version = "1.2";
    s.buildDate = "2026-12-01";
    s.listenerPort = "8080";
    s.activeRequests = "3";
    s.totalRequests = "40";
    s.authSystem = "local";
    s.sysLogLevel = "1";
    s.consoleLogLevel = "2";
    s.snmpLogLevel = "0";
    s.value = 77;
    s.lastLogMessage = "up";
    return s;
}

MON::ALGproxy::status_t decodeStatus(const std::string& bytes) {
    MON::ALGproxy::status_t s;
    CommandStreamIn in(bytes);
    MON::ALGproxy::DecodeStatus(in, s);
    return s;
}

TEST_F(StatsTables, AlgProxyRecordFieldsInOrder) {
    const MON::ALGproxy::status_t s = decodeStatus(fullStatus().bytes());
    EXPECT_EQ(s.reserved, 77u);
    EXPECT_TRUE(s.started);
    const std::vector<MON::ALGproxy::FieldRow> expected = {
        {"px", "Started"},
        {"Version", "1.2"},
        {"BuildDate", "2026-12-01"},
        {"Proto_ListenerPort", "8080"},
        {"Proto_ActiveRequests", "3"},
        {"Proto_TotalRequests", "40"},
        {"Proto_AuthSystem", "local"},
        {"SystemLog_LogLevel", "1"},
        {"Console_LogLevel", "2"},
        {"SNMP_LogLevel", "0"},
        {"Last Log Message", "up"},
    };
    EXPECT_EQ(MON::ALGproxy::DetailRows("px", s), expected);
    MON::LC::setlang(MON::LC::LANG_RU);
    EXPECT_EQ(MON::ALGproxy::DetailRows("px", s)[1].first, "Версия");
    EXPECT_EQ(MON::ALGproxy::DetailRows("px", s)[2].first, "BuildDate");
}

TEST_F(StatsTables, AlgProxyStateAndEmptyFields) {
    kt::rec::AlgProxyStatus empty;
    for (const uint8_t byte : {0, 2, 0xff}) {
        empty.started = byte;
        EXPECT_EQ(MON::ALGproxy::DetailRows("a", decodeStatus(empty.bytes())),
                  (std::vector<MON::ALGproxy::FieldRow>{{"a", "Stopped"}}))
            << "started byte " << int(byte);
    }
    empty.started = 1;
    EXPECT_EQ(MON::ALGproxy::DetailRows("a", decodeStatus(empty.bytes())),
              (std::vector<MON::ALGproxy::FieldRow>{{"a", "Started"}}));
}

TEST_F(StatsTables, AlgProxyReplyCutAnywhereThrowsAndChangesNothing) {
    const std::string full = fullStatus().bytes();
    MON::ALGproxy::status_t kept;
    kept.Version = "kept";
    for (size_t cut = 0; cut < full.size(); ++cut) {
        MON::ALGproxy::status_t s = kept;
        const std::string part = full.substr(0, cut);
        CommandStreamIn in(part);
        EXPECT_THROW(MON::ALGproxy::DecodeStatus(in, s), CommandStreamError) << "cut at " << cut;
        EXPECT_EQ(s.Version, "kept");
        EXPECT_FALSE(s.started);
    }
    // A string length beyond the reply is a short reply too, not an allocation.
    std::string huge;
    CommandStreamOut(huge) << uint32_t(0xfffffff0u);
    MON::ALGproxy::status_t s;
    CommandStreamIn in(huge);
    EXPECT_THROW(MON::ALGproxy::DecodeStatus(in, s), CommandStreamError);
}

// The list reply's ids are strings: short ones take 5 bytes each, far less
// than a string in memory, and a count that the bytes cannot hold is a
// short reply.
TEST_F(StatsTables, AlgProxyListOfShortIdsIsReadAndAnImpossibleCountRefused) {
    AlgProxyEnumerator list;
    EXPECT_TRUE(list.parseResp(true, kt::rec::algProxyList({"b", "a", "c"})));
    ASSERT_EQ(list.items.size(), 3u);
    EXPECT_EQ(list.items.begin()->first.text, "a");
    std::string tooMany;
    CommandStreamOut(tooMany) << uint32_t(3) << std::string("x");
    AlgProxyEnumerator other;
    EXPECT_THROW(other.parseResp(true, tooMany), CommandStreamError);
    EXPECT_TRUE(other.items.empty());
    // Refused: stays waiting.
    EXPECT_FALSE(other.parseResp(false, ""));
}

}  // namespace
