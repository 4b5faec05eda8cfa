// The listener and its handler modules, the link up over the stand-in module.
#include <gtest/gtest.h>

#include <string>

#include "fake_module.h"
#include "test_util.h"
#include "fakes.h"
#include "journal/log_ids.h"
#include "kern_log.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_events.h"
#include "kernel/kern_link.h"
#include "kernel/kern_receivers.h"
#include "kt/wait.h"

namespace {

using kt45::Bytes;
using kt45::W;

constexpr uint32_t APP_WRAP = 0, SA_APP = 1, FWRAP = 2, PCAP_WRAP = 5;
uint32_t word(uint32_t module, uint32_t proc) { return module | proc << 16 | 0x80000000u; }

struct Events : ::testing::Test {
    kt45::FakeModule module;
    kt45::KernLog log{3};
    void SetUp() override {
        module.addStandardModules();
        kt45::clearRecorded();
        kt45::accept_dynamic_filter = true;
        MRV_STATUS st = MRV_OK;
        ASSERT_TRUE(mrv_kern_init(kapi_app_messages_lost, &st)) << st;
    }
    void TearDown() override { mrv_kern_fini(); }
    // Posts a known event behind the others and waits until it was handled:
    // everything before it was handled too.
    // Posts a marker behind what the case posted and waits for it. Events
    // are handled in order; `alike` counts the marker's kind among the
    // case's own accepted events, which must not be taken for the marker.
    std::vector<kt45::Recorded> drain(size_t alike = 0) {
        module.post(word(SA_APP, 11), {0, 0, 0, 0});
        EXPECT_TRUE(kt::eventually([alike] {
            size_t markers = 0;
            for (const auto& r : kt45::recorded()) markers += r.name == "LPSADB_ha_del_sa_expired";
            return markers == alike + 1;
        }));
        auto r = kt45::recorded();
        r.pop_back();
        kt45::clearRecorded();
        return r;
    }
    std::vector<std::string> names() {
        std::vector<std::string> v;
        for (const auto& r : drain()) v.push_back(r.name);
        return v;
    }
    std::vector<std::string> waitForLog(unsigned id) {
        std::vector<std::string> got;
        kt::eventually([&] {
            for (const auto& t : log.textsOf(id)) got.push_back(t);
            return !got.empty();
        });
        return got;
    }
};

Bytes dfilterInfo(uint8_t action) {
    W w;
    w.u32(0).u8(action).u8(1).u32(60).u32(0x71).u32(0x72).u32(0x11).u32(0).zeros(64).u8(1);
    return w.b;
}

// A soft-expiry record: one pair, selector split 1 of 2.
Bytes softRecord() {
    W w;
    w.u64(0x1122334455667788ull).u32(0x15).u32(1).u32(0xAAAA).u32(50).u32(0xBBBB).u32(50).u32(1).u32(2).zeros(32);
    return w.b;
}

Bytes hardRecord(uint8_t flags) {
    W w;
    w.u64(0x99).u32(0x15).u32(1).u32(1).u32(0xAAAA).u32(50).u32(0xBBBB).u32(50).u32(1).u32(2).zeros(32);
    w.u8(10).u8(0).u8(0).u8(2).u8(0x11).u8(0x94).u8(0xEE).u8(flags);
    return w.b;
}

}  // namespace

TEST_F(Events, TheModulesAreExportedInOrderAndTheDaemonAnnouncedWhileTheListenerReads) {
    EXPECT_TRUE(module.announced);
    EXPECT_TRUE(module.reader_was_reading);
    const char* expected[] = {"app_wrap", "sa_app", "fwrap", "disp_in_log", "disp_out_log", "pcap_wrap"};
    auto offers = module.offers();
    ASSERT_EQ(offers.size(), 6u);
    for (uint16_t i = 0; i < 6; i++) {
        const uint8_t* cur = offers[i].data();
        imported_mod_info_t* im = import_mod_info(&cur, offers[i].data() + offers[i].size());
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(std::string(im->name), expected[i]);
        EXPECT_EQ(im->id, i);
        free_imported_mod_info(im);
    }
    EXPECT_EQ(disp_in_log_module.proc_count, 47u);
    EXPECT_EQ(disp_out_log_module.proc_count, 36u);
}

TEST_F(Events, EachFixedPayloadIsTakenAtItsExactLengthOnly) {
    struct Case {
        uint32_t module, proc, length;
        const char* receiver;
    } cases[] = {
        {SA_APP, 0, 8, "LPSADB_sa_start_dpd"},
        {SA_APP, 1, 8, "LPSADB_sa_stop_dpd"},
        {SA_APP, 2, 14, "LPSADB_sa_esp_udp_peer_changed"},
        {SA_APP, 8, 96, "LPSADB_sa_destroyed_wrapper"},
        {SA_APP, 9, 17, "LPSADB_IkeNotifyType_INVALID_SPI"},
        {SA_APP, 10, 19, "LPSADB_ha_del_sa_pkt"},
        {SA_APP, 11, 4, "LPSADB_ha_del_sa_expired"},
        {FWRAP, 0, 24, "filtwcb_sfilt_bundle_request"},
        {FWRAP, 1, 8, "filtwcb_static_filter_destroyed"},
        {FWRAP, 2, 8, "filtwcb_eth_filter_destroyed"},
        {FWRAP, 3, 24, "filtwcb_dfilt_bundle_request"},
        {FWRAP, 5, 8, "filtwcb_dynamic_filter_expired"},
    };
    for (const Case& c : cases) {
        module.post(word(c.module, c.proc), Bytes(c.length - 1, 1));
        module.post(word(c.module, c.proc), Bytes(c.length + 1, 1));
        module.post(word(c.module, c.proc), Bytes(c.length, 1));
    }
    auto got = drain(1);  // the case of SA_APP 11 is the marker's kind
    std::vector<std::string> want;
    for (const Case& c : cases) want.push_back(c.receiver);
    std::vector<std::string> names;
    for (const auto& r : got) names.push_back(r.name);
    EXPECT_EQ(names, want);

    // The dynamic-filter record and the soft-expiry record, one byte short and one long.
    Bytes d = dfilterInfo(2), s = softRecord();
    for (const Bytes* b : {&d, &s}) {
        uint32_t w = b == &d ? word(FWRAP, 4) : word(SA_APP, 4);
        module.post(w, Bytes(b->begin(), b->end() - 1));
        Bytes longer = *b;
        longer.push_back(0);
        module.post(w, longer);
        module.post(w, *b);
    }
    EXPECT_EQ(this->names(),
              (std::vector<std::string>{"filtwcb_dynamic_filter_created", "LPSADB_sa_soft_trf_expired"}));
}

TEST_F(Events, PacketEventsReachTheirLogHandlersByModuleAndIndex) {
    // An outbound no-filter packet (disp_out_log 5) and an inbound one
    // (disp_in_log 6) with a cookie: the same summary, each side's view.
    Bytes summary = {10, 0, 0, 2, 10, 0, 0, 1, 0, 60, 0, 1, 0x40, 0, 0x85, 6, 0x04, 0xD2, 0, 80};
    W out;
    out.u32(1).raw(std::string(summary.begin(), summary.end()));
    W in;
    in.zeros(19).u8(1).u32(0).raw(std::string(summary.begin(), summary.end()));
    module.post(word(4, 5), out.b);
    module.post(word(3, 6), in.b);
    drain();
    auto texts = log.textsOf(222);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("wan:DROP TCP 60 10.0.0.2:1234 => 10.0.0.1:80. Filter not found"), std::string::npos)
        << texts[0];
    EXPECT_NE(texts[1].find("lan:DROP TCP 60 10.0.0.1:80 <= 10.0.0.2:1234. Filter not found"), std::string::npos)
        << texts[1];
}

TEST_F(Events, EventsNamingNoExportedProcedureAreDroppedAndTheNextOneIsRead) {
    module.post(word(6, 0), Bytes(8));
    module.post(word(0x7FFF, 0), Bytes(8));
    module.post(word(SA_APP, 12), Bytes(8));
    module.post(word(FWRAP, 9), Bytes(8));
    module.post(word(PCAP_WRAP, 1), Bytes(4));
    module.post(Bytes{1, 0, 0});
    module.post(word(SA_APP, 0), Bytes(8));
    EXPECT_EQ(names(), std::vector<std::string>{"LPSADB_sa_start_dpd"});
}

TEST_F(Events, SaEventPayloadsReachTheirReceivers) {
    module.post(word(SA_APP, 0), W().u64(0x1122334455667788ull).b);
    module.post(word(SA_APP, 2), W().u64(7).u8(10).u8(0).u8(0).u8(9).u8(0x11).u8(0x94).b);
    for (uint8_t code : {0, 1, 2, 3})
        module.post(word(SA_APP, 9), W().u32(0xC0FFEE).u32(1).u32(2).u16(3).u16(4).u8(code).b);
    module.post(word(SA_APP, 10), W().u64(5).u32(0x5151).u32(0x0A0B0C0D).u16(0x1194).u8(50).b);
    auto got = drain();
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].args, std::vector<uint64_t>{0x1122334455667788ull});
    uint32_t addr;
    uint16_t port;
    memcpy(&addr, "\x0a\x00\x00\x09", 4);
    memcpy(&port, "\x11\x94", 2);
    EXPECT_EQ(got[1].args, (std::vector<uint64_t>{7, addr, port})) << "network order kept";
    const uint64_t protocols[] = {51, 50, 108, 255};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(got[2 + i].args[4], protocols[i]);
        EXPECT_EQ(got[2 + i].args[5], 0xC0FFEEu);
    }
    EXPECT_EQ(got[6].args[4], 0x5151u);
    EXPECT_EQ(got[6].args[3], 50u);
}

TEST_F(Events, HardExpiryDeliversTheSoftEventFirstWhenItsFlagIsSet) {
    struct Case {
        uint8_t flags;
        std::vector<std::string> receivers;
    } cases[] = {
        {0x44, {"LPSADB_sa_soft_lifetime_expired", "LPSADB_sa_hard_lifetime_expired"}},
        {0x48, {"LPSADB_sa_soft_seq_number_overflow", "LPSADB_sa_seq_overflow"}},
        {0x41, {"LPSADB_sa_soft_trf_expired", "LPSADB_sa_hard_trf_expired"}},
        {0x02, {"LPSADB_sa_hard_trf_expired"}},
        {0x0C, {"LPSADB_sa_hard_lifetime_expired"}},
        {0x08, {"LPSADB_sa_seq_overflow"}},
        {0x40, {"LPSADB_sa_soft_trf_expired"}},
        {0x00, {}},
    };
    for (const Case& c : cases) {
        module.post(word(SA_APP, 7), hardRecord(c.flags));
        auto got = drain();
        std::vector<std::string> n;
        for (const auto& r : got) n.push_back(r.name);
        EXPECT_EQ(n, c.receivers) << std::hex << int(c.flags);
        for (const auto& r : got) {
            EXPECT_EQ(r.args[0], 0x99u);
            if (r.name.find("soft") == std::string::npos) {
                EXPECT_EQ(r.args[2], 0x9411u) << "the port as sent";
                EXPECT_EQ(r.args[3], 1u);
                EXPECT_EQ(r.args[4], 1u);
            } else {
                EXPECT_EQ(r.args[4], 0x15u) << "the inbound SA index";
            }
        }
    }
    // Two inbound SAs and one outbound: the soft step still gets two outbound entries, the second naming none.
    W two;
    two.u64(0x99).u32(0x15).u32(2).u32(1).u32(0xA1).u32(50).u32(0xA2).u32(50).u32(0xB1).u32(50).u32(0).u32(0);
    two.u8(10).u8(0).u8(0).u8(2).u8(0x11).u8(0x94).u8(0).u8(0x44);
    module.post(word(SA_APP, 7), two.b);
    auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].args[1], 2u);
    EXPECT_EQ(got[0].bytes, W().u32(0xA1).u32(50).u32(0xA2).u32(50).u32(0xB1).u32(50).u32(0).u32(0).b);
    EXPECT_EQ(got[1].args[3], 2u);
    EXPECT_EQ(got[1].args[4], 1u);
    Bytes bad = hardRecord(0x44);
    ki_store_le32(bad.data() + 36, 3);  // split above count
    module.post(word(SA_APP, 7), bad);
    EXPECT_TRUE(names().empty());
}

TEST_F(Events, ARefusedDynamicFilterIsKilledAtOnce) {
    kt45::accept_dynamic_filter = false;
    module.post(word(FWRAP, 4), dfilterInfo(3));
    module.post(word(FWRAP, 4), dfilterInfo(6));  // an action out of range never reaches the filter database
    EXPECT_EQ(names(), std::vector<std::string>{"filtwcb_dynamic_filter_created"});
    uint32_t kill = module.wordOf("filt", "dfilt_kill_by_handle_wrapper");
    ASSERT_EQ(module.callsOf(kill), 1u);
    for (const auto& c : module.calls()) {
        if ((c.word & ~PROC_LINK_FLAG) == kill) {
            EXPECT_EQ(c.input, W().u32(0x71).u32(0x72).b);
        }
    }
}

TEST_F(Events, AnEventWithNoReceiverInPlaceIsDroppedWithALogLineAndTheNextOneIsRead) {
    // Entries cleared for the case and put back after it; the marker's stays.
    struct Restore {
        KernReceiverOps saved = kernReceiverTable();
        ~Restore() { kernReceiverTable() = saved; }
    } restore;
    KernReceiverOps& table = kernReceiverTable();
    table.LPSADB_sa_start_dpd = nullptr;
    table.LPSADB_sa_soft_lifetime_expired = nullptr;
    table.filtwcb_static_filter_destroyed = nullptr;
    table.filtwcb_dynamic_filter_created = nullptr;
    table.print_logical_itf_name = nullptr;
    module.post(word(SA_APP, 0), W().u64(1).b);
    module.post(word(SA_APP, 7), hardRecord(0x44));  // its soft step has no receiver, its hard step has
    module.post(word(FWRAP, 1), Bytes(8, 1));
    module.post(word(FWRAP, 4), dfilterInfo(3));
    W noFilter;
    noFilter.u32(1).raw(
        std::string{10, 0, 0, 2, 10, 0, 0, 1, 0, 60, 0, 1, 0x40, 0, char(0x85), 6, 0x04, char(0xD2), 0, 80});
    module.post(word(4, 5), noFilter.b);
    EXPECT_EQ(names(), std::vector<std::string>{"LPSADB_sa_hard_lifetime_expired"});

    std::vector<std::string> dropped, packets;
    for (const kt45::Logged& l : log.take()) {
        if (l.id == LOG_MSG_TODO_WARN) dropped.push_back(l.text);
        if (l.id == LOG_MSG_DRV_DROP_FILTER_NOT_FOUND) packets.push_back(l.text);
    }
    const char* events[] = {"mrv_sa_start_dpd_wrapper", "mrv_group_hard_expired_wrapper", "sfilt_destroyed_wrapper",
                            "dfilt_info_wrapper"};
    ASSERT_EQ(dropped.size(), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_NE(dropped[i].find(std::string("kernel event ") + events[i] + " dropped: no receiver in place"),
                  std::string::npos)
            << dropped[i];
    // A dynamic filter nobody takes is refused: the module's copy is killed.
    EXPECT_EQ(module.callsOf(module.wordOf("filt", "dfilt_kill_by_handle_wrapper")), 1u);
    // Without a name source the interface prints as unnamed.
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_NE(packets[0].find(":DROP TCP 60 10.0.0.2:1234 => 10.0.0.1:80"), std::string::npos) << packets[0];
    EXPECT_EQ(packets[0].find("wan:"), std::string::npos) << packets[0];
}

TEST_F(Events, FirewallProcedureMessagesAndLossReports) {
    module.post(word(FWRAP, 6), W().text("rule1").text("nat").text("line one\nline two").b);
    auto t = waitForLog(243);
    ASSERT_EQ(t.size(), 1u);
    // One message; the log shows the line break of a value escaped, behind the backslash.
    EXPECT_NE(t[0].find("Firewall procedure \"nat\" of rule \"rule1\": line one\\\\x0aline two"), std::string::npos)
        << t[0];
    module.post(word(FWRAP, 6), W().text("r").text("p").text(std::string(5000, 'm')).b);
    t = waitForLog(243);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_NE(t[0].find(std::string(4095, 'm') + ""), std::string::npos);
    EXPECT_EQ(t[0].find(std::string(4096, 'm')), std::string::npos);
    // Malformed texts: none ends with a NUL, a text starting past the end.
    module.post(word(FWRAP, 6), W().text("r").text("p").u8('x').b);
    module.post(word(FWRAP, 8), W().text("r").b);
    module.post(word(FWRAP, 8), W().text("rule9").text("gone").b);
    t = waitForLog(245);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_NE(t[0].find("gone"), std::string::npos);
    module.post(word(FWRAP, 7), W().text("rule9").text("nat").text("a=1").b);
    EXPECT_EQ(waitForLog(244).size(), 1u);

    for (uint32_t n : {3u, 5u}) module.post(word(APP_WRAP, 0), Bytes(n, 1));
    module.post(word(APP_WRAP, 0), W().u32(42).b);
    t = waitForLog(307);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_NE(t[0].find("ATTENTION: 42 driver log messages have been lost"), std::string::npos) << t[0];
    module.post(word(PCAP_WRAP, 0), W().u32(9).b);
    t = waitForLog(310);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_NE(t[0].find("ATTENTION: 9. packets were dropped due to packet queue overflow"), std::string::npos);
    EXPECT_TRUE(log.textsOf(307).empty()) << "the 3- and 5-byte counts wrote nothing";
}

TEST_F(Events, AReferenceUpdateConfirmationSendsTheNextOfItsChain) {
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(0xA, 0xB));
    ASSERT_TRUE(mrv_sadb_ike_sa_ref_update(0xB, 0xC));
    uint32_t w = module.wordOf("mrv_sa", "mrv_sadb_ike_sa_ref_update_wrapper");
    EXPECT_EQ(module.callsOf(w), 1u);
    module.post(word(SA_APP, 3), W().u64(0xA).b);
    EXPECT_EQ(names(), std::vector<std::string>{"LPSADB_ike_sa_ref_updated"});
    EXPECT_EQ(module.callsOf(w), 2u);
}
