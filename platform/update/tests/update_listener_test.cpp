// Modules 111 and 11 of the update stand-in over a real bridge server and
// client, registered by the service's start and gone after its stop.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "cmdlink/client.h"
#include "cmdlink/server.h"
#include "cmdlink/stream.h"
#include "kt/wait.h"
#include "update/update_service.h"

namespace {

// Grants or refuses the writes as the test says.
class StandInAuth : public CommandListener {
public:
    StandInAuth() : CommandListener(21) {}
    bool ExecCommand(BridgeSession&, long command, const std::string&, std::string&) override {
        return (command == 0 || command == 1) && grant;
    }
    std::atomic<bool> grant{true};
};

std::string word(uint32_t value) {
    std::string out;
    CommandStreamOut(out) << value;
    return out;
}

std::string params(uint32_t first, const std::string& lastText) {
    std::string out;
    CommandStreamOut writer(out);
    writer << first << uint32_t(2) << uint32_t(3);
    for (int i = 0; i < 6; ++i) writer << ("text " + std::to_string(i));
    writer << lastText;
    return out;
}

class UpdateModules : public ::testing::Test {
protected:
    void SetUp() override {
        AddCommandListener(&auth);
        ASSERT_EQ(update_service_init(&context), 0);
        BridgeServerSide_init();
        kt::eventually([&] {
            session = CommandSender::Instance().OpenNewSession("update test", RW_MODE_TIMEOUT);
            return session != nullptr;
        });
        ASSERT_NE(nullptr, session);
    }
    void TearDown() override {
        if (session != nullptr) CommandSender::Instance().CloseSession(session);
        BridgeServerSide_finit();
        update_service_fini();
        DelCommandListener(&auth);
    }
    bool send(ModuleIdType module, long command, const std::string& payload, std::string* reply = nullptr) {
        std::string ignored;
        return session->__SendCommand(module, command, payload.data(), static_cast<unsigned>(payload.size()),
                                      reply != nullptr ? reply : &ignored);
    }

    StandInAuth auth;
    UpdateSvcContext context;
    BridgeSession* session = nullptr;
};

TEST_F(UpdateModules, TheServiceNeverUpdates) {
    std::string reply;
    ASSERT_TRUE(send(111, 0, "", &reply));
    EXPECT_EQ(reply, word(1));  // the newest version is in use
    ASSERT_TRUE(send(11, 6, "", &reply));
    EXPECT_EQ(reply, word(0));
    // The events are taken and change neither answer.
    for (uint32_t event : {5u, 6u, 7u}) EXPECT_TRUE(send(111, 1, word(event))) << event;
    ASSERT_TRUE(send(111, 0, "", &reply));
    EXPECT_EQ(reply, word(1));
    ASSERT_TRUE(send(11, 6, "", &reply));
    EXPECT_EQ(reply, word(0));
}

TEST_F(UpdateModules, OnlyOneKnownEventIsTaken) {
    for (const std::string& payload : {std::string(), word(4), word(8), word(5) + word(6), std::string("\5\0\0", 3)})
        EXPECT_FALSE(send(111, 1, payload)) << payload.size();
    auth.grant = false;
    EXPECT_FALSE(send(111, 1, word(5)));
}

TEST_F(UpdateModules, TheParametersAreStoredWholeAndGivenBack) {
    std::string reply;
    ASSERT_TRUE(send(111, 2, "", &reply));
    EXPECT_EQ(reply, std::string(3 * 4 + 7 * 4, '\0'));  // zeros and empty texts before any set

    const std::string stored = params(7, "last");
    ASSERT_TRUE(send(111, 3, stored));
    ASSERT_TRUE(send(111, 2, "", &reply));
    EXPECT_EQ(reply, stored);

    // A cut, a longer or a refused payload changes nothing.
    for (const std::string& bad : {stored.substr(0, stored.size() - 1), stored + "x", std::string()})
        EXPECT_FALSE(send(111, 3, bad)) << bad.size();
    auth.grant = false;
    EXPECT_FALSE(send(111, 3, params(9, "other")));
    ASSERT_TRUE(send(111, 2, "", &reply));
    EXPECT_EQ(reply, stored);
}

TEST_F(UpdateModules, TheXmlFormIsOneText) {
    std::string reply;
    ASSERT_TRUE(send(11, 7, "", &reply));
    std::string text;
    CommandStreamIn in(reply);
    in >> text;
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(text.rfind("<update-status state=\"idle\"", 0), 0u) << text;
    EXPECT_EQ(text.back(), '>');
    EXPECT_FALSE(send(11, 5, ""));
    EXPECT_FALSE(send(111, 4, ""));
}

TEST(UpdateService, ItsModulesGoWithItsStop) {
    UpdateSvcContext context;
    ASSERT_EQ(update_service_init(&context), 0);
    update_service_fini();
    // Free again: a listener of the test's own takes them.
    StandInAuth other;
    struct Probe : CommandListener {
        explicit Probe(ModuleIdType m) : CommandListener(m) {}
        bool ExecCommand(BridgeSession&, long, const std::string&, std::string&) override { return false; }
    } events(111), progress(11);
    EXPECT_NO_THROW(AddCommandListener(&events));
    EXPECT_NO_THROW(AddCommandListener(&progress));
    // Held by another, the service does not start.
    EXPECT_NE(update_service_init(&context), 0);
    DelCommandListener(&progress);
    EXPECT_NE(update_service_init(&context), 0);
    DelCommandListener(&events);
    EXPECT_EQ(update_service_init(&context), 0);
    update_service_fini();
}

}  // namespace
