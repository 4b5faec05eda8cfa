// The lease and route views against the stand-in daemon: whole outputs of
// each view (golden files), counts with and without a filter, the forms and
// options, the requests sent, and the ends of a refused or short reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cmdlink/session.h"
#include "consolekit/sessions_pool.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records_leases.h"
#include "kt/support.h"
#include "sawatch/ikecfg_view.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/rri_view.h"

namespace {

using kt::FakeAnswer;
using kt::rec::ipv4;
using kt::rec::Lease;
using kt::rec::Route;
namespace rec = kt::rec;

const uint32_t kTime = 1700000000;  // 2023.11.14 22:13:20 UTC

// Read in binary, so that line ends compare byte for byte. A file that cannot be opened gives an
// empty string, which then fails against any view that printed something.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The golden file's text; with KT_UPDATE_GOLDEN set the file is written instead.
std::string golden(const std::string& name, const std::string& actual) {
    const std::string path = std::string(GOLDEN_DIR) + "/" + name;
    // The temporary stream is closed at the end of this statement, before the file is read back.
    // Any value of the variable counts, even an empty one, and such a run compares the output with
    // itself, so it proves nothing about the view.
    if (getenv("KT_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << actual;
    return readFile(path);
}

typedef void (*View)(cli::argsi_t, cli::usage&);

// One run of the view with the words.
void callView(View view, std::vector<std::string> words) {
    // The words come by value because argv needs writable characters. The pointers lead into this
    // copy, which lives until the view returns.
    std::vector<char*> argv;
    // The loop variable must be a reference: the address of a copy would dangle after each round.
    for (std::string& w : words) argv.push_back(&w[0]);
    // The closing null follows main's convention but lies outside the range passed on, whose end
    // is data() + words.size(). With no words both ends are equal.
    argv.push_back(nullptr);
    cli::argsi_t args{argv.data(), argv.data() + words.size()};
    cli::usage usage;
    view(args, usage);
}

// Its standard output.
std::string runView(View view, const std::vector<std::string>& words) {
    // If the view throws, the capture stays open and the caller has to end it with
    // GetCapturedStdout before another one can begin.
    testing::internal::CaptureStdout();
    callView(view, words);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

Lease lease(uint64_t reference, uint32_t address, uint32_t state, uint8_t allocated, const char* identity) {
    Lease l;
    l.reference = reference;
    l.address = address;
    l.identity = identity;
    l.peer = ipv4(192, 0, 2, static_cast<unsigned>(reference));
    l.allocated = allocated;
    l.state = state;
    l.requested = kTime;
    // One minute after the request, 22:14:20. It is filled in for allocated leases too, and their
    // decoded record is expected to show no release time.
    l.released = kTime + 60;
    l.rule = "rule" + std::to_string(reference) + ": pool 10.0.0.0/24";
    return l;
}

// Five leases: two allocated by DHCP (states 3 and 5), the rest in other states.
std::vector<Lease> fiveLeases() {
    // The filter counts and golden files below depend on these rows. The fourth lease has address
    // 0, which the equal operation on addresses treats specially.
    return {lease(1, ipv4(10, 0, 0, 5), 1, 1, "CN=alpha"), lease(2, ipv4(10, 0, 0, 6), 2, 0, "CN=beta"),
            lease(3, ipv4(10, 0, 0, 7), 3, 1, "CN=gamma"), lease(4, 0, 9, 0, "CN=delta"),
            lease(5, ipv4(10, 0, 0, 9), 5, 1, "CN=epsilon")};
}

// Sets what a route needs to be listed; the remaining fields keep the defaults of Route unless a
// test assigns them.
Route route(uint8_t table, uint32_t ifindex, const char* ifname, uint32_t address, uint32_t mask) {
    Route r;
    r.table = table;
    r.ifindex = ifindex;
    r.ifname = ifname;
    r.address = address;
    r.mask = mask;
    return r;
}

class ViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The golden files hold times in UTC. tzset makes the C library take up the changed
        // variable before a view formats a time.
        setenv("TZ", "UTC", 1);
        tzset();
        MON::LC::setlang(MON::LC::LANG_EN);
        // The pool is shared by the whole process, so a session left in it would belong to an
        // earlier test's daemon.
        SessionsPool::Instance().CloseSession(SESSION_MONITOR);
    }
    void TearDown() override {
        // The client's end is closed while the daemon still runs, and only then is the daemon
        // stopped.
        SessionsPool::Instance().CloseSession(SESSION_MONITOR);
        // The language is global. A test that switched it may leave early through a failed
        // assertion, so it is put back here as well.
        MON::LC::setlang(MON::LC::LANG_EN);
        daemon.stop();
    }
    // The list reply carries the references, and the item replies follow in the same order, since
    // answers are handed out by position and not looked up by reference.
    void scriptLeases(const std::vector<Lease>& leases) {
        std::vector<uint64_t> ids;
        std::vector<FakeAnswer> items;
        for (const Lease& l : leases) {
            ids.push_back(l.reference);
            items.push_back(FakeAnswer::reply(l.bytes()));
        }
        daemon.script(rec::kLeaseModule, rec::kLeaseList, {FakeAnswer::reply(rec::idList(ids))});
        // An empty list names no lease to ask for, so no item answer is needed.
        if (!items.empty()) daemon.script(rec::kLeaseModule, rec::kLeaseItem, items);
    }
    // The list argument chooses between the VPN and the system list; both share one item command.
    // Handles and items are matched by position. Handles are 32 bits wide, lease references 64.
    void scriptRoutes(long list, const std::vector<uint32_t>& handles, std::vector<FakeAnswer> items) {
        daemon.script(rec::kRouteModule, list, {FakeAnswer::reply(rec::idList(handles))});
        if (!items.empty()) daemon.script(rec::kRouteModule, rec::kRouteItem, items);
    }
    // One run of the view on freshly scripted answers: the daemon's answers
    // are used in order across runs, so each run starts them again.
    std::string show(View view, const std::vector<std::string>& words) {
        // Tests whose answers need no restart leave this empty, and calling an empty std::function
        // would throw.
        if (rescript) rescript();
        return runView(view, words);
    }
    // Keeps the order of arrival, so that index 0 is the first list request and the items follow
    // it.
    std::vector<kt::FakeRequest> sent(ModuleIdType module) const {
        std::vector<kt::FakeRequest> out;
        for (const kt::FakeRequest& r : daemon.requests()) {
            if (r.module == module) out.push_back(r);
        }
        return out;
    }

    kt::FakeDaemon daemon;
    std::function<void()> rescript;
};

TEST(LeaseRecord, StatesIdentityAndReleaseTime) {
    // This is a plain TEST without the fixture, so it sets the time zone itself.
    setenv("TZ", "UTC", 1);
    tzset();
    const struct {
        // Only the value 1 counts as allocated: 2 with state 1 reads "Not allocated" and has a
        // release time. State 1 adds no reason to the text, state 2 replaces the whole text, and a
        // number without a name, such as 12, gives UNDEFINED.
        uint8_t allocated;
        uint32_t state;
        const char* status;
        const char* released;
    } kCases[] = {
        {1, 2, "Not released", ""},
        {0, 2, "Released", "2023.11.14 22:14:20"},
        {0, 9, "Not allocated/Not re-allocated", "2023.11.14 22:14:20"},
        {1, 6, "Allocated/Syncronized", ""},
        {1, 12, "Allocated/UNDEFINED", ""},
        {1, 1, "Allocated", ""},
        {2, 1, "Not allocated", "2023.11.14 22:14:20"},
        {1, 0, "Allocated/No free address", ""},
        {0, 7, "Not allocated/Not syncronized", "2023.11.14 22:14:20"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::to_string(c.allocated) + " state " + std::to_string(c.state));
        // Eight different bytes in the reference make their order visible in the ike_idref text
        // checked below.
        Lease l = lease(0x0102030405060708ull, ipv4(10, 0, 0, 5), c.state, c.allocated, "CN=x");
        MON::IKECFG::container_t record;
        const std::string bytes = l.bytes();
        CommandStreamIn in(bytes);
        MON::IKECFG::container_t::ClientGet(in, record);
        EXPECT_EQ(record.status, c.status);
        EXPECT_EQ(record.free_time_str, c.released);
        EXPECT_EQ(record.request_time_str, "2023.11.14 22:13:20");
        EXPECT_EQ(record.ike_idref, "0807060504030201");  // the bytes as received (little-endian here)
        EXPECT_EQ(record.ip, ipv4(10, 0, 0, 5));
        // A complete decode raises the revision from 0 to 1; a view sends this number along with
        // its item request.
        EXPECT_EQ(record.updates, 1u);
    }
    MON::LC::setlang(MON::LC::LANG_RU);
    EXPECT_EQ(MON::IKECFG::status_FieldInfo::clientGet(false, 9), "Не выделен/Ошибка при повторном выделении");
    // No fixture restores the language here, and the tests that follow in this process expect
    // English.
    MON::LC::setlang(MON::LC::LANG_EN);
}

TEST(RecordDecoders, AShortRecordThrowsAndLeavesTheRecordAsItWas) {
    const std::string leaseBytes = lease(1, ipv4(10, 0, 0, 5), 1, 1, "CN=x").bytes();
    Route r = route(254, 3, "eth1", ipv4(10, 1, 0, 0), ipv4(255, 255, 0, 0));
    r.error = "e";
    const std::string routeBytes = r.bytes();
    // The record is cut at each length from 0 to one byte short, so the end falls in each field in
    // turn. In the later cuts the address has already been read from the stream, yet ip must still
    // be 0: fields may be stored only once the whole record has been read.
    for (size_t n = 0; n < leaseBytes.size(); ++n) {
        MON::IKECFG::container_t record;
        const std::string cut = leaseBytes.substr(0, n);
        CommandStreamIn in(cut);
        EXPECT_THROW(MON::IKECFG::container_t::ClientGet(in, record), CommandStreamError) << n;
        EXPECT_EQ(record.updates, 0u);
        EXPECT_EQ(record.ip, 0u);
    }
    for (size_t n = 0; n < routeBytes.size(); ++n) {
        MON::RRI::container_t record;
        const std::string cut = routeBytes.substr(0, n);
        CommandStreamIn in(cut);
        EXPECT_THROW(MON::RRI::container_t::ClientGet(in, record), CommandStreamError) << n;
        EXPECT_EQ(record.updates, 0u);
        EXPECT_EQ(record.ifname, "");
    }
}

// The arguments are protocol, scope, type and priority. Protocol 0x102 reads as KERNEL, so only
// its low byte, 2, counts. Priority 0 is left out, and four zeros give an empty text, which the
// route filters below match with an empty etalon.
TEST(RouteRecord, DetailsAndTableTexts) {
    EXPECT_EQ(MON::RRI::details_FieldInfo::clientGet(4, 253, 1, 0), "protocol: STATIC, scope: LINK, type: UNICAST");
    EXPECT_EQ(MON::RRI::details_FieldInfo::clientGet(0, 0, 0, 0), "");
    EXPECT_EQ(MON::RRI::details_FieldInfo::clientGet(0x102, 200, 12, 7),
              "protocol: KERNEL, scope: SITE, type: Unknown, priority: 7");
    EXPECT_EQ(MON::RRI::details_FieldInfo::clientGet(186, 10, 9, 0),
              "protocol: Other routing daemons protocol, scope: User defined, type: THROW");
    EXPECT_EQ(MON::RRI::tableText(254), "MAIN (254)");
    EXPECT_EQ(MON::RRI::tableText(255), "LOCAL (255)");
    EXPECT_EQ(MON::RRI::tableText(253), "DEFAULT (253)");
    EXPECT_EQ(MON::RRI::tableText(0), "UNSPEC (0)");
    // A table without a name is shown as the bare number, without parentheses.
    EXPECT_EQ(MON::RRI::tableText(100), "100");
}

TEST_F(ViewTest, LeasesInEveryViewWithTheirCounts) {
    rescript = [this] { scriptLeases(fiveLeases()); };
    rescript();
    ASSERT_TRUE(daemon.start());
    const char* const kViews[] = {"line", "list", "table", "details", "count"};
    for (const char* view : kViews) {
        SCOPED_TRACE(view);
        const std::string all = show(MON::ShowIkeCfg, {"-view", view});
        EXPECT_EQ(all, golden(std::string("leases_") + view + ".txt", all));
        // icontain ignores case, so "dhcp" finds the two leases in states 3 and 5. The totals then
        // show both numbers, 5 and 2.
        const std::string two = show(MON::ShowIkeCfg, {"-view", view, "-filter", "status", "icontain", "dhcp"});
        EXPECT_EQ(two, golden(std::string("leases_dhcp_") + view + ".txt", two));
        EXPECT_NE(two.find("IKE-CFG addrs count 5 / filtered count 2\n"), std::string::npos);
        EXPECT_NE(all.find("IKE-CFG addrs count 5\n"), std::string::npos);
    }
    // The default view is the line view.
    EXPECT_EQ(show(MON::ShowIkeCfg, {}), show(MON::ShowIkeCfg, {"-view", "line"}));
    // Item payloads: the 8-byte reference, then the record's revision.
    const auto requests = sent(rec::kLeaseModule);
    // One list request and five items; the assertion also guards the indexing below.
    ASSERT_GE(requests.size(), 6u);
    EXPECT_EQ(requests[0].command, rec::kLeaseList);
    EXPECT_EQ(requests[0].payload, "");
    EXPECT_EQ(requests[0].sessionName, "Monitor");
    EXPECT_EQ(requests[1].command, rec::kLeaseItem);
    // Reference 1 in eight little-endian bytes, then four bytes of revision 0, as nothing was
    // received for this record before. The length is given because the literal holds zero bytes,
    // at which a plain conversion would stop.
    EXPECT_EQ(requests[1].payload, std::string("\x01\0\0\0\0\0\0\0\0\0\0\0", 12));
}

TEST_F(ViewTest, NoLeasePrintsNothingInAnyView) {
    // rescript stays empty in this test, so the one list answer serves all five runs. Unlike the
    // route views, the lease views print not even a count when there is nothing to list.
    scriptLeases({});
    ASSERT_TRUE(daemon.start());
    for (const char* view : {"line", "list", "table", "details", "count"}) {
        EXPECT_EQ(show(MON::ShowIkeCfg, {"-view", view}), "") << view;
    }
}

TEST_F(ViewTest, LeaseFiltersCompactAndSpacedAlikeAndTheHelpAfterAnError) {
    rescript = [this] { scriptLeases(fiveLeases()); };
    rescript();
    ASSERT_TRUE(daemon.start());
    // Leases 1 and 4 pass by address, the fourth because its address is 0, and leases 3 and 5 by
    // status. That makes four of five; only lease 2 stays out.
    const std::string spaced =
        show(MON::ShowIkeCfg, {"-filter", "ip", "equal", "10.0.0.5", "or", "status", "icontain", "dhcp"});
    EXPECT_EQ(spaced, show(MON::ShowIkeCfg, {"-filter", "ip.equal(10.0.0.5).or.status.icontain(dhcp)"}));
    // The lease without an address equals every single address.
    EXPECT_NE(spaced.find("IKE-CFG addrs count 5 / filtered count 4\n"), std::string::npos) << spaced;
    // The tab after the address ties the match to a whole column of the line view.
    EXPECT_NE(spaced.find("10.0.0.5\t"), std::string::npos);
    EXPECT_EQ(spaced.find("10.0.0.6\t"), std::string::npos);
    const std::string peer = show(MON::ShowIkeCfg, {"-filter", "ip", "==", "10.0.0.7", "and", "peer_ip", ">>",
                                                    "192.0.2.0/24", "and", "rule_name", "contain", "rule"});
    EXPECT_NE(peer.find("IKE-CFG addrs count 5 / filtered count 2\n"), std::string::npos) << peer;

    // A rule error must be found before the daemon is asked, so the number of requests may not
    // change.
    const size_t before = daemon.requests().size();
    const std::string help = show(MON::ShowIkeCfg, {"-filter", "ip", "inrange"});
    EXPECT_EQ(daemon.requests().size(), before);
    // rfind with position 0 can match only at the very start, so a result of 0 means the output
    // begins with this text.
    EXPECT_EQ(help.rfind("IKECFG validator: incomplete rule\n\n-filter <filtering rules>\n", 0), 0u) << help;
    EXPECT_NE(help.find("\n<field>s:\nip\t\t<IP address operations>\nike_idref\t\t<string operations>\n"),
              std::string::npos);
    EXPECT_NE(help.find("\n<operation>s:\n<IP address operations>\n\tinrange\n\tnot_inrange\n\tequal\n\tnot_equal\n"
                        "<string operations>\n\ticontain\n"),
              std::string::npos);
    const size_t example = help.find("\n\nExample:\nsawatch -ike-cfg -view list -filter ");
    // Without this stop a missing example would leave npos in the offset below, which would wrap
    // to a small number and cut out unrelated text.
    ASSERT_NE(example, std::string::npos);
    // The text searched for is 47 characters long, so the rest starts at its last space. What
    // follows must be a single line that shows both ways of joining rules.
    const std::string rules = help.substr(example + 46);
    EXPECT_NE(rules.find(" or "), std::string::npos);
    EXPECT_NE(rules.find(" and "), std::string::npos);
    EXPECT_EQ(rules.find('\n'), std::string::npos);
    EXPECT_EQ(show(MON::ShowIkeCfg, {"-filter", "ip", "InRange", "10.0.0.0/8"})
                  .rfind("IKECFG validator: bad rule: ip InRange 10.0.0.0/8\n", 0),
              0u);
}

TEST_F(ViewTest, RussianStatusTextsAreWhatTheFilterCompares) {
    rescript = [this] { scriptLeases(fiveLeases()); };
    rescript();
    ASSERT_TRUE(daemon.start());
    // The status text is made while a record is decoded, so the language has to be set before the
    // view runs. The Russian texts do not contain the English word, hence the count of 0; the
    // totals line itself stays English.
    MON::LC::setlang(MON::LC::LANG_RU);
    const std::string out = show(MON::ShowIkeCfg, {"-view", "count", "-filter", "status", "contain", "Allocated"});
    EXPECT_EQ(out, "IKE-CFG addrs count 5 / filtered count 0\n");
    MON::LC::setlang(MON::LC::LANG_EN);
    // "Not allocated/..." has no capital A: contain keeps the case.
    EXPECT_EQ(show(MON::ShowIkeCfg, {"-view", "count", "-filter", "status", "contain", "Allocated"}),
              "IKE-CFG addrs count 5 / filtered count 3\n");
}

TEST_F(ViewTest, OneLeaseByItsAddress) {
    rescript = [this] { scriptLeases(fiveLeases()); };
    rescript();
    ASSERT_TRUE(daemon.start());
    const std::string list = show(MON::ShowIkeCfg, {"-ip", "10.0.0.5"});
    EXPECT_EQ(list, golden("lease_one_list.txt", list));
    const std::string details = show(MON::ShowIkeCfg, {"-ip", "10.0.0.5", "-view", "details"});
    EXPECT_EQ(details, golden("lease_one_details.txt", details));
    EXPECT_EQ(show(MON::ShowIkeCfg, {"-IP", "10.0.0.99"}), "IKE-CFG address not found.\n");
    EXPECT_EQ(show(MON::ShowIkeCfg, {"-ip", "0.0.0.0"}), "bad IP address format.\n");
    EXPECT_EQ(show(MON::ShowIkeCfg, {"-ip", "host"}), "bad IP address format.\n");
    const size_t before = daemon.requests().size();
    // -ip has to come first; after another option it is reported as unexpected. Neither this run
    // nor the unknown option after it may send a request, as the last check shows.
    const std::string late = show(MON::ShowIkeCfg, {"-view", "details", "-ip", "10.0.0.5"});
    EXPECT_EQ(late, golden("lease_ip_after_view.txt", late));
    EXPECT_NE(late.find("unexpected"), std::string::npos) << late;
    const std::string unknown = show(MON::ShowIkeCfg, {"-bogus"});
    EXPECT_EQ(unknown, golden("lease_brief_help.txt", unknown));
    EXPECT_EQ(daemon.requests().size(), before);
}

TEST_F(ViewTest, RoutesInEveryView) {
    // This route fills the optional fields, the next one leaves them at their defaults, and the
    // third sets only a priority. Together they show filled and empty columns in each view.
    Route full = route(254, 3, "eth1", ipv4(10, 1, 0, 0), ipv4(255, 255, 0, 0));
    full.gateway = ipv4(10, 0, 0, 1);
    full.local = ipv4(10, 0, 0, 2);
    full.refcount = 2;
    full.created = kTime;
    full.protocol = 4;
    full.scope = 253;
    full.type = 1;
    full.error = "File exists";
    Route bare = route(100, 4, "ipsec0", ipv4(172, 16, 0, 0), ipv4(255, 240, 0, 0));
    Route other = route(111, 5, "eth2", ipv4(10, 2, 0, 0), ipv4(255, 255, 0, 0));
    other.priority = 20;
    // The handles are out of numeric order on purpose of the check below: items must be requested
    // as listed, 7 and then 9, not sorted. The routes are captured by value, so each run scripts
    // the same bytes.
    rescript = [=] {
        scriptRoutes(
            rec::kRouteMainList, {7, 9, 8},
            {FakeAnswer::reply(full.bytes()), FakeAnswer::reply(bare.bytes()), FakeAnswer::reply(other.bytes())});
    };
    rescript();
    ASSERT_TRUE(daemon.start());
    for (const char* view : {"line", "list", "table", "details", "count"}) {
        SCOPED_TRACE(view);
        const std::string out = show(MON::ShowRRI, {"-view", view});
        EXPECT_EQ(out, golden(std::string("routes_") + view + ".txt", out));
    }
    // Option names and their values are both matched without regard to case.
    EXPECT_EQ(show(MON::ShowRRI, {"-VIEW", "LIST"}), show(MON::ShowRRI, {"-view", "list"}));
    EXPECT_EQ(show(MON::ShowRRI, {}), show(MON::ShowRRI, {"-view", "line", "-show", "vpn"}));
    const struct {
        std::vector<std::string> filter;
        const char* count;
    } kFilters[] = {
        {{"ifname", "equal", "eth1"}, "VPN routes count 3 / filtered count 0\n"},
        {{"ifname", "contain", "eth1"}, "VPN routes count 3 / filtered count 1\n"},
        {{"table", "==", "254"}, "VPN routes count 3 / filtered count 1\n"},
        {{"table", "equal", "0x64", "or", "dst_subnet", "contain", "10.2.3.4"},
         "VPN routes count 3 / filtered count 2\n"},
        {{"gateway", "equal", "0.0.0.0"}, "VPN routes count 3 / filtered count 2\n"},
        {{"refcount", "gt", "0"}, "VPN routes count 3 / filtered count 1\n"},
        {{"details", "icontain", "static"}, "VPN routes count 3 / filtered count 1\n"},
        {{"details", "equal", "", "or", "refcount", "lt", "3"}, "VPN routes count 3\n"},
    };
    for (const auto& f : kFilters) {
        std::vector<std::string> words = {"-view", "count", "-filter"};
        words.insert(words.end(), f.filter.begin(), f.filter.end());
        EXPECT_EQ(show(MON::ShowRRI, words), f.count) << f.filter[0];
    }
    // Item payloads: the handle, then the record's revision.
    const auto requests = sent(rec::kRouteModule);
    // One list request and three items at the least, which also guards the indexing below.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[0].command, rec::kRouteMainList);
    // A route handle takes four bytes, then come four bytes of revision, so the payload is 8 bytes
    // long against 12 for a lease.
    EXPECT_EQ(requests[1].payload, std::string("\x07\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(requests[2].payload, std::string("\x09\0\0\0\0\0\0\0", 8));
}

TEST_F(ViewTest, RouteTablesCountsAndRoutesGoneBeforeTheirItem) {
    scriptRoutes(rec::kRouteMainList, {}, {});
    ASSERT_TRUE(daemon.start());
    // The view runs twice because golden also needs the text, to write it in update mode. With no
    // routes the table and details views have forms of their own, while the other three print just
    // the count.
    EXPECT_EQ(show(MON::ShowRRI, {"-view", "table"}),
              golden("routes_none_table.txt", show(MON::ShowRRI, {"-view", "table"})));
    EXPECT_EQ(show(MON::ShowRRI, {"-view", "details"}),
              golden("routes_none_details.txt", show(MON::ShowRRI, {"-view", "details"})));
    for (const char* view : {"line", "list", "count"}) {
        EXPECT_EQ(show(MON::ShowRRI, {"-view", view}), "VPN routes count 0\n") << view;
    }
    // Only the system list and the items are scripted anew. The main list keeps its empty answer,
    // which is why "-show all" below reports 0 VPN routes.
    rescript = [this] {
        daemon.script(rec::kRouteModule, rec::kRouteSystemList, {FakeAnswer::reply(rec::idList<uint32_t>({1, 2}))});
        // The first item is refused, as for a route removed after the list was made. The view must
        // skip it, go on to the second and count 1.
        daemon.script(rec::kRouteModule, rec::kRouteItem,
                      {FakeAnswer::withCode(CommandResponse::Refused),
                       FakeAnswer::reply(route(254, 2, "eth0", ipv4(192, 0, 2, 0), ipv4(255, 255, 255, 0)).bytes())});
    };
    // Earlier runs in this test have already left requests in the daemon's log, so the new ones
    // are counted from here.
    const size_t before = daemon.requests().size();
    EXPECT_EQ(show(MON::ShowRRI, {"-show", "sys"}),
              "MAIN (254)\teth0 (2)\t192.0.2.0/255.255.255.0\t0.0.0.0\t0\t\n"
              "SYS routes count 1\n");
    const auto all = daemon.requests();
    // One list and two items: the refused item is not asked for again.
    ASSERT_EQ(all.size() - before, 3u);
    EXPECT_EQ(all[before].command, rec::kRouteSystemList);
    EXPECT_EQ(all[before + 1].command, rec::kRouteItem);
    EXPECT_EQ(all[before + 2].command, rec::kRouteItem);
    EXPECT_EQ(show(MON::ShowRRI, {"-show", "all", "-view", "count"}), "VPN routes count 0\nSYS routes count 1\n");
    // A refused filter shows neither table.
    const std::string refused = show(MON::ShowRRI, {"-show", "all", "-filter", "table", "EQUAL", "254"});
    EXPECT_EQ(refused.rfind("RRI validator: bad rule: table EQUAL 254\n\n-filter <filtering rules>\n", 0), 0u);
    EXPECT_NE(refused.find("\n\nExample:\nsawatch -rri -view list -filter "), std::string::npos);
    EXPECT_EQ(refused.find("routes count"), std::string::npos);
}

TEST_F(ViewTest, AShortReplyLeavesTheViewAsAStreamError) {
    const std::string whole = lease(1, ipv4(10, 0, 0, 5), 1, 1, "CN=x").bytes();
    scriptLeases({});
    daemon.script(rec::kLeaseModule, rec::kLeaseList, {FakeAnswer::reply(rec::idList<uint64_t>({1}))});
    // The lease record lacks its last byte, so the failure comes at the very end of an item.
    daemon.script(rec::kLeaseModule, rec::kLeaseItem, {FakeAnswer::reply(whole.substr(0, whole.size() - 1))});
    // The list announces two handles but carries only one; here the failure comes before an item
    // is requested.
    daemon.script(rec::kRouteModule, rec::kRouteMainList, {FakeAnswer::reply(std::string("\x02\0\0\0\x01\0\0\0", 8))});
    ASSERT_TRUE(daemon.start());
    // The capture that runView began ends here.
    EXPECT_THROW(show(MON::ShowIkeCfg, {}), CommandStreamError);
    // Nothing may have been printed before the exception. This call also ends the open capture;
    // without it the next run could not start its own.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_THROW(show(MON::ShowRRI, {}), CommandStreamError);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ViewTest, ARefusedListEndsAtTheSessionTimeout) {
    // In this style the child process starts the test program again and runs this test from its
    // beginning, instead of continuing in a bare fork of a process that may have threads. The
    // scripts, the daemon and the timeout below are therefore set up in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    daemon.script(rec::kLeaseModule, rec::kLeaseList, {FakeAnswer::withCode(CommandResponse::Refused)});
    daemon.script(rec::kRouteModule, rec::kRouteMainList, {FakeAnswer::withCode(CommandResponse::Refused)});
    ASSERT_TRUE(daemon.start());
    // The pooled session set up here is the one the views use, so the shortened timeout applies to
    // them and the test does not wait long.
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_MONITOR);
    ASSERT_NE(session, nullptr);
    session->SetTimeout(1);
    for (View view : {MON::ShowIkeCfg, MON::ShowRRI}) {
        EXPECT_EXIT(
            {
                dup2(2, 1);
                callView(view, {});
            },
            ::testing::ExitedWithCode(22), "^tunneld command bridge read/write timeout\n$");
    }
}

}  // namespace

namespace {

// The shipped program: its own errors leave the status 0, a short reply ends
// it as a bridge read error (23).
TEST_F(ViewTest, TheShippedProgramsStatuses) {
    rescript = [this] { scriptLeases(fiveLeases()); };
    rescript();
    // Scripted once, outside rescript: an empty route list is enough for the -rri rows.
    daemon.script(rec::kRouteModule, rec::kRouteMainList, {FakeAnswer::reply(rec::idList<uint32_t>({}))});
    ASSERT_TRUE(daemon.start());
    const struct {
        std::vector<std::string> words;
        int status;
        const char* starts;
    } kCases[] = {
        {{"-ike-cfg", "-view", "count"}, 0, "IKE-CFG addrs count 5\n"},
        {{"-ike-cfg", "-view", "bogus"}, 0, "\nBad value"},
        {{"-ike-cfg", "-ip", "host"}, 0, "bad IP address format.\n"},
        {{"-ike-cfg", "-ip", "10.9.9.9"}, 0, "IKE-CFG address not found.\n"},
        {{"-ike-cfg", "-filter", "ip", "inrange"}, 0, "IKECFG validator: incomplete rule\n"},
        {{"-rri", "-view", "count"}, 0, "VPN routes count 0\n"},
        {{"-rri", "-show"}, 0, "\n"},
        {{"-rri", "-filter", "table", "EQUAL", "254"}, 0, "RRI validator: bad rule: table EQUAL 254\n"},
    };
    for (const auto& c : kCases) {
        std::vector<std::string> argv = {SAWATCH_PROGRAM};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        // Reads the second word, so each row needs at least two.
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        // The answers are restarted before each run of the program, because the daemon hands them
        // out across runs.
        rescript();
        const kt::CommandResult r = kt::run(argv);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.output.rfind(c.starts, 0), 0u) << r.output;
    }
    const std::string whole = lease(1, ipv4(10, 0, 0, 5), 1, 1, "CN=x").bytes();
    // The lease list from the last rescript is still in place; only the item answers are replaced
    // by a record cut to 20 bytes.
    daemon.script(rec::kLeaseModule, rec::kLeaseItem, {FakeAnswer::reply(whole.substr(0, 20))});
    Route r = route(254, 3, "eth1", ipv4(10, 1, 0, 0), ipv4(255, 255, 0, 0));
    daemon.script(rec::kRouteModule, rec::kRouteMainList, {FakeAnswer::reply(rec::idList<uint32_t>({1}))});
    daemon.script(rec::kRouteModule, rec::kRouteItem, {FakeAnswer::reply(r.bytes().substr(0, 9))});
    for (const char* command : {"-ike-cfg", "-rri"}) {
        const kt::CommandResult cut = kt::run({SAWATCH_PROGRAM, command});
        // The stream error seen as an exception in the tests above ends the program with this
        // status. The exact output shows that no part of a view is printed before the message.
        EXPECT_EQ(cut.status, 23) << command;
        EXPECT_EQ(cut.output, "tunneld command bridge read/write error\n") << command;
    }
}

}  // namespace
