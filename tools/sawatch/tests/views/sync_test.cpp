// The request framework over the test area against the stand-in daemon: the
// list and item requests pass by pass, completion, a second cycle on the same
// request objects, a reply cut mid-pass, the pass loop's end at the session's
// time-out, and the background dispatcher.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cmdlink/client.h"
#include "cmdlink/session.h"
#include "kt/fake_daemon.h"
#include "kt/fake_monitor.h"
#include "kt/wait.h"
#include "sawatch/monitor_sync.h"
#include "test_area.h"

namespace {

using kt::FakeAnswer;
using kt::rec::kTestAreaItem;
using kt::rec::kTestAreaList;
using kt::rec::kTestAreaModule;
using kt::rec::MonitorItem;
using kt::rec::monitorItemRequest;
using kt::rec::MonitorList;

FakeAnswer listReply(std::vector<uint32_t> created, std::vector<uint32_t> deleted = {}, bool withDeleted = true) {
    MonitorList list;
    list.created = std::move(created);
    list.deleted = std::move(deleted);
    list.withDeleted = withDeleted;
    return FakeAnswer::reply(list.bytes());
}

FakeAnswer itemReply(const std::string& text, uint64_t counter, int32_t level, bool full = true) {
    MonitorItem item;
    item.text = text;
    item.counter = counter;
    item.level = level;
    return FakeAnswer::reply(item.bytes(full));
}

// The nodes of a request list, each checked for intact links; -1 when a link is broken.
long walk(const MON::RequestList& list) {
    long n = 0;
    const MON::request_link_t* at = &list.head;
    do {
        if (at->next == nullptr || at->next->prev != at) return -1;
        at = at->next;
        ++n;
    } while (at != &list.head && n < 100000);
    return n - 1;
}

bool listsAgree(const MON::synchronizable_t& sync) {
    return walk(sync.queue) == sync.queue.count && walk(sync.done) == sync.done.count &&
           walk(sync.repeat) == sync.repeat.count;
}

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon.start());
        session = CommandSender::Instance().OpenNewSession("Monitor", RW_MODE_TIMEOUT);
        ASSERT_NE(nullptr, session);
    }
    void TearDown() override {
        CommandSender::Instance().CloseSession(session);
        daemon.stop();
    }
    // The test area's commands the daemon received, in order.
    std::vector<kt::FakeRequest> sent() const {
        std::vector<kt::FakeRequest> out;
        for (const kt::FakeRequest& r : daemon.requests()) {
            if (r.module == kTestAreaModule) out.push_back(r);
        }
        return out;
    }
    std::vector<std::string> itemPayloads(size_t from = 0) const {
        std::vector<std::string> out;
        const auto all = sent();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].command == kTestAreaItem) out.push_back(all[i].payload);
        }
        return out;
    }
    // One cycle as a view runs it.
    void cycle(testarea::List& list) {
        list.swapDoneRequests();
        while (list.processRequests(session) != 0 && session->ErrorStateValue() == 0) {
        }
        list.doneRequests(0, true);
    }

    kt::FakeDaemon daemon;
    BridgeSession* session = nullptr;
};

TEST_F(SyncTest, OnePassSendsTheListTheNextOneItemRequestPerId) {
    daemon.script(kTestAreaModule, kTestAreaList, {listReply({3, 1, 2})});
    daemon.script(kTestAreaModule, kTestAreaItem,
                  {itemReply("three", 3, 1), itemReply("one", 1, 2), itemReply("two", 2, 3)});
    testarea::List list;
    EXPECT_EQ(3u, list.processRequests(session));
    ASSERT_EQ(1u, sent().size());
    EXPECT_EQ(kTestAreaList, sent()[0].command);
    EXPECT_EQ("", sent()[0].payload);

    EXPECT_EQ(0u, list.processRequests(session));
    const std::vector<std::string> expected{monitorItemRequest(3), monitorItemRequest(1), monitorItemRequest(2)};
    EXPECT_EQ(expected, itemPayloads());
    EXPECT_EQ(0u, list.doneRequests(0, true));
    EXPECT_EQ(3u, list.added);
    ASSERT_EQ(3u, list.items.size());
    const testarea::Record& one = *list.items.at(1)->record;
    EXPECT_EQ("one", one.text);
    EXPECT_EQ(1u, one.counter);
    EXPECT_EQ(2, one.level);
    EXPECT_EQ(1u, one.updates);
    EXPECT_EQ(0u, one.missing);
    EXPECT_TRUE(listsAgree(list));
}

TEST_F(SyncTest, AnEmptyItemReplyGoesAgainAndAFailedOneIsDestroyedAtCompletion) {
    daemon.script(kTestAreaModule, kTestAreaList, {listReply({1, 2}, {}, false)});
    daemon.script(kTestAreaModule, kTestAreaItem,
                  {FakeAnswer::reply(""), FakeAnswer::withCode(CommandResponse::Refused), itemReply("one", 1, 0)});
    testarea::List list;
    EXPECT_EQ(2u, list.processRequests(session));
    EXPECT_EQ(1u, list.processRequests(session));  // 1 answered empty, 2 refused
    EXPECT_EQ(1u, list.items.at(2)->record->missing);
    EXPECT_EQ(0u, list.processRequests(session));
    EXPECT_EQ((std::vector<std::string>{monitorItemRequest(1), monitorItemRequest(2), monitorItemRequest(1)}),
              itemPayloads());
    EXPECT_EQ(0u, list.doneRequests(0, true));
    EXPECT_EQ(1u, list.added);
    EXPECT_EQ(1u, list.items.size());
    EXPECT_EQ(1u, list.items.count(1));
    EXPECT_TRUE(listsAgree(list));
}

TEST_F(SyncTest, ASecondCycleResendsEveryKeptRequestOnTheSameObjects) {
    daemon.script(kTestAreaModule, kTestAreaList, {listReply({1, 2}), listReply({}, {}, false), listReply({1}, {1})});
    daemon.script(kTestAreaModule, kTestAreaItem,
                  {itemReply("one", 1, 0), itemReply("two", 2, 0), itemReply("", 11, 0, false),
                   itemReply("", 12, 0, false), itemReply("one again", 21, 3), itemReply("", 22, 0, false)});
    const unsigned long before = MON::AsyncCommand_t::Constructions();
    testarea::List list;
    cycle(list);
    EXPECT_EQ(2u, list.added);
    const size_t firstCycle = sent().size();

    // No change: the list and both kept items, short records asked.
    cycle(list);
    auto second = sent();
    ASSERT_EQ(firstCycle + 3, second.size());
    EXPECT_EQ(kTestAreaList, second[firstCycle].command);
    EXPECT_EQ((std::vector<std::string>{monitorItemRequest(1, 1), monitorItemRequest(2, 1)}), itemPayloads(firstCycle));
    EXPECT_EQ(11u, list.items.at(1)->record->counter);
    EXPECT_EQ("one", list.items.at(1)->record->text);
    EXPECT_EQ(2u, list.updated);

    // Id 1 deleted and made again: it stays and is read in full again.
    const size_t secondCycle = sent().size();
    cycle(list);
    EXPECT_EQ((std::vector<std::string>{monitorItemRequest(1, 0), monitorItemRequest(2, 2)}),
              itemPayloads(secondCycle));
    EXPECT_EQ("one again", list.items.at(1)->record->text);
    EXPECT_EQ(3, list.items.at(1)->record->level);
    EXPECT_EQ(0u, list.deleted);
    EXPECT_EQ(2u, list.items.size());
    // The list request and one item request per id, nothing more, over three cycles.
    EXPECT_EQ(3u, MON::AsyncCommand_t::Constructions() - before);
    EXPECT_TRUE(listsAgree(list));
}

TEST_F(SyncTest, CompletionWithoutAllAddsOnlyNewItemsAndWithAllUpdatesEachOnce) {
    daemon.script(kTestAreaModule, kTestAreaList, {listReply({1, 2}), listReply({3})});
    daemon.script(kTestAreaModule, kTestAreaItem,
                  {itemReply("one", 1, 0), itemReply("two", 2, 0), itemReply("", 11, 0, false),
                   itemReply("", 12, 0, false), itemReply("three", 3, 0)});
    testarea::List list;
    cycle(list);
    ASSERT_EQ(2u, list.added);

    list.swapDoneRequests();
    while (list.processRequests(session) != 0) {
    }
    EXPECT_EQ(2u, list.doneRequests(0, false));  // the two shown items wait in done
    EXPECT_EQ(3u, list.added);
    EXPECT_EQ(0u, list.updated);
    EXPECT_EQ(0u, list.doneRequests(0, true));
    EXPECT_EQ(2u, list.updated);
    EXPECT_EQ(1u, list.items.at(1)->view->updates);
    EXPECT_EQ(1u, list.items.at(2)->view->updates);
    EXPECT_EQ(0u, list.items.at(3)->view->updates);
    EXPECT_EQ(0u, list.done.count);
    EXPECT_EQ(4u, list.queue.count);  // every request is back for the next cycle
    EXPECT_TRUE(listsAgree(list));
}

TEST(Sync, WithoutASessionNothingIsSent) {
    testarea::List list;
    uint32_t finished = 7;
    EXPECT_EQ(1u, list.processRequests(nullptr, &finished));
    EXPECT_EQ(0u, finished);
    EXPECT_EQ(1u, list.queue.count);
    MON::runPasses(list, nullptr);
    EXPECT_EQ(1u, list.queue.count);
}

TEST_F(SyncTest, OneFinishedRequestIsCompletedAlone) {
    daemon.script(kTestAreaModule, kTestAreaList, {listReply({1, 2})});
    daemon.script(kTestAreaModule, kTestAreaItem, {itemReply("one", 1, 0)});
    testarea::List list;
    list.processRequests(session);
    EXPECT_EQ(0u, list.processRequests(session));
    ASSERT_EQ(3u, list.done.count);
    testarea::List::item_type& one = *list.items.at(1);
    list.doneRequest(&one.link);  // shown for the first time: goes out again next cycle
    EXPECT_EQ(1u, list.added);
    EXPECT_EQ(2u, list.done.count);
    EXPECT_EQ(1u, list.repeat.count);
    list.doneRequest(&one.link);  // no longer in done: nothing
    EXPECT_EQ(1u, list.added);
    EXPECT_EQ(1u, list.repeat.count);
    EXPECT_TRUE(listsAgree(list));
}

TEST_F(SyncTest, AGoneItemIsKeptWhileTheViewHoldsIt) {
    daemon.script(kTestAreaModule, kTestAreaList, {listReply({1}), listReply({}, {1})});
    daemon.script(kTestAreaModule, kTestAreaItem,
                  {itemReply("one", 1, 0), FakeAnswer::withCode(CommandResponse::Refused)});
    testarea::List list;
    cycle(list);
    list.keepDeleted = true;
    cycle(list);
    EXPECT_EQ(1u, list.deleted);
    EXPECT_EQ(1u, list.items.size());
    list.keepDeleted = false;
    cycle(list);
    EXPECT_EQ(2u, list.deleted);
    EXPECT_EQ(0u, list.items.size());
    EXPECT_TRUE(listsAgree(list));
}

TEST_F(SyncTest, AReplyCutMidPassLeavesThePassRequestsInTheQueue) {
    struct Case {
        const char* name;
        std::vector<FakeAnswer> list;
        std::vector<FakeAnswer> items;
        uint32_t passesBefore;  // passes that complete before the cut one
        uint32_t queued;        // in the queue after the throw
        uint32_t done;
    };
    const std::string cutList = MonitorList{{1, 2, 3}, {}, false}.bytes().substr(0, 9);
    const Case kCases[] = {
        {"list reply", {FakeAnswer::reply(cutList), listReply({1})}, {itemReply("one", 1, 0)}, 0, 1, 0},
        {"item reply",
         {listReply({1, 2, 3})},
         {itemReply("one", 1, 0), FakeAnswer::reply(std::string("\x05\0\0\0ab", 6)), itemReply("three", 3, 0)},
         1,
         2,
         2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        daemon.script(kTestAreaModule, kTestAreaList, c.list);
        daemon.script(kTestAreaModule, kTestAreaItem, c.items);
        {
            testarea::List list;
            for (uint32_t i = 0; i < c.passesBefore; ++i) list.processRequests(session);
            EXPECT_THROW(list.processRequests(session), CommandStreamError);
            EXPECT_EQ(c.queued, list.queue.count);
            EXPECT_EQ(c.done, list.done.count);
            EXPECT_EQ(c.queued, list.pending);
            EXPECT_TRUE(listsAgree(list));
            // The next passes carry on with what is left.
            while (list.processRequests(session) != 0) {
            }
            EXPECT_TRUE(listsAgree(list));
            list.doneRequests(0, true);
            EXPECT_FALSE(list.items.empty());
        }
        // The thrown-out list destroyed with requests in each of its lists.
        testarea::List thrown;
        for (uint32_t i = 0; i < c.passesBefore; ++i) thrown.processRequests(session);
        try {
            thrown.processRequests(session);
        } catch (const CommandStreamError&) {
        }
        EXPECT_TRUE(listsAgree(thrown));
    }
}

TEST_F(SyncTest, ThePassLoopEndsARunThatWaitsPastTheSessionTimeoutAsABridgeTimeout) {
    // The child runs the case again from the start with a daemon of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::vector<FakeAnswer> list;
        std::vector<FakeAnswer> items;
    };
    const Case kCases[] = {
        {"list refused forever", {FakeAnswer::withCode(CommandResponse::Refused)}, {}},
        {"item answered empty forever", {listReply({1}), listReply({})}, {FakeAnswer::reply("")}},
    };
    session->SetTimeout(1);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        daemon.script(kTestAreaModule, kTestAreaList, c.list);
        if (!c.items.empty()) daemon.script(kTestAreaModule, kTestAreaItem, c.items);
        testarea::List list;
        EXPECT_EXIT(
            {
                dup2(2, 1);
                MON::runPasses(list, session);
            },
            ::testing::ExitedWithCode(22), "^tunneld command bridge read/write timeout\n$");
    }
}

int idlePasses = 0;
void countIdlePass() { ++idlePasses; }

TEST_F(SyncTest, ThePassLoopIdlesOnlyAfterAPassThatFinishedNothing) {
    struct Case {
        const char* name;
        std::vector<uint32_t> ids;
        std::vector<FakeAnswer> items;
        int idle;
    };
    const Case kCases[] = {
        // list; item empty (idle); empty again (idle); answered
        {"one item answered empty twice", {1}, {FakeAnswer::reply(""), FakeAnswer::reply(""), itemReply("x", 1, 0)}, 2},
        // list; one answered and one empty (no idle); the empty one answered
        {"one of two answered empty", {1, 2}, {itemReply("x", 1, 0), FakeAnswer::reply(""), itemReply("y", 2, 0)}, 0},
        {"every item answered at once", {1, 2, 3}, {itemReply("x", 1, 0)}, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        daemon.script(kTestAreaModule, kTestAreaList, {listReply(c.ids)});
        daemon.script(kTestAreaModule, kTestAreaItem, c.items);
        testarea::List list;
        idlePasses = 0;
        MON::runPasses(list, session, countIdlePass);
        EXPECT_EQ(c.idle, idlePasses);
        EXPECT_EQ(0u, list.queue.count);
        EXPECT_EQ(c.ids.size() + 1, list.done.count);
    }
}

TEST_F(SyncTest, ThePassLoopEndsWhenNothingWaits) {
    daemon.script(kTestAreaModule, kTestAreaList, {listReply({1, 2})});
    daemon.script(kTestAreaModule, kTestAreaItem, {FakeAnswer::reply(""), itemReply("x", 1, 0)});
    testarea::List list;
    MON::runPasses(list, session);
    EXPECT_EQ(0u, list.queue.count);
    EXPECT_EQ(3u, list.done.count);
    EXPECT_EQ((std::vector<std::string>{monitorItemRequest(1), monitorItemRequest(2), monitorItemRequest(1)}),
              itemPayloads());  // the one answered empty went out again
}

TEST(Dispatcher, OpensItsSessionAndReplacesABrokenOne) {
    // The daemon runs first: the stand-in's start waits until no connection
    // of a client is open, which a worker already trying would never allow.
    kt::FakeDaemon daemon;
    ASSERT_TRUE(daemon.start());
    daemon.script(kTestAreaModule, kTestAreaList,
                  {FakeAnswer::cut(MonitorList{{1}, {}, true}.bytes(), 3), listReply({1})});
    daemon.script(kTestAreaModule, kTestAreaItem, {itemReply("one", 1, 0)});
    testarea::List list;
    MON::Dispatcher dispatcher;
    testarea::List other;
    dispatcher.delSynchronizable(&other);  // not registered: nothing changes
    dispatcher.addSynchronizable(&list);
    EXPECT_EQ(&dispatcher, list.dispatcher);
    dispatcher.delSynchronizable(&other);
    EXPECT_EQ(1u, dispatcher.items.size());
    EXPECT_EQ(nullptr, other.dispatcher);

    dispatcher.start();
    ASSERT_TRUE(dispatcher.running);
    ASSERT_TRUE(kt::eventually([&] { return daemon.countHellos(MON::Dispatcher::kSessionName) >= 2; }));
    ASSERT_TRUE(kt::eventually([&] {
        basekit::ObjectLevelLockable::Lock guard(list.lock);
        return list.done.count == 2;
    }));
    EXPECT_EQ(1u, daemon.countCloses(MON::Dispatcher::kSessionName));  // the broken one

    // Completion on the owner's thread puts the requests back and wakes the worker.
    list.doneRequests(0, true);
    EXPECT_EQ(1u, list.added);
    ASSERT_TRUE(kt::eventually([&] {
        basekit::ObjectLevelLockable::Lock guard(list.lock);
        return list.done.count == 2;
    }));
    dispatcher.stop();
    EXPECT_FALSE(dispatcher.running);
    EXPECT_TRUE(kt::eventually([&] { return daemon.countCloses(MON::Dispatcher::kSessionName) == 2; }));
    dispatcher.delSynchronizable(&list);
    EXPECT_EQ(nullptr, list.dispatcher);
}

// The ids of this process's threads.
std::set<pid_t> threadIds() {
    std::set<pid_t> out;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') out.insert(static_cast<pid_t>(atoi(entry->d_name)));
        }
        closedir(dir);
    }
    return out;
}

TEST(Dispatcher, TriesAgainWhileNoDaemonRuns) {
    kt::FakeDaemon daemon;
    daemon.script(kTestAreaModule, kTestAreaList, {listReply({})});
    testarea::List list;
    MON::Dispatcher dispatcher;
    dispatcher.addSynchronizable(&list);
    const std::set<pid_t> before = threadIds();
    pid_t worker = 0;
    {
        // Held, the wake-up mutex stops the worker right after its first
        // failed try, so that the daemon starts with no client connected.
        basekit::ConditionVariable::Lock hold(dispatcher.wakeup);
        dispatcher.start();
        ASSERT_TRUE(dispatcher.running);
        for (pid_t tid : threadIds()) {
            if (before.count(tid) == 0) worker = tid;
        }
        ASSERT_NE(0, worker);
        ASSERT_TRUE(kt::eventually([&] { return kt::blockedOnLock(worker); }));
        ASSERT_TRUE(daemon.start());
    }
    EXPECT_TRUE(kt::eventually([&] { return daemon.countHellos(MON::Dispatcher::kSessionName) == 1; }));
    EXPECT_TRUE(kt::eventually([&] {
        basekit::ObjectLevelLockable::Lock guard(list.lock);
        return list.done.count == 1;
    }));
    dispatcher.stop();
    EXPECT_TRUE(kt::eventually([&] { return daemon.countCloses(MON::Dispatcher::kSessionName) == 1; }));
}

TEST(Dispatcher, StopJoinsAWorkerThatNeverReachedADaemon) {
    MON::Dispatcher dispatcher;
    testarea::List list;
    dispatcher.addSynchronizable(&list);
    dispatcher.start();
    ASSERT_TRUE(dispatcher.running);
    dispatcher.stop();
    EXPECT_EQ(1u, list.queue.count);  // nothing was sent
    EXPECT_FALSE(dispatcher.running);
    dispatcher.stop();  // a second stop finds nothing to join
}

}  // namespace
