// Allocation, the packet caches and the sleeping-allocation check.
#include <gtest/gtest.h>

#include <string>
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

TEST(KiPrint, LevelPrefixIsTakenOffTheText) {
    LogCapture log;
    ki_printk("<6>hello %d\n", 5);
    ki_printk("plain\n");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "6:hello 5\n");
    EXPECT_EQ(g_lines[1], "-1:plain\n");
}
