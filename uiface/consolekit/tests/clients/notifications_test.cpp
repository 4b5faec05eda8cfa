// The daemon's notifications pushed by the stand-in daemon on the console's
// receive sessions: the handler registry, the listener's ids fixed at init,
// one notification of an id at a time with the connection swap of a
// repeated request, and handlers that throw.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmdlink/server_sender.h"
#include "consolekit/vpnnotifslistener.h"
#include "frame/token_wire.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records_clients.h"
#include "kt/wait.h"

namespace {

namespace rec = kt::rec;

// A handler's bool reaches the daemon as one of these codes: true as Success, false as Refused. An
// id without a handler is also answered Refused.
const int kTrue = CommandResponse::Success;
const int kFalse = CommandResponse::Refused;

// A handler whose work the case gives; it counts its runs.
class Handler : public VpnNotificationHandler {
public:
    // Construction is enough to register the id with the dispatcher, and destruction takes it out,
    // so where a case declares its Handler relative to listen() decides whether the listener
    // accepts it.
    Handler(NotificationIdType id, std::function<bool(CommandStreamIn&, CommandStreamOut&)> work, bool noGui = false)
        : VpnNotificationHandler(id), work_(std::move(work)) {
        noNeedGui_ = noGui;
    }
    bool execute(CommandStreamIn& in, CommandStreamOut& out) override {
        // Counted before the work runs, so a run that throws or returns false counts too.
        ++runs;
        return work_(in, out);
    }
    // Atomic because the case reads it while handlers may run on another thread.
    std::atomic<int> runs{0};

private:
    std::function<bool(CommandStreamIn&, CommandStreamOut&)> work_;
};

// A gate a handler waits at until the case opens it.
class Gate {
public:
    // The waiter is counted before it sleeps, which wakes waitForOne. One condition variable
    // serves both directions, hence notify_all. The wait ends at the deadline even if the gate
    // stays shut, so a failed case cannot hang the handler for good.
    void enter() {
        std::unique_lock<std::mutex> hold(lock_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait_for(hold, kt::kWaitDeadline, [&] { return open_; });
    }
    // Gives false if no handler arrives by the deadline. The count is never lowered, so after one
    // arrival this stays true.
    bool waitForOne() {
        std::unique_lock<std::mutex> hold(lock_);
        return changed_.wait_for(hold, kt::kWaitDeadline, [&] { return waiting_ > 0; });
    }
    // The gate is not shut again; a handler arriving later passes straight through.
    void open() {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

rec::Token Token() {
    rec::Token t;
    // This handle comes out of the stream as tokenId, which AnswerPin compares with 11.
    t.handle = 11;
    t.label = "user token";
    t.serial = "77";
    return t;
}

// The PIN handler's reading of notification 1 and its answer.
bool AnswerPin(CommandStreamIn& in, CommandStreamOut& out) {
    PKCS11::TokenInfo token;
    bool so;
    uint32_t wait;
    in >> token >> so >> wait;
    // The answer is written before the fields are judged, but after they are read: a payload cut
    // short throws above and gets no PIN.
    out << uint8_t(1) << std::string("1234") << uint8_t(0);
    // True only for the token made by Token(), a false flag and a wait of 120, so a Success code
    // also proves that the request was decoded correctly.
    return token.tokenId == 11 && !so && wait == 120;
}

bool ReturnTrue(CommandStreamIn&, CommandStreamOut& out) {
    // Reads nothing from the request, so it accepts any payload, even "x" or an empty one.
    out << uint8_t(0x5A);
    return true;
}

class NotificationsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(daemon.start()); }
    void TearDown() override {
        // A case may never have listened, or may have called fini itself and cleared the flag. The
        // listener goes before the daemon it is connected to.
        if (listening) VpnNotificationsListener::fini();
        daemon.stop();
    }
    // Starts listening and waits until a receive session is there.
    void listen(VpnNotificationsDispatcher* dispatcher = nullptr) {
        // The ids to accept are taken at this call, so the handlers a case needs must exist before
        // it.
        ASSERT_TRUE(VpnNotificationsListener::init(dispatcher));
        // Set before the wait below, so that TearDown still stops the listener if no session
        // appears in time.
        listening = true;
        // Until a session is counted, the daemon has no channel to send a notification on.
        ASSERT_TRUE(kt::eventually([] { return bridge::server::CountSendSessions() >= 1; }));
    }
    int notify(long id, const std::string& payload, std::string* answer = nullptr) {
        return daemon.notify(id, payload, answer);
    }

    kt::FakeDaemon daemon;
    bool listening = false;
};

TEST_F(NotificationsTest, OnlyTheIdsWithHandlersAtInitAreHandled) {
    Handler pin(NOTIFY_PIN_REQUEST, AnswerPin);
    Handler result(NOTIFY_LOGIN_RESULT, ReturnTrue);
    listen();
    // Constructed after listen(), so its id is in the registry but not among those the listener
    // accepts.
    Handler late(NOTIFY_LOG_CLEANUP, ReturnTrue);

    std::string answer;
    EXPECT_EQ(notify(NOTIFY_LOGIN_RESULT, rec::loginResult(Token(), false, true), &answer), kTrue);
    EXPECT_EQ(answer, "\x5A");
    EXPECT_EQ(result.runs, 1);

    EXPECT_EQ(notify(NOTIFY_PIN_REQUEST, rec::pinRequest(Token(), false), &answer), kTrue);
    EXPECT_EQ(answer, rec::fields(uint8_t(1), "1234", uint8_t(0)));

    EXPECT_EQ(notify(NOTIFY_CERTS_CHANGED, ""), kFalse) << "no handler";
    EXPECT_EQ(notify(NOTIFY_LOG_CLEANUP, ""), kFalse) << "registered after init";
    EXPECT_EQ(late.runs, 0);
    EXPECT_EQ(pin.runs, 1);
}

TEST_F(NotificationsTest, TheLastHandlerOfAnIdRunsAndDestroyingAnyRemovesTheId) {
    // Held by pointer so that it can be destroyed while the second handler of the same id is still
    // alive.
    auto first = std::make_unique<Handler>(NOTIFY_PIN_REQUEST, ReturnTrue);
    Handler second(NOTIFY_PIN_REQUEST, ReturnTrue);
    listen();
    EXPECT_EQ(notify(NOTIFY_PIN_REQUEST, "x"), kTrue);
    EXPECT_EQ(first->runs, 0);
    EXPECT_EQ(second.runs, 1);

    // The second handler is the one that ran, yet destroying the first removes the id, and the
    // notification below is refused although a handler object for it still exists.
    first.reset();
    std::vector<NotificationIdType> ids;
    VpnNotificationsDispatcher::notificationsList(ids);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(notify(NOTIFY_PIN_REQUEST, "x"), kFalse);
    EXPECT_EQ(second.runs, 1);
}

TEST_F(NotificationsTest, ARepeatedRequestIsRefusedAtOnceAndSwapsConnectionsWhenItIsTheSame) {
    Gate gate;
    // The handler stops at the gate before reading anything, which keeps the first request running
    // while the repeat arrives.
    Handler pin(NOTIFY_PIN_REQUEST, [&](CommandStreamIn& in, CommandStreamOut& out) {
        gate.enter();
        return AnswerPin(in, out);
    });
    listen();
    const std::string request = rec::pinRequest(Token(), false);

    std::string firstAnswer = "untouched";
    // Each call blocks until it is answered, so it needs a thread of its own. A future from
    // std::async waits for its thread when destroyed, so even a failed assertion ends only after
    // the call returns; the gate's deadline bounds that.
    auto first = std::async(std::launch::async, [&] { return notify(NOTIFY_PIN_REQUEST, request, &firstAnswer); });
    ASSERT_TRUE(gate.waitForOne());
    // The busy session has a successor waiting for the daemon.
    ASSERT_TRUE(kt::eventually([] { return bridge::server::CountSendSessions() >= 2; }));

    // The same request again: refused at once, and the refusal goes out on
    // the first request's connection, which now answers the first call.
    std::string secondAnswer;
    auto second = std::async(std::launch::async, [&] { return notify(NOTIFY_PIN_REQUEST, request, &secondAnswer); });
    // The gate is still shut here, so the first call can only have been answered by the refusal of
    // the second. Opening it earlier would let the handler's own answer arrive first.
    ASSERT_EQ(first.wait_for(kt::kWaitDeadline), std::future_status::ready);
    EXPECT_EQ(first.get(), kFalse);
    // A wait of zero only polls: the second call must still be pending, as it now depends on the
    // held handler.
    EXPECT_NE(second.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

    gate.open();
    ASSERT_EQ(second.wait_for(kt::kWaitDeadline), std::future_status::ready);
    EXPECT_EQ(second.get(), kTrue) << "the running handler's answer went out on the newer connection";
    EXPECT_EQ(secondAnswer, rec::fields(uint8_t(1), "1234", uint8_t(0)));
    // Two calls but one run: the repeat never reached the handler.
    EXPECT_EQ(pin.runs, 1);
}

TEST_F(NotificationsTest, ARepeatedRequestWithAnotherPayloadIsRefusedWithoutASwap) {
    Gate gate;
    Handler pin(NOTIFY_PIN_REQUEST, [&](CommandStreamIn& in, CommandStreamOut& out) {
        gate.enter();
        return AnswerPin(in, out);
    });
    listen();
    std::string firstAnswer;
    auto first = std::async(std::launch::async,
                            [&] { return notify(NOTIFY_PIN_REQUEST, rec::pinRequest(Token(), false), &firstAnswer); });
    ASSERT_TRUE(gate.waitForOne());
    // Without a second session the repeat below would have no free channel while the first is
    // busy.
    ASSERT_TRUE(kt::eventually([] { return bridge::server::CountSendSessions() >= 2; }));

    // Only the flag differs from the first request. The call can be made on this thread because
    // its refusal comes back on its own connection while the handler is still held.
    EXPECT_EQ(notify(NOTIFY_PIN_REQUEST, rec::pinRequest(Token(), true)), kFalse);
    gate.open();
    ASSERT_EQ(first.wait_for(kt::kWaitDeadline), std::future_status::ready);
    EXPECT_EQ(first.get(), kTrue);
    EXPECT_EQ(firstAnswer, rec::fields(uint8_t(1), "1234", uint8_t(0)));
    EXPECT_EQ(pin.runs, 1);
}

TEST_F(NotificationsTest, AThrowingHandlerOrAShortPayloadIsAnsweredFalseAndTheNextIsStillHandled) {
    Handler pin(NOTIFY_PIN_REQUEST, AnswerPin);
    Handler thrower(NOTIFY_CERTS_CHANGED, [](CommandStreamIn&, CommandStreamOut& out) -> bool {
        // Four bytes are written before the throw; the empty answer expected below shows that
        // partial output is dropped.
        out << uint32_t(1);
        throw std::runtime_error("handler failed");
    });
    listen();
    const std::string request = rec::pinRequest(Token(), false);
    std::string answer;
    EXPECT_EQ(notify(NOTIFY_CERTS_CHANGED, "", &answer), kFalse);
    EXPECT_EQ(answer, "");
    // Nothing at all, a piece shorter than one word, and all but the last byte: the reading throws
    // in each case.
    for (size_t cut : {size_t(0), size_t(3), request.size() - 1}) {
        EXPECT_EQ(notify(NOTIFY_PIN_REQUEST, request.substr(0, cut), &answer), kFalse) << cut;
    }
    EXPECT_EQ(notify(NOTIFY_PIN_REQUEST, request, &answer), kTrue);
    EXPECT_EQ(answer, rec::fields(uint8_t(1), "1234", uint8_t(0)));
    // Three short payloads and the whole one: every request reached the handler, so each refusal
    // came from its reading and not from the listener.
    EXPECT_EQ(pin.runs, 4);
    EXPECT_EQ(thrower.runs, 1);
}

TEST_F(NotificationsTest, TheRegistryAnswersGuiQuestionsListsIdsAndEmptiesOnStop) {
    // An id that nobody handles counts as needing no GUI; a registered handler needs one unless it
    // says otherwise.
    EXPECT_TRUE(VpnNotificationsDispatcher::noNeedGuiToHandle(NOTIFY_PIN_REQUEST)) << "no handler";
    Handler cleanup(NOTIFY_LOG_CLEANUP, ReturnTrue, true);
    Handler pin(NOTIFY_PIN_REQUEST, ReturnTrue);
    EXPECT_FALSE(VpnNotificationsDispatcher::noNeedGuiToHandle(NOTIFY_PIN_REQUEST));
    EXPECT_TRUE(VpnNotificationsDispatcher::noNeedGuiToHandle(NOTIFY_LOG_CLEANUP));
    std::vector<NotificationIdType> ids(7);
    VpnNotificationsDispatcher::notificationsList(ids);
    // The seven entries from before are gone, and the PIN id comes first although its handler was
    // constructed second, so the list does not follow the order of registration.
    EXPECT_EQ(ids, (std::vector<NotificationIdType>{NOTIFY_PIN_REQUEST, NOTIFY_LOG_CLEANUP}));

    // Empties the registry without destroying the handlers; their destructors later run for ids
    // that are no longer in it.
    VpnNotificationsDispatcher::Default().stopHandleNotifications();
    VpnNotificationsDispatcher::notificationsList(ids);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(cleanup.runs, 0) << "the handlers stay alive";
}

// A dispatcher of the program's own hears the daemon attach and detach.
class CountingDispatcher : public VpnNotificationsDispatcher {
public:
    void handleServerAttachNotification() override { ++attached; }
    void handleServerDetachNotification() override { ++detached; }
    std::atomic<int> attached{0}, detached{0};
};

TEST_F(NotificationsTest, FiniStopsTheReceiverAndAProgramsDispatcherHearsTheDaemon) {
    CountingDispatcher dispatcher;
    Handler pin(NOTIFY_PIN_REQUEST, ReturnTrue);
    listen(&dispatcher);
    // Polled, because the attach may be reported a little after the session is counted.
    EXPECT_TRUE(kt::eventually([&] { return dispatcher.attached == 1; }));
    EXPECT_FALSE(VpnNotificationsListener::init(nullptr)) << "one listener at a time";
    EXPECT_EQ(notify(NOTIFY_PIN_REQUEST, ""), kTrue) << "the second init left the first listener in place";

    VpnNotificationsListener::fini();
    // Keeps TearDown from calling fini again should the case end before listen() sets the flag
    // anew.
    listening = false;
    // Nothing answers now: each channel the daemon still holds fails once and is dropped.
    for (int i = 0; i < 4 && bridge::server::CountSendSessions() > 0; ++i)
        EXPECT_EQ(notify(NOTIFY_PIN_REQUEST, ""), CommandResponse::NoResponse);
    // The loop gives up after four notifications, so this fails if a channel outlives its failed
    // call.
    EXPECT_EQ(bridge::server::CountSendSessions(), 0);
    std::vector<NotificationIdType> ids;
    VpnNotificationsDispatcher::notificationsList(ids);
    EXPECT_TRUE(ids.empty()) << "fini empties the registry";

    // Listening again works; the new listener accepts the ids registered by then.
    Handler again(NOTIFY_LOGIN_RESULT, ReturnTrue);
    listen();
    EXPECT_EQ(notify(NOTIFY_LOGIN_RESULT, ""), kTrue);
    // The first handler object is still alive, but fini took its id out of the registry, so the
    // second init did not find it.
    EXPECT_EQ(notify(NOTIFY_PIN_REQUEST, ""), kFalse);
}

}  // namespace
