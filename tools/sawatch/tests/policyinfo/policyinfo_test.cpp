// The policy views against the stand-in daemon: "-p" prints the summary as it
// is, with the diagnostic block only when there is one; "-pp" prints both
// policies field by field, with the kind and log-level names, the
// certificate status only where it tells something, and nothing but its
// error line when the daemon does not answer. The shipped program runs both.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "consolekit/sessions_pool.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records.h"
#include "kt/support.h"
#include "sawatch/monitor_main.h"
#include "sawatch/policyinfo.h"

namespace {

using A = kt::FakeAnswer;
const ModuleIdType kPolicy = bridge::module::Policy;
const ModuleIdType kCluster = bridge::module::Cluster;
const int32_t kTime = 1700000000;

// ctime_r() ends its text with a newline, so keeping 24 characters leaves the date alone. It uses
// the local time zone, so the expected texts follow the zone the test runs in.
std::string when(int32_t t = kTime) {
    const time_t at = t;
    char buffer[64];
    return std::string(ctime_r(&at, buffer), 24);
}

// Kind 2 with a path is a policy taken from a file: the summary shows it as "File: /etc/p.lsp",
// the details as "System File".
kt::rec::PolicyBase filePolicy() {
    kt::rec::PolicyBase p;
    p.kind = 2;
    p.path = "/etc/p.lsp";
    return p;
}

// The cast assigns just the PolicyBase part, so the fields PolicyInfo adds keep their defaults
// apart from the title and the time set here. Tests that need an error or a certificate add it to
// the result.
kt::rec::PolicyInfo activeFile(const char* title = "T") {
    kt::rec::PolicyInfo i;
    static_cast<kt::rec::PolicyBase&>(i) = filePolicy();
    i.title = title;
    i.activated = kTime;
    return i;
}

// The required policy goes first and the active one last. The test that cuts a reply short relies
// on this order: the bytes it drops belong to the active policy.
std::string status(const kt::rec::PolicyBase& required, const kt::rec::PolicyInfo& active) {
    return kt::rec::bytes(required) + kt::rec::bytes(active);
}

// The view runs inside the test process and so uses its session pool, whereas kt::run() further
// down runs the shipped program.
template <class F>
std::string printed(F view) {
    testing::internal::CaptureStdout();
    view();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The session pool is a singleton that outlives a single test, so the policy session is closed
// before and after each one. Otherwise a view could go on using a connection to a daemon that an
// earlier test has stopped.
class PolicyViewTest : public ::testing::Test {
protected:
    void SetUp() override { SessionsPool::Instance().CloseSession(SESSION_POLICY); }
    void TearDown() override {
        SessionsPool::Instance().CloseSession(SESSION_POLICY);
        daemon.stop();
    }
    kt::FakeDaemon daemon;
};

TEST_F(PolicyViewTest, SummaryIsPrintedLiterallyWithItsDiagnostic) {
    kt::rec::PolicyInfo failed = activeFile();
    failed.lastError = "x";
    kt::rec::PolicyInfo warned = activeFile();
    warned.lastError = "#warn: w";
    // The percent title must come out unchanged, which it would not if the view passed it to
    // printf() as a format. In the warning case the "#warn: " mark is dropped and "w" alone
    // reaches the diagnostic block.
    const struct {
        const char* name;
        kt::rec::PolicyInfo active;
        std::string out;
    } cases[] = {
        {"plain", activeFile(),
         "Current Policy:\n  Type: System policy\n  Source: File: /etc/p.lsp\n  Title: T\n  Activated: " + when() +
             "\n"},
        {"percent", activeFile("100% %s"),
         "Current Policy:\n  Type: System policy\n  Source: File: /etc/p.lsp\n  Title: 100% %s\n  Activated: " +
             when() + "\n"},
        {"diagnostic", failed,
         "Current Policy:\n  Type: System policy\n  Source: File: /etc/p.lsp\n  Title: T\n  Activated: " + when() +
             "\nDiagnostic:\n  x\n"},
        {"warning", warned,
         "Current Policy:\n  Type: System policy\n  Source: File: /etc/p.lsp\n  Title: T\n  Activated: " + when() +
             "\nDiagnostic:\n  w\n"},
    };
    std::vector<A> answers;
    // One reply is queued per case in table order, so the view printed for a case has to receive
    // that case's policy.
    for (const auto& c : cases) answers.push_back(A::reply(status(filePolicy(), c.active)));
    daemon.script(kPolicy, 2, answers);
    // Cluster word 0 adds no line to the summary; the word 1 used further down adds "HA node type:
    // Node passive".
    daemon.script(kCluster, 3, {A::reply(kt::rec::word(0))});
    ASSERT_TRUE(daemon.start());
    for (const auto& c : cases) EXPECT_EQ(printed(MON::PolicyInfo), c.out) << c.name;
}

// No daemon is started here. Called directly, the view prints its own failure text; the shipped
// program in the same situation ends with status 23 and the bridge error instead.
TEST_F(PolicyViewTest, SummaryWithoutServiceIsTheFailureText) {
    EXPECT_EQ(printed(MON::PolicyInfo), "Error: Service isn't running.\n");
}

// The fixed parts repeat values set in the loop of the next test, so the two must change together.
// logLevel appears twice because both policies are given the same level.
std::string details(const std::string& requestType, const std::string& activeType, const std::string& logLevel,
                    const std::string& certPresent, const std::string& diagnostic) {
    return "LSP request:\n\ttype: " + requestType +
           "\n\tfile path: /etc/p.lsp\n\tpmp servers: srv\n\tcert subject: CN=req\n\tlog level: " + logLevel +
           "\n\nLSP active:\n\ttype: " + activeType +
           "\n\tfile path: /etc/a.lsp\n\tpmp servers: srv2\n\tpmp cert subject: CN=s\n\tpmp cert issuer: "
           "CN=ca\n\tpmp cert serial: 0A\n\tpmp cert key alg: RSA\n\tpmp log level: " +
           logLevel + "\n\ttitle: T\n\thash: h1\n\ttime: " + when() +
           "\n\tin progress: false\n\tfrom DB: true\n\tcert present: " + certPresent +
           "\n\tconnected to HMC: true\n\tlast error: e\n\tdiagnostic: " + diagnostic + "\n\n";
}

TEST_F(PolicyViewTest, DetailsShowBothPoliciesFieldByField) {
    struct Case {
        const char* name;
        // Kinds 0 to 3 are shown as DDP, System HMC, System File and System PMP; an active kind of
        // 7 also falls back to DDP, while log level 7 becomes "unknown".
        int32_t requiredKind, activeKind, logLevel, auth;
        bool credentials;
        std::string out;
    };
    // The "e" comes from lastError. When credentials are missing, the view names the missing
    // certificate or preshared key in its place.
    const std::string failure = "Error: loading policy failed: e";
    const Case cases[] = {
        {"files", 2, 2, 1, 0, true,
         details("System File", "System File", "EVENTS", "true",
                 "System policy 'T' "
                 "activated at " +
                     when() +
                     " from Config "
                     "DB\nDiagnosis: "
                     "e")},
        {"ddp and unknown kinds", 0, 7, 7, 0, true, details("DDP", "DDP", "unknown", "true", failure)},
        {"server", 1, 3, 3, 0, false,
         details("System HMC", "System PMP", "VERBOSE", "false, status: 5",
                 "Error: loading policy failed: "
                 "Personal certificate is missing")},
        {"preshared key", 1, 3, 2, 1, false,
         details("System HMC", "System PMP", "DETAILS", "false",
                 "Error: loading policy failed: Preshared key is missing: ")},
    };
    std::vector<A> answers;
    // The two policies get different servers, paths and certificate subjects, so a field printed
    // from the wrong one shows up as a mismatch.
    for (const Case& c : cases) {
        kt::rec::PolicyBase required = filePolicy();
        required.kind = c.requiredKind;
        required.servers = "srv";
        required.certSubject = "CN=req";
        required.logLevel = c.logLevel;
        // Matters when credentials are missing: with auth 0 the text speaks of a personal
        // certificate, with auth 1 of a preshared key.
        required.auth = c.auth;
        kt::rec::PolicyInfo active = activeFile();
        active.kind = c.activeKind;
        active.path = "/etc/a.lsp";
        active.servers = "srv2";
        active.logLevel = c.logLevel;
        active.fromDb = true;
        active.connected = true;
        active.credentials = c.credentials;
        active.digest = "h1";
        active.lastError = "e";
        active.pmpCertSubject = "CN=s";
        active.pmpCertIssuer = "CN=ca";
        active.pmpCertSerial = "0A";
        active.pmpCertKeyAlg = 1;
        // Set in every case but expected in one: the "server" case prints "false, status: 5". The
        // status stays out when credentials are present or a preshared key is used.
        active.certStatus = 5;
        answers.push_back(A::reply(status(required, active)));
    }
    daemon.script(kPolicy, 2, answers);
    ASSERT_TRUE(daemon.start());
    for (const Case& c : cases) EXPECT_EQ(printed(MON::PolicyInfoDetails), c.out) << c.name;
}

TEST_F(PolicyViewTest, DetailsWithoutAnAnswerPrintOneLine) {
    // The daemon does answer, but with a refusal code and no policies, and the view must treat
    // that as no answer.
    daemon.script(kPolicy, 2, {A::withCode(CommandResponse::Refused)});
    ASSERT_TRUE(daemon.start());
    EXPECT_EQ(printed(MON::PolicyInfoDetails), "PolicyInfo Error: no answer\n");
}

TEST_F(PolicyViewTest, TheShippedProgramRunsBothViews) {
    bool p = false, pp = false;
    for (const MON::CommandRow& row : MON::CommandTable(MON::ShippedHandlers())) {
        p = p || std::string(row.word) == "-p";
        pp = pp || std::string(row.word) == "-pp";
    }
    EXPECT_TRUE(p);
    EXPECT_TRUE(pp);
    // This one policy reply has to serve both program runs below.
    daemon.script(kPolicy, 2, {A::reply(status(filePolicy(), activeFile()))});
    daemon.script(kCluster, 3, {A::reply(kt::rec::word(1))});
    ASSERT_TRUE(daemon.start());
    const kt::CommandResult summary = kt::run({SAWATCH_PROGRAM, "-p"});
    EXPECT_EQ(summary.status, 0);
    EXPECT_EQ(summary.output,
              "Current Policy:\n  Type: System policy\n  Source: File: /etc/p.lsp\n  Title: T\n  "
              "Activated: " +
                  when() + "\nHA node type: Node passive\n");
    // The table holds "-pp", so this run also shows that the program accepts the word in capitals.
    const kt::CommandResult detail = kt::run({SAWATCH_PROGRAM, "-PP"});
    EXPECT_EQ(detail.status, 0);
    // rfind() from position 0 can match just at the start, so this is a prefix test: 0 means the
    // output begins with this text.
    EXPECT_EQ(detail.output.rfind("LSP request:\n\ttype: System File\n\tfile path: /etc/p.lsp\n", 0), 0u)
        << detail.output;
    EXPECT_NE(detail.output.find("\tfrom DB: false\n"), std::string::npos);
}

TEST_F(PolicyViewTest, NoDaemonOrACutStatusEndsTheProgramAsABridgeError) {
    const std::string bridgeError = "tunneld command bridge read/write error\n";
    // First without a daemon, then with a cut reply: both must give the same status and text.
    for (const char* view : {"-p", "-pp"}) {
        const kt::CommandResult run = kt::run({SAWATCH_PROGRAM, view});
        EXPECT_EQ(run.status, 23) << view;
        EXPECT_EQ(run.output, bridgeError) << view;
    }
    const std::string whole = status(filePolicy(), activeFile());
    // The required policy is still whole and the active one lacks its last 4 bytes. The exact
    // match below means the program may print nothing of what it had read by then.
    daemon.script(kPolicy, 2, {A::reply(whole.substr(0, whole.size() - 4))});
    daemon.script(kCluster, 3, {A::reply(kt::rec::word(0))});
    ASSERT_TRUE(daemon.start());
    for (const char* view : {"-p", "-pp"}) {
        const kt::CommandResult run = kt::run({SAWATCH_PROGRAM, view});
        EXPECT_EQ(run.status, 23) << view;
        EXPECT_EQ(run.output, bridgeError) << view;
    }
}

}  // namespace
