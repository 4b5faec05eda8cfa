// The relay's AJP13 transport: its callbacks and log bridge alone, and whole
// requests to a private Tomcat whose AJP/1.3 connector (with a secret) serves
// a JSP at /distributor/ that answers with a record of what it saw, in a
// network namespace of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "journal/log_ids.h"
#include "kern_log.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "loopback_port.h"
#include "pmp/jk_stub.h"
#include "pmp/jk_stub_callbacks.h"
#include "prodinfo.h"
#include "settingstore/server.h"

namespace {

using PMP::server::jk_stub_response_t;

// Tests the AJP13 transport from three sides: callbacks called directly on a hand-built context,
// configuration read from properties files, and whole requests made through
// jk_stub_request_client_lsp. The Callbacks fixture keeps the answer, the posted body and the read
// position in one context, so successive callback calls continue from one another. The other cases
// write the worker files, call jk_stub_init and end with jk_stub_finit, because a started
// transport keeps the pool size it has read. That transport and the LPARAMS log level are
// process-wide state, so a case has to set or put back what it depends on.
const char kSecret[] = "pmp-ajp13-secret";
const char kCatalina[] = "/usr/share/tomcat10/bin/catalina.sh";
// The first octet sits in the top byte: 0x0A, 0x01, 0x02, 0x03 stand for 10, 1, 2, 3. The dotted
// form is expected back in the error lines and in the address that the JSP reports.
const uint32_t kAgent = 0x0A010203;  // 10.1.2.3
// Goes in with each request as the client's identifier and is expected back from the JSP as
// ssl_session.
const char kClientId[] = "client-7f";
// An upper bound for polling the connector's port, not a fixed delay.
constexpr auto kTomcatDeadline = std::chrono::seconds(240);

// The bytes count up from 0xA0, so the first eight read A0A1A2A3A4A5A6A7, which LogLevelTable
// looks for as the source of a logged line.
TLogIdent requestIdent() {
    TLogIdent ident{};
    for (unsigned i = 0; i < sizeof ident.value; ++i) ident.value[i] = static_cast<unsigned char>(0xA0 + i);
    ident.level = -1;
    ident.kind = 1;
    return ident;
}

// Overwrites both properties files. The URI map names policy_worker, so the workers text passed in
// has to define a worker of that name. The directory is expected to end in a slash, since the file
// names are appended to it directly.
void writeConfig(const std::string& workers) {
    const std::string etc = systemEtcDir();
    kt::shell("mkdir -p '" + etc + "'");
    kt::writeFile(etc + "workers.properties", workers);
    kt::writeFile(etc + "uriworkermap.properties", "/distributor/*=policy_worker\n");
}

// Type, host and pool size reach policy_worker through its reference to worker.template, while
// port and secret are set on the worker itself. An empty secret leaves the secret line out
// altogether instead of writing an empty value. The pool size of 4 differs from the default of 16,
// so a test can tell which configuration is in force.
std::string workersFor(int port, const std::string& secret) {
    return "worker.list=policy_worker\n"
           "worker.template.type=ajp13\n"
           "worker.template.host=127.0.0.1\n"
           "worker.template.connection_pool_size=4\n"
           "worker.policy_worker.reference=worker.template\n"
           "worker.policy_worker.port=" +
           std::to_string(port) + "\n" + (secret.empty() ? "" : "worker.policy_worker.secret=" + secret + "\n");
}

// ---- the callbacks alone ----

struct Callbacks : ::testing::Test {
    jk_stub_response_t response;
    std::string body;
    // The logger itself runs at trace level, so what is dropped in these cases is decided by the
    // LOG_LEVEL setting and not by the logger.
    jk::Logger logger{jk::kLogTrace, jk_callback_log_to_daemon, nullptr};
    // Points at the fixture's own members, so a case can replace the contents of response or body
    // and the next callback sees the change without a new context.
    jk_stub_callback_context_t ctx{&response, &logger, &body, 0};
};

// Header names match in any case, and the cookie is the text between "JSESSIONID=" and the next
// semicolon or the end. With two such cookies the later one wins, so "a" followed by "b" gives
// "b". Policy-Id fills the hash, and compress sets the flag while gzip does not. Selected headers
// are passed on as "name=value" with their spelling kept; pmpx shows that beginning with "pmp" is
// not enough.
TEST_F(Callbacks, AnswerHeadersOneTable) {
    struct Case {
        jk::HeaderList headers;
        std::string cookie, hash;
        bool compressed;
        std::vector<std::string> passed;
    } cases[] = {
        {{{"Set-Cookie", "JSESSIONID=abc; Path=/"}}, "abc", "", false, {}},
        {{{"Set-Cookie", "JSESSIONID=abc"}}, "abc", "", false, {}},
        {{{"set-cookie", "other=1"}, {"SET-COOKIE", "x=2; JSESSIONID=def;"}}, "def", "", false, {}},
        {{{"Set-Cookie", "JSESSIONID=a"}, {"Set-Cookie", "JSESSIONID=b"}}, "b", "", false, {}},
        {{{"Policy-Id", "0A1B"}}, "", "0A1B", false, {}},
        {{{"Content-Encoding", "COMPRESS"}}, "", "", true, {}},
        {{{"Content-Encoding", "gzip"}}, "", "", false, {}},
        {{{"PMP-Timeout", "30"}, {"X-Other", "1"}}, "", "", false, {"PMP-Timeout=30"}},
        {{{"pmp_cmd", "restart"}, {"update_uri", "a b"}, {"UPDATE_CMD", "go"}, {"pmpx", "no"}},
         "",
         "",
         false,
         {"pmp_cmd=restart", "update_uri=a b", "UPDATE_CMD=go"}},
    };
    for (const Case& c : cases) {
        // The rows share the fixture's response, so a cookie or hash left by an earlier row would
        // otherwise be taken for this row's result.
        response = jk_stub_response_t();
        ASSERT_TRUE(jk_stub_callback_start_response(&ctx, 200, "OK", c.headers));
        EXPECT_EQ(response.cookie, c.cookie);
        EXPECT_EQ(response.hash, c.hash);
        EXPECT_EQ(response.compressed, c.compressed);
        EXPECT_EQ(response.headers, c.passed);
    }
}

// The accepted range is 100 to 1000 with both ends included, and the cases 99 and 1001 lie just
// outside it. The refused statuses come with a null reason, so the error line has to be formed
// without one. Four refusals give four lines, hence the two accepted statuses log no error.
TEST_F(Callbacks, StatusOutsideItsRangeIsRefused) {
    LPARAMS::server.JK.LOG_LEVEL.setValue(1);
    kt45::KernLog log;
    for (int status : {99, 1001, 0, -1}) EXPECT_FALSE(jk_stub_callback_start_response(&ctx, status, nullptr, {}));
    for (int status : {100, 1000}) EXPECT_TRUE(jk_stub_callback_start_response(&ctx, status, "x", {}));
    const std::vector<std::string> errors = log.textsOf(LOG_MSG_JK_ERROR);
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_NE(errors[0].find("invalid status 99, reason "), std::string::npos) << errors[0];
}

// The largest length that reserves room is 8388607, one byte below 8 MiB; 8388608 reserves
// nothing. Negative, half-numeric and empty values also reserve nothing. The callback still
// returns true in each row, so an unusable length costs the reservation but not the answer.
TEST_F(Callbacks, ContentLengthSetsRoomOnlyForAPlainNumber) {
    struct Case {
        const char* value;
        // Zero marks a row in which no room may be reserved.
        size_t at_least;
    } cases[] = {{"4096", 4096}, {"8388607", 8388607}, {"8388608", 0}, {"-5", 0}, {"12x", 0}, {"", 0}};
    for (const Case& c : cases) {
        response = jk_stub_response_t();
        // Assigning an empty response need not release the string's old buffer. Without this
        // request to shrink, the capacity from the 8388607 row could still be there when the rows
        // that expect little capacity are checked.
        response.body.shrink_to_fit();
        ASSERT_TRUE(jk_stub_callback_start_response(&ctx, 200, "OK", {{"Content-Length", c.value}}));
        if (c.at_least > 0) {
            EXPECT_GE(response.body.capacity(), c.at_least) << c.value;
        } else {
            // Compared with 4096 and not with zero, because an empty std::string may have a small
            // capacity of its own.
            EXPECT_LT(response.body.capacity(), 4096u) << c.value;
        }
    }
}

// Ten bytes are read through an eight-byte buffer: the first call gives 8, the second the
// remaining 2, and the third returns false with a count of 0. The context's posted count carries
// the position from call to call.
TEST_F(Callbacks, BodyIsReadInPiecesAndThenReportsNoData) {
    // The "no data to post" line has the most detailed information id, which the filter lets
    // through at setting 3 but not at 1.
    LPARAMS::server.JK.LOG_LEVEL.setValue(3);
    kt45::KernLog log;
    body = "0123456789";
    char buffer[8];
    // Starts at a value that no read here can produce, so a callback that left the count unset
    // would show.
    size_t n = 99;
    ASSERT_TRUE(jk_stub_callback_read(&ctx, buffer, 8, &n));
    EXPECT_EQ(std::string(buffer, n), "01234567");
    ASSERT_TRUE(jk_stub_callback_read(&ctx, buffer, 8, &n));
    EXPECT_EQ(std::string(buffer, n), "89");
    EXPECT_FALSE(jk_stub_callback_read(&ctx, buffer, 8, &n));
    EXPECT_EQ(n, 0u);
    body.clear();
    // Clearing the body does not move the read position, which stands at 10 after the reads above.
    // It goes back to 0 so that this call meets an empty body from its beginning.
    ctx.posted = 0;
    EXPECT_FALSE(jk_stub_callback_read(&ctx, buffer, 8, &n));  // an empty body at once
    const std::vector<std::string> lines = log.textsOf(LOG_MSG_JK_INFO_2);
    // One line for each of the two reads that returned false; the two reads that delivered data
    // add none.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("no data to post"), std::string::npos);
    // The setting outlives the case, so it goes back to the level the other cases work with.
    LPARAMS::server.JK.LOG_LEVEL.setValue(1);
}

// Two writes join up to "abc". A null pointer is refused even with a length of 3, and what was
// collected before stays as it was.
TEST_F(Callbacks, WriteAppendsAndRefusesNoData) {
    ASSERT_TRUE(jk_stub_callback_write(&ctx, "ab", 2));
    ASSERT_TRUE(jk_stub_callback_write(&ctx, "c", 1));
    EXPECT_EQ(response.body, "abc");
    EXPECT_FALSE(jk_stub_callback_write(&ctx, nullptr, 3));
    EXPECT_EQ(response.body, "abc");
}

// The setting gives the lowest kit level that is logged: 0 lets through level 6 alone, 1 starts at
// level 3, 2 at level 2 and 3 at level 1. Level 0 is dropped at all four settings, so its entry in
// the id table is not reached. Levels 4 to 6 share the error id.
TEST_F(Callbacks, LogLevelTable) {
    const unsigned kLevels = 7;
    struct Case {
        unsigned setting;
        bool passes[kLevels];  // kit levels 0 .. 6
    } cases[] = {
        {0, {false, false, false, false, false, false, true}},  // _LL_DISABLED
        {1, {false, false, false, true, true, true, true}},     // _LL_EVENTS
        {2, {false, false, true, true, true, true, true}},      // _LL_DETAILS
        {3, {false, true, true, true, true, true, true}},       // _LL_VERBOSE
    };
    const unsigned ids[kLevels] = {LOG_MSG_JK_INFO_2, LOG_MSG_JK_INFO_2, LOG_MSG_JK_INFO, LOG_MSG_JK_WARN,
                                   LOG_MSG_JK_ERROR,  LOG_MSG_JK_ERROR,  LOG_MSG_JK_ERROR};
    const TLogIdent ident = requestIdent();
    for (const Case& c : cases) {
        LPARAMS::server.JK.LOG_LEVEL.setValue(c.setting);
        kt45::KernLog log;
        for (unsigned level = 0; level < kLevels; ++level) {
            jk::Logger with{jk::kLogTrace, jk_callback_log_to_daemon, &ident};
            const std::string line = "line " + std::to_string(level) + " and what is cut off";
            // The length 6 covers "line " and one digit. The text goes on after that, so the
            // callback must respect the length and not run to the terminating zero. The return
            // value is true even when the level filter drops the line.
            ASSERT_TRUE(jk_callback_log_to_daemon(&with, static_cast<int>(level), 6, line.c_str()));
            // Taking the lines empties the recorder, so the next level is judged by its own
            // output.
            const std::vector<kt45::Logged> got = log.take();
            if (!c.passes[level]) {
                EXPECT_TRUE(got.empty()) << c.setting << " " << level;
                continue;
            }
            ASSERT_EQ(got.size(), 1u) << c.setting << " " << level;
            EXPECT_EQ(got[0].id, ids[level]);
            EXPECT_NE(got[0].text.find("JK\tline " + std::to_string(level)), std::string::npos) << got[0].text;
            EXPECT_EQ(got[0].text.find("cut off"), std::string::npos);
            EXPECT_EQ(got[0].source, "A0A1A2A3A4A5A6A7");  // the request's identity
        }
    }
    // A line about no request carries no identity.
    LPARAMS::server.JK.LOG_LEVEL.setValue(1);
    {
        kt45::KernLog log;
        jk::Logger plain{jk::kLogTrace, jk_callback_log_to_daemon, nullptr};
        ASSERT_TRUE(jk_callback_log_to_daemon(&plain, 4, 3, "abc"));
        const std::vector<kt45::Logged> got = log.take();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].source.find("A0A1"), std::string::npos) << got[0].source;
    }
    jk::Logger none{jk::kLogTrace, jk_callback_log_to_daemon, nullptr};
    // A missing text and a missing logger are both refused with false, in contrast to a line that
    // is merely filtered out.
    EXPECT_FALSE(jk_callback_log_to_daemon(&none, 4, 3, nullptr));
    EXPECT_FALSE(jk_callback_log_to_daemon(nullptr, 4, 3, "abc"));
    LPARAMS::server.JK.LOG_LEVEL.setValue(1);
}

// ---- configuration without a server ----

TEST(JkConfig, InitNeedsBothFilesAndAWorkerList) {
    // Other cases leave these files behind in the same directory, so they are removed first to
    // make the missing-file checks meaningful.
    const std::string etc = systemEtcDir();
    kt::shell("mkdir -p '" + etc + "' && rm -f '" + etc + "workers.properties' '" + etc + "uriworkermap.properties'");
    EXPECT_FALSE(jk_stub_init(std::string(), 2));
    // With no usable configuration the getters still answer, with 0 threads, port 0 and the word
    // "unspecified" for the host.
    EXPECT_EQ(jk_stub_get_worker_threads(), 0u);
    EXPECT_EQ(jk_stub_get_worker_host(), "unspecified");
    EXPECT_EQ(jk_stub_get_worker_port(), 0u);

    kt::writeFile(etc + "uriworkermap.properties", "/distributor/*=policy_worker\n");
    EXPECT_FALSE(jk_stub_init(std::string(), 2));  // workers.properties still missing
    kt::writeFile(etc + "workers.properties", "worker.policy_worker.port=8009\n");
    EXPECT_FALSE(jk_stub_init(std::string(), 2));  // no worker.list

    kt::writeFile(etc + "workers.properties", "worker.list=policy_worker\nworker.policy_worker.port=8011\n");
    ASSERT_TRUE(jk_stub_init(std::string(), 2));
    EXPECT_EQ(jk_stub_get_worker_threads(), 16u);  // the default pool size
    // The host was left out of this file, and the getter says so instead of naming a default,
    // while the port is the 8011 that was written.
    EXPECT_EQ(jk_stub_get_worker_host(), "unspecified");
    EXPECT_EQ(jk_stub_get_worker_port(), 8011u);

    // A changed size counts only after finit and init.
    kt::writeFile(etc + "workers.properties", workersFor(8012, ""));
    // The new file with a size of 4 is already on disk, but the running transport still answers
    // with the 16 it read when it started.
    EXPECT_EQ(jk_stub_get_worker_threads(), 16u);
    jk_stub_finit();
    // No jk_stub_init stands between the finit above and this call: asking for the size loads the
    // configuration by itself. That is also why the case needs another finit at its end.
    EXPECT_EQ(jk_stub_get_worker_threads(), 4u);
    EXPECT_EQ(jk_stub_get_worker_host(), "127.0.0.1");
    EXPECT_EQ(jk_stub_get_worker_port(), 8012u);
    jk_stub_finit();
}

TEST(JkConfig, NoServerListeningFailsTheRequest) {
    KT_REQUIRE_ROOT();
    // Port 1 of the loopback in a namespace of its own: nothing listens.
    std::thread t([] {
        // On Linux this moves the calling thread alone into the new network namespace, so the work
        // runs on a thread of its own and the main thread keeps its network. An ASSERT inside the
        // lambda returns from the lambda, and the join still follows.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        // A new namespace starts with its loopback interface down. It is brought up so that the
        // attempt meets a closed port and not a missing network.
        kt::shell("ip link set lo up");
        writeConfig(workersFor(1, kSecret));
        ASSERT_TRUE(jk_stub_init(std::string(), 2));
        LPARAMS::server.JK.LOG_LEVEL.setValue(1);
        kt45::KernLog log;
        jk_stub_response_t response;
        // Set beforehand to show that a request clears the flag even when no answer arrives.
        response.compressed = true;
        EXPECT_FALSE(
            jk_stub_request_client_lsp(kAgent, kClientId, nullptr, 0, "&a=1", true, "", response, requestIdent()));
        EXPECT_FALSE(response.compressed);
        const std::vector<std::string> errors = log.textsOf(LOG_MSG_JK_ERROR);
        ASSERT_FALSE(errors.empty());
        // The last line is the one examined, because the transport may log details of the failed
        // connection before it reports the outcome.
        EXPECT_NE(errors.back().find("[10.1.2.3] service() failed error 500"), std::string::npos) << errors.back();
        jk_stub_finit();
    });
    t.join();
}

// The first three hosts count as loopback: the usual address, another one from the same 127 block,
// and the name localhost. The fourth lies outside, and its warning must name host and port and say
// that the link has no TLS.
TEST(JkConfig, NonLoopbackWorkerIsNamedOncePerStart) {
    struct Case {
        const char* host;
        bool warned;
    } cases[] = {{"127.0.0.1", false}, {"127.8.9.10", false}, {"localhost", false}, {"192.0.2.7", true}};
    for (const Case& c : cases) {
        writeConfig("worker.list=policy_worker\nworker.policy_worker.host=" + std::string(c.host) +
                    "\nworker.policy_worker.port=8009\n");
        kt45::KernLog log;
        ASSERT_TRUE(jk_stub_init(std::string(), 2));
        ASSERT_TRUE(jk_stub_init(std::string(), 2));  // already started: no second line
        const std::vector<std::string> warnings = log.textsOf(LOG_MSG_JK_WARN);
        // Finishing here, after the lines were collected and before the checks, lets the next row
        // read its own file and leaves nothing started if an assertion ends the case.
        jk_stub_finit();
        ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.host;
        if (c.warned) {
            EXPECT_NE(warnings[0].find("192.0.2.7:8009"), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find("without TLS"), std::string::npos) << warnings[0];
        }
    }
}

// ---- against Tomcat ----

// One Tomcat for the cases of this process, in a network namespace that
// the process's main thread (where the cases run) entered.
class JkTomcat : public ::testing::Test {
protected:
    // Runs once for the suite and records a reason in skip_ where something is missing, which
    // SetUp turns into a skip of each case. The order matters: the namespace comes before the
    // ports are picked, so they are free in the network that is used, and before the fork, so
    // Tomcat inherits it.
    static void SetUpTestSuite() {
        if (!kt::isRoot()) {
            skip_ = "needs root for a network namespace of its own";
            return;
        }
        if (access(kCatalina, X_OK) != 0 || !kt::haveProgram("tomcat10-instance-create")) {
            skip_ = "needs tomcat10-user and tomcat10-common";
            return;
        }
        if (unshare(CLONE_NEWNET) != 0 || kt::shell("ip link set lo up").status != 0) {
            skip_ = "cannot make a network namespace";
            return;
        }
        port_ = freePort();
        base_ = kt::makeTempDir("tomcat") + "/base";
        // The two ports given here end up unused, because the server.xml that the tool creates is
        // replaced by the next step.
        const kt::CommandResult made = kt::run(
            {"tomcat10-instance-create", "-p", std::to_string(freePort()), "-c", std::to_string(freePort()), base_});
        ASSERT_EQ(made.status, 0) << made.output;
        kt::writeFile(base_ + "/conf/server.xml", serverXml(port_));
        // Automatic deployment is off in serverXml, so the application directory and its JSP have
        // to be in place before Tomcat starts. The directory name gives the /distributor path.
        kt::shell("mkdir -p '" + base_ + "/webapps/distributor'");
        kt::writeFile(base_ + "/webapps/distributor/index.jsp", kt::readFile(std::string(PMP_JSP_DIR) + "/index.jsp"));
        pid_ = fork();
        // The child leaves through _exit if anything fails, so the test program's exit handlers
        // and buffered output do not run a second time. Status 126 means that the log could not be
        // opened, 127 that the script could not be executed.
        if (pid_ == 0) {
            const std::string log = base_ + "/logs/run.log";
            if (freopen(log.c_str(), "w", stdout) == nullptr) _exit(126);
            // Sends the error stream to the same file, which the parent prints if the port does
            // not open in time.
            dup2(fileno(stdout), 2);
            // The base is this test's private instance, while the home stays the installed Tomcat
            // that it shares.
            setenv("CATALINA_BASE", base_.c_str(), 1);
            setenv("CATALINA_HOME", "/usr/share/tomcat10", 1);
            setenv("CATALINA_PID", (base_ + "/catalina.pid").c_str(), 1);
            // "run" keeps Tomcat in the foreground instead of detaching it, so pid_ remains the
            // process to signal at the end.
            execl(kCatalina, kCatalina, "run", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(kt::eventually([] { return accepts(port_); }, kTomcatDeadline))
            << kt::readFile(base_ + "/logs/run.log");
    }
    static void TearDownTestSuite() {
        // After a skipped set-up pid_ is still -1 and there is no child to end.
        if (pid_ > 0) kt::endChild(pid_, SIGTERM);
        pid_ = -1;
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        // Catches a suite set-up that failed before it had a child: pid_ is not positive then, and
        // the case stops before it talks to a server that is not there.
        ASSERT_GT(pid_, 0);
        LPARAMS::server.JK.LOG_LEVEL.setValue(1);
        writeConfig(workersFor(port_, kSecret));
        ASSERT_TRUE(jk_stub_init(std::string(), 2));
    }
    // GoogleTest calls this after a skipped SetUp too, so finit also runs where no init took
    // place.
    void TearDown() override { jk_stub_finit(); }

    static int freePort() { return pmpt::freePort(); }
    static bool accepts(int port) { return pmpt::accepts(port); }
    // The shutdown port is switched off with -1, so the server is ended by a signal. AJP is the
    // one connector, and it carries the same secret that SetUp writes for the client.
    static std::string serverXml(int port) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<Server port=\"-1\" shutdown=\"SHUTDOWN\">\n"
               "  <Service name=\"Catalina\">\n"
               "    <Connector protocol=\"AJP/1.3\" address=\"127.0.0.1\" port=\"" +
               std::to_string(port) + "\" secret=\"" + kSecret +
               "\" maxParameterCount=\"1000\"/>\n"
               "    <Engine name=\"Catalina\" defaultHost=\"localhost\">\n"
               "      <Host name=\"localhost\" appBase=\"webapps\" unpackWARs=\"false\" autoDeploy=\"false\"/>\n"
               "    </Engine>\n"
               "  </Service>\n"
               "</Server>\n";
    }

    // The record of the JSP: "name=value" lines, the headers in order, the
    // body after "body=".
    struct Record {
        std::map<std::string, std::string> fields;
        // A list and not a map, so that the tests can compare the order and the exact number of
        // headers.
        std::vector<std::string> headers;
        std::string body;
    };
    // The body is split off first, because it may itself hold line breaks and equal signs. From
    // "method=GET", "header Cookie=x" and "body=hi" on three lines come the field method with GET,
    // the header "cookie=x" and the body "hi". Without a body line the whole text is read as
    // fields and the body stays empty.
    static Record parse(const std::string& text) {
        Record r;
        const size_t at = text.find("\nbody=");
        std::istringstream lines(text.substr(0, at));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.compare(0, 7, "header ") == 0) {
                const std::string h = line.substr(7);
                std::string name = h.substr(0, h.find('='));
                // Lower-cases the name alone, so the spelling in which the server reports it does
                // not matter while the value is compared exactly. The cast avoids passing a
                // negative char to tolower.
                for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
                r.headers.push_back(name + h.substr(name.size()));
            } else if (line.find('=') != std::string::npos) {
                // Cuts at the first equal sign, so "query=hash=ab12&agent=x" keeps
                // "hash=ab12&agent=x" as its value.
                r.fields[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
            }
        }
        // The 6 is the length of the line break plus "body=".
        if (at != std::string::npos) r.body = text.substr(at + 6);
        return r;
    }

    static std::string skip_;
    static pid_t pid_;
    static int port_;
    static std::string base_;
};

std::string JkTomcat::skip_;
pid_t JkTomcat::pid_ = -1;
int JkTomcat::port_ = -1;
std::string JkTomcat::base_;

TEST_F(JkTomcat, TheServerSeesTheAgentsRequest) {
    std::string body;
    // Builds 20480 bytes of repeating letters, more than one AJP packet holds, so the body has to
    // be fetched in several pieces. The pattern would show a lost or swapped piece.
    for (size_t i = 0; body.size() < 20 * 1024; ++i) body += static_cast<char>('a' + i % 26);
    const std::string cookie = "C0FFEE42";
    jk_stub_response_t response;
    ASSERT_TRUE(jk_stub_request_client_lsp(kAgent, kClientId, cookie.data(), cookie.size(), "&hash=ab12&agent=x", true,
                                           body, response, requestIdent()));
    const Record r = parse(response.body);
    // The request reaches Tomcat over plain loopback AJP, yet the JSP must see what the relay
    // states on the agent's behalf: a secure https request to distributor on port 443, coming from
    // the agent's address.
    EXPECT_EQ(r.fields.at("secure"), "true");
    EXPECT_EQ(r.fields.at("scheme"), "https");
    EXPECT_EQ(r.fields.at("server"), "distributor");
    EXPECT_EQ(r.fields.at("port"), "443");
    EXPECT_EQ(r.fields.at("remote"), "10.1.2.3");
    // The method is GET although a body goes with it.
    EXPECT_EQ(r.fields.at("method"), "GET");
    EXPECT_EQ(r.fields.at("uri"), "/distributor/");
    // The leading ampersand of the query handed over is gone when the server sees it.
    EXPECT_EQ(r.fields.at("query"), "hash=ab12&agent=x");
    EXPECT_EQ(r.fields.at("ssl_session"), kClientId);
    // The whole list is compared, so an additional header would fail too. The cookie value arrives
    // wrapped as JSESSIONID, and accept-encoding belongs to the true flag in the call.
    EXPECT_EQ(r.headers, (std::vector<std::string>{"content-length=20480", "cookie=JSESSIONID=C0FFEE42",
                                                   "accept-encoding=compress"}));
    EXPECT_EQ(r.fields.at("body_length"), "20480");
    // Compared inside EXPECT_TRUE so that a mismatch prints a length and not two bodies of 20 KiB.
    EXPECT_TRUE(r.body == body) << "body of " << r.body.size() << " bytes differs";
}

TEST_F(JkTomcat, AnAgentWithoutCookieBodyOrVersion4SendsOnlyContentLength) {
    const std::string bad_cookie = "a;b=c";  // not all cookie octets: as if absent
    // The first round passes no cookie, the second an unusable one; both must lead to the same
    // request.
    for (const char* cookie : {static_cast<const char*>(nullptr), bad_cookie.c_str()}) {
        jk_stub_response_t response;
        ASSERT_TRUE(jk_stub_request_client_lsp(kAgent, kClientId, cookie, cookie ? bad_cookie.size() : 0, "", false, "",
                                               response, requestIdent()));
        const Record r = parse(response.body);
        EXPECT_EQ(r.headers, (std::vector<std::string>{"content-length=0"}));
        // "null" is what the JSP prints when the request has no query string at all, which is how
        // an empty query is sent.
        EXPECT_EQ(r.fields.at("query"), "null");
        EXPECT_EQ(r.fields.at("body_length"), "0");
    }
}

TEST_F(JkTomcat, AnswerHeadersReachTheResponse) {
    jk_stub_response_t response;
    // The hdr parameters tell the JSP which headers to answer with. The first decodes to
    // "JSESSIONID=abc; Path=/", of which "abc" remains as the cookie. X-Other goes along to show
    // that an unrelated header is left out.
    ASSERT_TRUE(jk_stub_request_client_lsp(
        kAgent, kClientId, nullptr, 0,
        "&hdr=Set-Cookie:JSESSIONID%3Dabc%3B%20Path%3D/&hdr=Policy-Id:0A1B&hdr=PMP-Timeout:30&hdr=X-Other:1"
        "&hdr=Content-Encoding:compress",
        false, "", response, requestIdent()));
    EXPECT_EQ(response.cookie, "abc");
    EXPECT_EQ(response.hash, "0A1B");
    EXPECT_TRUE(response.compressed);
    EXPECT_EQ(response.headers, (std::vector<std::string>{"PMP-Timeout=30"}));
}

TEST_F(JkTomcat, NotFoundFailsAlthoughItsAnswerWasRead) {
    kt45::KernLog log;
    jk_stub_response_t response;
    EXPECT_FALSE(jk_stub_request_client_lsp(kAgent, kClientId, nullptr, 0, "&status=404&hdr=PMP-Timeout:30", false, "",
                                            response, requestIdent()));
    // The call returned false, yet headers and body are filled in, so a caller has to go by the
    // return value and not by whether the response is empty.
    EXPECT_EQ(response.headers, (std::vector<std::string>{"PMP-Timeout=30"}));
    EXPECT_NE(response.body.find("server=distributor"), std::string::npos);
    const std::vector<std::string> errors = log.textsOf(LOG_MSG_JK_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("[10.1.2.3] service() received http error code 404"), std::string::npos) << errors[0];
    EXPECT_EQ(jk_stub_get_worker_host(), "127.0.0.1");
    EXPECT_EQ(jk_stub_get_worker_port(), static_cast<unsigned>(port_));
}

TEST_F(JkTomcat, AWrongOrMissingSecretIsRefused) {
    for (const std::string secret : {"wrong-secret", ""}) {
        // SetUp has already started the transport with the right secret. It has to be finished
        // first, or the new file would not be read.
        jk_stub_finit();
        writeConfig(workersFor(port_, secret));
        ASSERT_TRUE(jk_stub_init(std::string(), 2));
        kt45::KernLog log;
        jk_stub_response_t response;
        EXPECT_FALSE(jk_stub_request_client_lsp(kAgent, kClientId, nullptr, 0, "", false, "", response, requestIdent()))
            << secret;
        // The JSP's record begins its server line with this text, so its absence shows that the
        // page's answer did not get through.
        EXPECT_EQ(response.body.find("server=distributor"), std::string::npos);
        EXPECT_FALSE(log.textsOf(LOG_MSG_JK_ERROR).empty());
    }
}

TEST_F(JkTomcat, ConnectionsAreReusedAndNoLineCarriesCookieOrBody) {
    LPARAMS::server.JK.LOG_LEVEL.setValue(3);  // every kit line
    kt45::KernLog log;
    const std::string cookie = "SECRETCOOKIE9";
    // 11 characters plus 9000 make 9011 bytes.
    const std::string body = "SECRETBODY-" + std::string(9000, 'z');  // past one body packet
    for (int i = 0; i < 5; ++i) {
        jk_stub_response_t response;
        ASSERT_TRUE(jk_stub_request_client_lsp(kAgent, kClientId, cookie.data(), cookie.size(),
                                               "&n=" + std::to_string(i), false, body, response, requestIdent()));
        EXPECT_EQ(parse(response.body).body, body);
    }
    // Each request gave its connection back to the pool: one is open.
    const kt::CommandResult ss =
        kt::shell("ss -Htn state established '( dport = :" + std::to_string(port_) + " )' | wc -l");
    // The filter matches the destination port, which counts the client's side of a connection and
    // not the server's. Five requests in a row leave one connection although the pool may hold
    // four.
    EXPECT_EQ(ss.output, "1\n");
    const std::vector<kt45::Logged> lines = log.take();
    EXPECT_FALSE(lines.empty());
    // Looks through lines of all levels, because a detailed trace is where request contents would
    // be most likely to appear.
    for (const kt45::Logged& l : lines) {
        EXPECT_EQ(l.text.find("SECRETCOOKIE"), std::string::npos) << l.text;
        EXPECT_EQ(l.text.find("SECRETBODY"), std::string::npos) << l.text;
    }
}

}  // namespace
