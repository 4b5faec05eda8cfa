// The policy controller against the stand-in daemon: the status line and the
// summary of pairs of required and active policies, the diagnoses, the
// cluster line, the settings both ways, the activations with their payloads,
// and the lock after a cut reply.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmdlink/stream.h"
#include "consolekit/ctrl_lock.h"
#include "consolekit/lsp_controller.h"
#include "consolekit/sessions_pool.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records.h"
#include "kt/support.h"

namespace {

using A = kt::FakeAnswer;
using Info = LSPController::InfoType;

const ModuleIdType kPolicy = bridge::module::Policy;
const ModuleIdType kCluster = bridge::module::Cluster;
// A fixed activation time. Expected texts get it through when(), because ctime gives local time
// and the text depends on the time zone of the machine.
const int32_t kTime = 1700000000;

std::string text(const std::string& s) {
    std::string out;
    CommandStreamOut(out) << s;
    return out;
}

// ctime's text without its line end.
std::string when(int32_t t = kTime) {
    // ctime_r writes 24 characters, a line end and a null, 26 bytes in all; the first 24 are kept.
    const time_t at = t;
    char buffer[64];
    return std::string(ctime_r(&at, buffer), 24);
}

// A status reply is the required policy's record with the active policy's record right behind it.
// The controller draws its verdict from both.
std::string status(const kt::rec::PolicyBase& required, const kt::rec::PolicyInfo& active) {
    return kt::rec::bytes(required) + kt::rec::bytes(active);
}

kt::rec::PolicyBase filePolicy(const char* path = "/p") {
    kt::rec::PolicyBase p;
    p.kind = 2;
    p.path = path;
    return p;
}

kt::rec::PolicyInfo activeFile(const char* path = "/p") {
    kt::rec::PolicyInfo i;
    // Assigns only the base part, so the fields that PolicyInfo adds keep their defaults.
    static_cast<kt::rec::PolicyBase&>(i) = filePolicy(path);
    i.title = "T";
    i.activated = kTime;
    return i;
}

class LspTest : public ::testing::Test {
protected:
    // The pool outlives each case, so a session to an earlier case's daemon has to be closed
    // before the next case connects.
    void SetUp() override { SessionsPool::Instance().CloseSession(SESSION_POLICY); }
    void TearDown() override {
        SessionsPool::Instance().CloseSession(SESSION_POLICY);
        daemon.stop();
    }
    std::vector<kt::FakeRequest> sent(ModuleIdType module, long command) const {
        std::vector<kt::FakeRequest> out;
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == module && r.command == command) out.push_back(r);
        return out;
    }
    kt::FakeDaemon daemon;
    LSPController ctl;
};

struct StatusCase {
    const char* name;
    kt::rec::PolicyBase required;
    kt::rec::PolicyInfo active;
    std::string line;
    Info kind;
};

// The order here is the order of the scripted answers, one per case. Records are changed and used
// again: push_back stores a copy, so earlier cases keep their values, but a field set for one case
// stays set for those built from the same record later.
std::vector<StatusCase> statusCases() {
    std::vector<StatusCase> cases;
    kt::rec::PolicyBase ddp;
    kt::rec::PolicyInfo activeDdp;
    activeDdp.activated = kTime;

    // Loading in progress comes before every other verdict. The two policies match here and the
    // last case lacks its credentials, yet both give the loading text.
    kt::rec::PolicyInfo loading = activeFile();
    loading.inProgress = true;
    cases.push_back({"in progress", filePolicy(), loading, "Policy loading...", LSPController::INFO_IN_PROGRESS});

    activeDdp.driverMode = 0;
    cases.push_back(
        {"drop all", ddp, activeDdp, "Default Driver Policy is active. (Drop All)", LSPController::INFO_ACTIVE});
    activeDdp.driverMode = 1;
    cases.push_back({"drop all except DHCP", ddp, activeDdp, "Default Driver Policy is active. (Drop All except DHCP)",
                     LSPController::INFO_ACTIVE});
    // A mode without a name gives the word Unknown, joined straight to the full stop and without
    // brackets.
    activeDdp.driverMode = 9;
    cases.push_back(
        {"unknown mode", ddp, activeDdp, "Default Driver Policy is active.Unknown", LSPController::INFO_ACTIVE});

    cases.push_back(
        {"file", filePolicy(), activeFile(), "System policy 'T' activated at " + when(), LSPController::INFO_ACTIVE});
    // For a file policy a copy from the database counts as active and only lengthens the line. For
    // kind 3 below, the same flag turns the result into a failed load.
    kt::rec::PolicyInfo stored = activeFile();
    stored.fromDb = true;
    cases.push_back({"file from the database", filePolicy(), stored,
                     "System policy 'T' activated at " + when() + " from Config DB", LSPController::INFO_ACTIVE});
    // The paths differ, /q against /p, and the policy still counts as active, so the path takes no
    // part in the verdict.
    cases.push_back({"another path", filePolicy("/q"), activeFile(), "System policy 'T' activated at " + when(),
                     LSPController::INFO_ACTIVE});

    kt::rec::PolicyBase pmp;
    pmp.kind = 3;
    pmp.servers = "s1";
    kt::rec::PolicyInfo activePmp;
    static_cast<kt::rec::PolicyBase&>(activePmp) = pmp;
    activePmp.title = "P";
    activePmp.activated = kTime;
    cases.push_back({"management protocol", pmp, activePmp, "System policy 'P' activated at " + when(),
                     LSPController::INFO_ACTIVE});
    activePmp.fromDb = true;
    cases.push_back({"management protocol from the database", pmp, activePmp,
                     "Error: loading policy failed: ", LSPController::INFO_ERROR});

    kt::rec::PolicyInfo warned = activeFile();
    // The #WARN: mark is taken off and the tab becomes a space. In this line a warning gives
    // INFO_ERROR, just as an unmarked error does.
    warned.lastError = "#WARN: a\tb";
    cases.push_back({"warning", filePolicy(), warned, "System policy 'T' activated at " + when() + "\nDiagnosis: a b",
                     LSPController::INFO_ERROR});
    kt::rec::PolicyInfo failed = activeFile();
    failed.lastError = "bad\tline";
    cases.push_back({"error", filePolicy(), failed,
                     "System policy 'T' activated at " + when() + "\nDiagnosis: bad line", LSPController::INFO_ERROR});

    // The required file policy did not load: the default driver policy is on.
    kt::rec::PolicyInfo fallback = activeDdp;
    fallback.driverMode = 2;
    // With the credentials missing, the diagnosis is chosen from certStatus and certDate of the
    // active record.
    fallback.credentials = false;
    // Statuses 0, 5 and 8 share one text, 2, 3 and 4 put the date at the end, and 6 takes no date.
    // Statuses 7 and 1 give no diagnosis, 7 not even with a date, and the line then ends after the
    // colon and space.
    const struct {
        int32_t status;
        const char* date;
        const char* diagnosis;
    } diagnoses[] = {
        {0, "", "Personal certificate is missing"},
        {5, "", "Personal certificate is missing"},
        {8, "", "Personal certificate is missing"},
        {2, "D", "Personal certificate will be valid from D"},
        {3, "D", "Personal certificate not valid after D"},
        {4, "D", "Private key of personal certificate not valid after D"},
        {6, "", "Personal certificate does not contain IKE/IPsec Extended Key Usage"},
        {7, "D", ""},
        {1, "", ""},
    };
    for (const auto& d : diagnoses) {
        fallback.certStatus = d.status;
        fallback.certDate = d.date;
        cases.push_back({"certificate status", filePolicy(), fallback,
                         std::string("Error: loading policy failed: ") + d.diagnosis, LSPController::INFO_ERROR});
    }
    kt::rec::PolicyBase pskRequired = filePolicy();
    // With auth 1 in the required policy the diagnosis is about the key and no longer about the
    // certificate. The name key1 comes from the active record; the required one has none set here.
    pskRequired.auth = 1;
    fallback.pskName = "key1";
    cases.push_back({"preshared key", pskRequired, fallback,
                     "Error: loading policy failed: Preshared key is missing: key1", LSPController::INFO_ERROR});
    kt::rec::PolicyInfo loadingNoKey = fallback;
    loadingNoKey.inProgress = true;
    cases.push_back({"loading without credentials", pskRequired, loadingNoKey, "Policy loading...",
                     LSPController::INFO_IN_PROGRESS});
    return cases;
}

TEST_F(LspTest, TheStatusLineNamesTheActivePolicyAndItsDiagnosis) {
    const std::vector<StatusCase> cases = statusCases();
    std::vector<A> answers;
    for (const StatusCase& c : cases) answers.push_back(A::reply(status(c.required, c.active)));
    daemon.script(kPolicy, 2, answers);
    ASSERT_TRUE(daemon.start());
    for (const StatusCase& c : cases) {
        LSPinfo_t info;
        LSPrequest_t request;
        // The old text shows that the line is replaced and not added to, and the kind starts at a
        // value that no case expects.
        std::string line = "old";
        Info kind = LSPController::INFO_NO_SERVICE;
        ASSERT_TRUE(ctl.cmdGetPolicyInfo(info, request, &line, &kind, false)) << c.name;
        EXPECT_EQ(line, c.line) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name;
        // The record's error text is passed on as it came, mark and tab included; only the line is
        // tidied. The summary form changes this field.
        EXPECT_EQ(info.last_error, c.active.lastError) << c.name;
    }
    // The last argument was false in every call, so the cluster module must not have been asked
    // for the node type.
    EXPECT_TRUE(sent(kCluster, 3).empty());
}

TEST_F(LspTest, WithoutTextTheKindComesFromTheRecordsAlone) {
    kt::rec::PolicyInfo warned = activeFile();
    warned.lastError = "#warn: w";
    kt::rec::PolicyInfo noKey = activeFile();
    noKey.credentials = false;
    kt::rec::PolicyInfo loading = noKey;
    loading.inProgress = true;
    daemon.script(kPolicy, 2,
                  {A::reply(status(filePolicy(), activeFile())), A::reply(status(filePolicy(), warned)),
                   A::reply(status(filePolicy(), noKey)), A::reply(status(filePolicy(), loading))});
    ASSERT_TRUE(daemon.start());
    // Without a text, a last error gives INFO_ERROR even though the last argument is true, while
    // the summary of a record with a warning gives INFO_ACTIVE. Missing credentials are an error
    // too, unless loading is in progress.
    const Info want[] = {LSPController::INFO_ACTIVE, LSPController::INFO_ERROR, LSPController::INFO_ERROR,
                         LSPController::INFO_IN_PROGRESS};
    for (Info w : want) {
        LSPinfo_t info;
        LSPrequest_t request;
        Info kind = LSPController::INFO_NO_SERVICE;
        ASSERT_TRUE(ctl.cmdGetPolicyInfo(info, request, nullptr, &kind, true));
        EXPECT_EQ(kind, w);
    }
    LSPinfo_t info;
    LSPrequest_t request;
    // This is a fifth read against four scripted answers. The three fields checked next are the
    // same in all four, so the result does not hang on which of them is given.
    ASSERT_TRUE(ctl.cmdGetPolicyInfo(info, request));
    EXPECT_EQ(request.type, 2);
    EXPECT_EQ(info.title, "T");
    EXPECT_EQ(info.time, static_cast<time_t>(kTime));
}

TEST_F(LspTest, TheStatusIsDecodedFieldByField) {
    kt::rec::PolicyBase required;
    // The kinds differ, 3 here and 2 in the active record, so a mix-up of the two records would
    // show.
    required.kind = 3;
    required.path = "/r";
    required.servers = "a,b";
    required.logLevel = 2;
    required.auth = 1;
    required.authMode = 1;
    required.idType = 5;
    required.idData = "id";
    required.certSubject = "CN=r";
    required.pskName = "k";
    required.timeout = 30;
    required.driverMode = 1;
    kt::rec::PolicyInfo active;
    active.kind = 2;
    active.activated = static_cast<int32_t>(0xF0000000u);  // past 2038: unsigned on the wire
    active.fromDb = true;
    active.connected = true;
    active.credentials = false;
    active.title = "title";
    active.digest = "hash";
    active.lastError = "err";
    active.pmpCertSubject = "CN=s";
    active.pmpCertKeyAlg = 77;
    active.pmpCertIssuer = "CN=i";
    active.pmpCertSerial = "01";
    active.unused = "session";
    active.certStatus = 4;
    active.certDate = "date";
    daemon.script(kPolicy, 2, {A::reply(status(required, active))});
    ASSERT_TRUE(daemon.start());
    LSPinfo_t info;
    LSPrequest_t request;
    ASSERT_TRUE(ctl.cmdGetPolicyInfo(info, request));
    EXPECT_EQ(request.type, 3);
    EXPECT_EQ(request.path, "/r");
    EXPECT_EQ(request.pmp_servers, "a,b");
    EXPECT_EQ(request.pmp_loglevel, 2);
    EXPECT_EQ(request.pmp_auth, 1);
    EXPECT_EQ(request.pmp_auth_mode, 1);
    EXPECT_EQ(request.pmp_idtype, 5);
    EXPECT_EQ(request.pmp_iddata, "id");
    EXPECT_EQ(request.cert_subject, "CN=r");
    EXPECT_EQ(request.psk_name, "k");
    EXPECT_EQ(request.pmp_timeout, 30);
    EXPECT_EQ(request.ddp, 1);
    EXPECT_EQ(info.type, 2);
    // 0xF0000000 is 4026531840 as an unsigned word. Taken as signed it would be -268435456, a time
    // before 1970.
    EXPECT_EQ(info.time, static_cast<time_t>(0xF0000000u));
    EXPECT_TRUE(info.from_db);
    EXPECT_TRUE(info.connected);
    EXPECT_FALSE(info.cred_present);
    EXPECT_FALSE(info.in_progress);
    EXPECT_EQ(info.title, "title");
    EXPECT_EQ(info.hash, "hash");
    EXPECT_EQ(info.last_error, "err");
    EXPECT_EQ(info.pmp_cert_subject, "CN=s");
    EXPECT_EQ(info.pmp_cert_key_alg, 77u);
    EXPECT_EQ(info.pmp_cert_issuer, "CN=i");
    EXPECT_EQ(info.pmp_cert_serial, "01");
    // The record's field called unused arrives in pmp_session, so it has to be kept on the wire.
    EXPECT_EQ(info.pmp_session, "session");
    EXPECT_EQ(info.cert_status, 4u);
    EXPECT_EQ(info.cert_status_text, "date");
}

// One case of the long form. The node member is the answer to the cluster query that goes with the
// status, and lastError is what info.last_error must hold after the call, which can differ from
// the record's own text.
struct SummaryCase {
    const char* name;
    kt::rec::PolicyBase required;
    kt::rec::PolicyInfo active;
    A node;
    std::string summary;
    std::string lastError;
    Info kind;
};

TEST_F(LspTest, TheSummaryShowsRequiredAndCurrentPolicyAndTheNodeType) {
    // Shared by several cases. It ends with the activation time and no line end, so a node line
    // brings its own.
    const std::string current =
        "Current Policy:\n  Type: System policy\n  Source: File: /p\n  Title: T\n  Activated: " + when();
    kt::rec::PolicyInfo warned = activeFile();
    // In the summary form the mark comes off but the tab stays, and the text goes to
    // info.last_error and not into the summary.
    warned.lastError = "#WARN: a\tb";
    kt::rec::PolicyInfo ddp;
    ddp.activated = kTime;
    // The record carries no error text. Because the credentials are missing, the controller puts
    // its own diagnosis into info.last_error.
    ddp.credentials = false;
    kt::rec::PolicyInfo loading = activeFile();
    loading.inProgress = true;
    kt::rec::PolicyBase server;
    server.kind = 3;
    server.servers = "s";
    kt::rec::PolicyInfo stored;
    static_cast<kt::rec::PolicyBase&>(stored) = server;
    stored.title = "S";
    stored.activated = kTime;
    // A kind 3 policy that came from the database gets the headline that the policy could not be
    // loaded, although required and active name the same server.
    stored.fromDb = true;
    kt::rec::PolicyInfo local = stored;
    // For kind 1 the database copy is no failure. The server name s is still in the record, but
    // the source is shown as Local Host.
    local.kind = 1;
    kt::rec::PolicyBase localRequired;
    localRequired.kind = 1;
    // Node word 0 adds no line, 1 and 2 name the state, and 7 gives the line with nothing after
    // the colon. A refused query is treated like 0 and does not fail the call.
    const SummaryCase cases[] = {
        {"node mode 0", filePolicy(), activeFile(), A::reply(kt::rec::word(0)), current, "",
         LSPController::INFO_ACTIVE},
        {"passive node", filePolicy(), activeFile(), A::reply(kt::rec::word(1)),
         current + "\nHA node type: Node passive", "", LSPController::INFO_ACTIVE},
        {"active node", filePolicy(), activeFile(), A::reply(kt::rec::word(2)), current + "\nHA node type: Node active",
         "", LSPController::INFO_ACTIVE},
        {"node mode 7", filePolicy(), activeFile(), A::reply(kt::rec::word(7)), current + "\nHA node type: ", "",
         LSPController::INFO_ACTIVE},
        {"no node mode", filePolicy(), activeFile(), A::withCode(CommandResponse::Refused), current, "",
         LSPController::INFO_ACTIVE},
        {"warning", filePolicy(), warned, A::reply(kt::rec::word(0)), current, "a\tb", LSPController::INFO_ACTIVE},
        {"not loaded", filePolicy(), ddp, A::reply(kt::rec::word(0)),
         "Error: Could not load policy.\nRequired policy:\n  Type: System policy\n  Source: File: /p\nCurrent "
         "Policy:\n  Type: Default Driver Policy (Pass All)\n  Activated: " +
             when(),
         "Personal certificate is missing", LSPController::INFO_ERROR},
        {"loading", filePolicy(), loading, A::reply(kt::rec::word(0)),
         "Loading new policy:\n  Type: System policy\n  Source: File: /p\n" + current, "",
         LSPController::INFO_IN_PROGRESS},
        {"stored management protocol", server, stored, A::reply(kt::rec::word(0)),
         "Error: Could not load policy.\nRequired policy:\n  Type: System policy\n  Source: Server: s\nCurrent "
         "Policy:\n  Type: System policy\n  Source: Server: s\n  Title: S\n  Activated: " +
             when() + " from Config DB",
         "", LSPController::INFO_ACTIVE},
        {"management server", localRequired, local, A::reply(kt::rec::word(0)),
         "Current Policy:\n  Type: System policy\n  Source: Local Host\n  Title: S\n  Activated: " + when() +
             " from Config DB",
         "", LSPController::INFO_ACTIVE},
    };
    // Each call takes one status and one node answer from two separate scripts, so both lists need
    // an entry for every case, in the same order.
    std::vector<A> statuses, nodes;
    for (const SummaryCase& c : cases) {
        statuses.push_back(A::reply(status(c.required, c.active)));
        nodes.push_back(c.node);
    }
    daemon.script(kPolicy, 2, statuses);
    daemon.script(kCluster, 3, nodes);
    ASSERT_TRUE(daemon.start());
    for (const SummaryCase& c : cases) {
        LSPinfo_t info;
        LSPrequest_t request;
        std::string summary;
        Info kind = LSPController::INFO_NO_SERVICE;
        ASSERT_TRUE(ctl.cmdGetPolicyInfo(info, request, &summary, &kind, true)) << c.name;
        EXPECT_EQ(summary, c.summary) << c.name;
        EXPECT_EQ(info.last_error, c.lastError) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name;
    }
    // The cluster is asked once per case, also for the loading and failed ones. A skipped query
    // would shift the node answers of the cases after it.
    EXPECT_EQ(sent(kCluster, 3).size(), sizeof cases / sizeof cases[0]);
}

TEST_F(LspTest, NoServiceGivesTheDisconnectText) {
    LSPinfo_t info;
    LSPrequest_t request;
    std::string line;
    // Starts at another value than the expected one, to show that the kind is written even though
    // the call returns false.
    Info kind = LSPController::INFO_ERROR;
    EXPECT_FALSE(ctl.cmdGetPolicyInfo(info, request, &line, &kind, true));
    EXPECT_EQ(line, "Error: Service isn't running.");
    EXPECT_EQ(kind, LSPController::INFO_NO_SERVICE);
    EXPECT_STREQ(LSPController::getDisconnectString(), "Error: Service isn't running.");
    LSPcmd::LSPsettings_t settings;
    bool saved = true;
    std::string message;
    EXPECT_FALSE(ctl.cmdGetSettings(settings));
    EXPECT_FALSE(ctl.cmdSetSettings(settings, saved));
    EXPECT_FALSE(ctl.cmdActivateDDP("x"));
    EXPECT_FALSE(ctl.cmdActivateSystem(message, "x"));
    EXPECT_FALSE(ctl.cmdViewCurrent(message));

    // A refused status query is reported just like no service. Line and kind are reset first,
    // because they still hold the values expected here.
    daemon.script(kPolicy, 2, {A::withCode(CommandResponse::Refused)});
    ASSERT_TRUE(daemon.start());
    line.clear();
    kind = LSPController::INFO_ERROR;
    EXPECT_FALSE(ctl.cmdGetPolicyInfo(info, request, &line, &kind, false));
    EXPECT_EQ(line, "Error: Service isn't running.");
    EXPECT_EQ(kind, LSPController::INFO_NO_SERVICE);
}

// The values checked against a new LSPsettings_t at the end of the next case all differ from its
// defaults, such as timeout 25 against 10, so a field that was not read would show.
kt::rec::PolicySettings changedSettings() {
    kt::rec::PolicySettings s;
    s.source = 2;
    s.driverMode = 0;
    s.path = "/etc/p";
    s.servers = "10.0.0.1";
    s.logLevel = 1;
    s.auth = 1;
    s.authMode = 1;
    s.idType = 2;
    s.idData = "gw.example";
    s.certSubject = "CN=x";
    s.pskName = "psk";
    s.timeout = 25;
    s.driverLogLevel = 3;
    return s;
}

TEST_F(LspTest, SettingsAreReadAndWrittenInWireOrder) {
    const kt::rec::PolicySettings fixture = changedSettings();
    daemon.script(kPolicy, 3, {A::reply(kt::rec::bytes(fixture))});
    std::string written, notWritten;
    // The reply to a set is one byte that says whether the settings were stored, then a message
    // string.
    CommandStreamOut(written) << uint8_t(1) << std::string();
    CommandStreamOut(notWritten) << uint8_t(0) << std::string("cannot write");
    daemon.script(kPolicy, 4, {A::reply(notWritten), A::reply(written)});
    ASSERT_TRUE(daemon.start());
    LSPcmd::LSPsettings_t s;
    ASSERT_TRUE(ctl.cmdGetSettings(s));
    EXPECT_EQ(s.source, 2);
    EXPECT_EQ(s.ddp, 0);
    EXPECT_EQ(s.path, "/etc/p");
    EXPECT_EQ(s.pmp_servers, "10.0.0.1");
    EXPECT_EQ(s.pmp_loglevel, 1);
    EXPECT_EQ(s.pmp_auth, 1);
    EXPECT_EQ(s.pmp_auth_mode, 1);
    EXPECT_EQ(s.pmp_idtype, 2);
    EXPECT_EQ(s.pmp_iddata, "gw.example");
    EXPECT_EQ(s.cert_subject, "CN=x");
    EXPECT_EQ(s.psk_name, "psk");
    EXPECT_EQ(s.pmp_timeout, 25);
    EXPECT_EQ(s.ddp_loglevel, 3);

    bool saved = true;
    // The return value says that the daemon answered, and saved says whether it stored the
    // settings. The first answer carries 0, so the call is true while saved goes from true to
    // false.
    EXPECT_TRUE(ctl.cmdSetSettings(s, saved));
    EXPECT_FALSE(saved);
    EXPECT_TRUE(ctl.cmdSetSettings(s, saved));
    EXPECT_TRUE(saved);
    const std::vector<kt::FakeRequest> sets = sent(kPolicy, 4);
    ASSERT_EQ(sets.size(), 2u);
    // The settings go back byte for byte as they came, which pins the order and width of the
    // fields in both directions.
    EXPECT_EQ(sets[0].payload, kt::rec::bytes(fixture));

    LSPcmd::LSPsettings_t fresh;
    EXPECT_EQ(fresh.ddp, 2);
    EXPECT_EQ(fresh.pmp_loglevel, 3);
    EXPECT_EQ(fresh.pmp_idtype, 4);
    EXPECT_EQ(fresh.pmp_timeout, 10);
    EXPECT_EQ(fresh.source, 0);
}

TEST_F(LspTest, AnEmptyReplyThrowsAndLeavesTheLockFree) {
    daemon.script(kPolicy, 4, {A::reply()});
    daemon.script(kPolicy, 7, {A::reply()});
    // cmdActivateSystem reads the settings before it sends the activation, so this read has to
    // succeed for the empty reply to command 7 to be reached.
    daemon.script(kPolicy, 3, {A::reply(kt::rec::bytes(kt::rec::PolicySettings()))});
    ASSERT_TRUE(daemon.start());
    auto lockIsFree = [] {
        bool taken = false;
        // Another thread has to try the lock. For a thread that already owns it the answer would
        // tell nothing: a recursive lock lets the owner in again, and on a plain mutex the attempt
        // is undefined.
        std::thread other([&] {
            taken = g_ctrl_lock.try_lock();
            if (taken) g_ctrl_lock.unlock();
        });
        other.join();
        return taken;
    };
    LSPcmd::LSPsettings_t s;
    bool saved = true;
    EXPECT_THROW(ctl.cmdSetSettings(s, saved), CommandStreamError);
    EXPECT_TRUE(lockIsFree());
    std::string message = "kept";
    EXPECT_THROW(ctl.cmdActivateSystem(message, "x"), CommandStreamError);
    EXPECT_TRUE(lockIsFree());
    // The throw comes before anything is assigned to the caller's message.
    EXPECT_EQ(message, "kept");
}

TEST_F(LspTest, ACutStatusLeavesBothRecordsAsTheyWere) {
    const std::string whole = status(filePolicy(), activeFile());
    // One byte short, so the required policy is complete in the reply and the active one is not.
    // Even so neither record may change, or the caller would see a new required policy beside an
    // old active one.
    daemon.script(kPolicy, 2, {A::reply(whole.substr(0, whole.size() - 1))});
    ASSERT_TRUE(daemon.start());
    LSPinfo_t info;
    info.title = "before";
    LSPrequest_t request;
    request.path = "before";
    std::string line = "line";
    EXPECT_THROW(ctl.cmdGetPolicyInfo(info, request, &line, nullptr, false), CommandStreamError);
    EXPECT_EQ(info.title, "before");
    EXPECT_EQ(request.path, "before");
    EXPECT_EQ(request.type, 0);
}

TEST_F(LspTest, ActivatingAFilePolicySendsTheFileWhole) {
    const std::string dir = kt::makeTempDir("policy");
    const std::string path = dir + "/policy.txt";
    // The length is given because the text holds null bytes: 9 characters up to the line end, a
    // null, 6 letters, a null and 3 letters make 20. Without it the string would end at the first
    // null.
    const std::string body("line one\n\0binary\0end", 20);
    kt::writeFile(path, body);
    kt::rec::PolicySettings fromFile;
    fromFile.source = 1;
    fromFile.path = path;
    kt::rec::PolicySettings missing = fromFile;
    missing.path = dir + "/absent.txt";
    kt::rec::PolicySettings management = fromFile;
    // The path still names the readable file, but with source 2 its text must not be sent: this
    // activation carries an empty string.
    management.source = 2;
    std::string accepted, refused;
    CommandStreamOut(accepted) << uint8_t(1) << std::string("queued");
    CommandStreamOut(refused) << uint8_t(0) << std::string("no");
    // Every activation reads the settings first, so three answers are needed here. Two activation
    // replies are enough, because the absent file ends its call before anything is sent.
    daemon.script(
        kPolicy, 3,
        {A::reply(kt::rec::bytes(fromFile)), A::reply(kt::rec::bytes(missing)), A::reply(kt::rec::bytes(management))});
    daemon.script(kPolicy, 7, {A::reply(accepted), A::reply(refused)});
    ASSERT_TRUE(daemon.start());
    std::string message;
    EXPECT_TRUE(ctl.cmdActivateSystem(message, "console"));
    EXPECT_EQ(message, "queued");
    // A file that cannot be read sends nothing: an empty text would have the
    // daemon activate its stored copy instead.
    EXPECT_FALSE(ctl.cmdActivateSystem(message, "again"));
    EXPECT_EQ(message, dir + "/absent.txt: No such file or directory");
    EXPECT_FALSE(ctl.cmdActivateSystem(message, "pmp"));
    // The flag byte of 0 becomes the return value and the string behind it the message.
    EXPECT_EQ(message, "no");
    const std::vector<kt::FakeRequest> activations = sent(kPolicy, 7);
    ASSERT_EQ(activations.size(), 2u);
    // The caller's text comes first, then the file as one string with its length, so the null
    // bytes pass through.
    EXPECT_EQ(activations[0].payload, text("console") + text(body));
    EXPECT_EQ(activations[1].payload, text("pmp") + text(""));
}

TEST_F(LspTest, ActivationsAndViewsSendTheirCommands) {
    daemon.script(kPolicy, 5, {A::reply()});
    daemon.script(kPolicy, 6, {A::reply(), A::withCode(CommandResponse::Refused)});
    daemon.script(kPolicy, 8, {A::reply()});
    // A view's reply is the bare policy text without a length word. An empty reply is therefore an
    // empty text, while the same reply to command 4 or 7 throws.
    daemon.script(kPolicy, 9, {A::reply("policy text")});
    ASSERT_TRUE(daemon.start());
    // Command 5 brings no message back, so the string passed in has to stay as it was.
    std::string kept = "kept";
    EXPECT_TRUE(ctl.cmdActivateCurrent(kept, "who"));
    EXPECT_EQ(kept, "kept");
    EXPECT_TRUE(ctl.cmdActivateDDP("ddp"));
    EXPECT_FALSE(ctl.cmdActivateDDP("ddp"));
    std::string view = "x";
    EXPECT_TRUE(ctl.cmdViewSystem(view));
    EXPECT_EQ(view, "");
    EXPECT_TRUE(ctl.cmdViewCurrent(view));
    EXPECT_EQ(view, "policy text");
    ASSERT_EQ(sent(kPolicy, 5).size(), 1u);
    EXPECT_EQ(sent(kPolicy, 5)[0].payload, text("who"));
    EXPECT_EQ(sent(kPolicy, 6)[0].payload, text("ddp"));
    EXPECT_TRUE(sent(kPolicy, 9)[0].payload.empty());
}

}  // namespace
