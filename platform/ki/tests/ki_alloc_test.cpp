// Allocation, the packet caches and the sleeping-allocation check.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ki/ki.h"

namespace {
std::vector<std::string> g_lines;
void capture(int level, const char* text, void*) { g_lines.push_back(std::to_string(level) + ":" + text); }

struct LogCapture {
    LogCapture() {
        g_lines.clear();
        ki_set_log_sink(capture, nullptr);
    }
    ~LogCapture() { ki_set_log_sink(nullptr, nullptr); }
};
}  // namespace

TEST(KiAlloc, SleepingAllocationInHookContextWarnsOncePerSite) {
    LogCapture log;
    ki_softirq_enter();
    for (int i = 0; i < 3; i++) _ki_kfree(_ki_kmalloc(16, 1));
    _ki_kfree(_ki_kzalloc(16, 1));
    _ki_kfree(_ki_kmalloc(16, 0));  // non-sleeping requests are never tested
    ki_softirq_exit();
    _ki_kfree(_ki_kmalloc(16, 1));  // process context: no warning
    ASSERT_EQ(g_lines.size(), 2u) << "one for the kmalloc site, one for the kzalloc site";
    EXPECT_EQ(g_lines[0].rfind("4:WARNING: at kernel_interface:", 0), 0u) << g_lines[0];
    EXPECT_NE(g_lines[0], g_lines[1]) << "each site names its own line";
}

TEST(KiAlloc, ZallocZeroFillsAndFaultInjectionFails) {
    auto* p = static_cast<unsigned char*>(_ki_kzalloc(64, 1));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; i++) ASSERT_EQ(p[i], 0);
    _ki_kfree(p);
    ki_fault_inject_alloc(1);
    void* first = _ki_kmalloc(8, 1);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(_ki_kmalloc(8, 1), nullptr);
    void* third = _ki_kmalloc(8, 1);
    EXPECT_NE(third, nullptr) << "only one allocation fails";
    _ki_kfree(first);
    _ki_kfree(third);
    ki_mutex_t* m = reinterpret_cast<ki_mutex_t*>(1);
    ki_fault_inject_alloc(0);
    EXPECT_EQ(_ki_mutex_alloc(&m), 0);
    EXPECT_EQ(m, nullptr) << "a failed constructor writes a null handle";
}

TEST(KiAlloc, CachesAreNamedSizedAndCountObjects) {
    LogCapture log;
    ki_kmem_cache_t* c = ki_kmem_cache_create("in_pkt_cache", 72, 4);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ki_kmem_cache_find("in_pkt_cache"), c);
    EXPECT_EQ(ki_kmem_cache_object_size(c), 72u);
    void* a = ki_kmem_cache_alloc(c, 0);
    void* b = ki_kmem_cache_alloc(c, 0);
    EXPECT_EQ(ki_kmem_cache_live(c), 2);
    ki_kmem_cache_free(c, a);
    ki_kmem_cache_free(c, b);
    EXPECT_EQ(ki_kmem_cache_live(c), 0);
    ki_kmem_cache_destroy(c);
    EXPECT_EQ(ki_kmem_cache_find("in_pkt_cache"), nullptr);
    EXPECT_TRUE(g_lines.empty());
}

namespace {
// Runs fn on a thread bound to cpu (when there is such a CPU).
template <class F>
void onCpu(unsigned cpu, F fn) {
    std::thread t([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu % std::max(1u, std::thread::hardware_concurrency()), &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        fn();
    });
    t.join();
}
}  // namespace

// The packet path takes its records from the caches: objects freed on one CPU
// and taken on others come back, each once, without going to the heap.
TEST(KiAlloc, FreedObjectsComeBackOnceFromAnyCpu) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "objects go straight back to the heap under AddressSanitizer";
#endif
    ki_kmem_cache_t* c = ki_kmem_cache_create("test_records", 72, 4);
    ASSERT_NE(c, nullptr);
    const size_t n = 1000;  // more than one CPU keeps: the depot takes part
    std::vector<void*> first, again;
    onCpu(0, [&] {
        for (size_t i = 0; i < n; i++) first.push_back(ki_kmem_cache_alloc(c, 0));
    });
    onCpu(1, [&] {
        for (void* p : first) ki_kmem_cache_free(c, p);
    });
    EXPECT_EQ(ki_kmem_cache_live(c), 0);
    std::set<void*> seen(first.begin(), first.end());
    onCpu(2, [&] {
        for (size_t i = 0; i < n; i++) again.push_back(ki_kmem_cache_alloc(c, 0));
    });
    std::set<void*> unique(again.begin(), again.end());
    EXPECT_EQ(unique.size(), n) << "no object handed out twice";
    size_t reused = 0;
    for (void* p : again) reused += seen.count(p);
    EXPECT_GE(reused, n / 2) << "freed objects are taken again";
    EXPECT_EQ(ki_kmem_cache_live(c), static_cast<long>(n));
    for (void* p : again) ki_kmem_cache_free(c, p);
    ki_kmem_cache_destroy(c);
}

TEST(KiPrint, LevelPrefixIsTakenOffTheText) {
    LogCapture log;
    ki_printk("<6>hello %d\n", 5);
    ki_printk("plain\n");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "6:hello 5\n");
    EXPECT_EQ(g_lines[1], "-1:plain\n");
}
