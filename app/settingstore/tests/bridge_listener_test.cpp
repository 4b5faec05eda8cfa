// Bridge module 13 over a real bridge server and client: get, set and write,
// the authorisation asked first, and the apply callbacks around a change.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cmdlink/client.h"
#include "cmdlink/server.h"
#include "kt/wait.h"
#include "store_fixture.h"

using namespace store_test;

namespace {

const ModuleIdType kModule = 13;

// Stand-in for the administrator-authentication listener: grants or refuses
// as the test says and records what it was asked.
class StandInAuth : public CommandListener {
public:
    StandInAuth() : CommandListener(21) {}
    ~StandInAuth() override { DelCommandListener(this); }

    bool ExecCommand(BridgeSession&, long command, const std::string& in, std::string&) override {
        if (command != 0 && command != 1) return false;
        CommandStreamIn reader(in);
        uint32_t module;
        int32_t asked;
        reader >> module >> asked;
        std::lock_guard<std::mutex> guard(lock);
        questions.push_back(std::to_string(module) + "/" + std::to_string(asked));
        return grant;
    }

    std::mutex lock;
    std::vector<std::string> questions;
    std::atomic<bool> grant{true};
};

// Apply callbacks record the call and a value of the group at that moment.
std::vector<std::string> g_applied;
void recordIkeApply(bool before) {
    g_applied.push_back(std::string(before ? "before " : "after ") +
                        std::to_string(LPARAMS::server.IKE.IKE_PORT.getValue()));
}

int g_hookCalls = 0;
std::string g_hookRequester;
int failingHook(const char* requester) {
    ++g_hookCalls;
    g_hookRequester = requester;
    return 0;
}

class Module13 : public StoreCase {
protected:
    void SetUp() override {
        StoreCase::SetUp();
        AddCommandListener(&auth);
        BridgeServerSide_init();
        kt::eventually([&] {
            session = CommandSender::Instance().OpenNewSession("settings test", RW_MODE_TIMEOUT);
            return session != nullptr;
        });
        ASSERT_NE(nullptr, session);
        g_applied.clear();
        g_hookCalls = 0;
        g_hookRequester.clear();
        LPARAMS::server.IKE.applyCallbacks.push_back(recordIkeApply);
    }
    void TearDown() override {
        LPARAMS::server.IKE.applyCallbacks.clear();
        if (session != nullptr) CommandSender::Instance().CloseSession(session);
        BridgeServerSide_finit();
        StoreCase::TearDown();
    }

    bool send(long command, const std::string& payload, std::string* reply = nullptr) {
        std::string ignored;
        return session->__SendCommand(kModule, command, payload.data(), static_cast<unsigned>(payload.size()),
                                      reply != nullptr ? reply : &ignored);
    }

    static std::string named(const std::string& group, const std::string& form = std::string()) {
        std::string payload;
        CommandStreamOut(payload) << group;
        return payload + form;
    }

    static std::string formOf(ParamGroup& group) {
        std::string bytes;
        CommandStreamOut out(bytes);
        group.write(out);
        return bytes;
    }

    StandInAuth auth;
    BridgeSession* session = nullptr;
};

}  // namespace

TEST_F(Module13, GetGroupNeedsAuthorisationAndAnExactName) {
    std::string reply;
    ASSERT_TRUE(send(1, named("LOG"), &reply));
    EXPECT_EQ(formOf(LPARAMS::server.LOG), reply);
    EXPECT_FALSE(send(1, named("log"), &reply));
    EXPECT_EQ(4, session->LastResponseCode());
    EXPECT_FALSE(send(7, ""));
    EXPECT_EQ(4, session->LastResponseCode());

    auth.grant = false;
    reply.clear();
    EXPECT_FALSE(send(1, named("HA"), &reply));
    EXPECT_EQ("", reply);
    std::lock_guard<std::mutex> guard(auth.lock);
    EXPECT_EQ((std::vector<std::string>{"13/1", "13/1", "13/1"}), auth.questions);
}

TEST_F(Module13, SetGroupAppliesBetweenPairedCallbacksAndKeepsFileOnlyMembers) {
    IKE_t changed;
    changed.IKE_PORT.setValue(1500);
    changed.QCD_SECRET.setValue("qcd");
    changed.DPD_IDLE_TIME.setValue(99);  // file only: must not travel
    LPARAMS::server.IKE.DPD_IDLE_TIME.setValue(77);

    ASSERT_TRUE(send(0, named("IKE", formOf(changed))));
    EXPECT_EQ((std::vector<std::string>{"before 500", "after 1500"}), g_applied);
    EXPECT_EQ(1500, LPARAMS::server.IKE.IKE_PORT.getValue());
    EXPECT_EQ("qcd", LPARAMS::server.IKE.QCD_SECRET.getValue());
    EXPECT_EQ(77u, LPARAMS::server.IKE.DPD_IDLE_TIME.getValue());
    std::lock_guard<std::mutex> guard(auth.lock);
    EXPECT_EQ(std::vector<std::string>{"13/0"}, auth.questions);
}

TEST_F(Module13, NumbersOutsideTheirRangeAreClampedAsAFileLoadClampsThem) {
    IKE_t incoming;
    incoming.EXCHANGE_TIMEOUT.setValue(1);  // below 5
    incoming.IKE_PORT.setValue(0);          // below the port's minimum
    ASSERT_TRUE(send(0, named("IKE", formOf(incoming))));
    EXPECT_EQ(5u, LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue());
    EXPECT_EQ(LPARAMS::server.IKE.IKE_PORT.min, LPARAMS::server.IKE.IKE_PORT.getValue());

    incoming.EXCHANGE_TIMEOUT.setValue(100000);  // above 600
    ASSERT_TRUE(send(0, named("IKE", formOf(incoming))));
    EXPECT_EQ(600u, LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue());
}

TEST_F(Module13, RefusedOrCorruptSetChangesNothingAndCallsNoCallback) {
    IKE_t valid;
    valid.IKE_PORT.setValue(1500);
    const std::string good = formOf(valid);

    IKE_t notInTable;
    notInTable.NATT_POLICY.setValue(77);
    IKE_t twoLines;
    twoLines.QCD_SECRET.setValue("a\n        DPD_ENABLED=0");

    const struct {
        const char* what;
        std::string payload;
    } cases[] = {
        {"name only", named("IKE")},
        {"one byte short", named("IKE", good.substr(0, good.size() - 1))},
        {"one byte too many", named("IKE", good + "x")},
        {"value outside its table", named("IKE", formOf(notInTable))},
        {"text with a line feed", named("IKE", formOf(twoLines))},
        {"no such group", named("SOMETHING", good)},
        {"empty payload", ""},
        {"name longer than the payload", std::string("\xff\xff\xff\x7f", 4) + "IKE"},
    };
    const std::string before = LPARAMS::server.rawSettings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(send(0, c.payload));
        EXPECT_EQ(4, session->LastResponseCode());
        EXPECT_EQ(before, LPARAMS::server.rawSettings());
        EXPECT_TRUE(g_applied.empty());
    }
    // The session still works after every refusal.
    EXPECT_TRUE(send(0, named("IKE", good)));

    auth.grant = false;
    g_applied.clear();
    valid.IKE_PORT.setValue(1600);
    EXPECT_FALSE(send(0, named("IKE", formOf(valid))));
    EXPECT_EQ(1500, LPARAMS::server.IKE.IKE_PORT.getValue());
    EXPECT_TRUE(g_applied.empty());
}

TEST_F(Module13, InterfaceListIsReplacedWhole) {
    {
        basekit::ObjectLevelLockable::Lock guard(LPARAMS::server.INTERFACES);
        listAdd(LPARAMS::server.INTERFACES)->REAL_NAME.setValue("eth0");
    }
    ParamVector<INTERFACE_t> incoming(nullptr, "INTERFACES");
    INTERFACE_t* first = listAdd(incoming);
    first->REAL_NAME.setValue("eth7");
    first->TYPE.setValue(2);
    ASSERT_TRUE(send(0, named("INTERFACES", formOf(incoming))));
    ASSERT_EQ(1u, LPARAMS::server.INTERFACES.items.size());
    EXPECT_EQ("eth7", LPARAMS::server.INTERFACES.items[0]->REAL_NAME.getValue());

    // A count that the payload cannot hold is refused before anything is built.
    std::string huge;
    CommandStreamOut(huge) << uint32_t(0x7fffffff);
    EXPECT_FALSE(send(0, named("INTERFACES", huge)));
    EXPECT_EQ(1u, LPARAMS::server.INTERFACES.items.size());

    // Count 0 empties the list; writing the file then stores an empty section.
    makeVarDir();
    ASSERT_TRUE(send(0, named("INTERFACES", std::string(4, '\0'))));
    EXPECT_TRUE(LPARAMS::server.INTERFACES.items.empty());
    ASSERT_TRUE(send(2, ""));
    EXPECT_EQ(golden(), kt::readFile(settingsPath()));
}

TEST_F(Module13, WriteFileSavesOnlyChangesOrHandsOverToTheHook) {
    writeSettings(golden());
    RecordingLog log;
    LPARAMS::server.load(&log);
    unlink(settingsPath().c_str());
    ASSERT_TRUE(send(2, ""));  // no change since the load: nothing written
    EXPECT_FALSE(kt::fileExists(settingsPath()));

    LPARAMS::server.LOG.FACILITY.setValue(3);
    ASSERT_TRUE(send(2, ""));
    EXPECT_EQ(goldenWith("        FACILITY=", "        FACILITY=3"), kt::readFile(settingsPath()));

    LPARAMS::server.saveHook = failingHook;
    EXPECT_FALSE(send(2, ""));
    EXPECT_EQ(1, g_hookCalls);
    EXPECT_EQ("LPARAMS_MODULE", g_hookRequester);
    LPARAMS::server.saveHook = nullptr;

    auth.grant = false;
    LPARAMS::server.LOG.FACILITY.setValue(4);
    EXPECT_FALSE(send(2, ""));
    EXPECT_TRUE(LPARAMS::server.isChanged());
}

TEST_F(Module13, ConcurrentSessionsAndSavesDoNotInterfere) {
    makeVarDir();
    std::atomic<int> failures{0};
    auto client = [&failures](unsigned facility) {
        BridgeSession* own = CommandSender::Instance().OpenNewSession("settings worker", RW_MODE_TIMEOUT);
        if (own == nullptr) {
            ++failures;
            return;
        }
        for (int i = 0; i < 40; ++i) {
            LOG_t wanted;
            wanted.FACILITY.setValue(facility);
            std::string set = named("LOG", formOf(wanted)), get = named("LOG"), reply;
            if (!own->__SendCommand(kModule, 0, set.data(), static_cast<unsigned>(set.size()), &reply)) ++failures;
            if (!own->__SendCommand(kModule, 1, get.data(), static_cast<unsigned>(get.size()), &reply) ||
                reply.size() != formOf(wanted).size())
                ++failures;
        }
        CommandSender::Instance().CloseSession(own);
    };
    std::thread first(client, 1u), second(client, 2u);
    for (int i = 0; i < 40; ++i) {
        std::string message;
        if (!LPARAMS::server.save(&message)) ++failures;
        unsigned facility = LPARAMS::server.LOG.FACILITY.getValue();
        if (facility > 2) ++failures;
    }
    first.join();
    second.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(LPARAMS::server.save(nullptr));
    std::string file = kt::readFile(settingsPath());
    EXPECT_NE(std::string::npos, file.find("FACILITY=" + std::to_string(LPARAMS::server.LOG.FACILITY.getValue())));
}
