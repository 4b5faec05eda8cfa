// The NFQUEUE back end's rules: the FORWARD rule stands exactly while an IPv4
// forward hook is registered (and forwarded packets are to be queued), from
// the start to the quiesce; and its readers' nice value. In a network namespace of the test's own (root;
// skipped otherwise): the whole test runs in one thread that entered it, since
// iptables runs in the namespace of the thread whose change calls it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ki/ki.h"
#include "ki/ki_nf.h"
#include "ki/ki_nfqueue.h"
#include "kt/wait.h"

namespace {

// Runs fn in a thread of a new network namespace; the reason when that
// cannot be had.
std::string inOwnNamespace(const std::function<void()>& fn) {
    std::string skip;
    std::thread([&] {
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
            skip = "needs root (a network namespace, iptables, NFQUEUE)";
            return;
        }
        if (std::system("iptables -w -t mangle -S FORWARD >/dev/null 2>&1") != 0) {
            skip = "iptables does not run here";
            return;
        }
        fn();
    }).join();
    return skip;
}

// The back end's rules in a table's chain (found by their comment).
int rules(const char* table, const char* chain) {
    std::string cmd = std::string("iptables -w -t ") + table + " -S " + chain;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    int n = 0;
    char line[1024];
    const std::string tag = std::string("--comment ") + KI_NFQ_RULE_TAG + " ";
    while (std::fgets(line, sizeof line, f))
        if (std::string(line).find(tag) != std::string::npos) n++;
    return pclose(f) == 0 ? n : -1;
}
int forwardRules() { return rules("mangle", "FORWARD"); }

unsigned int accept(unsigned int, ki_skb_t*, const ki_net_device_t*, const ki_net_device_t*, ki_nf_okfn) {
    return KI_NF_ACCEPT;
}

ki_nfq_config_t config(int forward) {
    return ki_nfq_config_t{static_cast<uint16_t>(9000 + getpid() % 20000), 1, nullptr, 0x5a14, forward, 0, nullptr};
}

}  // namespace

TEST(NfqRules, TheForwardRuleFollowsTheForwardHooksUntilTheQuiesce) {
    ki_nf_hook_ops_t fwd1[] = {{accept, KI_NFPROTO_IPV4, KI_NF_INET_FORWARD, 0}};
    ki_nf_hook_ops_t fwd2[] = {{accept, KI_NFPROTO_IPV4, KI_NF_INET_FORWARD, 10}};
    ki_nf_hook_ops_t pre[] = {{accept, KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, 0}};
    std::string skip = inOwnNamespace([&] {
        ki_nfq_config_t cfg = config(1);
        char err[256] = "";
        ASSERT_EQ(ki_nfq_start(&cfg, err, sizeof err), 0) << err;
        EXPECT_EQ(rules("raw", "PREROUTING"), 1);
        EXPECT_EQ(rules("mangle", "POSTROUTING"), 1);
        struct Step {
            const char* what;
            std::function<void()> change;
            int forward_rules;
        };
        const Step steps[] = {
            {"no forward hook at the start", [] {}, 0},
            {"another hook", [&] { ASSERT_EQ(ki_nf_register_hooks(pre, 1), 0); }, 0},
            {"a forward hook", [&] { ASSERT_EQ(ki_nf_register_hooks(fwd1, 1), 0); }, 1},
            {"a second one: still one rule", [&] { ASSERT_EQ(ki_nf_register_hooks(fwd2, 1), 0); }, 1},
            {"one of two removed", [&] { ki_nf_unregister_hooks(fwd1, 1); }, 1},
            {"the last removed", [&] { ki_nf_unregister_hooks(fwd2, 1); }, 0},
            {"registered again", [&] { ASSERT_EQ(ki_nf_register_hooks(fwd1, 1), 0); }, 1},
        };
        for (const Step& s : steps) {
            s.change();
            EXPECT_EQ(forwardRules(), s.forward_rules) << s.what;
        }
        ki_nfq_quiesce();
        EXPECT_EQ(forwardRules(), 0) << "removed at the quiesce while the hook stands";
        EXPECT_EQ(rules("raw", "PREROUTING"), 0);
        EXPECT_EQ(rules("mangle", "POSTROUTING"), 0);
        ki_nf_unregister_hooks(fwd1, 1);
        ASSERT_EQ(ki_nf_register_hooks(fwd2, 1), 0);
        EXPECT_EQ(forwardRules(), 0) << "nothing installed after the quiesce";
        ki_nfq_stop();
        ki_nf_unregister_hooks(fwd2, 1);
        ki_nf_unregister_hooks(pre, 1);
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
}

// A forward hook registered before the start, with and without queueing
// forwarded packets at all (the host's --no-forward).
TEST(NfqRules, AtTheStartTheForwardRuleStandsForAHookAlreadyThere) {
    ki_nf_hook_ops_t fwd[] = {{accept, KI_NFPROTO_IPV4, KI_NF_INET_FORWARD, 0}};
    ki_nf_hook_ops_t more[] = {{accept, KI_NFPROTO_IPV4, KI_NF_INET_FORWARD, 10}};
    const struct {
        int forward;
        int at_start, after_more, after_all_removed;
    } cases[] = {{1, 1, 1, 0}, {0, 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("forward " + std::to_string(c.forward));
        std::string skip = inOwnNamespace([&] {
            ASSERT_EQ(ki_nf_register_hooks(fwd, 1), 0);
            ki_nfq_config_t cfg = config(c.forward);
            char err[256] = "";
            ASSERT_EQ(ki_nfq_start(&cfg, err, sizeof err), 0) << err;
            EXPECT_EQ(forwardRules(), c.at_start);
            ASSERT_EQ(ki_nf_register_hooks(more, 1), 0);
            EXPECT_EQ(forwardRules(), c.after_more);
            ki_nf_unregister_hooks(fwd, 1);
            ki_nf_unregister_hooks(more, 1);
            EXPECT_EQ(forwardRules(), c.after_all_removed);
            ki_nfq_quiesce();
            ki_nfq_stop();
        });
        if (!skip.empty()) GTEST_SKIP() << skip;
    }
}

namespace {

// The nice values of this process's queue readers (named "nfq/QUEUE").
std::vector<int> readerNices() {
    std::vector<int> nices;
    DIR* d = opendir("/proc/self/task");
    if (!d) return nices;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("nfq/", 0) == 0)
            nices.push_back(getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(e->d_name))));
    }
    closedir(d);
    return nices;
}

}  // namespace

// The readers stand in for a kernel's packet path: they take the packet nice
// value as they start, and run as the process when it is 0.
TEST(NfqReaders, EachReaderTakesThePacketNiceValue) {
    std::string skip = inOwnNamespace([&] {
        const int own = getpriority(PRIO_PROCESS, 0);
        for (int nice : {-6, 0}) {
            SCOPED_TRACE(nice);
            ki_set_packet_nice(nice);
            ki_nfq_config_t cfg = config(0);
            cfg.queues = 2;
            char err[256] = "";
            ASSERT_EQ(ki_nfq_start(&cfg, err, sizeof err), 0) << err;
            EXPECT_TRUE(kt::eventually([&] { return readerNices() == std::vector<int>(2, nice ? nice : own); }));
            ki_nfq_quiesce();
            ki_nfq_stop();
        }
        ki_set_packet_nice(0);
    });
    if (!skip.empty()) GTEST_SKIP() << skip;
}
