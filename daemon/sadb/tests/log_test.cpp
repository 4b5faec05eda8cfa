// The SA database's notices, golden.
#include "ike/ike_log.h"
#include "sadb_fixture.h"

namespace {

using namespace LPSADB;
using st::BundleSpec;
using st::insert_bundle;

// Pins the wording of the SA database's notices by filling bundles and pairs with known values and
// comparing the text helpers' output with literal strings. Some tests go through the real
// insertion or deletion notice and read it back with log_.take(), which also empties the capture
// for the next step. Expected numbers such as #1 and #6 depend on the bundle being the first one
// indexed in its test.
class LogTest : public st::SadbTest {};

// Uses the selector's own printer, so the bundle test checks how selectors are ordered and joined
// without fixing how one of them is written.
std::string printed(const IkeSingleTrSel& s) {
    IkeLogBuffer buf(1);
    s.print(buf);
    return buf.text();
}

IkeSingleTrSel subnet(uint32_t net, uint32_t mask) {
    IkeSingleTrSel s;
    s.kind = IkeSingleTrSel::SUBNET;
    s.first = net;
    s.second = mask;
    return s;
}

TEST_F(LogTest, BundleCreatedWithEspAndIpcompGivesTwoPairBlocks) {
    auto* b = new sa_bundle_t;
    {
        // The lock is held only to draw the index. The bundle is not in the storage yet, so
        // filling it below needs no lock.
        write_lock_t lock;
        b->index = lock.get_next_index();
    }
    // Mode 17 reads as tunnel with UDP encapsulation; ModeAndAhBlockVariants covers mode 2 and an
    // unknown mode.
    b->mode = 17;
    b->flags = 0x21;
    b->ikecfg_addr = 0xC0A80005;
    b->filter_name = "f1";
    b->rule_name = "r1";
    b->pfs_text = "from IKE SA";
    b->trsel.first[0] = subnet(0x0A010000, 0xFFFF0000);
    b->trsel.first[1] = subnet(0x0A020000, 0xFFFFFF00);
    // A second selector on side 1 makes the text join two entries with a comma before the arrow;
    // side 0 follows the arrow.
    b->trsel.further[1].push_back(subnet(0x0A030000, 0xFFFFFF00));
    // SPIs hold network-order bytes, so on a little-endian host 0x04030201 prints as 01020304. The
    // CPIs further down follow the same rule with two bytes: 0x0201 prints as 0102.
    b->esp = st::make_pair(b->index, SLOT_ESP, 0x04030201, 0x08070605);
    b->esp->bundle = b;
    b->esp->enc_name = "AES-CBC-256";
    // An empty name leaves the Authentication line out of the ESP block.
    b->esp->auth_name = "";
    // Limits are kept in bytes and shown in kB: 4096 shifted left by 10 is 4194304 bytes and
    // prints as 4096, with the soft limit in parentheses.
    b->esp->in.hard_bytes = 4096ull << 10;
    b->esp->in.soft_bytes = 3000ull << 10;
    b->esp->in.hard_time = 3600;
    b->esp->in.soft_time = 3000;
    // The value 2 at bit 28 reads as "On (ESN)"; the AH test shows 1 as "On" and 3 as "Off".
    b->esp->in.flags = 2u << 28;
    b->esp->in.replay_window = 64;
    b->esp->rule_text = "esp rule";
    b->ipcomp = st::make_pair(b->index, SLOT_IPCOMP, 0x0201, 0x0403);
    b->ipcomp->bundle = b;
    b->ipcomp->enc_name = "Deflate";
    b->ipcomp->rule_text = "comp rule";
    IkeId peer;
    {
        write_lock_t lock;
        lock.sa_bundle_insert(b, 1, peer, IkeIpPort(0x0A000002, 4500), no_log_ident());
    }
    EXPECT_EQ(bundle_selector_text(*b), printed(b->trsel.first[1]) + ", " + printed(b->trsel.further[1].at(0)) +
                                            " <- " + printed(b->trsel.first[0]));
    EXPECT_EQ(bundle_mode_text(*b),
              "Tunnel with UDP-encapsulation (10.0.0.2:4500) Initiator, IKE-CFG server: "
              "192.168.0.5, TFC on");
    EXPECT_EQ(pair_info_text(*b->esp),
              "\tESP params (#6): \\\n"
              "\t\tSPI(in/out): \t01020304/05060708 \\\n"
              "\t\tEncryption: \tAES-CBC-256 \\\n"
              "\t\tExpire traffic: \t4096(3000) kB \\\n"
              "\t\tLife time: \t3600(3000) sec \\\n"
              "\t\tRule: \tesp rule \\\n"
              "\t\tAnti-Replay Service: \tOn (ESN), window size: 64");
    EXPECT_EQ(pair_info_text(*b->ipcomp),
              "\tIPcomp params (#7): \\\n"
              "\t\tCPI(in/out): \t0102/0304 \\\n"
              "\t\tCompression: \tDeflate \\\n"
              "\t\tExpire traffic: \t0(0) kB \\\n"
              "\t\tLife time: \t0(0) sec \\\n"
              "\t\tRule: \tcomp rule");
    const auto logged = log_.take();
    // Inserting the bundle logs one notice that covers both pairs, and the text helpers called
    // above add none.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].id, LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_CREATED);
    // The log shows tabs and line feeds inside a value escaped.
    EXPECT_NE(logged[0].text.find("LPSADB\tIPsec SA bundle created (#1): \\\n\tSelector: \t"), std::string::npos);
    // The first backslash is the block's own line continuation; the \x0a and \x09 after it are the
    // escaped line feed and tab.
    EXPECT_NE(logged[0].text.find("window size: 64 \\\\x0a\\x09IPcomp params (#7):"), std::string::npos)
        << logged[0].text;
    EXPECT_NE(logged[0].text.find(" \\\n\tRule: \tf1->r1 \\\n\tPFS: \tfrom IKE SA \\\n"), std::string::npos);
}

TEST_F(LogTest, ModeAndAhBlockVariants) {
    sa_bundle_t* b = insert_bundle({0, 0, 0x11, 0x22}, 1, IkeIpPort(0x0A000002, 0));
    b->ah->enc_name = "HMAC-SHA256";
    b->ah->in.flags = 1u << 28;
    EXPECT_EQ(bundle_mode_text(*b), "Tunnel (10.0.0.2) Responder");
    b->mode = 2;
    EXPECT_EQ(bundle_mode_text(*b), "Transport Responder");
    b->mode = 98;
    EXPECT_EQ(bundle_mode_text(*b), "? Responder");
    const std::string ah = pair_info_text(*b->ah);
    EXPECT_NE(
        ah.find("\tAH params (#5): \\\n\t\tSPI(in/out): \t11000000/22000000 \\\n\t\tAuthentication: \tHMAC-SHA256 "),
        std::string::npos)
        << ah;
    EXPECT_NE(ah.find("Anti-Replay Service: \tOn"), std::string::npos);
    EXPECT_EQ(ah.find("window size"), std::string::npos);
    b->ah->in.flags = 3u << 28;
    EXPECT_NE(pair_info_text(*b->ah).find("Anti-Replay Service: \tOff"), std::string::npos);
}

TEST_F(LogTest, EspWithIntegrityAndARekeyShowsBoth) {
    sa_bundle_t* old = insert_bundle({0x100, 0x200}, 1);
    BundleSpec spec{0x101, 0x201};
    // The predecessor is named by its inbound SPI, 0x100, and the new pair's text then shows the
    // old pair's index and both of its SPIs.
    spec.esp_rekey = 0x100;
    sa_bundle_t* b = insert_bundle(spec, 1);
    b->esp->auth_name = "HMAC-SHA1";
    const std::string t = pair_info_text(*b->esp);
    EXPECT_NE(t.find(" \\\n\t\tAuthentication: \tHMAC-SHA1 \\\n"), std::string::npos) << t;
    EXPECT_NE(
        t.find(" \\\n\t\tRekey from SA: (#" + std::to_string(old->esp->index) + ") SPI(in/out): 00010000/00020000"),
        std::string::npos)
        << t;
}

TEST_F(LogTest, PairDeletedCountersErrorsAndReasons) {
    sa_pair_t p(6);
    p.in.proto = PROTO_ESP;
    // A direction without final counters prints a dash. Mind the order: packets are written out /
    // in, errors in / out.
    EXPECT_EQ(pair_packets_text(p), "- / -");
    EXPECT_EQ(pair_errors_text(p), "- / -");
    // Value initialisation zeroes the counters, so fields not written below count as 0.
    p.in_final = new in_stat_t{};
    uint64_t v = 10;
    // The counters lie in a raw byte array and are copied in at fixed offsets: for inbound,
    // packets at 0 and bytes at 64.
    memcpy(p.in_final->bytes, &v, 8);
    v = 1500;
    memcpy(p.in_final->bytes + 64, &v, 8);
    EXPECT_EQ(pair_packets_text(p), "- / 10 (1500)");
    EXPECT_EQ(pair_errors_text(p), "0 / -") << "zero error counters give 0 without parentheses";
    v = 2;
    memcpy(p.in_final->bytes + 24, &v, 8);  // ae
    v = 5;
    memcpy(p.in_final->bytes + 48, &v, 8);  // oe
    p.out_final = new out_stat_t{};
    v = 7;
    memcpy(p.out_final->bytes, &v, 8);
    v = 900;
    memcpy(p.out_final->bytes + 48, &v, 8);
    v = 1;
    memcpy(p.out_final->bytes + 16, &v, 8);
    EXPECT_EQ(pair_packets_text(p), "7 (900) / 10 (1500)");
    // The inbound figure is the sum of its causes, 2 + 5 = 7, and causes that are zero are not
    // listed.
    EXPECT_EQ(pair_errors_text(p), "7(ae: 2, oe: 5) / 1");
    // The path MTU is a 4-byte field and is printed only when it is not zero, as the check just
    // before shows.
    const uint32_t pmtu = 1400;
    memcpy(p.out_final->bytes + 56, &pmtu, 4);
    EXPECT_EQ(pair_errors_text(p), "7(ae: 2, oe: 5) / 1, PMTU: 1400");

    // Code 13, one above Collision, falls back to Unknown just as 0 does.
    const std::pair<uint32_t, const char*> reasons[] = {
        {0, "Unknown"}, {1, "Forced"}, {8, "DeletePayload"}, {12, "Collision"}, {13, "Unknown"}};
    for (const auto& r : reasons) EXPECT_STREQ(delete_reason_name(r.first), r.second);

    // The real age depends on the clock, so the check below matches only the text from the expiry
    // limit onward.
    p.created = (uint32_t)time(nullptr);
    p.in.hard_bytes = 2048;
    p.in.hard_time = 60;
    // The extra text goes in parentheses after the reason's name.
    lp_sadb_log_sa_pair_delete_(p, 7, "Dead peer", no_log_ident());
    EXPECT_NE(log_.take().at(0).text.find("\\\n\tReason: \tDeleteIkeSa (Dead peer)"), std::string::npos);
    lp_sadb_log_sa_pair_delete_(p, 0, "", no_log_ident());
    const auto logged = log_.take();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].text.find("expire traffic: 2 kB \tIn/Out errors: 7(ae: 2, oe: 5) / 1, PMTU: 1400"),
              std::string::npos)
        << logged[0].text;
    EXPECT_NE(logged[0].text.find("(exp. 60) sec. \\\n\tReason: \tUnknown"), std::string::npos) << logged[0].text;
}

TEST_F(LogTest, BundleDeletedListsItsPairs) {
    // The spec lists ESP first, but the notice lists AH, ESP, then IPcomp.
    sa_bundle_t* b = insert_bundle({0x100, 0x200, 0x300, 0x400, 0x0501, 0x0602}, 1);
    EXPECT_EQ(bundle_pairs_text(*b),
              " \\\n\tAH params (#5):\tSPI(in/out)=00030000/00040000"
              " \\\n\tESP params (#6):\tSPI(in/out)=00010000/00020000"
              " \\\n\tIPcomp params (#7):\tCPI(in/out)=0105/0206");
}

}  // namespace
