// The policy commands as a child process against the stand-in daemon: what
// each form sends, the word parsers' refusals, the unsaved-settings note and
// the policy list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "tool_run.h"

namespace {

using namespace std::string_literals;
using namespace polctl_test;
using kt::FakeAnswer;

// An empty part is found at position 0 of any text, so a table case with an empty output would
// check nothing about what was printed.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The settings of a 5/4 payload, read field by field.
kt::rec::PolicySettings readSettings(const std::string& payload) {
    kt::rec::PolicySettings s;
    // The fields come off the stream by position, so this order has to follow the payload's order.
    // A field added to the record or moved in it must be added or moved here at the same place, or
    // the fields after it are read from the wrong bytes.
    CommandStreamIn in(payload);
    in >> s.source >> s.driverMode >> s.path >> s.servers >> s.logLevel >> s.auth >> s.authMode >> s.idType >>
        s.idData >> s.certSubject >> s.pskName >> s.timeout >> s.driverLogLevel;
    return s;
}

// The test framework builds a new fixture object for each test, so scripted answers and recorded
// requests do not pass from one test to the next. A test that is content with default settings can
// run the tool at once; one that needs other answers stops the daemon, scripts it and starts it
// again.
class Policy : public ::testing::Test {
protected:
    // If the start fails, the assertion ends SetUp and the test body is not run, so no tool is
    // launched without its daemon.
    void SetUp() override {
        script(kt::rec::PolicySettings());
        ASSERT_TRUE(daemon.start());
    }
    // Scripts the commands that reading, writing and the two simpler activations need. The single
    // byte in the 5/4 reply says whether the settings were saved: 1 gives a plain success, 0 makes
    // the tool add the unsaved-settings note. One scripted answer serves repeated requests, which
    // the case loops rely on. The 5/3 answer is fixed, so a write by one run does not change what
    // the next run reads.
    void script(const kt::rec::PolicySettings& settings, uint8_t saved = 1) {
        daemon.script(kPolicy, GET_SETTINGS, {FakeAnswer::reply(kt::rec::bytes(settings))});
        daemon.script(kPolicy, SET_SETTINGS, {FakeAnswer::reply(byteReply(saved))});
        daemon.script(kPolicy, ACTIVATE_DDP, {FakeAnswer::reply()});
        daemon.script(kPolicy, ACTIVATE_CURRENT, {FakeAnswer::reply()});
    }
    // Replaces the answers of a daemon that SetUp has already started; the order stop, script,
    // start is the one used throughout these tests. A failed start marks the test as failed and
    // returns from this helper, not from the test that called it.
    void rescript(const kt::rec::PolicySettings& settings, uint8_t saved = 1) {
        daemon.stop();
        script(settings, saved);
        ASSERT_TRUE(daemon.start());
    }
    // The daemon's record grows with every run, so a caller notes its size first and passes it
    // here to get just the later requests. The count must come from the same record and not exceed
    // its present size, or the start iterator would lie past the end.
    std::vector<kt::FakeRequest> requestsAfter(size_t before) {
        const std::vector<kt::FakeRequest> all = daemon.requests();
        return std::vector<kt::FakeRequest>(all.begin() + static_cast<long>(before), all.end());
    }
    // The settings of the last 5/4 sent.
    kt::rec::PolicySettings lastWritten() {
        // Each 5/4 found overwrites the one before, so the last wins. With none recorded the
        // result is a default-constructed record, which is why callers also check that the tool
        // succeeded.
        kt::rec::PolicySettings s;
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == kPolicy && r.command == SET_SETTINGS) s = readSettings(r.payload);
        return s;
    }
    // Counts over the whole record, not over the last run; to judge one run among several, take
    // the difference of two calls.
    size_t writes() {
        size_t n = 0;
        // Assignment binds looser than the comparisons and the logical and, so the whole condition
        // is evaluated first and adds 1 or 0.
        for (const kt::FakeRequest& r : daemon.requests()) n += r.module == kPolicy && r.command == SET_SETTINGS;
        return n;
    }
    kt::FakeDaemon daemon;
};

// Follows one activation from the command line to the daemon: a relative file name is turned into
// a stored absolute path, the settings are written and read back, and the content of the file
// travels in the activation request.
TEST_F(Policy, ActivatingTheSystemPolicyFromAFileSendsItsBytes) {
    const std::string dir = kt::makeTempDir("policy");
    const std::string file = dir + "/policy.txt";
    // Control bytes and a byte that is not valid UTF-8 show that the content is passed on as it
    // is. The space after \xff ends the hex escape; without it the b of the next word would be
    // taken as another hex digit.
    const std::string text = "# policy\nrule one;\n\1\2 binary \xff bytes\n";
    kt::writeFile(file, text);
    // What the second read returns, standing for the settings after the write. The scripted daemon
    // does not keep what it is sent, so this has to be prepared by hand.
    kt::rec::PolicySettings stored;
    stored.source = 1;
    stored.path = file;
    daemon.stop();
    // Must come before the two-answer script for 5/3 below: a later script for a command takes the
    // place of an earlier one, so the other way round the second read would return default
    // settings with no file path.
    script(kt::rec::PolicySettings());
    // The activation reads the settings again to find the file.
    daemon.script(
        kPolicy, GET_SETTINGS,
        {FakeAnswer::reply(kt::rec::bytes(kt::rec::PolicySettings())), FakeAnswer::reply(kt::rec::bytes(stored))});
    // The reply to a system activation has a body, a byte and a string, whereas the driver and
    // current activations are answered with an empty one.
    std::string accepted;
    CommandStreamOut(accepted) << uint8_t(1) << std::string("ok");
    daemon.script(kPolicy, ACTIVATE_SYSTEM, {FakeAnswer::reply(accepted)});
    ASSERT_TRUE(daemon.start());

    // The shell gives the tool its working directory: the bare name policy.txt can be found only
    // from there, which makes the absolute path checked below a real conversion.
    const kt::CommandResult r =
        kt::shell("cd '" + dir + "' && " + std::string(POLICYCTL_PROGRAM) + " -activate lsp system file policy.txt");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "System policy parameters were set\nSystem policy was activated\n");
    std::vector<std::string> order;
    std::string activation;
    for (const kt::FakeRequest& q : daemon.requests()) {
        order.push_back(std::to_string(q.module) + "/" + std::to_string(q.command));
        if (q.command == ACTIVATE_SYSTEM) activation = q.payload;
    }
    // Read the settings, write them with the new source and path, read them again, activate.
    // Comparing the whole list also catches an extra request, or an activation sent before the
    // write.
    EXPECT_EQ(order, (std::vector<std::string>{"5/3", "5/4", "5/3", "5/7"}));
    const kt::rec::PolicySettings written = lastWritten();
    EXPECT_EQ(written.source, 1);
    // Stored absolute: later activations read it from wherever the tool runs.
    EXPECT_EQ(written.path, file);
    // The expected payload is built with the same stream type, a fixed string followed by the
    // file's text, so the comparison covers the framing of both strings as well as each byte of
    // the file.
    std::string expected;
    CommandStreamOut(expected) << std::string("'on/off' pressed") << text;
    EXPECT_EQ(activation, expected);
}

// The daemon is running and would accept a write, so a count of zero shows that the file is tried
// before the settings are sent.
TEST_F(Policy, AFileThatCannotBeReadIsRefusedBeforeAnythingIsWritten) {
    const kt::CommandResult r = tool({"-activate", "lsp", "system", "file", "/nonexistent/policy.txt"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(has(r.output, "Specified file is absent or not accessible.\nFormat:\n")) << r.output;
    EXPECT_EQ(writes(), 0u);
}

// All cases run against one daemon whose 5/3 answer stays at the defaults, so a case does not
// depend on what the cases before it wrote and the order of the table does not matter.
TEST_F(Policy, WordParsers) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string output;  // a part of it
        // The number for this case alone, not a running total: 1 for accepted words, 0 for refused
        // ones and for activating or viewing.
        size_t writes;       // 5/4 sent
    };
    // Limits are tried from both sides. For the timeout, 4 is refused and 5 accepted, and
    // 4294967296 is one more than 32 bits hold. For the log level, 4 is one past the last valid
    // number, 3. A word with a leading dash, such as -x, is not taken as a value, so it is
    // reported as a missing timeout, not an invalid one.
    const Case cases[] = {
        {{"-set", "lsp", "system", "timeout", "4"},
         255,
         "Invalid PMP timeout value, must be in range from 5 to 4294967295 seconds\nFormat:\n",
         0},
        {{"-set", "lsp", "system", "timeout", "4294967296"}, 255, "must be in range from 5 to 4294967295", 0},
        {{"-set", "lsp", "system", "timeout", "-x"}, 255, "PMP timeout is not specified.\n", 0},
        {{"-set", "lsp", "system", "timeout", "5"}, 0, "System policy parameters were set\n", 1},
        {{"-set", "lsp", "system", "loglevel", "Events"}, 0, "System policy parameters were set\n", 1},
        {{"-set", "lsp", "system", "loglevel", "1"}, 0, "System policy parameters were set\n", 1},
        {{"-set", "lsp", "system", "loglevel", "4"},
         255,
         "Invalid log level\nValid log levels:\n0 or Disabled\n1 or Events\n2 or Details\n3 or Debug\nFormat:\n",
         0},
        {{"-set", "lsp", "system", "loglevel"}, 255, "Log level is not specified.\n", 0},
        {{"-set", "lsp", "system", "idtype", "EMAIL"}, 0, "System policy parameters were set\n", 1},
        {{"-set", "lsp", "system", "idtype", "NAME"},
         255,
         "Invalid certificate Id Type. Valid types: DN DNS EMAIL IP.\n",
         0},
        {{"-set", "lsp", "system", "server", "10.0.0.1", "extra"}, 255, "Bad option: 'extra'.\n", 0},
        {{"-set", "lsp", "system"}, 255, "LSP source is not specified\n", 0},
        {{"-set", "lsp", "system", "nowhere"}, 255, "Invalid LSP source\n", 0},
        {{"-set", "lsp"}, 255, "LSP type is not specified\n", 0},
        {{"-set", "lsp", "other"}, 255, "Unknown LSP type\n", 0},
        {{"-set", "lsp", "user", "file", "x"}, 254, "User policy is not supported for this agent type.\n", 0},
        {{"-set", "lsp", "ddp"}, 255, "DDP type is not specified\n", 0},
        {{"-set", "lsp", "ddp", "open"}, 255, "Unknown DDP type\n", 0},
        {{"-set", "lsp", "system", "pmp", "1/0"}, 255, "Certificate must be personal\n", 0},
        {{"-set", "lsp", "system", "pmp", "x"}, 255, "Bad certificate id. Use format: 'A/B' for example '2/1'.\n", 0},
        {{"-set", "lsp", "system", "cert", "6/0"}, 255, "Bad certificate id (first value).\n", 0},
        {{"-set", "lsp", "system", "cert", "0/-1"}, 255, "Bad certificate id (second value).\n", 0},
        {{"-activate", "lsp"}, 255, "LSP type is not specified\n", 0},
        {{"-activate", "lsp", "user"}, 255, "User policy activation is unsupported for this agent type.\n", 0},
        {{"-activate", "lsp", "current", "now"}, 255, "Format:\n  policyctl -activate lsp current\n", 0},
        {{"-activate", "lsp", "current"}, 0, "Current policy was activated\n", 0},
        {{"-view", "lsp"}, 255, "LSP type is not specified\n", 0},
        {{"-view", "lsp", "system"}, 255, "Invalid LSP type\n", 0},
        {{"-view", "lsp", "current", "x"}, 255, "Bad option: 'x'.\n", 0},
    };
    for (const Case& c : cases) {
        // Taken anew for each case, because the requests of earlier cases stay in the record.
        const size_t before = writes();
        const kt::CommandResult r = tool(c.words);
        EXPECT_EQ(r.status, c.status) << joined(c.words) << r.output;
        EXPECT_TRUE(has(r.output, c.output)) << joined(c.words) << "\n" << r.output;
        EXPECT_EQ(writes() - before, c.writes) << joined(c.words);
    }
}

// Checks the number that each accepted word becomes, where the table above checks just that the
// word is accepted.
TEST_F(Policy, ParsedValuesReachTheWrittenSettings) {
    struct Case {
        std::vector<std::string> words;
        // A pointer to member lets one table look at different fields of the record; it fits the
        // int32_t fields, so the strings are checked separately below.
        int32_t kt::rec::PolicySettings::*field;
        // The largest timeout, 4294967295, has all 32 bits set and so reads as -1 in this signed
        // field.
        int32_t value;
    };
    // A name and its number must give the same value: events and 1 both become 1. The mixed
    // spellings, such as Debug and DROP, show that case is ignored.
    const Case cases[] = {
        {{"-set", "lsp", "system", "loglevel", "events"}, &kt::rec::PolicySettings::logLevel, 1},
        {{"-set", "lsp", "system", "loglevel", "1"}, &kt::rec::PolicySettings::logLevel, 1},
        {{"-set", "lsp", "system", "loglevel", "Debug"}, &kt::rec::PolicySettings::logLevel, 3},
        {{"-set", "lsp", "system", "timeout", "5"}, &kt::rec::PolicySettings::timeout, 5},
        {{"-set", "lsp", "system", "timeout", "4294967295"}, &kt::rec::PolicySettings::timeout, -1},
        {{"-set", "lsp", "system", "idtype", "dns"}, &kt::rec::PolicySettings::idType, 2},
        {{"-set", "lsp", "system", "none"}, &kt::rec::PolicySettings::source, 0},
        {{"-set", "lsp", "ddp", "dropall"}, &kt::rec::PolicySettings::driverMode, 0},
        {{"-set", "lsp", "ddp", "DROP"}, &kt::rec::PolicySettings::driverMode, 1},
        {{"-set", "lsp", "ddp", "pass"}, &kt::rec::PolicySettings::driverMode, 2},
    };
    for (const Case& c : cases) {
        const kt::CommandResult r = tool(c.words);
        EXPECT_EQ(r.status, 0) << joined(c.words) << r.output;
        // The call and the member access bind tighter than .*, so this takes the field that
        // c.field points to from the record just written.
        EXPECT_EQ(lastWritten().*c.field, c.value) << joined(c.words);
    }
    // A preshared key's identity type sets the type and leaves the value.
    kt::rec::PolicySettings key;
    // With auth at 1 the stored settings describe a preshared key, and the idtype word is then
    // checked against another list: KEYIDHEX is accepted, while DN, which is valid for a
    // certificate, is refused.
    key.auth = 1;
    key.idData = "gw.example";
    rescript(key);
    EXPECT_EQ(tool({"-set", "lsp", "system", "idtype", "keyidhex"}).status, 0);
    EXPECT_EQ(lastWritten().idType, 5);
    // The tool sends the whole record back, so the value read from the daemon must survive a
    // command that names only the type.
    EXPECT_EQ(lastWritten().idData, "gw.example");
    const kt::CommandResult refused = tool({"-set", "lsp", "system", "idtype", "DN"});
    EXPECT_EQ(refused.status, 255);
    EXPECT_TRUE(has(refused.output, "Invalid preshared key Id Type. Valid types: IP DNS KEYID KEYIDHEX.\n"));
}

TEST_F(Policy, SettingsTheDaemonDidNotSaveAreReportedAndCountAsSuccess) {
    rescript(kt::rec::PolicySettings(), 0);
    // The text has no line end, so whatever the tool prints next continues on the same line.
    const char kUnsaved[] =
        "Unable to save settings to file. Settings are loaded into tunneld, but will roll back after restart.";
    kt::CommandResult r = tool({"-set", "lsp", "ddp", "drop"});
    EXPECT_EQ(r.status, 0);
    // The s suffix makes the first operand a std::string; two character arrays cannot be added.
    EXPECT_EQ(r.output, "DDP parameters were set\n"s + kUnsaved);
    r = tool({"-activate", "lsp", "ddp", "drop"});
    EXPECT_EQ(r.status, 0);
    // An unsaved write does not stop the activation: the settings are in force in the daemon, so
    // the run goes on and its message follows the note directly.
    EXPECT_EQ(r.output, "DDP parameters were set\n"s + kUnsaved + "Default driver policy was activated\n");
}

TEST_F(Policy, RefusalsOfTheDaemonAreExecutionErrors) {
    struct Case {
        long command;
        std::vector<std::string> words;
        std::string output;
    };
    const Case cases[] = {
        {GET_SETTINGS, {"-set", "lsp", "ddp", "drop"}, "Could not get policy parameters\n# Execution error.\n"},
        {SET_SETTINGS, {"-set", "lsp", "system", "none"}, "Could not set policy parameters\n# Execution error.\n"},
        // Writing fails: nothing is activated.
        {SET_SETTINGS, {"-activate", "lsp", "ddp", "pass"}, "Could not set policy parameters\n# Execution error.\n"},
        {ACTIVATE_DDP, {"-activate", "lsp", "ddp"}, "Default driver policy activation failed\n# Execution error.\n"},
        {ACTIVATE_SYSTEM, {"-activate", "lsp", "system"}, "System policy activation failed\n# Execution error.\n"},
        {ACTIVATE_CURRENT, {"-activate", "lsp", "c"}, "Current policy activation failed: \n# Execution error.\n"},
        {VIEW_CURRENT, {"-view", "lsp", "current"}, "Cannot get policy text\n# Execution error.\n"},
        {STATUS, {"-list", "lsp"}, "Cannot get policy information\n# Execution error.\n"},
    };
    for (const Case& c : cases) {
        daemon.stop();
        // Puts the accepting answers back, so that a refusal from the case before does not carry
        // over: with 5/3 still refused, the 5/4 cases would stop at reading and print the wrong
        // message. The refusal has to be scripted after this, as it replaces one of these answers.
        script(kt::rec::PolicySettings());
        daemon.script(kPolicy, c.command, {FakeAnswer::withCode(CommandResponse::Refused)});
        ASSERT_TRUE(daemon.start());
        // Counted after the restart and just before the run, so that the check below looks at the
        // requests of this case alone.
        const size_t before = daemon.requests().size();
        const kt::CommandResult r = tool(c.words);
        EXPECT_EQ(r.status, 254) << joined(c.words);
        EXPECT_EQ(r.output, c.output) << joined(c.words);
        // Has force in the cases where 5/4 is refused: there the driver policy must not be
        // activated with settings that were not accepted. In the other cases the condition is
        // false whatever was sent.
        for (const kt::FakeRequest& q : requestsAfter(before))
            EXPECT_FALSE(q.command == ACTIVATE_DDP && c.command == SET_SETTINGS) << joined(c.words);
    }
}

TEST_F(Policy, ViewPrintsTheActivePolicyByteForByte) {
    const std::string text = "policy text\n\twith tabs and \xd0\x9f UTF-8\n";
    daemon.stop();
    // The reply body is the bare text, not a string written through the stream, and the tool has
    // to print it with nothing before or after it.
    daemon.script(kPolicy, VIEW_CURRENT, {FakeAnswer::reply(text)});
    ASSERT_TRUE(daemon.start());
    const kt::CommandResult r = tool({"-view", "lsp", "current"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, text);
}

TEST_F(Policy, ListShowsTheActivePolicyAndTheSettings) {
    // Left at its defaults; the status reply consists of two records one after the other, this one
    // first, and the reader needs both to reach the active policy.
    kt::rec::PolicyBase required;
    kt::rec::PolicyInfo active;
    active.kind = 3;
    active.servers = "10.1.1.1";
    active.logLevel = 1;
    active.timeout = 30;
    active.certSubject = "CN=gw";
    active.pmpCertSubject = "CN=gw";
    active.pmpCertIssuer = "CN=ca";
    active.pmpCertSerial = "01";
    active.pmpCertKeyAlg = 999;  // no name
    active.idType = 2;
    active.idData = "gw.example";
    kt::rec::PolicySettings settings;
    settings.source = 1;
    settings.path = "/etc/policy.txt";
    settings.driverMode = 0;
    // Outside the range 0 to 3 of the known levels, so the list prints Invalid instead of a name.
    settings.driverLogLevel = 9;
    daemon.stop();
    script(settings);
    // The list is put together from two replies: this one fills the current policy, while the
    // driver and system sections come from the settings scripted for 5/3.
    daemon.script(kPolicy, STATUS, {FakeAnswer::reply(kt::rec::bytes(required) + kt::rec::bytes(active))});
    ASSERT_TRUE(daemon.start());
    kt::CommandResult r = tool({"-list", "lsp"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output,
              "Current policy\n  Active policy: System Policy\n  Source: Server (use PMP)\n  Server: 10.1.1.1\n"
              "  Log Level: Events\n  Timeout: 30 (sec.)\n  Certificate:\n    Issuer: CN=ca\n    Subject: CN=gw\n"
              "    Serial: 01\n    Algorithm: Unknown\n    Id Type: DNS\n    Id Value: gw.example\n"
              "____________________\nDefault Driver Policy\n  Policy Type: Drop All\n  Log Level: Invalid\n"
              "____________________\nSystem Policy\n  Source: File\n  Path: '/etc/policy.txt'\n");
    // A key algorithm with a name shows it.
    active.pmpCertKeyAlg = 1;
    daemon.stop();
    daemon.script(kPolicy, STATUS, {FakeAnswer::reply(kt::rec::bytes(required) + kt::rec::bytes(active))});
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(has(tool({"-list", "lsp"}).output, "    Serial: 01\n    Algorithm: RSA\n"));
    // A policy from the management server ends its source without a line end.
    active = kt::rec::PolicyInfo();
    active.kind = 1;
    active.driverMode = 1;
    // Back to the defaults, so that the file source and path of the first listing are gone and the
    // system section reads Absent.
    settings = kt::rec::PolicySettings();
    daemon.stop();
    script(settings);
    daemon.script(kPolicy, STATUS, {FakeAnswer::reply(kt::rec::bytes(required) + kt::rec::bytes(active))});
    ASSERT_TRUE(daemon.start());
    r = tool({"-list", "lsp"});
    EXPECT_EQ(r.output,
              "Current policy\n  Active policy: System Policy\n  Source: Direct Access of Management Server"
              "____________________\nDefault Driver Policy\n  Policy Type: Pass All\n  Log Level: Disabled\n"
              "____________________\nSystem Policy\n  Source: Absent (use DDP)\n");
}

}  // namespace
