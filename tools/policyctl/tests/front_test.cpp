// The front as a child process: command lines against the tables with their
// output and status, the help printers, the language with dictionary
// fixtures, the administrator login against the stand-in daemon, the
// desktop-program note and replies too short for their records.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policyctl/messages.h"
#include "prodinfo.h"
#include "tool_run.h"

namespace {

using namespace std::string_literals;
using namespace polctl_test;
using kt::FakeAnswer;

// compare() clamps the length to the text, so an output shorter than the head compares unequal
// rather than throwing. An empty head matches any text.
bool startsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }
// The size test has to come first: with a text shorter than the tail the subtraction would wrap
// around and compare() would throw std::out_of_range. An empty tail matches any text.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const char kUsageHead[] = "PolicyCtl 2.2\nUse format:\n";
const char kListHelp[] = "Format:\n  policyctl -list cert [<type>] [<type>]...\n";
const char kVerHelp[] =
    "Format:\n  policyctl -ver [short]\n    - show version information.\n    short - show only product and build.\n";
// The object list of -list, with each alias as a line of its own after the object it stands for.
// Three cases splice it whole between their own first line and the closing "# Syntax error.", so a
// new object or alias has to be entered here in the order of printing.
const char kListObjects[] =
    "policyctl -list cert [<options>]\npolicyctl -list c [<options>]\npolicyctl -list ha [<options>]\n"
    "policyctl -list jk [<options>]\npolicyctl -list interface\npolicyctl -list i\npolicyctl -list ike [<options>]\n"
    "policyctl -list lsp\npolicyctl -list l\npolicyctl -list log [<options>]\npolicyctl -list provider\n"
    "policyctl -list p\npolicyctl -list token\npolicyctl -list t\npolicyctl -list update [<options>]\n";

TEST(Front, CommandLinesWithoutTheDaemon) {
    // One command line with its expected exit status and output. In this table 255 goes with an
    // output that ends in "# Syntax error." and 0 with the runs that succeed.
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string head;  // the output begins with it
        std::string tail;  // and ends with it
    };
    // There is no newline at the end: the "-ver short" cases have an empty tail and so compare the
    // whole output with this string.
    const std::string version = std::string(productVersion()) + "." + productBuild();
    const Case cases[] = {
        {{}, 0, kUsageHead, "policyctl -w   -- as alias for: policyctl -wait\n"},
        {{"-lis", "provider"},
         255,
         "Unknown command: lis\nList of commands:\npolicyctl -activate lsp|l [<options>]\n",
         "policyctl -w   -- as alias for: policyctl -wait\n# Syntax error.\n"},
        {{"-list", "provider", "extra"},
         255,
         "Unknown option: 'extra'.\nFormat:\n  policyctl -list provider\n",
         "    - list the PKCS#11 providers.\n# Syntax error.\n"},
        {{"-help", "-list"}, 0, kListHelp, "Argument 't' is alias for 'token'.\n"},
        {{"-h", "-list"}, 255, kListHelp, "Argument required. Use syntax:\n"s + kListObjects + "# Syntax error.\n"},
        {{"-list"}, 255, "Argument required. Use syntax:\n"s + kListObjects + "# Syntax error.\n", ""},
        {{"-list", "nothing"},
         255,
         "Unknown object type: 'nothing'.\nUse syntax:\n"s + kListObjects + "# Syntax error.\n",
         ""},
        {{"cert"},
         255,
         "Command required. Use syntax:\npolicyctl -add cert\npolicyctl -+ cert\npolicyctl -export cert\n"
         "policyctl -e cert\npolicyctl -list cert\npolicyctl -l cert\npolicyctl -remove cert\npolicyctl -d cert\n"
         "policyctl -view cert\n# Syntax error.\n",
         ""},
        {{"-ver", "short"}, 0, version, ""},
        {{"-VER", "SHORT"}, 0, version, ""},
        {{"-ver", "short", "x"}, 255, "Bad option: 'x'.\n"s + kVerHelp + "# Syntax error.\n", ""},
        {{"-ver"},
         0,
         "Product name: ",
         "Product/platform information: " + std::string(productTarget()) + " " + productOs() + " " + productCpu() +
             "\n"},
        {{"-help", "ver"}, 0, kVerHelp, ""},
        {{"-help", "v"}, 0, "Command 'v' is alias for 'ver'.\n"s + kVerHelp, ""},
        {{"-help", "list", "l"},
         0,
         "Argument 'l' is alias for 'lsp'.\nFormat:\n  policyctl -list lsp\n",
         "    - show the active policy and the policy settings.\n"},
        {{"-help", "all"}, 0, kUsageHead, "    - wait for requests of tunneld.\nCommand 'w' is alias for 'wait'.\n"},
        {{"-help", "nothing"}, 0, kUsageHead, "policyctl -w   -- as alias for: policyctl -wait\n"},
        {{"-login", "admin"},
         255,
         "Administrator user name must be specified.\nFormat:\n  policyctl -login admin <user_name> <password>\n",
         "# Syntax error.\n"},
        // Not a terminal: the password is not asked for.
        {{"-login", "admin", "u"}, 255, "Administrator password must be specified.\nFormat:\n", "# Syntax error.\n"},
        {{"-login", "admin", "u", "p", "x"}, 255, "Bad option: 'x'.\nFormat:\n", "# Syntax error.\n"},
        // A login alone is a command: it sends nothing and prints nothing.
        {{"-i", "a", "u", "p"}, 0, "", ""},
        {{"-eng", "-rus", "-ver", "short"}, 0, "Second language selection is not allowed.\n" + version, ""},
    };
    for (const Case& c : cases) {
        const kt::CommandResult r = tool(c.words);
        // The words and the output are streamed into the failure, since the loop would otherwise
        // not tell which row of the table broke.
        EXPECT_EQ(r.status, c.status) << joined(c.words) << r.output;
        // A case without a tail holds the whole output.
        if (c.tail.empty()) {
            // Without this exact comparison an empty tail would match anything. The login-alone
            // case has an empty head as well, so this check alone proves that it prints nothing.
            EXPECT_EQ(r.output, c.head) << joined(c.words);
        }
        EXPECT_TRUE(startsWith(r.output, c.head)) << joined(c.words) << "\n" << r.output;
        EXPECT_TRUE(endsWith(r.output, c.tail)) << joined(c.words) << "\n" << r.output;
    }
}

// Each expected piece spans several neighbouring lines, so it fixes the order of the commands as
// well as their text. Aliases of an object stand beside it, joined by "|".
TEST(Front, TheListOfCommandsNamesEveryObjectAndEveryAlias) {
    const std::string out = tool({}).output;
    EXPECT_TRUE(has(out,
                    "List of commands:\npolicyctl -activate lsp|l [<options>]\n"
                    "policyctl -add cert|c|request|key|k|provider|p [<options>]\n"
                    "policyctl -clear log\npolicyctl -eng\n"))
        << out;
    EXPECT_TRUE(has(out,
                    "policyctl -help [<options>]\npolicyctl -list cert|c|ha|jk|interface|i|ike|lsp|l|log|"
                    "provider|p|token|t|update [<options>]\n"))
        << out;
    // This piece runs from the last commands over the heading into the first alias, which shows
    // that no other line stands between the two lists.
    EXPECT_TRUE(has(out,
                    "policyctl -update status|state|s|check|c|install|i [<options>]\n"
                    "policyctl -ver [<options>]\npolicyctl -view cert|c|lsp|l [<options>]\n"
                    "policyctl -wait [<options>]\nList of aliases:\n"
                    "policyctl -a   -- as alias for: policyctl -activate\n"))
        << out;
}

// Runs the generator into a scratch directory and compares both of its products with the stored
// ones, then checks that the table compiled into this test agrees with them. A change to
// messages.txt therefore means generating the stored files again and updating the count and stamp
// expected here.
TEST(MessageTable, IsWhatItsScriptMakesInAscendingOrderOfId) {
    KT_REQUIRE_PROGRAM("python3");
    const std::string lng = std::string(LNG_DIR);
    const std::string dir = kt::makeTempDir("table");
    // The count is given to the script as text and must agree with LCL_info.count below. The run
    // is asserted because the comparisons that follow read the files it writes.
    ASSERT_EQ(kt::run({"python3", std::string(MAKE_MESSAGES), "407", "31", lng + "/messages.txt", dir + "/messages.def",
                       dir + "/policyctl.eng.txt"})
                  .status,
              0);
    const std::string table = kt::readFile(lng + "/../include/policyctl/messages.def");
    EXPECT_EQ(kt::readFile(dir + "/messages.def"), table) << "the table was edited by hand";
    EXPECT_EQ(kt::readFile(dir + "/policyctl.eng.txt"), kt::readFile(lng + "/policyctl.eng.txt"));
    EXPECT_EQ(LCL_info.count, 407);
    // The dictionary tests pass this same number to lngbuild as their matching stamp, so a new
    // stamp has to be entered there too.
    EXPECT_EQ(LCL_info.stamp, 950037055u);
    EXPECT_EQ(LCL_info.encoding, 8);
    // The ids of the rows, each greater than the one before it.
    std::vector<std::string> ids;
    // "LCL_TEXT(" is 9 characters long, so the id starts at at + 9 and reaches to the next comma.
    // For "LCL_TEXT(abc, ..." at position 0 the comma is at 12, and the length is 12 - 0 - 9 = 3.
    for (size_t at = table.find("LCL_TEXT("); at != std::string::npos; at = table.find("LCL_TEXT(", at + 1))
        ids.push_back(table.substr(at + 9, table.find(',', at) - at - 9));
    // Asserted before the order is checked, because a scan that found no rows would give the loop
    // below nothing to compare and let it pass.
    ASSERT_EQ(ids.size(), 407u);
    // The ids are compared as strings, so the order is by character: "10" would sort before "9".
    // The strict comparison also rules out two equal ids in a row.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    EXPECT_EQ(std::string(LCL__Unknown_command_s), "Unknown command: %s\n");
    EXPECT_EQ(std::string(LCL__Can_t_create_certificate_object), "Can't create certificate object on token.\n");
    EXPECT_EQ(*LCL_info.slotTable[0], LCL__Absent_use_DDP);
}

// The dictionary list made beside the table, with one text changed.
std::string dictionaryList(const std::string& from, const std::string& to) {
    // The text is searched for in its file form, where a line break is written as a backslash and
    // an n; callers therefore pass "\\n".
    std::string list = kt::readFile(std::string(LNG_DIR) + "/policyctl.eng.txt");
    // The tab before and the real newline after make the match cover a whole text at the end of
    // its line, not a part of a longer one. The tab and the newline are kept: at + 1 steps over
    // the tab, and just from.size() characters are replaced. A text that is not found leaves the
    // list unchanged.
    const size_t at = list.find("\t" + from + "\n");
    if (at != std::string::npos) list.replace(at + 1, from.size(), to);
    return list;
}

// A copy of the tool in a tree of its own, whose etc/ holds the dictionaries.
class LanguageTree : public ::testing::Test {
protected:
    void SetUp() override {
        root = kt::makeTempDir("lang");
        // The run uses this copy, so a test can place a dictionary in etc/ without touching the
        // tree the program was built in. The etc/ directory starts empty, which is the state of a
        // missing dictionary.
        ASSERT_EQ(kt::shell("mkdir -p " + root + "/bin " + root + "/etc && cp " + std::string(POLICYCTL_PROGRAM) + " " +
                            root + "/bin/")
                      .status,
                  0);
    }
    // Builds the Russian dictionary for the given stamp and count. One text differs from the
    // English list, which is enough to see in the output which language was used.
    void dictionary(const std::string& stamp, const std::string& count) {
        kt::writeFile(root + "/rus.txt", dictionaryList("List of commands:\\n", "Список команд:\\n"));
        ASSERT_EQ(kt::run({LNGBUILD_PROGRAM, "--stamp", stamp, "--count", count, root + "/rus.txt",
                           root + "/etc/policyctl.rus.lng"})
                      .status,
                  0);
    }
    // The words go to the copied program; the empty second argument is the place where
    // DesktopMarker passes its HOME setting.
    kt::CommandResult run(std::vector<std::string> words) { return tool(words, {}, root + "/bin/policyctl"); }
    std::string root;
};

TEST_F(LanguageTree, RusShowsTheDictionarysTexts) {
    dictionary("950037055", "407");
    // With no other command the tool prints its usage, which contains the one translated text.
    kt::CommandResult r = run({"-rus"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.output, "Список команд:\npolicyctl -activate")) << r.output;
    // English unless a language is chosen; texts printed before -rus stay English.
    r = run({"-list", "-rus"});
    // The missing argument of -list is reported before -rus is reached, so the message and the
    // list after it are in English although a valid dictionary is there.
    EXPECT_TRUE(has(r.output, "Argument required")) << r.output;
    EXPECT_FALSE(has(r.output, "Список")) << r.output;
    EXPECT_TRUE(has(run({}).output, "\nList of commands:\n"));
    // A missing dictionary is no error.
    EXPECT_EQ(run({"-eng", "-ver", "short"}).output, std::string(productVersion()) + "." + productBuild());
}

TEST_F(LanguageTree, ADictionaryOfAnotherTableIsRefused) {
    // Each case gets one of the two values wrong by one and keeps the other right, so the stamp
    // and the count are each shown to be checked by themselves.
    const struct {
        const char* stamp;
        const char* count;
    } cases[] = {{"950037056", "407"}, {"950037055", "406"}};
    for (const auto& c : cases) {
        // lngbuild needs as many rows as the count: the list is cut for a smaller one.
        std::string list = dictionaryList("List of commands:\\n", "Список команд:\\n");
        // Cuts from the last line that starts with "# " to the end of the list. The newline before
        // that line goes too, and the write below puts one back.
        if (std::string(c.count) == "406") list = list.substr(0, list.rfind("\n# "));
        kt::writeFile(root + "/rus.txt", list + "\n");
        // lngbuild has to accept the pair, so that the refusal seen afterwards comes from the tool
        // and not from a dictionary that was not built.
        ASSERT_EQ(kt::run({LNGBUILD_PROGRAM, "--stamp", c.stamp, "--count", c.count, root + "/rus.txt",
                           root + "/etc/policyctl.rus.lng"})
                      .status,
                  0)
            << c.count;
        const kt::CommandResult r = run({"-rus"});
        // A refused dictionary is reported but does not fail the run: the usage follows in English
        // and the status stays 0.
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(startsWith(r.output, "Localization loading failed: ")) << r.output;
        EXPECT_TRUE(has(r.output, "policyctl.rus.lng)\nPolicyCtl 2.2\n")) << r.output;
        EXPECT_TRUE(has(r.output, "\nList of commands:\n")) << r.output;
    }
}

// Scripts a daemon whose policy answers are complete and well formed, with the two changing
// commands needing an administrator. Tests that need other answers stop it, script again and start
// it once more.
class WithDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.script(kPolicy, GET_SETTINGS, {FakeAnswer::reply(kt::rec::bytes(kt::rec::PolicySettings()))});
        daemon.script(kPolicy, SET_SETTINGS, {FakeAnswer::reply(byteReply(1)).needsAdmin()});
        daemon.script(kPolicy, ACTIVATE_DDP, {FakeAnswer::reply().needsAdmin()});
        // The status reply is two records laid end to end, PolicyBase first.
        daemon.script(
            kPolicy, STATUS,
            {FakeAnswer::reply(kt::rec::bytes(kt::rec::PolicyBase()) + kt::rec::bytes(kt::rec::PolicyInfo()))});
        ASSERT_TRUE(daemon.start());
    }
    // The commands sent after the first before of the records.
    std::vector<std::string> sentAfter(size_t before) {
        // The daemon's record grows over the runs of one test, so a caller notes requests().size()
        // before a run and passes it here. The value must not exceed the present count, or the
        // range would be invalid.
        const std::vector<std::string> all = sent(daemon);
        return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
    }
    kt::FakeDaemon daemon;
};

const char kAdminText[] =
    "This command requires admin password.\nTo specify admin password insert -login command before original "
    "command.\n";

TEST_F(WithDaemon, HelpSendsNothingAndLetterCaseIsIgnored) {
    EXPECT_EQ(tool({"-help", "-list"}).status, 0);
    EXPECT_TRUE(daemon.requests().empty());
    // The second spelling has no hyphen as well as lower-case letters, and both must lead to the
    // same requests.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"-LIST", "Lsp"}, std::vector<std::string>{"list", "lsp"}}) {
        const size_t before = daemon.requests().size();
        const kt::CommandResult r = tool(words);
        EXPECT_EQ(r.status, 0) << joined(words) << r.output;
        EXPECT_TRUE(startsWith(r.output, "Current policy\n  Active policy: Default Driver Policy\n")) << r.output;
        EXPECT_EQ(sentAfter(before), (std::vector<std::string>{"5/2", "5/3"})) << joined(words);
    }
}

// The first of two chained commands is refused, which shows that a failure ends the whole line:
// the -list after it must send nothing.
TEST_F(WithDaemon, WithoutLoginAPrivilegedCommandFailsAfterTheAdminText) {
    const kt::CommandResult r = tool({"-activate", "lsp", "ddp", "pass", "-list", "lsp"});
    // 254 marks an execution error, as opposed to 255 for a command line that could not be
    // understood.
    EXPECT_EQ(r.status, 254);
    EXPECT_TRUE(startsWith(r.output, kAdminText)) << r.output;
    EXPECT_TRUE(endsWith(r.output, "Could not set policy parameters\n# Execution error.\n")) << r.output;
    // Nothing after the failed command reached the daemon.
    EXPECT_EQ(sent(daemon), (std::vector<std::string>{"5/3", "5/4"}));
}

// The order of requests shows that the login is not sent ahead. The tool first tries the change
// (5/4), logs in (21/2) once it is refused, and repeats the change if the answer was 1. After any
// other answer here, nothing more is sent.
TEST_F(WithDaemon, LoginAnswers) {
    struct Case {
        uint32_t answer;
        int status;
        std::string verdict;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {1, 0, "Administrator password OK.\n", {"5/3", "5/4", "21/2", "5/4", "5/6"}},
        {3, 254, "Login blocked.\n", {"5/3", "5/4", "21/2"}},
        {2, 254, "Login expired", {"5/3", "5/4", "21/2"}},
        {0, 254, "Wrong admin password.\n", {"5/3", "5/4", "21/2"}},
    };
    for (const Case& c : cases) {
        // The daemon is stopped before its login answer is changed and started again afterwards,
        // so each round runs against one fixed script.
        daemon.stop();
        daemon.scriptLogin(c.answer);
        ASSERT_TRUE(daemon.start());
        const size_t before = daemon.requests().size();
        const kt::CommandResult r = tool({"-login", "admin", "u", "p", "-activate", "lsp", "ddp", "pass"});
        EXPECT_EQ(r.status, c.status) << c.answer << r.output;
        EXPECT_TRUE(startsWith(r.output, c.verdict)) << c.answer << r.output;
        const std::string rest = c.answer == 1 ? "DDP parameters were set\nDefault driver policy was activated\n"
                                               : "Could not set policy parameters\n# Execution error.\n";
        // The exact comparison leaves no room for the admin text that a run without -login would
        // print.
        EXPECT_EQ(r.output, c.verdict + rest);
        EXPECT_EQ(sentAfter(before), c.sent) << c.answer;
        // The record may also hold logins of earlier rounds; they used the same name and password,
        // so the one expected payload fits them all.
        for (const kt::FakeRequest& q : daemon.requests())
            if (q.module == bridge::module::AdminAuth) {
                // Each string is sent as a four-byte length, low byte first, and then its
                // characters: 1 and "u", 1 and "p", 10 bytes together. The s suffix is needed
                // because a plain literal would end at the first zero byte.
                EXPECT_EQ(q.payload, "\1\0\0\0u\1\0\0\0p"s);
            }
    }
}

TEST_F(WithDaemon, RepliesTooShortForTheirRecordAreExecutionErrors) {
    struct Case {
        const char* what;
        ModuleIdType module;
        long command;
        std::string reply;
        std::vector<std::string> words;
    };
    const std::string settings = kt::rec::bytes(kt::rec::PolicySettings());
    // The replies are cut in different ways: one byte missing from a full record, nothing at all,
    // two bytes in place of two records, and two bytes of a login result.
    const Case cases[] = {
        {"settings", kPolicy, GET_SETTINGS, settings.substr(0, settings.size() - 1), {"-set", "lsp", "ddp", "drop"}},
        {"saved byte", kPolicy, SET_SETTINGS, "", {"-set", "lsp", "ddp", "drop"}},
        {"status", kPolicy, STATUS, "ab", {"-list", "lsp"}},
        {"login result", bridge::module::AdminAuth, 2, "\1\0"s, {"-i", "a", "u", "p", "-set", "lsp", "ddp", "drop"}},
    };
    for (const Case& c : cases) {
        daemon.stop();
        // The good answers are scripted anew in every round; otherwise the short reply of the case
        // before would remain and could cause the error that this case is meant to cause.
        daemon.script(kPolicy, GET_SETTINGS, {FakeAnswer::reply(settings)});
        daemon.script(kPolicy, SET_SETTINGS, {FakeAnswer::reply(byteReply(1)).needsAdmin()});
        daemon.script(
            kPolicy, STATUS,
            {FakeAnswer::reply(kt::rec::bytes(kt::rec::PolicyBase()) + kt::rec::bytes(kt::rec::PolicyInfo()))});
        daemon.scriptLogin(1);
        FakeAnswer shortOne = FakeAnswer::reply(c.reply);
        // The short reply keeps the administrator requirement of the answer it replaces, so the
        // run still goes through the login before it receives the empty reply.
        if (c.module == kPolicy && c.command == SET_SETTINGS) shortOne = shortOne.needsAdmin();
        // This must follow the good answers and scriptLogin above, since it replaces one of them.
        daemon.script(c.module, c.command, {shortOne});
        ASSERT_TRUE(daemon.start());
        std::vector<std::string> words = c.words;
        // The login goes in front of the command it serves. Without it the run would also end in
        // 254, but for want of a login and not because of the short reply.
        if (c.command == SET_SETTINGS) words.insert(words.begin(), {"-i", "a", "u", "p"});
        const kt::CommandResult r = tool(words);
        EXPECT_EQ(r.status, 254) << c.what << r.output;
        EXPECT_TRUE(endsWith(r.output, "# Execution error.\n")) << c.what << r.output;
    }
}

// The marker of the desktop control program in the calling user's data directory.
class DesktopMarker : public WithDaemon {
protected:
    // The base class has already started the daemon, so it is stopped before the answers change.
    // Saving settings now works without a login, while activating is refused. An -activate thus
    // saves its settings first and fails afterwards, which gives a failed run that has made a
    // change.
    void SetUp() override {
        WithDaemon::SetUp();
        daemon.stop();
        daemon.script(kPolicy, SET_SETTINGS, {FakeAnswer::reply(byteReply(1))});
        daemon.script(kPolicy, ACTIVATE_DDP, {FakeAnswer::withCode(CommandResponse::Refused)});
        ASSERT_TRUE(daemon.start());
        home = kt::makeTempDir("home");
        ASSERT_EQ(kt::shell("mkdir -p '" + home + "/.config/DUNRO+/Common'").status, 0);
    }
    // The marker holds the process id as plain decimal digits without a newline.
    void mark(pid_t pid) { kt::writeFile(home + "/.config/DUNRO+/Common/tolvane_is_running.pid", std::to_string(pid)); }
    // HOME points into the scratch directory, so a marker in the real home of whoever runs the
    // tests has no influence.
    kt::CommandResult run(const std::vector<std::string>& words) { return tool(words, {"HOME=" + home}); }
    std::string home;
};

const char kGuiNote[] = "Agent GUI is started. The changes made may be not shown in it immediately.\n";

TEST_F(DesktopMarker, ALiveProcessInTheMarkerAddsTheNoteToANormalRun) {
    // The test's own process is certain to be alive for as long as the tool runs.
    mark(getpid());
    // "DDP parameters were set" and its newline are 24 characters and "Current policy" with its
    // newline 15, so this checks that the listing follows the result of -set directly, with no
    // note in between.
    EXPECT_EQ(run({"-set", "lsp", "ddp", "drop", "-list", "lsp"}).output.substr(24, 15), "Current policy\n");
    EXPECT_TRUE(endsWith(run({"-set", "lsp", "ddp", "drop", "-list", "lsp"}).output, kGuiNote));
    // Rows that change nothing make no check.
    EXPECT_FALSE(has(run({"-list", "lsp", "-ver", "short", "-help", "ver"}).output, kGuiNote));
    // A failed run prints no note.
    kt::CommandResult failed = run({"-activate", "lsp", "ddp", "pass"});
    EXPECT_EQ(failed.status, 254);
    EXPECT_FALSE(has(failed.output, kGuiNote));
}

// The first run has no marker, because each test starts with a fresh home directory.
TEST_F(DesktopMarker, ADeadProcessOrNoMarkerAddsNothing) {
    EXPECT_FALSE(has(run({"-set", "lsp", "ddp", "drop"}).output, kGuiNote));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit leaves at once, so the child does not run the exit handlers or flush the buffers it
    // copied from the test process.
    if (child == 0) _exit(0);
    // The child has to be reaped before its id is used. Until then it stays in the process table
    // as a zombie, and its id could still pass for a live process.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    mark(child);
    const kt::CommandResult r = run({"-set", "lsp", "ddp", "drop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(has(r.output, kGuiNote)) << r.output;
}

}  // namespace
