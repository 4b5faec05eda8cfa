// Bridge modules 4 and 17 over the filter database and the real packet
// module host: the list protocol, filter records, position paths, the SNMP
// table walk and refusals of malformed payloads.
#include <string.h>

#include "cmdlink/session.h"
#include "cmdlink/stream.h"
#include "filtdb/filtdb_monitor.h"
#include "filtdb_fixture.h"
#include "fixture.h"

using ft::FiltdbHost;

namespace {

// One answer of the list command, in the order the two lists stand on the wire.
struct Lists {
    std::vector<filter_id_t> created, deleted;
};

// Wire form of a filter id: 8 bytes of w in host byte order, the dynamic mark at byte 8 and three
// zero bytes, 12 in total. On a little-endian machine the id {0x5A5A, 1} with dynamic 1 is 5A 5A
// 00 00 01 00 00 00 01 00 00 00.
std::string idBytes(const filter_id_t& id) {
    std::string s(12, '\0');
    memcpy(&s[0], id.w, 8);
    s[8] = static_cast<char>(id.dynamic);
    return s;
}

// Reverse of idBytes(). The three padding bytes have to be consumed too, or the next field would
// be read from the wrong offset.
filter_id_t readId(CommandStreamIn& in) {
    filter_id_t id;
    uint8_t pad;
    in >> id.w[0] >> id.w[1] >> id.dynamic >> pad >> pad >> pad;
    return id;
}

struct MonitorHost : FiltdbHost {
    FiltDBMonitorListener mon;
    FiltDbSnmpListener snmp;
    BridgeSession session{new BridgeSession::BridgeSessionPrivate(), RW_MODE_WAIT};

    void SetUp() override {
        FiltdbHost::SetUp();
        // A failed ASSERT in the base SetUp() returns from that function alone, so the failure has
        // to be checked here before the module is used.
        if (HasFatalFailure()) return;
        // Code 1 loads three default-policy filters, and the counts of 3 in the tests below rest
        // on that.
        ASSERT_TRUE(mrv_ldef_set(1));
        ASSERT_TRUE(lp_filtdb_activate_ddp());  // three auxiliary filters
    }
    void TearDown() override {
        mon.OnCloseSession(&session);
        FiltdbHost::TearDown();
    }
    // Runs command 1 and decodes two lists, each a count followed by that many 12-byte ids; three
    // created and none deleted make 4 + 36 + 4 = 44 bytes. A call is not a plain read: it advances
    // what the monitor remembers for the session, so the next call returns just the later changes.
    Lists list() {
        std::string out;
        EXPECT_TRUE(mon.ExecCommand(session, 1, "", out));
        CommandStreamIn in(out);
        Lists l;
        for (auto* v : {&l.created, &l.deleted}) {
            uint32_t n;
            in >> n;
            for (uint32_t i = 0; i < n; i++) v->push_back(readId(in));
        }
        // Leftover bytes would mean the reply has another layout than the one decoded here.
        EXPECT_EQ(in.remaining(), 0u);
        return l;
    }
    filter_id_t auxId(aux_index_t i) { return filtdb_aux(i)->fid(); }
};

// Packs the values as consecutive 4-byte words in host byte order, the layout of the command
// payloads: {2, 0, 0} becomes 12 bytes.
std::string u32s(std::initializer_list<uint32_t> v) {
    std::string s;
    for (uint32_t x : v) s.append(reinterpret_cast<const char*>(&x), 4);
    return s;
}

}  // namespace

TEST_F(MonitorHost, TheListProtocolGivesEverythingFirstAndThenWhatChanged) {
    Lists first = list();
    EXPECT_EQ(first.created.size(), 3u);
    EXPECT_TRUE(first.deleted.empty());
    Lists again = list();
    EXPECT_TRUE(again.created.empty());
    EXPECT_TRUE(again.deleted.empty());
    // Loaded and destroyed between two calls: in both lists.
    ft::FixedInterfaces none({}, {});
    ASSERT_TRUE(lp_filtdb_autopass_dns_reload(__log_level{0}));
    lp_filtdb_autopass_dns_kill();
    Lists changed = list();
    ASSERT_EQ(changed.created.size(), 1u);
    ASSERT_EQ(changed.deleted.size(), 1u);
    // The DNS filter is already unloaded, but its aux entry still yields the id it had in the
    // module, so both lists can be compared with it.
    EXPECT_EQ(changed.created[0], auxId(AUX_DNS));
    EXPECT_EQ(changed.deleted[0], auxId(AUX_DNS));
    // A new session (the old one closed) gets the full set again.
    mon.OnCloseSession(&session);
    EXPECT_EQ(list().created.size(), 3u);
}

TEST_F(MonitorHost, AFilterRecordInFullAndBrief) {
    ft::FixedInterfaces names({0x0A000001}, {"lan", "wan"});
    std::vector<LPCFG::cfg_filter_t> v(1);
    v[0].name = "with interfaces";
    v[0].id = FILTER_ID(5);
    v[0].verdict = IPSEC_RULE_ID_DROP;
    v[0].comment = "# note";
    // Indexes into the interface names given above, deliberately not ascending: the record must
    // list "wan,lan", keeping the filter's own order.
    v[0].interfaces = {1, 0};
    std::vector<LPCFG::cfg_filter_t*> p = {&v[0]};
    ASSERT_TRUE(lp_filtdb_load_temp_filters(p, nullptr));
    lp_filtdb_swap_filters(nullptr);
    const filter_info_t* e = static_cast<filter_info_t*>(v[0].filtdb_info);
    ASSERT_NE(e, nullptr);

    std::string out;
    ASSERT_TRUE(mon.ExecCommand(session, 2, idBytes(e->fid()), out));
    CommandStreamIn in(out);
    filter_id_t parent = readId(in);
    EXPECT_EQ(parent, filter_id_t());
    std::string name, comment, ifaces, procs;
    uint32_t action, level, flags, order;
    in >> name >> action >> level >> flags >> comment >> ifaces;
    EXPECT_EQ(name, "with interfaces");
    EXPECT_EQ(action, uint32_t(FILT_ACTION_DROP));
    EXPECT_EQ(comment, "# note");
    EXPECT_EQ(ifaces, "wan,lan");
    // Six length-prefixed blocks, with the length in bytes: one range is four 32-bit words, hence
    // 16. The contents are skipped byte by byte to reach the fields behind them.
    uint32_t lengths[6];
    for (int i = 0; i < 6; i++) {
        in >> lengths[i];
        std::string skip;
        for (uint32_t b = 0; b < lengths[i]; b++) {
            uint8_t x;
            in >> x;
        }
    }
    EXPECT_EQ(lengths[0], 16u) << "one local range of its own";
    EXPECT_EQ(lengths[1], 0u);
    EXPECT_EQ(lengths[3], 16u) << "one peer range of its own";
    uint8_t has_counters;
    in >> has_counters;
    EXPECT_EQ(has_counters, 1);
    // The counters follow when the byte before them is 1, and take 80 bytes that must be skipped
    // before the procedures and the order.
    for (int i = 0; i < 80; i++) {
        uint8_t x;
        in >> x;
    }
    in >> procs >> order;
    EXPECT_EQ(order, 1u);
    EXPECT_EQ(in.remaining(), 0u);

    // Brief: parent, interfaces, counters, order.
    out.clear();
    ASSERT_TRUE(mon.ExecCommand(session, 2, idBytes(e->fid()) + u32s({1}), out));
    // 12 bytes of parent id, 4 of length plus 7 of "wan,lan", the counter mark, 80 bytes of
    // counters and 4 of order: 108. The extra word after the id in the request selects this short
    // form.
    EXPECT_EQ(out.size(), 12u + 4 + 7 + 1 + 80 + 4);
    // 12 bytes or at least 16: 13 is a stream error.
    out.clear();
    // A payload of the wrong size throws, while a well-formed id that names no filter makes the
    // command return false; callers have to handle the two differently.
    EXPECT_THROW((void)mon.ExecCommand(session, 2, idBytes(e->fid()) + "x", out), CommandStreamError);
    EXPECT_THROW((void)mon.ExecCommand(session, 2, "short", out), CommandStreamError);
    filter_id_t unknown;
    unknown.w[0] = 0x7FFFFFFE;
    EXPECT_FALSE(mon.ExecCommand(session, 2, idBytes(unknown), out));
    // Counts: auxiliary, policy and Ethernet, dynamic, unloading.
    out.clear();
    ASSERT_TRUE(mon.ExecCommand(session, 4, "", out));
    EXPECT_EQ(out, u32s({0, 1, 0, 0})) << "the swap unloaded the default-policy filters";
    out.clear();
    ASSERT_TRUE(mon.ExecCommand(session, 5, "", out));
    EXPECT_EQ(out.size(), 120u);
}

TEST_F(MonitorHost, PositionPathsReachDynamicChildrenAndTheSnmpTableEnds) {
    // A dynamic filter whose parent is the auxiliary filter at position 0.
    const filter_info_t* first;
    {
        std::shared_lock<std::shared_mutex> r(g_filtdb_lock);
        first = g_filtdb.static_list.items.front();
    }
    kern_dfilter_info_t d{};
    d.action = FILT_ACTION_PASS;
    d.handle[0] = 0x5A5A;
    d.handle[1] = 1;
    d.parent_is_static = 1;
    // The parent is named by its module cookie, so the record hangs under the auxiliary filter
    // that stands first in static_list.
    d.parent[0] = first->cookie;
    ASSERT_TRUE(filtwcb_dynamic_filter_created(&d));
    std::string out;
    // The first word is the length of the path, then one position per level: {2, 0, 0} is the
    // first child of the filter at position 0, and {1, 9} below is position 9 at the top level.
    ASSERT_TRUE(mon.ExecCommand(session, 3, u32s({2, 0, 0}), out));
    CommandStreamIn in(out);
    filter_id_t id = readId(in);
    EXPECT_EQ(id.w[0], 0x5A5Au);
    EXPECT_EQ(id.dynamic, 1);
    filter_id_t parent = readId(in);
    EXPECT_EQ(parent, first->fid());
    std::string name;
    in >> name;
    // The name comes from the first handle word in hexadecimal, 0x5A5A.
    EXPECT_EQ(name, "#5a5a");
    EXPECT_FALSE(mon.ExecCommand(session, 3, u32s({2, 0, 1}), out)) << "no second child";
    EXPECT_FALSE(mon.ExecCommand(session, 3, u32s({1, 9}), out)) << "past the end";

    // Deleting: refused for a filter that is not dynamic, and without the administrator check.
    EXPECT_FALSE(mon.ExecCommand(session, 6, idBytes(first->fid()), out));
    EXPECT_FALSE(mon.ExecCommand(session, 6, idBytes(id), out));
    EXPECT_EQ(ft::countOf(g_filtdb.dynamic_list), 1u) << "nothing changed";

    // Module 17: rows are the positions; 0xFFFFFFFF asks for row 0.
    out.clear();
    // The request names a row and is answered with the one after it: 0xFFFFFFFF + 1 wraps to 0,
    // which starts a walk, and asking with 2 further down returns row 3.
    ASSERT_TRUE(snmp.ExecCommand(session, 32, u32s({0xFFFFFFFFu}), out));
    CommandStreamIn row(out);
    uint32_t index;
    uint8_t end;
    row >> index >> end >> name;
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(name, first->name);
    // Three auxiliary filters and one dynamic: row 3 is the last.
    out.clear();
    ASSERT_TRUE(snmp.ExecCommand(session, 31, u32s({2}), out));
    EXPECT_EQ(out, u32s({3}) + std::string(1, '\0') + u32s({4, 3}));
    out.clear();
    ASSERT_TRUE(snmp.ExecCommand(session, 34, u32s({3}), out));
    // Row 3 is the last, so the reply is index 0 with the end byte set and no value, 5 bytes in
    // all. A walker has to stop on the end byte, since index 0 is also a valid row.
    EXPECT_EQ(out, u32s({0}) + std::string(1, '\1')) << "the end-of-table mark";
    out.clear();
    ASSERT_TRUE(snmp.ExecCommand(session, 41, "", out));
    EXPECT_EQ(out, u32s({1}));
    // The payloads are 0, 5 and 3 bytes long, where a row request is one 4-byte word. This module
    // answers a wrong size with false, unlike the filter record command, which throws.
    for (const char* bad : {"", "12345", "123"}) EXPECT_FALSE(snmp.ExecCommand(session, 33, bad, out)) << bad;
    filtwcb_dynamic_filter_expired(0x5A5A, 1);
}

namespace {

// The monitor through the bridge server and a client speaking its wire form;
// the stand-in authorisation listener grants the administrator check after a login.
struct BridgeMonitor : MonitorHost {
    fixture::StandInAuth auth;
    // Set once the server runs, so that TearDown() does not stop a server that SetUp() never
    // reached.
    bool serving = false;
    void SetUp() override {
        MonitorHost::SetUp();
        if (HasFatalFailure()) return;
        AddCommandListener(&auth);
        fixture::startServer();
        serving = true;
    }
    void TearDown() override {
        // The server goes down before the base fixture closes the session and tears down the
        // database that client requests work on.
        if (serving) BridgeServerSide_finit();
        MonitorHost::TearDown();
    }
    // Opens a connection and completes the hello exchange; the caller owns the descriptor and
    // closes it.
    int connect() {
        int fd = raw::connectBridge();
        int32_t code = -1;
        std::string reply;
        EXPECT_TRUE(raw::call(fd, 0, 0, raw::helloPayload(0, "filter monitor"), code, reply));
        EXPECT_EQ(code, 0);
        return fd;
    }
    // The same decoding as list(), but for a command sent to module 4 over the connection, so what
    // counts as changed depends on the session behind fd.
    Lists remoteList(int fd) {
        int32_t code = -1;
        std::string out;
        EXPECT_TRUE(raw::call(fd, 4, 1, "", code, out));
        EXPECT_EQ(code, 0);
        CommandStreamIn in(out);
        Lists l;
        for (auto* v : {&l.created, &l.deleted}) {
            uint32_t n;
            in >> n;
            for (uint32_t i = 0; i < n; i++) v->push_back(readId(in));
        }
        return l;
    }
};

}  // namespace

TEST_F(BridgeMonitor, AClientListsDeletesADynamicFilterAsAdministratorAndSeesItGoAtItsExpiry) {
    int fd = connect();
    EXPECT_EQ(remoteList(fd).created.size(), 3u);
    Lists second = remoteList(fd);
    EXPECT_TRUE(second.created.empty() && second.deleted.empty());
    // A reconnect (the bridge closed the old session) gets the full set again.
    close(fd);
    fd = connect();
    EXPECT_EQ(remoteList(fd).created.size(), 3u);

    kern_dfilter_info_t d{};
    d.action = FILT_ACTION_PASS;
    d.handle[0] = 0x77;
    d.parent_is_static = 1;
    d.parent[0] = 1;
    ASSERT_TRUE(filtwcb_dynamic_filter_created(&d));
    filter_id_t id;
    id.w[0] = 0x77;
    id.dynamic = 1;
    int32_t code = -1;
    std::string reply;
    // Refused: the bridge's refusal (5, then 4), nothing deleted.
    ASSERT_TRUE(raw::sendAll(fd, raw::frame(4, 6, idBytes(id))));
    // Read by hand as two words, 8 bytes, in place of raw::call(), because here the test checks
    // the raw refusal itself.
    EXPECT_EQ(raw::readN(fd, 8), raw::u32(5) + raw::u32(4)) << "no administrator yet";
    EXPECT_EQ(ft::countOf(g_filtdb.dynamic_list), 1u);
    ASSERT_TRUE(raw::call(fd, 21, 2, raw::str("admin") + raw::str("letmein"), code, reply));
    ASSERT_EQ(code, 0);
    ASSERT_EQ(reply, raw::u32(1)) << "logged in";
    ASSERT_TRUE(raw::call(fd, 4, 6, idBytes(id), code, reply));
    EXPECT_EQ(code, 0) << reply;
    EXPECT_EQ(ft::countOf(g_filtdb.dynamic_list), 0u);
    // An accepted delete moves the record to the unloading list, and it leaves the database when
    // the expiry is reported. Until then its id still answers command 2.
    EXPECT_EQ(ft::countOf(g_filtdb.unloading_list), 1u);
    // Still listed (and readable) until the module reports its expiry.
    ASSERT_TRUE(raw::call(fd, 4, 2, idBytes(id), code, reply));
    EXPECT_EQ(code, 0);
    Lists before = remoteList(fd);
    // The previous listing on this connection was made before the dynamic filter existed, so it
    // appears as created now, and not yet as deleted although the delete was accepted.
    EXPECT_EQ(before.created.size(), 1u);
    EXPECT_TRUE(before.deleted.empty());
    // The second handle word is 0 because d was zero-initialised and only handle[0] was set; both
    // words must match the record.
    filtwcb_dynamic_filter_expired(0x77, 0);
    Lists after = remoteList(fd);
    ASSERT_EQ(after.deleted.size(), 1u);
    EXPECT_EQ(after.deleted[0], id);
    EXPECT_EQ(ft::countOf(g_filtdb.unloading_list), 0u);
    // A 13-byte payload is the stream error: the bridge ends the connection, the database is unchanged.
    ASSERT_TRUE(raw::sendAll(fd, raw::frame(4, 2, idBytes(id) + "x")));
    EXPECT_TRUE(raw::closedByPeer(fd));
    close(fd);
    // The three auxiliary filters are untouched by the dynamic delete and by the malformed
    // request.
    EXPECT_EQ(ft::countOf(g_filtdb.static_list), 3u);
}
