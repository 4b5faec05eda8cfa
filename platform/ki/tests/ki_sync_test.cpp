// Locks, waits, atomics and strings of the portability layer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "ki/ki.h"
#include "kt/wait.h"

TEST(KiMutex, TryEnterAnswersZeroWhenTakenAndOneWhenBusy) {
    ki_mutex_t* m = nullptr;
    ASSERT_EQ(_ki_mutex_alloc(&m), 1);
    EXPECT_EQ(_ki_mutex_tryenter(m), 0);
    int other = -1;
    std::thread([&] { other = _ki_mutex_tryenter(m); }).join();
    EXPECT_EQ(other, 1);
    _ki_mutex_exit(m);
    std::thread([&] {
        other = _ki_mutex_tryenter(m);
        if (other == 0) _ki_mutex_exit(m);
    }).join();
    EXPECT_EQ(other, 0);
    _ki_mutex_free(m);
}

TEST(KiSpin, TryLockAndIsLocked) {
    ki_spin_t* s = nullptr;
    ASSERT_EQ(_ki_spin_lock_alloc(&s, 1), 1);
    EXPECT_EQ(_ki_spin_is_locked(s), 0);
    EXPECT_EQ(_ki_spin_trylock(s), 1);
    EXPECT_EQ(_ki_spin_is_locked(s), 1);
    EXPECT_EQ(_ki_spin_trylock(s), 0);
    _ki_spin_unlock(s);
    _ki_spin_lock_disable_irq(s);
    EXPECT_NE(ki_in_softirq(), 0) << "bottom halves are off while held";
    _ki_spin_unlock_enable_irq(s);
    EXPECT_EQ(ki_in_softirq(), 0);
    _ki_spin_lock_free(s);
}

TEST(KiRwLock, CanLockReflectsHolders) {
    ki_rwlock_t* l = nullptr;
    ASSERT_EQ(_ki_rwlock_alloc(&l, 0), 1);
    EXPECT_EQ(_ki_write_can_lock(l), 1);
    _ki_read_lock(l);
    EXPECT_EQ(_ki_read_can_lock(l), 1);
    EXPECT_EQ(_ki_write_can_lock(l), 0);
    EXPECT_EQ(_ki_write_trylock(l), 0);
    _ki_read_unlock(l);
    _ki_write_lock(l);
    EXPECT_EQ(_ki_read_can_lock(l), 0);
    EXPECT_EQ(_ki_read_trylock(l), 0);
    _ki_write_unlock(l);
    _ki_rwlock_free(l);
}

TEST(KiRwSem, DowngradeKeepsWritersOutAndLeavesAReadHold) {
    ki_rwsem_t* s = nullptr;
    ASSERT_EQ(_ki_rwsem_alloc(&s), 1);
    _ki_write_sem_down(s);
    EXPECT_EQ(_ki_write_sem_downgrade(s), 1);
    EXPECT_EQ(_ki_read_sem_trylock(s), 1) << "readers share the downgraded hold";
    _ki_read_sem_up(s);
    EXPECT_EQ(_ki_write_sem_trylock(s), 0);
    _ki_read_sem_up(s);
    EXPECT_EQ(_ki_write_sem_trylock(s), 1);
    _ki_write_sem_up(s);
    _ki_rwsem_free(s);
}

TEST(KiSem, CountsTryAndTimeout) {
    ki_sem_t* s = nullptr;
    ASSERT_EQ(_ki_sem_alloc(&s, 1), 1);
    EXPECT_EQ(_ki_sem_down_trylock(s), 1);
    EXPECT_EQ(_ki_sem_down_trylock(s), 0);
    EXPECT_EQ(_ki_sem_down_timeout(s, 20000), 0);
    std::thread up([&] {
        kt::eventually([&] { return _ki_sem_sleepers(s) == 1; });  // the down below sleeps
        _ki_sem_up(s);
    });
    EXPECT_EQ(_ki_sem_down_timeout(s, 5000000), 1);
    up.join();
    _ki_sem_free(s);
}

static int g_cond_calls;
static int condTrue(void*) {
    ++g_cond_calls;
    return 1;
}
static int flagSet(void* arg) { return static_cast<std::atomic<int>*>(arg)->load(); }

TEST(KiEvent, TrueConditionNeverSleeps) {
    ki_event_t* e = nullptr;
    ASSERT_EQ(_ki_event_alloc(&e, 1), 1);
    g_cond_calls = 0;
    EXPECT_EQ(_ki_event_wait_interruptible(e, condTrue, nullptr), 0);
    EXPECT_EQ(g_cond_calls, 1);
    _ki_event_free(e);
}

TEST(KiEvent, WakeUpAfterConditionChangesEndsTheWait) {
    ki_event_t* e = nullptr;
    ASSERT_EQ(_ki_event_alloc(&e, 1), 1);
    std::atomic<int> flag{0};
    std::thread waker([&] {
        kt::eventually([&] { return _ki_event_sleepers(e) == 1; });  // the wait below sleeps
        flag = 1;
        _ki_event_wake_up_interruptible(e);
    });
    EXPECT_EQ(_ki_event_wait_interruptible(e, flagSet, &flag), 0);
    waker.join();
    _ki_event_free(e);
}

static int alwaysInterrupted(void*) { return 1; }

TEST(KiEvent, PendingSignalInterruptsWithRestartCode) {
    ki_event_t* e = nullptr;
    ASSERT_EQ(_ki_event_alloc(&e, 1), 1);
    std::atomic<int> flag{0};
    ki_set_signal_check(alwaysInterrupted, nullptr);
    EXPECT_EQ(_ki_event_wait_interruptible(e, flagSet, &flag), KI_ERESTARTSYS);
    ki_set_signal_check(nullptr, nullptr);
    EXPECT_EQ(_ki_event_wait_interruptible_timeout(e, flagSet, &flag, 10000), 1);
    _ki_event_free(e);
}

// Packets noted by a thread since its last sleep: with KI_LOAD_RUN of them
// it polls before sleeping although no poll time is set.
static void noteRun(unsigned packets) {
    for (unsigned i = 0; i < packets; i++) ki_note_work();
}

// A ping-pong over two busy-polled events: each side is woken sometimes
// while it polls and sometimes once it sleeps (the other side waits for
// that first). A wake-up lost between the poll and the sleep stalls a
// side until its wait times out. run packets are noted before each wait.
static void pingPong(ki_event_t* to_consumer, ki_event_t* to_producer, unsigned run) {
    static std::atomic<unsigned> turn;  // odd: the consumer's turn
    turn = 0;
    auto odd = [](void*) { return static_cast<int>(turn.load() & 1u); };
    auto even = [](void*) { return static_cast<int>(!(turn.load() & 1u)); };
    const unsigned rounds = 4000, asleep_every = 16;
    const uint32_t limit_usec = static_cast<uint32_t>(kt::kWaitDeadline.count()) * 1000u;
    std::atomic<unsigned> consumer_failures{0};
    std::thread consumer([&] {
        for (unsigned r = 0; r < rounds; r++) {
            noteRun(run);
            if (_ki_event_wait_interruptible_timeout(to_consumer, odd, nullptr, limit_usec) != 0) {
                consumer_failures++;
                return;
            }
            if (r % asleep_every == 1) kt::eventually([&] { return _ki_event_sleepers(to_producer) == 1; });
            turn++;
            _ki_event_wake_up_interruptible(to_producer);
        }
    });
    unsigned done = 0;
    for (; done < rounds; done++) {
        if (done % asleep_every == 0) kt::eventually([&] { return _ki_event_sleepers(to_consumer) == 1; });
        turn++;
        _ki_event_wake_up_interruptible(to_consumer);
        noteRun(run);
        if (_ki_event_wait_interruptible_timeout(to_producer, even, nullptr, limit_usec) != 0) break;
    }
    EXPECT_EQ(done, rounds) << "the producer was not answered";
    if (done != rounds) {  // let a stalled consumer end
        turn |= 1u;
        _ki_event_wake_up_interruptible(to_consumer);
    }
    consumer.join();
    EXPECT_EQ(consumer_failures.load(), 0u) << "the consumer was not woken";
}

// Each side polls because a poll time is set, or because it took a run of
// packets before each wait (under load, with no poll time set).
TEST(KiEvent, BusyPolledWaitsLoseNoWakeUpWhetherWokenPollingOrAsleep) {
    struct Case {
        const char* name;
        uint32_t poll_usec;  // ki_set_busy_poll
        unsigned run;        // packets noted before each wait
    } cases[] = {{"poll time set", 50, 0}, {"under load", 0, KI_LOAD_RUN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ki_event_t *to_consumer = nullptr, *to_producer = nullptr;
        ASSERT_EQ(_ki_event_alloc(&to_consumer, 1), 1);
        ASSERT_EQ(_ki_event_alloc(&to_producer, 1), 1);
        _ki_event_set_busy_poll(to_consumer);
        _ki_event_set_busy_poll(to_producer);
        ki_set_busy_poll(c.poll_usec);
        pingPong(to_consumer, to_producer, c.run);
        ki_set_busy_poll(0);
        _ki_event_free(to_consumer);
        _ki_event_free(to_producer);
    }
}

TEST(KiNotify, SignalledObjectReturnsAtOnceUntilReset) {
    ki_notify_t* n = nullptr;
    ASSERT_EQ(_ki_notify_alloc(&n, 1), 1);
    _ki_notify_wake_up_interruptible(n);
    for (int i = 0; i < 3; i++) EXPECT_EQ(_ki_notify_wait_interruptible(n), 0);
    _ki_notify_reset(n);
    ki_set_signal_check(alwaysInterrupted, nullptr);
    EXPECT_EQ(_ki_notify_wait_interruptible(n), KI_ERESTARTSYS) << "a reset object sleeps again";
    ki_set_signal_check(nullptr, nullptr);
    _ki_notify_free(n);
}

TEST(KiAtomic, ConditionalOperations) {
    struct Case {
        int32_t start;
        int op;  // 0 add_unless(5, forbidden 7), 1 inc_not_zero, 2 dec_not_zero
        int result;
        int32_t after;
    } cases[] = {
        {7, 0, 0, 7}, {6, 0, 1, 11}, {0, 1, 0, 0}, {3, 1, 1, 4}, {0, 2, 0, 0}, {1, 2, 1, 0},
    };
    for (const auto& c : cases) {
        ki_atomic_t a;
        KI_ATOMIC_INIT(&a, c.start);
        int r = c.op == 0   ? KI_ATOMIC_ADD_UNLESS(&a, 5, 7)
                : c.op == 1 ? KI_ATOMIC_INC_NOT_ZERO(&a)
                            : KI_ATOMIC_DEC_NOT_ZERO(&a);
        EXPECT_EQ(r, c.result) << "start " << c.start << " op " << c.op;
        EXPECT_EQ(KI_ATOMIC_GET(&a), c.after);
    }
    ki_atomic_t a;
    KI_ATOMIC_INIT(&a, 1);
    EXPECT_EQ(KI_ATOMIC_CMPXCHG(&a, 2, 9), 1) << "no store on mismatch";
    EXPECT_EQ(KI_ATOMIC_CMPXCHG(&a, 1, 9), 1);
    EXPECT_EQ(KI_ATOMIC_GET(&a), 9);
    EXPECT_EQ(KI_ATOMIC_XCHG(&a, 0), 9);
    EXPECT_TRUE(KI_ATOMIC_INC_AND_TEST(&a) == 0);
    EXPECT_TRUE(KI_ATOMIC_DEC_AND_TEST(&a));
}

TEST(KiAtomic64, ExactUnderContentionAcrossThe32BitBoundary) {
    ki_atomic64_t* a = nullptr;
    const int64_t start = 0xFFFFFFF0LL;
    ASSERT_EQ(_ki_atomic64_init(&a, 1, start), 1);
    const int threads = 4, rounds = 50000;
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                _ki_atomic64_inc(a);
                _ki_atomic64_add_unless(a, 2, -1);
                _ki_atomic64_sub(a, 1);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(_ki_atomic64_get(a), start + int64_t(threads) * rounds * 2);
    _ki_atomic64_set(a, 0);
    EXPECT_EQ(_ki_atomic64_dec_not_zero(a), 0);
    EXPECT_EQ(_ki_atomic64_get(a), 0);
    EXPECT_EQ(_ki_atomic64_add_unless(a, 5, 0), 0);
    EXPECT_EQ(_ki_atomic64_cmpxchg(a, 0, 1LL << 40), 0);
    EXPECT_EQ(_ki_atomic64_dec_return(a), (1LL << 40) - 1);
    _ki_atomic64_destroy(a);
}

// Atomics come from shared blocks: cells taken from several threads at once
// are distinct and keep their own values, a destroyed cell is taken again,
// and an injected allocation fault leaves no handle.
TEST(KiAtomic64, CellsAreDistinctKeepTheirValuesAndAreTakenAgain) {
    const int threads = 4, per = 1200;  // each thread spans more than one block
    std::vector<std::vector<ki_atomic64_t*>> cells(threads, std::vector<ki_atomic64_t*>(per));
    auto value = [](int t, int i, int64_t round) { return (int64_t(t) << 40) | (round << 32) | i; };
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++)
        ts.emplace_back([&, t] {
            for (int i = 0; i < per; i++) ASSERT_EQ(_ki_atomic64_init(&cells[t][i], 0, value(t, i, 0)), 1);
        });
    for (auto& t : ts) t.join();
    std::set<ki_atomic64_t*> all;
    for (auto& v : cells) all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), size_t(threads) * per) << "no cell handed out twice";

    std::set<ki_atomic64_t*> freed;
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < per; i += 2) {
            freed.insert(cells[t][i]);
            _ki_atomic64_destroy(cells[t][i]);
        }
    size_t reused = 0;
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < per; i += 2) {
            ASSERT_EQ(_ki_atomic64_init(&cells[t][i], 1, value(t, i, 1)), 1);
            reused += freed.count(cells[t][i]);
        }
    EXPECT_EQ(reused, freed.size()) << "destroyed cells are taken before new blocks";
    for (int t = 0; t < threads; t++)
        for (int i = 0; i < per; i++) {
            _ki_atomic64_inc(cells[t][i]);
            ASSERT_EQ(_ki_atomic64_get(cells[t][i]), value(t, i, i % 2 == 0 ? 1 : 0) + 1) << t << " " << i;
        }
    for (auto& v : cells)
        for (ki_atomic64_t* a : v) _ki_atomic64_destroy(a);

    ki_atomic64_t* a = reinterpret_cast<ki_atomic64_t*>(&all);
    ki_fault_inject_alloc(0);
    EXPECT_EQ(_ki_atomic64_init(&a, 1, 7), 0);
    EXPECT_EQ(a, nullptr);
    ASSERT_EQ(_ki_atomic64_init(&a, 1, 7), 1);
    EXPECT_EQ(_ki_atomic64_get(a), 7);
    _ki_atomic64_destroy(a);
    _ki_atomic64_destroy(nullptr);
}

#if defined(__SANITIZE_ADDRESS__)
// A cell back on the free list is poisoned: a use after destroy is reported.
TEST(KiAtomic64DeathTest, UseAfterDestroyIsReported) {
    ki_atomic64_t* a = nullptr;
    ASSERT_EQ(_ki_atomic64_init(&a, 1, 1), 1);
    _ki_atomic64_destroy(a);
    EXPECT_DEATH(_ki_atomic64_inc(a), "use-after-poison");
}
#endif

TEST(KiString, MemcmpBySignlessBytes) {
    const unsigned char lo[] = {0x01}, hi[] = {0xFF};
    EXPECT_EQ(ki_memcmp(lo, hi, 1), -1);
    EXPECT_EQ(ki_memcmp(hi, lo, 1), 1);
    EXPECT_EQ(ki_memcmp("abc", "abc", 3), 0);
    EXPECT_EQ(ki_memcmp(lo, hi, 0), 0);
}

TEST(KiString, SnprintfTruncatesAndReportsTheFullLength) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(ki_snprintf(buf, sizeof buf, "%s", "abcdefg"), 7);
    EXPECT_STREQ(buf, "abc");
}

TEST(KiUserCopy, WindowBoundsEveryCopy) {
    unsigned char user[16] = {};
    unsigned char kern[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ki_user_window_t w = {user, sizeof user, 0};
    ki_user_window_set(&w);
    EXPECT_EQ(ki_copy_to_user(user + 4, kern, 8), 0u);
    EXPECT_EQ(w.written_end, 12u);
    EXPECT_EQ(ki_copy_to_user(user + 12, kern, 8), 8u) << "past the end of user memory";
    EXPECT_EQ(ki_copy_from_user(kern, user + 15, 2), 2u);
    ki_user_window_set(nullptr);
    EXPECT_EQ(ki_copy_from_user(kern, nullptr, 1), 1u);
    EXPECT_EQ(user[4], 1);
}

TEST(KiThread, RunsUntilAskedToStopAndGivesItsResult) {
    static std::atomic<int> rounds{0};
    ki_thread_t* t = ki_thread_run(
        [](void*) {
            while (!ki_thread_should_stop()) {
                rounds++;
                ki_schedule();
            }
            return 42;
        },
        nullptr, "ki-test-worker", 0);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(kt::eventually([] { return rounds.load() > 0; }));
    EXPECT_EQ(ki_thread_stop(t), 42);
    EXPECT_EQ(ki_thread_should_stop(), 0) << "only the thread itself is asked";
}
