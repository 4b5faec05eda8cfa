// The SA views' counts, texts and the tree's rule of which nodes are shown.
#include <gtest/gtest.h>

#include "cmdlink/stream.h"
#include "kt/fake_records_sa.h"
#include "sawatch/sa_views.h"

namespace {

// Builds a record through the encoder and ClientGet, so the views are tested on what a decode
// produces, not on fields filled by hand.
template <class Record, class Wire>
void decode(const Wire& wire, Record& record) {
    const std::string bytes = wire.bytes();
    CommandStreamIn in(bytes);
    Record::ClientGet(in, record);
}

// Flags value 2 reads back as a transport-mode bundle in the responder role. Tests that need
// another mode or role overwrite the flags before decoding.
kt::rec::Bundle bundle(bool ah, bool esp, bool ipcomp) {
    kt::rec::Bundle b;
    b.has_ah = ah;
    b.has_esp = esp;
    b.has_ipcomp = ipcomp;
    b.addresses.flags = 2;
    return b;
}

// A bundle's count is 1 for the bundle itself plus 3 for each part: two parts give 7, three give
// 10, none gives 1.
TEST(SaViews, DetailsReturnTheirCountsAndTheListLevelComesBack) {
    MON::IKE::container_t ike;
    decode(kt::rec::IkeSa(), ike);
    ConsoleListViewWrap list;
    // The level starts at 1 rather than 0, so a view that reset it to zero instead of restoring it
    // would be caught.
    list.level = 1;
    EXPECT_EQ(12u, MON::IKE::details_View::ClientViewDetails(list, ike, nullptr, 7));
    EXPECT_EQ(1u, list.level);
    const struct {
        bool ah, esp, ipcomp;
        unsigned count;
    } cases[] = {{true, true, false, 7}, {false, true, true, 7}, {true, true, true, 10}, {false, false, false, 1}};
    for (const auto& c : cases) {
        MON::IPsec::container_t r;
        decode(bundle(c.ah, c.esp, c.ipcomp), r);
        // The last argument is carried into the result: starting from 2, the three-part bundle
        // returns 12, while the table call below starts from 0 and returns 10.
        EXPECT_EQ(c.count + 2, MON::IPsec::details_View::ClientViewDetails(list, r, nullptr, 2));
        EXPECT_EQ(1u, list.level) << "each part's header at the bundle header's level, and back";
        ConsoleTableViewWrap table;
        table.AddColumn("a", 20);
        table.AddColumn("b", 20);
        EXPECT_EQ(c.count, MON::IPsec::details_View::ClientViewDetails(table, r, nullptr, 0));
    }
}

TEST(SaViews, ProtocolSelectorAndAntiReplayTexts) {
    MON::IPsec::container_t r;
    decode(bundle(false, false, false), r);
    EXPECT_EQ("(Transport) Responder", MON::IPsec::ProtocolText(r)) << "without parts the text starts with (";
    kt::rec::Bundle b = bundle(true, true, false);
    // Bit 13 adds the TFC suffix. Bit 8 stays clear, which makes the role Responder; the next case
    // sets it and gets Initiator.
    b.addresses.flags = 2 | 1u << 13;
    decode(b, r);
    EXPECT_EQ("AH + ESP(Transport) Responder / TFC on", MON::IPsec::ProtocolText(r));
    b = bundle(false, true, true);
    b.addresses.flags = 1 | 1u << 8;
    b.addresses.peer_port = 0;
    MON::IPsec::container_t fresh;
    decode(b, fresh);
    EXPECT_EQ("ESP + IPcomp(Tunnel) Initiator", MON::IPsec::ProtocolText(fresh));
    EXPECT_EQ(" <- ", MON::IPsec::SelectorText(fresh)) << "no selectors on either side";
    EXPECT_EQ("0.0.0.0", MON::IPsec::PeerEndpointText(fresh)) << "port 0: the address alone";

    MON::AH::container_t part;
    // Anti-replay counts as on only when exactly one of bits 28 and 29 is set. Both together read
    // "Off", just as neither does, and the window is then left out of the text.
    const struct {
        uint32_t flags, window;
        const char* text;
    } replay[] = {{1u << 29, 64, "On (ESN), window size: 64"},
                  {1u << 28, 32, "On, window size: 32"},
                  {0, 64, "Off"},
                  {1u << 28 | 1u << 29, 64, "Off"}};
    for (const auto& c : replay) {
        part.sa_flags = c.flags;
        EXPECT_EQ(c.text, MON::AntiReplayText(part, c.window));
    }
}

TEST(SaViews, TableColumnsFromTheFirstIndexAndTheRowPrintedAtTheLast) {
    MON::IKE::container_t ike;
    kt::rec::IkeSa sa;
    sa.peer_ip = 0x0A000002;
    sa.id_remote = "peer";
    decode(sa, ike);
    // Two more columns after the IKE SA's three: its row waits for them.
    ConsoleTableViewWrap wide;
    MON::IKE::clitable_View::ClientViewHeader(wide, 0);
    wide.AddColumn("x", 8);
    wide.AddColumn("y", 8);
    MON::IKE::clitable_View::ClientViewData(wide, ike, 0);
    ASSERT_EQ(3u, wide.row.cells.size());
    EXPECT_EQ("10.0.0.2", wide.row.cells[0].text);
    EXPECT_EQ("peer", wide.row.cells[1].text);
    // Starting at column 1 of a three-column table, the third text has no column.
    ConsoleTableViewWrap narrow;
    MON::IKE::clitable_View::ClientViewHeader(narrow, 0);
    // Column 0 is never written but still gets an empty cell, so the address lands in cell 1 and
    // the id in cell 2.
    MON::IKE::clitable_View::ClientViewData(narrow, ike, 1);
    ASSERT_EQ(3u, narrow.row.cells.size());
    EXPECT_EQ("", narrow.row.cells[0].text);
    EXPECT_EQ("10.0.0.2", narrow.row.cells[1].text);
    EXPECT_EQ("peer", narrow.row.cells[2].text);
}

TEST(SaViews, TheTreeShowsABundleOnlyUnderAValidIkeSa) {
    MON::IKE::container_t ike;
    MON::IPsec::container_t a, b;
    CmdLineIkeSaData node(&ike);
    EXPECT_FALSE(node.hasValidChildren()) << "no children";
    // The orphan shares record b with the second child, so any difference between their answers
    // comes from the parent alone.
    CmdLineIPsecSaData first(&a, &node), second(&b, &node), orphan(&b, nullptr);
    node.children = {&first, &second};
    // The flags change after the nodes are built, and the nodes must follow them: they read the
    // records through their pointers at each call.
    a.valid = 0;
    b.valid = 1;
    EXPECT_TRUE(node.hasValidChildren());
    EXPECT_TRUE(second.shown());
    EXPECT_FALSE(first.shown());
    ike.valid = 0;
    EXPECT_FALSE(second.shown()) << "its IKE SA failed the rules";
    EXPECT_FALSE(node.hasValidChildren());
    EXPECT_TRUE(orphan.shown()) << "an IKE SA not listed does not hide it";
    b.valid = 0;
    EXPECT_FALSE(orphan.shown());
}

}  // namespace
