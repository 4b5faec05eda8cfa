// Hook registration and the order in which hooks see a packet.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ki/ki.h"
#include "ki/ki_nf.h"

namespace {
std::string g_order;
unsigned int first(unsigned int, ki_skb_t*, const ki_net_device_t*, const ki_net_device_t*, ki_nf_okfn) {
    g_order += "a";
    return ki_in_softirq() ? KI_NF_ACCEPT : KI_NF_DROP;
}
unsigned int second(unsigned int, ki_skb_t*, const ki_net_device_t*, const ki_net_device_t*, ki_nf_okfn) {
    g_order += "b";
    return KI_NF_STOLEN;
}
unsigned int third(unsigned int, ki_skb_t*, const ki_net_device_t*, const ki_net_device_t*, ki_nf_okfn) {
    g_order += "c";
    return KI_NF_ACCEPT;
}
}  // namespace

TEST(KiHooks, PriorityOrderUntilAVerdictOtherThanAccept) {
    ki_nf_hook_ops_t ops[] = {
        {third, KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, 300},
        {first, KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, -100},
        {second, KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, 0},
        {third, KI_NFPROTO_ARP, KI_NF_INET_PRE_ROUTING, 0},
    };
    ASSERT_EQ(ki_nf_register_hooks(ops, 4), 0);
    EXPECT_EQ(ki_nf_hook_count(KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING), 3u);
    EXPECT_EQ(ki_nf_hook_run(KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, nullptr, nullptr, nullptr, nullptr),
              static_cast<unsigned>(KI_NF_STOLEN));
    EXPECT_EQ(g_order, "ab") << "hooks run in hook context, lowest priority first";
    EXPECT_EQ(ki_nf_hook_run(KI_NFPROTO_IPV4, KI_NF_INET_LOCAL_OUT, nullptr, nullptr, nullptr, nullptr),
              static_cast<unsigned>(KI_NF_ACCEPT));
    ki_nf_unregister_hooks(ops, 4);
    EXPECT_EQ(ki_nf_hook_count(KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING), 0u);
}

TEST(KiHooks, ABadEntryRegistersNothing) {
    ki_nf_hook_ops_t ops[] = {
        {third, KI_NFPROTO_IPV4, KI_NF_INET_LOCAL_IN, 0},
        {third, KI_NFPROTO_IPV4, 9, 0},
    };
    EXPECT_LT(ki_nf_register_hooks(ops, 2), 0);
    EXPECT_EQ(ki_nf_hook_count(KI_NFPROTO_IPV4, KI_NF_INET_LOCAL_IN), 0u);
}

namespace {
int g_continued;
int okfn(ki_skb_t* skb) {
    g_continued++;
    ki_kfree_skb(skb);
    return 7;
}
unsigned int dropper(unsigned int, ki_skb_t*, const ki_net_device_t*, const ki_net_device_t*, ki_nf_okfn) {
    g_order += "d";
    return KI_NF_DROP;
}
}  // namespace

TEST(KiHooks, ReinjectionRunsOnlyTheHooksBehindTheThreshold) {
    ki_nf_hook_ops_t ops[] = {
        {first, KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, -100},
        {third, KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, 10},
        {dropper, KI_NFPROTO_IPV4, KI_NF_INET_POST_ROUTING, 10},
    };
    ASSERT_EQ(ki_nf_register_hooks(ops, 3), 0);
    EXPECT_EQ(ki_nf_hook_count_after(KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, -100), 1u);
    g_order.clear();
    g_continued = 0;
    EXPECT_EQ(
        ki_nf_reinject(KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, ki_alloc_skb(64, 1), nullptr, nullptr, okfn, -100), 7)
        << "accepted: the continuation's result";
    EXPECT_EQ(g_order, "c");
    EXPECT_EQ(g_continued, 1);
    EXPECT_EQ(ki_nf_reinject(KI_NFPROTO_IPV4, KI_NF_INET_POST_ROUTING, ki_alloc_skb(64, 1), nullptr, nullptr, okfn, 0),
              -1)
        << "dropped and freed (the leak check sees it)";
    EXPECT_EQ(ki_nf_reinject(KI_NFPROTO_IPV4, KI_NF_INET_FORWARD, ki_alloc_skb(64, 1), nullptr, nullptr, okfn, 0), 7)
        << "no hooks: straight to the continuation";
    EXPECT_EQ(g_continued, 2);
    ki_nf_unregister_hooks(ops, 3);
}

TEST(KiHooks, WithoutABackEndTransmissionFreesThePacket) {
    ki_nf_set_backend(nullptr);
    EXPECT_EQ(ki_dev_queue_xmit(ki_alloc_skb(64, 1)), -19);
    EXPECT_EQ(ki_arp_xmit(ki_alloc_skb(64, 1)), -19);
    EXPECT_EQ(ki_ip_output(ki_alloc_skb(64, 1)), -19);
}

namespace {
// The forward hooks the change callback counted at each call.
std::vector<unsigned> g_seen;
void countForward() { g_seen.push_back(ki_nf_hook_count(KI_NFPROTO_IPV4, KI_NF_INET_FORWARD)); }
}  // namespace

TEST(KiHooks, TheChangeCallbackFollowsEveryChangeAndOnlyThose) {
    ki_nf_hook_ops_t fwd[] = {{third, KI_NFPROTO_IPV4, KI_NF_INET_FORWARD, 0}};
    ki_nf_hook_ops_t other[] = {{third, KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, 0},
                                {third, KI_NFPROTO_IPV4, KI_NF_INET_FORWARD, 5}};
    ki_nf_hook_ops_t bad[] = {{third, KI_NFPROTO_IPV4, KI_NF_INET_FORWARD, 0}, {third, KI_NFPROTO_IPV4, 9, 0}};
    ki_nf_set_hooks_changed(countForward);
    struct Step {
        const char* what;
        std::function<void()> run;
        std::vector<unsigned> seen;  // the calls it makes, with the count each saw
    };
    const Step steps[] = {
        {"one registered", [&] { ASSERT_EQ(ki_nf_register_hooks(fwd, 1), 0); }, {1}},
        {"two more at once: one call", [&] { ASSERT_EQ(ki_nf_register_hooks(other, 2), 0); }, {2}},
        {"a refused registration", [&] { ASSERT_LT(ki_nf_register_hooks(bad, 2), 0); }, {}},
        {"nothing registered", [&] { ASSERT_EQ(ki_nf_register_hooks(fwd, 0), 0); }, {}},
        {"removed", [&] { ki_nf_unregister_hooks(fwd, 1); }, {1}},
        {"removed again", [&] { ki_nf_unregister_hooks(fwd, 1); }, {}},
        {"the others removed", [&] { ki_nf_unregister_hooks(other, 2); }, {0}},
        {"never registered, removed", [&] { ki_nf_unregister_hooks(bad, 2); }, {}},
    };
    for (const Step& s : steps) {
        g_seen.clear();
        s.run();
        EXPECT_EQ(g_seen, s.seen) << s.what;
    }
    ki_nf_set_hooks_changed(nullptr);
    g_seen.clear();
    ASSERT_EQ(ki_nf_register_hooks(fwd, 1), 0);
    ki_nf_unregister_hooks(fwd, 1);
    EXPECT_TRUE(g_seen.empty()) << "no callback set: nothing is called";
}

namespace {
// What the work a hook left saw when it ran, and the idle hook after it.
std::string g_ran;
const int kStandInCpu = 4000;  // no CPU of this machine
void leftWork(void* arg) {
    g_ran += *static_cast<const char*>(arg);
    g_ran += ki_in_softirq() ? "(in hook)" : "";
    g_ran += ki_get_cpu() == kStandInCpu ? "" : "(own CPU)";
}
void idleAfterWork() { g_ran += "i"; }
unsigned int leavesTwo(unsigned int, ki_skb_t*, const ki_net_device_t*, const ki_net_device_t*, ki_nf_okfn) {
    static const char w = 'w', x = 'x';
    g_order += ki_hook_work_offered() ? "o" : "-";
    g_order += std::to_string(ki_hook_leave_work(leftWork, const_cast<char*>(&w), kStandInCpu));
    g_order += std::to_string(ki_hook_leave_work(leftWork, const_cast<char*>(&x), kStandInCpu));
    return KI_NF_STOLEN;
}
}  // namespace

// A hook leaves work only to a thread that offers to take it, one piece at
// a time; the work runs when the thread asks, out of hook context, on the
// CPU it was left for, and the idle hook follows it.
TEST(KiHooks, WorkIsLeftOnlyToAThreadThatOffersItAndRunsOutOfTheHookAsItsCpu) {
    ki_nf_hook_ops_t ops[] = {{leavesTwo, KI_NFPROTO_IPV4, KI_NF_INET_POST_ROUTING, 0}};
    ASSERT_EQ(ki_nf_register_hooks(ops, 1), 0);
    ki_set_idle_hook(idleAfterWork);
    const struct {
        int offer;
        const char* in_hook;  // offered, and the two leave calls
        const char* ran;      // after the hook, by the first and the second ask
    } cases[] = {
        {0, "-00", ""},
        {1, "o10", "wi"},
    };
    for (const auto& c : cases) {
        g_order.clear();
        g_ran.clear();
        ki_hook_offer_work(c.offer);
        ki_nf_hook_run(KI_NFPROTO_IPV4, KI_NF_INET_POST_ROUTING, nullptr, nullptr, nullptr, nullptr);
        ki_hook_offer_work(0);
        EXPECT_EQ(g_order, c.in_hook) << "offer " << c.offer;
        EXPECT_EQ(g_ran, "") << "offer " << c.offer << ": nothing runs inside the hook";
        EXPECT_EQ(ki_hook_do_left_work(), c.ran[0] != 0) << "offer " << c.offer;
        EXPECT_EQ(ki_hook_do_left_work(), 0) << "offer " << c.offer << ": the work runs once";
        EXPECT_EQ(g_ran, c.ran) << "offer " << c.offer;
        EXPECT_NE(ki_get_cpu(), kStandInCpu) << "the thread's own CPU again";
    }
    ki_set_idle_hook(nullptr);
    ki_nf_unregister_hooks(ops, 1);
}
