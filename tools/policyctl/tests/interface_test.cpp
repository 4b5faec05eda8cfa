// The interface commands and the event-log clean-up as a child process
// against the stand-in daemon: what each form sends, its refusals and the
// interface list.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_records_clients.h"
#include "tool_run.h"

namespace {

using namespace polctl_test;
using kt::FakeAnswer;
namespace rec = kt::rec;

// Each test scripts a fake daemon's answers, runs the tool as a child process, then checks its
// exit status, its printed text and the requests the daemon recorded, written as module/command. A
// listing asks for 12/0 alone. A change reads the table with 12/0, sends it back whole with 12/1
// and then sends 13/2, so a failure at one step must keep the later ones from being sent. The
// fixture owns the daemon, and its answers are scripted before it is started.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Addresses go through inet_addr, so they are held in network byte order. The fields not set here
// (third, broadcasts, mtu) keep the record's defaults.
rec::Interface Iface(const char* name, const char* alias, uint32_t mode, std::vector<const char*> addresses = {}) {
    rec::Interface i;
    i.name = name;
    i.alias = alias;
    i.mode = mode;
    for (const char* a : addresses) i.addresses.push_back(inet_addr(a));
    return i;
}

// A record's position is the id the tool prints and accepts, so the ids run from 0 to 4 and the
// tests depend on this order. The modes cover 0, 1 and 2 plus 7, which has no method text, and
// eth2 and lo have empty aliases.
std::vector<rec::Interface> Five() {
    return {Iface("eth0", "wan", 0, {"10.0.0.1", "10.0.1.1"}), Iface("eth1", "lan", 1), Iface("eth2", "", 2),
            Iface("eth3", "dmz", 0), Iface("lo", "", 7)};
}

// The interface records of a 12/1 payload, read back. Read here rather than
// through the console library: this test must not load the parameter store's
// library, whose own module 13 listener would take the stand-in's place.
std::vector<rec::Interface> readTable(const std::string& payload) {
    CommandStreamIn in(payload);
    uint32_t count = 0;
    in >> count;
    // The leading count sizes the vector, and the loop then fills each record in place.
    std::vector<rec::Interface> out(count);
    // The reads must follow the field order of the payload. A field left out or swapped would make
    // the reads after it start at the wrong byte.
    for (rec::Interface& i : out) in >> i.name >> i.alias >> i.third >> i.addresses >> i.broadcasts >> i.mtu >> i.mode;
    // Bytes left over mean the tool sent more than these fields, for instance a longer record or a
    // wrong count.
    EXPECT_EQ(in.remaining(), 0u);
    return out;
}

class Interfaces : public ::testing::Test {
protected:
    // With the defaults both steps of a save succeed. A test that wants a failing step passes its
    // own answer for 12/1 (set) or 13/2 (write).
    void start(const std::vector<rec::Interface>& table = Five(), FakeAnswer set = FakeAnswer::reply(),
               FakeAnswer write = FakeAnswer::reply()) {
        daemon.script(bridge::module::NetInterfaces, 0, {FakeAnswer::reply(rec::list(table))});
        daemon.script(bridge::module::NetInterfaces, 1, {set});
        daemon.script(bridge::module::LocalParams, 2, {write});
        ASSERT_TRUE(daemon.start());
    }
    // The table of the last 12/1 sent.
    std::vector<rec::Interface> lastSet() {
        // Each matching request overwrites the result, so the latest one wins. With no 12/1
        // recorded the table stays empty, which is why callers check its size before they index
        // it.
        std::vector<rec::Interface> out;
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == bridge::module::NetInterfaces && r.command == 1) out = readTable(r.payload);
        return out;
    }
    kt::FakeDaemon daemon;
};

TEST_F(Interfaces, TheListShowsEveryInterfaceWithItsMethodAndAddresses) {
    start();
    const kt::CommandResult r = tool({"-list", "interface"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "Interface\n  Id: 0\n  Name: eth0\n  Alias: wan\n  L2IP Encapsulation: Ignore\n"
              "  IP: 10.0.0.1, 10.0.1.1\n  Description: \n"
              "Interface\n  Id: 1\n  Name: eth1\n  Alias: lan\n  L2IP Encapsulation: Decapsulate (d)\n"
              "  IP: \n  Description: \n"
              "Interface\n  Id: 2\n  Name: eth2\n  Alias: \n  L2IP Encapsulation: Decapsulate, filter (df)\n"
              "  IP: \n  Description: \n"
              "Interface\n  Id: 3\n  Name: eth3\n  Alias: dmz\n  L2IP Encapsulation: Ignore\n"
              "  IP: \n  Description: \n"
              // A method outside the table shows empty.
              "Interface\n  Id: 4\n  Name: lo\n  Alias: \n  L2IP Encapsulation: \n  IP: \n  Description: \n");
    EXPECT_EQ(sent(daemon), (std::vector<std::string>{"12/0"}));
}

TEST_F(Interfaces, ARefusedListIsAnExecutionError) {
    // Only 12/0 is scripted, and it is refused. Since -set has to read the table before it can
    // change it, both commands stop at the same message.
    daemon.script(bridge::module::NetInterfaces, 0, {FakeAnswer::withCode(CommandResponse::Refused)});
    ASSERT_TRUE(daemon.start());
    for (const std::vector<std::string>& words : {std::vector<std::string>{"-list", "interface"},
                                                  std::vector<std::string>{"-set", "interface", "0", "a", "x"}}) {
        const kt::CommandResult r = tool(words);
        EXPECT_EQ(r.status, 254) << joined(words);
        EXPECT_TRUE(has(r.output, "Cannot get interface list.\n")) << r.output;
    }
}

TEST_F(Interfaces, AChangeSendsTheWholeTableThenHasItWritten) {
    start();
    const kt::CommandResult r = tool({"-set", "interface", "2", "alias", "inside"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Interface was set: eth2, alias: inside.\n");
    // The order matters as well as the set: read, send the changed table, then have it written.
    EXPECT_EQ(sent(daemon), (std::vector<std::string>{"12/0", "12/1", "13/2"}));
    const std::vector<rec::Interface> table = lastSet();
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table[2].alias, "inside");
    // The alias was the only thing named, so the method of eth2 must come back as it was read. The
    // checks on eth0 show that a record the command did not touch survives too, with both of its
    // addresses.
    EXPECT_EQ(table[2].mode, 2u);
    EXPECT_EQ(table[0].alias, "wan");
    EXPECT_EQ(table[0].addresses.size(), 2u);
}

TEST_F(Interfaces, SettingOnlyTheMethodKeepsTheAlias) {
    start();
    // The method word is taken in upper case as well: DF gives mode 2, the one the list shows as
    // (df).
    const kt::CommandResult r = tool({"-set", "interface", "0", "l2ip", "DF"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Interface was set: eth0, alias: wan.\n");
    const std::vector<rec::Interface> table = lastSet();
    ASSERT_EQ(table.size(), 5u);
    EXPECT_EQ(table[0].mode, 2u);
    EXPECT_EQ(table[0].alias, "wan");

    // Both options in one command, in either order.
    const kt::CommandResult both = tool({"-set", "interface", "1", "l", "i", "a", "inner"});
    EXPECT_EQ(both.status, 0) << both.output;
    EXPECT_EQ(both.output, "Interface was set: eth1, alias: inner.\n");
    EXPECT_EQ(lastSet()[1].mode, 0u);
    EXPECT_EQ(lastSet()[1].alias, "inner");
}

TEST_F(Interfaces, RefusalsSendNoChange) {
    start();
    // This help follows the error line both when the method is missing and when it is unknown.
    const std::string methods =
        "Possible methods:\ni = ignore, do not check if Ethernet-packets encapsulated in IP-packets\n"
        "d = decapsulate Ethernet-packets from IP-packets\n"
        "df = decapsulate Ethernet-packets and filter according to LSP\n";
    struct Case {
        std::vector<std::string> words;
        // Words the tool rejects end with 255, while a refusal by the daemon ends with 254 in the
        // other tests.
        int status;
        std::string output;  // how the output begins
        bool listed;         // 12/0 asked
    };
    // The first three rows need the table: lan already belongs to eth1, 5 is one past the last id,
    // and 1x is also turned down only after 12/0. The other rows fail on the words alone, so
    // nothing may be sent. That includes -1, which gets the same message as a missing id.
    const Case cases[] = {
        {{"-set", "interface", "0", "alias", "lan"}, 255, "Duplicate interface logical name.\n", true},
        {{"-set", "interface", "5", "alias", "new"}, 255, "Bad interface id.\n", true},
        {{"-set", "interface", "1x", "alias", "new"}, 255, "Bad interface id.\n", true},
        {{"-set", "interface", "-1", "alias", "new"}, 255, "Interface id not found.\n", false},
        {{"-set", "interface"}, 255, "Interface id not found.\n", false},
        {{"-set", "interface", "0"},
         255,
         "Interface parameter not found. Possible parameters: 'alias', 'enc'.\n",
         false},
        {{"-set", "interface", "0", "l2ip", "x"},
         255,
         "Invalid encapsulated L2IP processing method.\n" + methods,
         false},
        {{"-set", "interface", "0", "l2ip"}, 255, "L2IP processing not found.\n" + methods, false},
        {{"-set", "interface", "0", "l", "d", "l2ip", "d"}, 255, "L2IP processing is already specified.\n", false},
        {{"-set", "interface", "0", "a", "x", "alias", "y"}, 255, "Alias is already specified.\n", false},
        {{"-set", "interface", "0", "alias"}, 255, "Interface alias not found.\n", false},
        {{"-set", "interface", "0", "mtu", "9000"}, 255, "Invalid interface parameter.\n", false},
    };
    for (const Case& c : cases) {
        // The daemon keeps its records from case to case, so the count taken before the run marks
        // where this case's requests begin.
        const size_t before = daemon.requests().size();
        const kt::CommandResult r = tool(c.words);
        EXPECT_EQ(r.status, c.status) << joined(c.words) << r.output;
        // Only the beginning is compared, so more text may follow. Output shorter than the
        // expected beginning still counts as a mismatch.
        EXPECT_EQ(r.output.compare(0, c.output.size(), c.output), 0) << joined(c.words) << r.output;
        const std::vector<kt::FakeRequest> all = daemon.requests();
        std::vector<std::string> asked;
        for (size_t i = before; i < all.size(); ++i)
            asked.push_back(std::to_string(all[i].module) + "/" + std::to_string(all[i].command));
        // Comparing the whole list also proves that neither 12/1 nor 13/2 went out.
        EXPECT_EQ(asked, c.listed ? std::vector<std::string>{"12/0"} : std::vector<std::string>{}) << joined(c.words);
    }
}

TEST_F(Interfaces, AFailedSaveIsReported) {
    struct Case {
        FakeAnswer set, write;
        std::vector<std::string> sent;
    };
    // In the first case the table itself is refused, so 13/2 must not follow. In the second the
    // table is accepted and only the write fails, yet the user sees the same message.
    const Case cases[] = {
        {FakeAnswer::withCode(CommandResponse::Refused), FakeAnswer::reply(), {"12/0", "12/1"}},
        {FakeAnswer::reply(), FakeAnswer::withCode(CommandResponse::Refused), {"12/0", "12/1", "13/2"}},
    };
    for (const Case& c : cases) {
        // The daemon is stopped so that it can be scripted afresh and started again with this
        // case's answers.
        daemon.stop();
        start(Five(), c.set, c.write);
        const kt::CommandResult r = tool({"-set", "interface", "3", "alias", "x"});
        EXPECT_EQ(r.status, 254) << r.output;
        EXPECT_EQ(r.output, "Cannot save interface list.\n# Execution error.\n");
        const std::vector<std::string> all = sent(daemon);
        // Only the tail is compared, so requests of an earlier pass do no harm: with two left from
        // the first case and three from the second, the last three of five are checked. The min
        // keeps the iterator from moving before the beginning when fewer requests arrived than
        // expected.
        EXPECT_EQ(
            std::vector<std::string>(all.end() - static_cast<long>(std::min(all.size(), c.sent.size())), all.end()),
            c.sent);
    }
}

TEST_F(Interfaces, ClearingTheLogSendsOneCommandAndPrintsNothing) {
    // The answers are used in order: the first run is accepted and the second refused.
    daemon.script(bridge::module::EventLog, 0, {FakeAnswer::reply(), FakeAnswer::withCode(CommandResponse::Refused)});
    ASSERT_TRUE(daemon.start());
    const kt::CommandResult r = tool({"-clear", "log"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(sent(daemon), (std::vector<std::string>{"14/0"}));
    // The command carries no arguments, so its payload must be empty.
    EXPECT_EQ(daemon.requests().back().payload, "");
    const kt::CommandResult refused = tool({"-clear", "log"});
    EXPECT_EQ(refused.status, 254) << refused.output;
}

}  // namespace
