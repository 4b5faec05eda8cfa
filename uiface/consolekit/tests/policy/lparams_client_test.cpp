// The local parameter client against the stand-in daemon: every group read
// from its record and written back unchanged, saves only after a change, the
// snapshot across reads and cut replies, the authorisation step on reads,
// the QCD secret list and format, and the interface list's reads.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmdlink/client.h"
#include "cmdlink/stream.h"
#include "consolekit/lparams_client.h"
#include "consolekit/sessions_pool.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records_policy.h"

namespace {

using namespace LPARAMS::Client;
using A = kt::FakeAnswer;

const ModuleIdType kParams = bridge::module::LocalParams;
enum : long { kWrite = 0, kRead = 1, kWriteFile = 2 };

// Encodes one string as the command stream does, with its length in front. Expected payloads are
// joined from such pieces: a read request is text(name) alone, a snapshot or a write is text(name)
// followed by the group's values.
std::string text(const std::string& s) {
    std::string out;
    CommandStreamOut(out) << s;
    return out;
}

// Every case starts and ends with an empty session pool, so that a session
// to an earlier case's daemon is never reused.
class LparamsTest : public ::testing::Test {
protected:
    void SetUp() override { SessionsPool::Instance().CloseSession(SESSION_LPARAMS); }
    void TearDown() override {
        SessionsPool::Instance().CloseSession(SESSION_LPARAMS);
        daemon.stop();
    }
    // Login requests go to another module, so filtering by module keeps them out of the counts.
    // The order is that of daemon.requests().
    std::vector<kt::FakeRequest> sent(long command) const {
        std::vector<kt::FakeRequest> out;
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == kParams && r.command == command) out.push_back(r);
        return out;
    }
    kt::FakeDaemon daemon;
};

// Ties a group's wire name to a factory and to the value bytes the daemon will answer. A factory
// lets each case start from a new group that still has its defaults.
struct GroupRecord {
    const char* name;
    std::function<std::unique_ptr<ParamGroup>()> make;
    std::string values;  // every value changed from its default
};

// The position of a record matters: ReadValuesLandInTheirParameters takes HA as index 3 and IKE as
// index 6, so a new record belongs at the end.
std::vector<GroupRecord> changedRecords() {
    kt::rec::LogGroup log;
    log.logLevel = 3;
    log.fileLog = false;
    log.maxLogSize = 5000;
    log.encodingTo = 1251;
    log.facility = 5;
    log.singleLine = true;
    kt::rec::AdminGroup admin;
    admin.sessionExpTime = 77;
    admin.adminGroup = "wheel";
    kt::rec::JkGroup jk;
    jk.httpUri = "http://10.0.0.1:8080/d/";
    jk.maxRequestsQueue = 512;
    jk.logLevel = 2;
    kt::rec::HaGroup ha;
    ha.onActivateLsp = "/bin/true";
    ha.mode = 1;
    ha.key = "k";
    ha.port = 4000;
    ha.addrs = {"eth0", "10.1.1.1"};
    kt::rec::PolicyGroup policy;
    policy.source = 1;
    policy.file = "/etc/p.txt";
    policy.pskName = "psk";
    policy.timeout = 99;
    policy.ddpLogLevel = 3;
    kt::rec::UpdateGroup update;
    update.checkInterval = 60;
    update.url = "http://u/";
    update.mode = 2;
    update.verify = false;
    kt::rec::IkeGroup ike;
    ike.ike1 = 1;
    ike.nattPort = 4501;
    ike.errNtfPolicy = -1;
    // After a read the parameter's value is the part before the colon, while its secrets member
    // keeps the whole string.
    ike.qcdSecrets = "00112233445566778899:aabbccddeeff0011";
    ike.antiReplay = 512;
    ike.rriTable = 200;
    ike.crl = 2;
    return {
        {"LOG", [] { return std::unique_ptr<ParamGroup>(new LOG); }, kt::rec::bytes(log)},
        {"ADMIN", [] { return std::unique_ptr<ParamGroup>(new ADMIN); }, kt::rec::bytes(admin)},
        {"JK", [] { return std::unique_ptr<ParamGroup>(new JK); }, kt::rec::bytes(jk)},
        {"HA", [] { return std::unique_ptr<ParamGroup>(new HA); }, kt::rec::bytes(ha)},
        {"POLICY", [] { return std::unique_ptr<ParamGroup>(new POLICY); }, kt::rec::bytes(policy)},
        {"UPDATE", [] { return std::unique_ptr<ParamGroup>(new UPDATE); }, kt::rec::bytes(update)},
        {"IKE", [] { return std::unique_ptr<ParamGroup>(new IKE); }, kt::rec::bytes(ike)},
    };
}

// One read answer is queued per record and each load() takes the next, so the loop has to visit
// the groups in the order of the script.
TEST_F(LparamsTest, EveryGroupReadsItsRecordWholeAndSendsNothingBack) {
    const std::vector<GroupRecord> records = changedRecords();
    std::vector<A> answers;
    for (const GroupRecord& r : records) answers.push_back(A::reply(r.values));
    daemon.script(kParams, kRead, answers);
    // save() would also return true for a write accepted with this answer, so its result does not
    // prove that nothing was sent; the empty list of writes at the end does.
    daemon.script(kParams, kWrite, {A::reply()});
    ASSERT_TRUE(daemon.start());
    for (const GroupRecord& r : records) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<ParamGroup> group = r.make();
        const std::string fresh = group->payload();
        ASSERT_TRUE(group->load());
        EXPECT_EQ(group->snapshot(), text(r.name) + r.values);
        // Writing the parameters out again gives the bytes that were read, which is the condition
        // under which save() sends nothing.
        EXPECT_EQ(group->payload(), group->snapshot());
        EXPECT_NE(group->payload(), fresh);
        EXPECT_TRUE(group->save());
    }
    const std::vector<kt::FakeRequest> reads = sent(kRead);
    ASSERT_EQ(reads.size(), records.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].payload, text(records[i].name));
        EXPECT_EQ(reads[i].sessionName, "Common");
    }
    EXPECT_TRUE(sent(kWrite).empty());
}

TEST_F(LparamsTest, ReadValuesLandInTheirParameters) {
    const std::vector<GroupRecord> records = changedRecords();
    daemon.script(kParams, kRead, {A::reply(records[6].values), A::reply(records[3].values)});
    ASSERT_TRUE(daemon.start());
    IKE ike;
    ASSERT_TRUE(ike.load());
    EXPECT_EQ(ike.IKE1_STATUS.value, 1);
    EXPECT_EQ(ike.NATT_PORT.value, 4501);
    EXPECT_EQ(ike.ERRNTF_POLICY.value, -1);
    EXPECT_EQ(ike.QCD_SECRET.value, "00112233445566778899");
    EXPECT_EQ(ike.QCD_SECRET.secrets, "00112233445566778899:aabbccddeeff0011");
    EXPECT_EQ(ike.RRI_TABLE_ID.value, 200u);
    EXPECT_EQ(ike.CRL_PROCESSING.value, 2);
    // IKE_PORT keeps its default in the record, so the 4501 meant for NATT_PORT would show up here
    // if the two were swapped.
    EXPECT_EQ(ike.IKE_PORT.value, 500);
    HA ha;
    ASSERT_TRUE(ha.load());
    ASSERT_EQ(ha.MULTICAST_ADDRS.entries.size(), 2u);
    EXPECT_EQ(ha.MULTICAST_ADDRS.entries[1]->value, "10.1.1.1");
    EXPECT_FALSE(ha.errors()[0]->condition());
}

TEST_F(LparamsTest, AChangedGroupIsSentOnEverySaveAndTraced) {
    daemon.script(kParams, kRead, {A::reply(kt::rec::bytes(kt::rec::LogGroup()))});
    daemon.script(kParams, kWrite, {A::reply()});
    ASSERT_TRUE(daemon.start());
    LOG log;
    ASSERT_TRUE(log.load());
    // Nothing hands the tracer to the group: it has to exist while save() runs, and its flag turns
    // true when a write succeeds.
    TraceChanges_t tracer;
    EXPECT_TRUE(log.save());
    EXPECT_FALSE(tracer.changed);
    EXPECT_TRUE(sent(kWrite).empty());

    log.BACKUP_DEPTH.value = 3;
    log.SYSLOG_ON.value = true;
    EXPECT_TRUE(log.save());
    // A successful save() does not renew the snapshot. The payload therefore still differs at the
    // second call and the same write goes out again, which makes two requests.
    EXPECT_TRUE(log.save());
    EXPECT_TRUE(tracer.changed);
    // A write carries the whole group, so the expected bytes are a default record with just these
    // two fields changed.
    kt::rec::LogGroup want;
    want.backupDepth = 3;
    want.syslog = true;
    const std::vector<kt::FakeRequest> writes = sent(kWrite);
    ASSERT_EQ(writes.size(), 2u);
    for (const kt::FakeRequest& w : writes) EXPECT_EQ(w.payload, kt::rec::groupWrite("LOG", want));
}

TEST_F(LparamsTest, ARefusedWriteIsFalseAndNotTraced) {
    daemon.script(kParams, kWrite, {A::withCode(CommandResponse::Refused)});
    ASSERT_TRUE(daemon.start());
    ADMIN admin;  // never read: its payload differs from the empty snapshot
    TraceChanges_t tracer;
    EXPECT_FALSE(admin.save());
    EXPECT_FALSE(tracer.changed);
    EXPECT_EQ(sent(kWrite).size(), 1u);
}

TEST_F(LparamsTest, ASecondReadReplacesTheSnapshot) {
    kt::rec::AdminGroup first, second;
    first.adminGroup = "one";
    second.adminGroup = "two";
    second.sessionExpTime = 5;
    daemon.script(kParams, kRead, {A::reply(kt::rec::bytes(first)), A::reply(kt::rec::bytes(second))});
    ASSERT_TRUE(daemon.start());
    ADMIN admin;
    ASSERT_TRUE(admin.load());
    ASSERT_TRUE(admin.load());
    // Holds the second record alone. A snapshot that was added to and not replaced would contain
    // both, and no later payload could match it.
    EXPECT_EQ(admin.snapshot(), kt::rec::groupWrite("ADMIN", second));
    EXPECT_EQ(admin.ADMIN_GROUP.value, "two");
}

TEST_F(LparamsTest, ACutReplyThrowsWithEarlierValuesNewAndTheSnapshotOld) {
    kt::rec::AdminGroup first, second;
    first.adminGroup = "old";
    second.sessionExpTime = 600;
    second.loginOnSaveTokenPassword = false;
    second.adminGroup = "new";
    const std::string whole = kt::rec::bytes(second);
    // The string's length word is there, its bytes are not.
    daemon.script(kParams, kRead, {A::reply(kt::rec::bytes(first)), A::reply(whole.substr(0, whole.size() - 2))});
    ASSERT_TRUE(daemon.start());
    ADMIN admin;
    ASSERT_TRUE(admin.load());
    const std::string before = admin.snapshot();
    // Parameters are filled one after another as the reply is decoded, and the snapshot is
    // replaced only after a complete read. The exception therefore leaves a mixed group: 600 and
    // false from the second record, the string still from the first.
    EXPECT_THROW(admin.load(), CommandStreamError);
    EXPECT_EQ(admin.SESSION_EXPTIME.value, 600u);
    EXPECT_FALSE(admin.LOGIN_ON_SAVE_TOKEN_PASSWORD.value);
    EXPECT_EQ(admin.ADMIN_GROUP.value, "old");
    EXPECT_EQ(admin.snapshot(), before);
}

// The daemon is not started here, so there is nothing to connect to. The snapshot has to stay
// empty, or a group that was never read could look unchanged to a later save().
TEST_F(LparamsTest, NoDaemonSendsNothingAndAnswersFalse) {
    LOG log;
    EXPECT_FALSE(log.load());
    log.FACILITY.value = 2;
    EXPECT_FALSE(log.save());
    EXPECT_FALSE(writeToDisk());
    EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(LparamsTest, TheInterfaceGroupIsNotServed) {
    // As the daemon answers a name it does not hold.
    daemon.script(kParams, kRead, {A::withCode(CommandResponse::Refused)});
    ASSERT_TRUE(daemon.start());
    INTERFACE entry;
    EXPECT_FALSE(entry.load());
    EXPECT_TRUE(entry.snapshot().empty());
    EXPECT_EQ(entry.TYPE.value, 0);
}

// Logs in with module 21 as a console's login dialogue does.
class LoginHandler : public BridgeAdminAuthHandler {
public:
    // Logs in over the session it was given, because the login counts for that session and the
    // later commands use it too. The result is false both when the request fails and when the
    // reply word is not 1.
    bool authBridgeSession(BridgeSession* session, ModuleIdType, long command, const void*, unsigned) override {
        commands.push_back(command);
        std::string payload, reply;
        CommandStreamOut(payload) << std::string("admin") << std::string("secret");
        uint32_t answer = 0;
        if (!session->__SendCommand(bridge::module::AdminAuth, 2, payload.data(), static_cast<unsigned>(payload.size()),
                                    &reply))
            return false;
        CommandStreamIn(reply) >> answer;
        return answer == 1;
    }
    std::vector<long> commands;
};

TEST_F(LparamsTest, ReadsWritesAndTheFileGoThroughTheAuthorisationHandler) {
    daemon.script(kParams, kRead, {A::reply(kt::rec::bytes(kt::rec::JkGroup())).needsAdmin()});
    daemon.script(kParams, kWrite, {A::reply().needsAdmin()});
    daemon.script(kParams, kWriteFile, {A::reply().needsAdmin()});
    daemon.scriptLogin(1);
    ASSERT_TRUE(daemon.start());
    LoginHandler handler;
    // The sender is a singleton and keeps a pointer to this local object. The results are held in
    // variables and checked after the pointer is cleared, because an ASSERT that left the case
    // earlier would leave the sender pointing at a destroyed handler.
    CommandSender::Instance().SetAuthHandler(&handler);
    JK jk;
    const bool read = jk.load();
    // Without a changed value save() would find the payload equal to the snapshot and send no
    // write to be authorised.
    jk.HTTP_TIMEOUT.value = 0;
    const bool written = jk.save();
    const bool file = writeToDisk();
    CommandSender::Instance().SetAuthHandler(nullptr);
    EXPECT_TRUE(read);
    EXPECT_TRUE(written);
    EXPECT_TRUE(file);
    // The session stays logged in after the first check.
    EXPECT_EQ(handler.commands, std::vector<long>{kRead});
    ASSERT_EQ(sent(kWriteFile).size(), 1u);
    EXPECT_TRUE(sent(kWriteFile)[0].payload.empty());
}

TEST_F(LparamsTest, ARefusedLoginLeavesTheGroupUnread) {
    daemon.script(kParams, kRead, {A::reply(kt::rec::bytes(kt::rec::JkGroup())).needsAdmin()});
    daemon.scriptLogin(0);
    ASSERT_TRUE(daemon.start());
    LoginHandler handler;
    CommandSender::Instance().SetAuthHandler(&handler);
    JK jk;
    const bool read = jk.load();
    CommandSender::Instance().SetAuthHandler(nullptr);
    EXPECT_FALSE(read);
    EXPECT_TRUE(jk.snapshot().empty());
    EXPECT_EQ(handler.commands.size(), 1u);
}

TEST(QcdSecret, TheListKeepsTheFourNewestSecrets) {
    // Each row gives the list as read, the value set and the string written. A new value goes in
    // front and a fifth secret falls off: a:b:c:d with e becomes e:a:b:c. Setting the first secret
    // again leaves the list as it is. The word "no" replaces the whole list, and a list of "no" is
    // dropped for the new value. An empty list with x gives "x:", colon included.
    const struct {
        const char* list;
        const char* value;
        const char* saved;
    } cases[] = {
        {"a:b:c:d", "e", "e:a:b:c"},
        {"a:b:c:d", "a", "a:b:c:d"},
        {"a:b:c:d", "no", "no"},
        {"no", "x", "x"},
        {"", "x", "x:"},
        {"a", "b", "b:a"},
        {"a:b", "c", "c:a:b"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        QcdSParam qcd(nullptr, nullptr, nullptr, "QCD_SECRET");
        qcd.secrets = c.list;
        qcd.value = c.value;
        std::string wire;
        CommandStreamOut out(wire);
        EXPECT_TRUE(qcd.save(out));
        EXPECT_EQ(wire, text(c.saved)) << c.list << " + " << c.value;
    }
}

TEST(QcdSecret, ReadingTakesTheFirstSecretAsTheValue) {
    // The value ends at the first colon, so "x:" gives x; that is the form a save into an empty
    // list writes. A colon at the very start ends nothing, and ":a:b" is taken whole.
    const struct {
        const char* list;
        const char* value;
    } cases[] = {{"a:b:c", "a"}, {"abc", "abc"}, {":a:b", ":a:b"}, {"", ""}, {"x:", "x"}};
    for (const auto& c : cases) {
        QcdSParam qcd(nullptr, nullptr, nullptr, "QCD_SECRET");
        const std::string wire = text(c.list);
        CommandStreamIn in(wire);
        EXPECT_TRUE(qcd.load(in));
        EXPECT_EQ(qcd.value, c.value) << c.list;
        EXPECT_EQ(qcd.secrets, c.list);
    }
}

TEST(QcdSecret, FormatTakesEightToTwentyBytesOfHex) {
    // Two digits make a byte, so 16 to 40 digits pass and the count must be even: 15, 17 and 42
    // digits fail, and so does a g among them. The words "no" and "auto" fail too, so a caller
    // that accepts them has to test for them separately.
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"0123456789abcdef", true},
        {"0123456789ABCDEF0123456789abcdefABCDEF01", true},
        {"0123456789abcde", false},
        {"0123456789abcdefg0", false},
        {"0123456789abcdef0123456789abcdef0123456789", false},
        {"0123456789abcdef0", false},
        {"no", false},
        {"auto", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(QcdSParam::checkFormat(c.text), c.ok) << c.text;
}

TEST(QcdSecret, GeneratedSecretsAreFortyUpperCaseHexDigits) {
    // One string starts filled: a generator that appended to it would give 44 characters, not 40.
    std::string a = "keep", b;
    ASSERT_TRUE(QcdSParam::genAuto(a));
    ASSERT_TRUE(QcdSParam::genAuto(b));
    for (const std::string& s : {a, b}) {
        EXPECT_EQ(s.size(), 40u);
        EXPECT_EQ(s.find_first_not_of("0123456789ABCDEF"), std::string::npos) << s;
        EXPECT_TRUE(QcdSParam::checkFormat(s));
    }
    EXPECT_NE(a, b);
}

TEST(InterfaceList, ReadsItsCountOfEntriesAndStopsAtTheFirstMissingOne) {
    ParamVector<MULTICAST_ADDR> list(nullptr, nullptr, nullptr, "MULTICAST_ADDRS");
    list.add().value = "old";
    std::string empty;
    CommandStreamOut(empty) << uint32_t(0);
    CommandStreamIn in0(empty);
    list.load(in0);
    EXPECT_TRUE(list.entries.empty());

    std::string cut;
    // The count promises three entries and the data holds one. An entry is added before it is
    // read, so the throw comes while the second is in the list but still empty, and the size is 2.
    CommandStreamOut(cut) << uint32_t(3) << std::string("eth1");
    CommandStreamIn in3(cut);
    EXPECT_THROW(list.load(in3), CommandStreamError);
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[0]->value, "eth1");
    EXPECT_EQ(list.entries[1]->value, "");

    // A count no payload could hold is refused at its first entry.
    std::string huge;
    // The two entries left over are cleared, one is added and its read fails. The size of 1 shows
    // that entries are not created ahead from the count.
    CommandStreamOut(huge) << uint32_t(0xFFFFFFFF);
    CommandStreamIn inHuge(huge);
    EXPECT_THROW(list.load(inHuge), CommandStreamError);
    EXPECT_EQ(list.entries.size(), 1u);

    std::string wire;
    CommandStreamOut out(wire);
    // Uses the empty entry that the failed read left behind; with the one added next, the count
    // written is 2.
    list.entries[0]->value = "a";
    list.add().value = "bc";
    list.save(out);
    std::string want;
    CommandStreamOut(want) << uint32_t(2) << std::string("a") << std::string("bc");
    EXPECT_EQ(wire, want);
}

}  // namespace
