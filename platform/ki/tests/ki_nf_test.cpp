// Hook registration and the order in which hooks see a packet.
#include <gtest/gtest.h>

#include <string>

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
