// The local-parameter editors as a child process against the stand-in
// daemon: the group each -set and -reset sends (13/0), its confirmation and
// exit status, the rule report that sends nothing, the listings, the
// administrator check on reads, a cut reply and a Russian dictionary.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "consolekit/lparams_client.h"
#include "tool_run.h"

namespace {

using namespace polctl_test;
using namespace LPARAMS::Client;
using kt::FakeAnswer;

const ModuleIdType kParams = bridge::module::LocalParams;
// The request traces below write these with the module number in front: 13/0 stores a group, 13/1
// reads one and 13/2 has the daemon write its file.
enum ParamsCommand : long { WRITE_GROUP = 0, READ_GROUP = 1, WRITE_FILE = 2 };

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// compare() cuts the range at the end of the text, so a text shorter than the head is unequal and
// needs no check of its own.
bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }
bool endsWith(const std::string& text, const std::string& tail) {
    // The size check comes first because the difference of the sizes is unsigned: for a text
    // shorter than the tail it would wrap to a huge position, and compare() would throw.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A group with the default values. Whatever name is not listed gives JK, so a further group needs
// its own line here before a test can name it.
std::unique_ptr<ParamGroup> makeGroup(const std::string& name) {
    if (name == "log") return std::make_unique<LOG>();
    if (name == "ike") return std::make_unique<IKE>();
    if (name == "update") return std::make_unique<UPDATE>();
    if (name == "ha") return std::make_unique<HA>();
    return std::make_unique<JK>();
}

// A 13/1 answer: the group's values without its name.
std::string values(const ParamGroup& group) {
    // save() writes the values alone, which is the form of a reply to a read. What the tool sends
    // back has the group's name in front; payload() gives that form.
    std::string out;
    CommandStreamOut stream(out);
    group.save(stream);
    return out;
}

// Takes the base type so that rows about different groups fit in one table; on<G>() below adapts
// an edit written for one group.
typedef std::function<void(ParamGroup&)> Edit;

template <class G>
Edit on(std::function<void(G&)> edit) {
    // The cast is not checked at run time, so G must be the class makeGroup() returns for the
    // group name in the same row.
    return [edit](ParamGroup& g) { edit(static_cast<G&>(g)); };
}

// Replaces the whole list; an empty argument leaves the group without addresses.
void addresses(HA& ha, std::vector<std::string> list) {
    ha.MULTICAST_ADDRS.clear();
    for (const std::string& a : list) ha.MULTICAST_ADDRS.add().value = a;
}

// Plays the daemon's side of an edit. serve() decides what a read returns and forgets earlier
// requests, the test runs the tool, and written() and sentLine() then tell what reached the
// daemon.
class Editors : public ::testing::Test {
protected:
    // The daemon answers 13/1 with the group as stored (the defaults, then
    // stored), takes 13/0 and 13/2.
    void serve(const std::string& group, Edit stored = nullptr, FakeAnswer::Kind kind = FakeAnswer::Reply) {
        std::unique_ptr<ParamGroup> g = makeGroup(group);
        if (stored) stored(*g);
        FakeAnswer read = FakeAnswer::reply(values(*g));
        // Takes one byte off the end of the values. The reply itself still arrives as a success,
        // so the failure has to be noticed while the group is being loaded.
        if (kind == FakeAnswer::Cut) read = FakeAnswer::reply(values(*g).substr(0, values(*g).size() - 1));
        daemon.script(kParams, READ_GROUP, {read});
        daemon.script(kParams, WRITE_GROUP, {FakeAnswer::reply()});
        daemon.script(kParams, WRITE_FILE, {FakeAnswer::reply()});
        // Lets one test serve many commands: written() and sentLine() look at all the records
        // held, so those of an earlier command would be taken for the new one's.
        daemon.clearRecords();
    }
    void SetUp() override {
        serve("log");
        ASSERT_TRUE(daemon.start());
    }
    // The payload of the 13/0 sent, empty when none was.
    std::string written() {
        // Returns the first match, which is the current command's only if the records were cleared
        // before it ran.
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == kParams && r.command == WRITE_GROUP) return r.payload;
        return {};
    }
    kt::FakeDaemon daemon;
};

// The three traces of a command: a change reads, stores and saves; a value the daemon already
// holds skips the store but still saves; a refusal ends after the read. The blank at the end
// belongs to each item as joined() writes it.
const char kSent[] = "13/1 13/0 13/2 ";
const char kUnchanged[] = "13/1 13/2 ";
const char kNothing[] = "13/1 ";

std::string sentLine(const kt::FakeDaemon& daemon) { return joined(sent(daemon)); }

TEST_F(Editors, EachSetOrResetSendsTheWholeGroupConfirmsAndEnds) {
    // stored and change are applied in turn to a default group to get the group the tool should
    // send. A null change means that no 13/0 may appear, which holds for refusals and also for a
    // value that was already set.
    struct Case {
        std::string group;
        Edit stored;  // the daemon's group before the command
        std::vector<std::string> words;
        Edit change;  // what the sent group differs by; null: nothing sent
        int status;
        std::string output;  // the whole output, or its beginning for a refusal
        std::string sent;
    };
    // Log sizes are typed in kilobytes and held in bytes: 2048 becomes 2048 * 1024 = 2097152. A
    // parameter may be given by its config name, its number or its title in any letter case, as in
    // MAX_LOG_SIZE, 3 and sysLog. Rows ending in 255 stop at a bad word; the one ending in 254 has
    // good words that break a rule of the whole group.
    const Case cases[] = {
        {"log",
         nullptr,
         {"-set", "log", "MAX_LOG_SIZE", "2048"},
         on<LOG>([](LOG& g) { g.MAX_LOG_SIZE.value = 2097152; }),
         0,
         "Parameter 'Max Log Size' was set to '2048 Kb'.\n",
         kSent},
        {"log",
         nullptr,
         {"-set", "log", "3", "4096kb"},
         on<LOG>([](LOG& g) { g.MAX_LOG_SIZE.value = 4194304; }),
         0,
         "Parameter 'Max Log Size' was set to '4096 Kb'.\n",
         kSent},
        {"log",
         nullptr,
         {"-set", "log", "MAX_LOG_SIZE", "4194304"},
         nullptr,
         255,
         "Use number from 0 to 4194303.\n",
         kNothing},
        {"log",
         nullptr,
         {"-set", "log", "SYSLOG_ON", "on"},
         on<LOG>([](LOG& g) { g.SYSLOG_ON.value = true; }),
         0,
         "Parameter 'SysLog' was set to 'true'.\n",
         kSent},
        {"log",
         nullptr,
         {"-set", "log", "sysLog", "TRUE"},
         on<LOG>([](LOG& g) { g.SYSLOG_ON.value = true; }),
         0,
         "Parameter 'SysLog' was set to 'true'.\n",
         kSent},
        {"log",
         nullptr,
         {"-set", "log", "SYSLOG_ON", "1"},
         on<LOG>([](LOG& g) { g.SYSLOG_ON.value = true; }),
         0,
         "Parameter 'SysLog' was set to 'true'.\n",
         kSent},
        {"log",
         nullptr,
         {"-set", "log", "SYSLOG_ON", "Enabled"},
         on<LOG>([](LOG& g) { g.SYSLOG_ON.value = true; }),
         0,
         "Parameter 'SysLog' was set to 'true'.\n",
         kSent},
        {"log",
         nullptr,
         {"-set", "log", "SYSLOG_ON", "yes"},
         nullptr,
         255,
         "Bad value 'yes' for parameter 'SysLog'.\nUse boolean value: 1/0/on/off/true/false/Enabled/Disabled.\n"
         "Current value: false\nParameter description:\n\t\n",
         kNothing},
        // The value the daemon holds already: only the file is written.
        {"log",
         nullptr,
         {"-set", "log", "FILELOG_ON", "on"},
         nullptr,
         0,
         "Parameter 'File Log' was set to 'true'.\n",
         kUnchanged},
        {"log",
         nullptr,
         {"-set", "log", "LOG_LEVEL", "-1"},
         nullptr,
         255,
         "Parameter value not found.\nPossible values:\n",
         kNothing},
        {"log", nullptr, {"-set", "log", "LOG_LEVEL"}, nullptr, 255, "Parameter value not found.\n", kNothing},
        {"log",
         nullptr,
         {"-set", "log", "LOG_LEVEL", "Debug", "more"},
         nullptr,
         255,
         "Bad option: 'more'.\n",
         kNothing},
        {"log",
         nullptr,
         {"-set", "log", "LOG_LEVEL", "debug"},
         on<LOG>([](LOG& g) { g.LOG_LEVEL.value = 3; }),
         0,
         "Parameter 'Log Level' was set to 'Debug'.\n",
         kSent},
        {"log",
         nullptr,
         {"-set", "log", "LOG_LEVEL", "4"},
         nullptr,
         255,
         "Bad value '4' for parameter 'Log Level'.\n",
         kNothing},
        {"log",
         nullptr,
         {"-set", "log", "nothing", "1"},
         nullptr,
         255,
         "Unknown parameter name: 'nothing'\nPossible parameter numbers or names:\n  0 LOG_LEVEL \t\"Log Level\"\n",
         kNothing},
        {"ike",
         nullptr,
         {"-set", "ike", "IKE2_STATUS", "1"},
         on<IKE>([](IKE& g) { g.IKE2_STATUS.value = 1; }),
         0,
         "Parameter 'IKEv2' was set to 'Responder only'.\n",
         kSent},
        // A number is looked up among the rows' values, not as a row's place.
        {"ike",
         nullptr,
         {"-set", "ike", "IKE2_STATUS", "3"},
         nullptr,
         255,
         "Bad value '3' for parameter 'IKEv2'.\n",
         kNothing},
        {"ike",
         nullptr,
         {"-set", "ike", "QCD_SECRET", "AUTO"},
         nullptr,
         255,
         "Bad value 'AUTO' for parameter 'QCD Secret'.\n",
         kNothing},
        {"ike",
         nullptr,
         {"-set", "ike", "QCD_SECRET", "no"},
         on<IKE>([](IKE& g) { g.QCD_SECRET.value = "no"; }),
         0,
         "Parameter 'QCD Secret' was set to 'no'.\n",
         kSent},
        {"ike",
         nullptr,
         {"-set", "ike", "QCD_SECRET", "00112233445566778899"},
         on<IKE>([](IKE& g) { g.QCD_SECRET.value = "00112233445566778899"; }),
         0,
         "Parameter 'QCD Secret' was set to '********'.\n",
         kSent},
        {"ike",
         nullptr,
         {"-set", "ike", "RRI_TABLE_ID", "254"},
         on<IKE>([](IKE& g) { g.RRI_TABLE_ID.value = 254; }),
         0,
         "Local Parameters for IKE has been changed, but there are warnings:\n[Warning] Using the main routing "
         "table(254) can lead to conflicts, in particular the removal of the system routes may occur\n\n"
         "Parameter 'Route Injection Table Id' was set to '254'.\n",
         kSent},
        {"ike",
         nullptr,
         {"-set", "ike", "RRI", "on"},
         on<IKE>([](IKE& g) { g.RRI.value = true; }),
         0,
         "Parameter 'Reverse Route Injection' was set to 'true'.\n",
         kSent},
        {"ha",
         on<HA>([](HA& g) {
             addresses(g, {"10.0.0.1", "10.0.0.2"});
         }),
         {"-set", "ha", "MULTICAST_ADDRS", "+10.0.0.3, 10.0.0.1"},
         on<HA>([](HA& g) {
             // The stored addresses keep their order and the new one goes to the end.
             addresses(g, {"10.0.0.1", "10.0.0.2", "10.0.0.3"});
         }),
         0,
         "Parameter 'Multicast interface' was set to '10.0.0.1, 10.0.0.2, 10.0.0.3'.\n",
         kSent},
        {"ha",
         on<HA>([](HA& g) {
             // The address to be removed is stored twice on purpose: the tilde takes out both
             // copies. eth9 is not in the list and is passed over without a refusal.
             addresses(g, {"10.0.0.1", "10.0.0.2", "10.0.0.1"});
         }),
         {"-set", "ha", "MULTICAST_ADDRS", "~10.0.0.1,eth9"},
         on<HA>([](HA& g) { addresses(g, {"10.0.0.2"}); }),
         0,
         "Parameter 'Multicast interface' was set to '10.0.0.2'.\n",
         kSent},
        {"ha",
         on<HA>([](HA& g) {
             // Words without a sign in front replace the list, so neither stored address is left.
             addresses(g, {"10.0.0.1", "10.0.0.2"});
         }),
         {"-set", "ha", "6", "eth1, eth1,eth2"},
         on<HA>([](HA& g) {
             // eth1 was typed twice and is stored once.
             addresses(g, {"eth1", "eth2"});
         }),
         0,
         "Parameter 'Multicast interface' was set to 'eth1, eth2'.\n",
         kSent},
        // The moved list itself has no editor: refused without a word.
        {"ha", nullptr, {"-set", "ha", "7", "x"}, nullptr, 255, "Format:\n", kNothing},
        {"ha",
         nullptr,
         {"-set", "ha", "HA_MODE", "1"},
         nullptr,
         254,
         "Can't save Local Parameters for HA, errors:\n[Error] You set agent to multicast mode (parameter 'Mode' has "
         "value 'Multicast'). In this mode you must select at least one interface to use for cluster "
         "synchronization\n\nCannot save parameters.\n# Execution error.\n",
         kNothing},
        {"ha",
         nullptr,
         {"-set", "ha", "KEY", "s3cret"},
         on<HA>([](HA& g) { g.KEY.value = "s3cret"; }),
         0,
         "Parameter 'Cluster Key' was set to '********'.\n",
         kSent},
        {"ha",
         nullptr,
         {"-set", "ha", "MULTICAST_GROUP", "0.0.0.0"},
         nullptr,
         255,
         "Bad IP.\nUse IP address in dot notation.\n",
         kNothing},
        {"ha",
         nullptr,
         {"-set", "ha", "MULTICAST_GROUP", "239.1.2.3"},
         on<HA>([](HA& g) { g.MULTICAST_GROUP.value = "239.1.2.3"; }),
         0,
         "Parameter 'Multicast group' was set to '239.1.2.3'.\n",
         kSent},
        {"ha",
         nullptr,
         {"-set", "ha", "MULTICAST_PORT", "65536"},
         nullptr,
         255,
         "Use number from 0 to 65535.\n",
         kNothing},
        {"jk",
         nullptr,
         {"-set", "jk", "MAX_REQUESTS_QUEUE", "9"},
         nullptr,
         255,
         "Use number from 10 to 1024.\n",
         kNothing},
        {"jk",
         nullptr,
         {"-set", "jk", "MANAGEMENT_PROTOCOL", "http"},
         on<JK>([](JK& g) { g.MANAGEMENT_PROTOCOL.value = 1; }),
         0,
         "Parameter 'Management protocol' was set to 'HTTP'.\n",
         kSent},
        // The object word in any letter case.
        {"update",
         nullptr,
         {"-set", "Update", "0", "60"},
         on<UPDATE>([](UPDATE& g) { g.CHECK_UPDATE_INTERVAL.value = 60; }),
         0,
         "Parameter 'Check Interval' was set to '60'.\n",
         kSent},
        {"log",
         on<LOG>([](LOG& g) { g.MAX_LOG_SIZE.value = 1500000; }),
         {"-reset", "log", "MAX_LOG_SIZE"},
         on<LOG>([](LOG& g) { g.MAX_LOG_SIZE.value = 104857600; }),
         0,
         "Parameter 'Max Log Size' was reset to '102400 Kb'.\n",
         kSent},
        {"ha",
         on<HA>([](HA& g) {
             // Three parameters are moved off their defaults, so a reset that missed one of them
             // would show. The address also keeps the stored group valid, as multicast mode needs
             // at least one interface.
             addresses(g, {"10.0.0.1"});
             g.HA_MODE.value = 1;
             g.MULTICAST_PORT.value = 1;
         }),
         {"-reset", "ha", "ALL"},
         on<HA>([](HA& g) {
             // The expected group starts from the stored edits as well, so each of the three has
             // to be undone by hand here.
             addresses(g, {});
             g.HA_MODE.value = 0;
             g.MULTICAST_PORT.value = 35476;
         }),
         0,
         "All parameters was reset to default values.\n",
         kSent},
        {"log", nullptr, {"-reset", "log", "all", "now"}, nullptr, 255, "Bad option: 'now'.\n", kNothing},
        {"log", nullptr, {"-reset", "log"}, nullptr, 255, "Format:\n  policyctl -reset <group>", ""},
    };
    for (const Case& c : cases) {
        // Scripts this row's group and clears the records; the daemon itself keeps running for the
        // whole table.
        serve(c.group, c.stored);
        const kt::CommandResult r = tool(c.words);
        const std::string what = joined(c.words);
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.output;
        // Successes and execution errors are compared whole. After a refused word comes help text,
        // so there the beginning is enough.
        if (c.status == 0 || c.status == 254) {
            EXPECT_EQ(r.output, c.output) << what;
        } else {
            EXPECT_TRUE(startsWith(r.output, c.output)) << what << "\n" << r.output;
        }
        // Checks the order too: the read comes first, then the store, then the file. The row
        // without a parameter name expects no request at all, as it is refused before the group is
        // read.
        EXPECT_EQ(sentLine(daemon), c.sent) << what;
        // An empty payload means that no 13/0 was sent, so there is no group to compare and the
        // row is done.
        if (!c.change) {
            EXPECT_EQ(written(), "") << what;
            continue;
        }
        // Built in the same steps as the daemon's group, the defaults and then the stored edits,
        // with the change on top. Comparing the full payloads shows a parameter altered by mistake
        // as well as the one that was meant.
        std::unique_ptr<ParamGroup> expected = makeGroup(c.group);
        if (c.stored) c.stored(*expected);
        c.change(*expected);
        EXPECT_EQ(written(), expected->payload()) << what;
    }
}

TEST_F(Editors, AutoAndAnEmptyValueStoreANewQcdSecretThatOnlyItsOwnListingShows) {
    std::vector<std::string> secrets;
    // The word "auto" and an empty word both ask for a generated secret. Elsewhere in this file
    // "AUTO" is refused, so letter case matters for it.
    for (const char* word : {"auto", ""}) {
        serve("ike");
        const kt::CommandResult r = tool({"-set", "ike", "QCD_SECRET", word});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "Parameter 'QCD Secret' was set to '********'.\n");
        EXPECT_EQ(sentLine(daemon), kSent);
        IKE sentGroup;
        const std::string payload = written();
        CommandStreamIn in(payload);
        // The payload starts with the group's name, which has to be read off before load() can
        // take the values that follow.
        std::string name;
        in >> name;
        sentGroup.load(in);
        // 40 upper-case hex digits, that is 20 bytes.
        EXPECT_TRUE(std::regex_match(sentGroup.QCD_SECRET.value, std::regex("[0-9A-F]{40}"))) << word;
        secrets.push_back(sentGroup.QCD_SECRET.value);

        // Stored, the table hides it; asked for by itself, it is shown.
        serve("ike", on<IKE>([&](IKE& g) { g.QCD_SECRET.value = secrets.back(); }));
        EXPECT_TRUE(has(tool({"-list", "ike"}).output, "|********\n"));
        EXPECT_FALSE(has(tool({"-list", "ike"}).output, secrets.back()));
        EXPECT_TRUE(has(tool({"-list", "ike", "QCD_SECRET"}).output, "Current value: " + secrets.back() + "\n"));
    }
    // Two runs have to give two secrets; a fixed or repeated value would pass the pattern above
    // but fail here.
    EXPECT_NE(secrets[0], secrets[1]);
}

TEST_F(Editors, ListingsShowTheTableOrOneParameter) {
    // 1500000 bytes are 1464.8 kilobytes, so the table shows 1464 Kb.
    serve("log", on<LOG>([](LOG& g) { g.MAX_LOG_SIZE.value = 1500000; }));
    const std::string table = tool({"-list", "log"}).output;
    EXPECT_TRUE(startsWith(table,
                           "# |Parameter                          |Value\n"
                           "0 |Log Level                          |Events\n"
                           "1 |Log Level kernel                   |Events\n"
                           "2 |File Log                           |true\n"
                           // Not a whole number of kilobytes: rounded down.
                           "3 |Max Log Size                       |1464 Kb\n"))
        << table;
    // A longer title is not cut.
    EXPECT_TRUE(has(table, "\n10|Broadcast messages to terminals from tunneld|true\n")) << table;
    EXPECT_TRUE(endsWith(table, "13|Remove new line symbols from messages|false\n")) << table;
    // A listing reads the group once and writes nothing.
    EXPECT_EQ(sentLine(daemon), kNothing);

    kt::CommandResult r = tool({"-list", "log", "3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output,
              "-------------- 3\nParameter: Max Log Size\nConfig name: MAX_LOG_SIZE\n"
              "Use number from 0 to 4194303.\nCurrent value: 1464 Kb\n");

    r = tool({"-list", "log", "xyz"});
    // For a listing an unknown name is no failure: the status is 0, and the names and then the
    // whole table are printed. The same word after -set is refused with 255.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(startsWith(r.output,
                           "-------------- xyz\nUnknown parameter name: 'xyz'\n"
                           "Possible parameter numbers or names:\n  0 LOG_LEVEL \t\"Log Level\"\n"))
        << r.output;
    EXPECT_TRUE(endsWith(r.output, "  13 SYSLOG_SINGLELINE \t\"Remove new line symbols from messages\"\n" + table))
        << r.output;

    // A dash word is the next command's: the separator, then the table.
    r = tool({"-list", "log", "-list", "log", "99"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(startsWith(r.output, "-------------- -list\n" + table + "-------------- 99\nUnknown parameter name"))
        << r.output;

    serve("ha", on<HA>([](HA& g) {
              // One address and one interface name, to show that the joined text takes both.
              addresses(g, {"10.0.0.1", "eth1"});
              g.KEY.value = "k";
          }));
    r = tool({"-list", "ha"});
    EXPECT_TRUE(has(r.output, "\n2 |Cluster Key                        |********\n")) << r.output;
    // The address text takes the list's number; the list has none.
    EXPECT_TRUE(endsWith(r.output, "\n6 |Multicast interface                |10.0.0.1, eth1\n")) << r.output;
    // As with the QCD secret, the key is masked in the table but shown when asked for by itself.
    EXPECT_TRUE(has(tool({"-list", "ha", "KEY"}).output, "Current value: k\n"));
    // Number 7 is the address list itself, which has no editor. It is not reported as unknown; the
    // table simply follows the separator.
    EXPECT_TRUE(startsWith(tool({"-list", "ha", "7"}).output, "-------------- 7\n# |Parameter"));
    serve("ike");
    r = tool({"-list", "ike", "RRI"});
    EXPECT_EQ(r.output,
              "-------------- RRI\nParameter: Reverse Route Injection\nConfig name: RRI\n"
              "Use boolean value: 1/0/on/off/true/false/Enabled/Disabled.\nCurrent value: false\n"
              "Parameter description:\n\tEnable Reverse Route Injection (RRI)\n");
    // A boolean's description shows its marker as " else ".
    serve("update");
    r = tool({"-list", "update", "VERIFY_DOWNLOADS"});
    EXPECT_TRUE(endsWith(r.output,
                         "Current value: true\nParameter description:\n\tAlways check hash from update.ini (fails if "
                         "it does not contain hash) else Do verification only if update.ini contain hash\n"))
        << r.output;
}

TEST_F(Editors, GroupReadsNeedTheAdministratorsLoginOutsideItsGroup) {
    std::unique_ptr<ParamGroup> log = makeGroup("log");
    // Both answers ask for the administrator, so the first command, run without a login, cannot
    // get past its read.
    daemon.script(kParams, READ_GROUP, {FakeAnswer::reply(values(*log)).needsAdmin()});
    daemon.script(kParams, WRITE_GROUP, {FakeAnswer::reply().needsAdmin()});
    daemon.scriptLogin(1);
    kt::CommandResult r = tool({"-list", "log"});
    EXPECT_EQ(r.status, 254);
    EXPECT_TRUE(startsWith(r.output, "This command requires admin password.\n")) << r.output;
    EXPECT_TRUE(endsWith(r.output, "Cannot load parameters.\n# Execution error.\n")) << r.output;
    // One read was tried and nothing came after it: without a login on the command line the tool
    // gives up.
    EXPECT_EQ(sentLine(daemon), "13/1 ");

    daemon.clearRecords();
    r = tool({"-login", "admin", "u", "p", "-set", "log", "SYSLOG_ON", "on"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Administrator password OK.\nParameter 'SysLog' was set to 'true'.\n");
    // The login, 21/2, goes out after a first read. The read is then repeated, and the change goes
    // on as usual with the store and the file.
    EXPECT_EQ(sentLine(daemon), "13/1 21/2 13/1 13/0 13/2 ");
}

TEST_F(Editors, AReplyTooShortForTheGroupIsAnExecutionError) {
    // The two groups end differently: the cut takes a byte from the last value of "log", but from
    // the count of the address list in "ha".
    for (const char* group : {"log", "ha"}) {
        serve(group, nullptr, FakeAnswer::Cut);
        const std::string g = group;
        for (const std::vector<std::string>& words :
             {std::vector<std::string>{"-list", g}, std::vector<std::string>{"-set", g, "0", "1"},
              std::vector<std::string>{"-reset", g, "all"}}) {
            // serve() cleared the records once for the group, but three commands run against it,
            // and each has to show a single read.
            daemon.clearRecords();
            const kt::CommandResult r = tool(words);
            EXPECT_EQ(r.status, 254) << joined(words);
            EXPECT_EQ(r.output, "# Execution error.\n") << joined(words);
            // For -set and -reset this matters most: a group that was read in part must not be
            // sent back, or the parameters missing from the reply would be overwritten.
            EXPECT_EQ(sentLine(daemon), kNothing) << joined(words);
        }
    }
    // A list count beyond the data.
    HA ha;
    std::string reply = values(ha);
    // A default HA group has no addresses, so its last four bytes are the list's count, 0. They
    // become ff ff ff 7f, which is 2147483647 read low byte first, with no items behind it. The
    // length 4 is given so that exactly these bytes are put in.
    reply.replace(reply.size() - 4, 4, std::string("\xff\xff\xff\x7f", 4));
    daemon.script(kParams, READ_GROUP, {FakeAnswer::reply(reply)});
    EXPECT_EQ(tool({"-list", "ha"}).output, "# Execution error.\n");
}

TEST_F(Editors, ARefusedReadOrWriteIsAnExecutionError) {
    daemon.script(kParams, READ_GROUP, {FakeAnswer::withCode(CommandResponse::Refused)});
    kt::CommandResult r = tool({"-list", "ike"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.output, "Cannot load parameters.\n# Execution error.\n");
    serve("log");
    // The read and the store still succeed and just the last step, writing the file, is refused.
    // The tool has to report the command as failed and print no confirmation.
    daemon.script(kParams, WRITE_FILE, {FakeAnswer::withCode(CommandResponse::Refused)});
    r = tool({"-set", "log", "SYSLOG_ON", "on"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.output, "Cannot save parameters.\n# Execution error.\n");
}

// UTF-8 characters of a text.
size_t characters(const std::string& text) {
    // Counts the bytes that start a character. Continuation bytes have the form 10xxxxxx and are
    // skipped: the letter "Я" is D0 AF, and only D0 counts. The unsigned type keeps bytes above 7F
    // from turning negative.
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

TEST_F(Editors, TitlesArePaddedByCharactersSoARussianTableLinesUp) {
    // The tool in a tree whose etc/ holds a Russian dictionary of the
    // parameters' titles: the log group's ones translated.
    const std::string root = kt::makeTempDir("rus");
    ASSERT_EQ(kt::shell("mkdir -p " + root + "/bin " + root + "/etc && cp " + std::string(POLICYCTL_PROGRAM) + " " +
                        root + "/bin/")
                  .status,
              0);
    // In the order of the log group's parameters, as the loop below uses the place in this array
    // as the row number in the list file.
    const char* const russian[] = {
        "Уровень журнала",      "Уровень журнала ядра", "Журнал в файле", "Размер журнала", "Глубина архива",
        "Системный журнал",     "Кодировка из",         "Кодировка в",    "Категория",      "Язык",
        "Сообщения терминалам", "Отладка приложения",   "Отладка ядра",   "Одна строка"};
    std::string list = kt::readFile(PARAMKIT_LIST);
    for (int i = 0; i < 14; ++i) {
        // The line break and the tab enclose the number, so that row 1 is not found inside row 11.
        const std::string row = "\n" + std::to_string(i) + "\t";
        const size_t at = list.find(row);
        ASSERT_NE(at, std::string::npos);
        // The search starts one past the match, because the match itself begins with a line break.
        const size_t end = list.find('\n', at + 1);
        // Replaces just the text between the tab and the line end. The numbers and the count of
        // rows stay as they were, so the count given to the dictionary builder still fits.
        list.replace(at + row.size(), end - at - row.size(), russian[i]);
    }
    kt::writeFile(root + "/rus.txt", list);
    ASSERT_EQ(kt::run({LNGBUILD_PROGRAM, "--stamp", "0x7A9D2C51", "--count", "212", root + "/rus.txt",
                       root + "/etc/paramkit.rus.lng"})
                  .status,
              0);
    const kt::CommandResult r = tool({"-rus", "-list", "log"}, {}, root + "/bin/policyctl");
    EXPECT_EQ(r.status, 0) << r.output;
    // Has to hold before the widths are measured: if the dictionary were not loaded, an English
    // table would line up as well and the test would prove nothing.
    ASSERT_TRUE(has(r.output, "|Уровень журнала ядра")) << r.output;
    size_t rows = 0;
    for (size_t at = 0; at < r.output.size();) {
        const size_t end = r.output.find('\n', at);
        const std::string line = r.output.substr(at, end - at);
        at = end + 1;
        // The first bar ends the number column, the second the title column. Lines that lack
        // either, or whose first bar is not at position 2, are no table rows and are left out.
        const size_t bar = line.find('|', line.find('|') + 1);
        if (line.find('|') != 2 || bar == std::string::npos) continue;
        // Two characters for the number, one for the bar and 35 for the title make 38. "Уровень
        // журнала ядра" has 20 characters and needs 15 blanks, but it takes 38 bytes, so padding
        // by bytes would add none and the bar would move left.
        EXPECT_EQ(characters(line.substr(0, bar)), 38u) << line;
        ++rows;
    }
    // The heading and the 14 parameters. Without this count the loop could skip every line and
    // still pass.
    EXPECT_EQ(rows, 15u) << r.output;
}

}  // namespace
