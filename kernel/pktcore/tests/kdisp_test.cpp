// Dispatch-level locks and allocation contexts.
#include <gtest/gtest.h>

#include <thread>

#include "pktcore/kdisp.h"

TEST(KDisp, DowngradeClearsTheWriteFlagAndTheExitReleasesAReadHold) {
    KRWSYNC s = nullptr;
    ASSERT_EQ(_KRWSYNC_INIT_USER(&s), 1);
    int write = 1;
    i_KRWSYNC_ENTER_USER(s, write);
    i_KRWSYNC_DOWNGRADE_WRITE(s, &write);
    EXPECT_EQ(write, 0);
    int reader_got = 0;
    std::thread([&] {
        reader_got = _ki_read_sem_trylock(s);
        if (reader_got) _ki_read_sem_up(s);
    }).join();
    EXPECT_EQ(reader_got, 1);
    i_KRWSYNC_EXIT_USER(s, write);
    EXPECT_EQ(_ki_write_sem_trylock(s), 1) << "the semaphore is free";
    _ki_write_sem_up(s);
    i_KRWSYNC_DESTROY(s);
}

TEST(KDisp, AllocationModesByContextIndex) {
    struct {
        unsigned index;
        int sleeps;
    } cases[] = {{0, 1}, {1, 1}, {6, 1}, {7, 0}, {12, 0}, {13, 1}, {15, 1}, {16, 0}, {17, 0}, {18, 1}, {200, 1}};
    for (auto c : cases) EXPECT_EQ(map_disp_malloc_flags(c.index), c.sleeps) << c.index;
    EXPECT_EQ(may_sleep_in_unknown_context(), 1);
}

TEST(KDisp, NonSleepingIndexNeverTripsTheSleepCheckAndZallocZeroes) {
    static int warnings;
    warnings = 0;
    ki_set_log_sink([](int, const char*, void*) { warnings++; }, nullptr);
    ki_softirq_enter();
    void* p = _kdisp_malloc(32, 7);
    ki_softirq_exit();
    ki_set_log_sink(nullptr, nullptr);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(warnings, 0);
    _ki_kfree(p);
    for (unsigned idx : {0u, 7u, 16u, 200u}) {
        auto* z = static_cast<unsigned char*>(_kdisp_zalloc(48, idx));
        ASSERT_NE(z, nullptr);
        for (int i = 0; i < 48; i++) ASSERT_EQ(z[i], 0) << idx;
        _ki_kfree(z);
    }
}

TEST(KDisp, DispAndUserConstructorsAreInterchangeable) {
    KSYNC a = nullptr, b = nullptr;
    ASSERT_EQ(_KSYNC_INIT_DISP(&a), 1);
    ASSERT_EQ(_KSYNC_INIT_USER(&b), 1);
    i_KSYNC_ENTER_USER_DISABLE_DISP(a);
    i_KSYNC_EXIT_USER_ENABLE_DISP(a);
    i_KSYNC_ENTER_DISP(b);
    EXPECT_EQ(_ki_mutex_tryenter(b), 1);
    i_KSYNC_EXIT_DISP(b);
    i_KSYNC_DESTROY(a);
    i_KSYNC_DESTROY(b);
    KDISP_RWLOCK l = nullptr;
    ASSERT_EQ(_KDISP_RWLOCK_INIT_USER(&l), 1);
    i_KDISP_RWLOCK_ENTER_DISABLE_DISP(l, 1);
    EXPECT_EQ(_ki_read_can_lock(l), 0);
    i_KDISP_RWLOCK_EXIT_ENABLE_DISP(l, 1);
    i_KDISP_RWLOCK_DESTROY(l);
}
