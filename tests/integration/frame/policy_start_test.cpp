// tunneld started as scripts/run starts it, with the default local
// parameters: the IKE stage binds the SA database, which asks for the system
// policy in the name of the initialisation, and the policy listener (module
// 5) and the SA monitor (module 3) answer until the stop.
#include <gtest/gtest.h>

#include "cmdlink/stream.h"
#include "daemon_fixture.h"

namespace {

using dt::DaemonProcess;

TEST_F(DaemonProcess, TheSystemPolicyIsActivatedAndModulesFiveAndThreeAnswer) {
    dt::Daemon daemon(product, &sandbox, {"-f"});
    ASSERT_TRUE(daemon.waitRunning()) << daemon.stderrText();
    // No policy is named: the default driver policy, asked for by the start.
    EXPECT_TRUE(product.waitEvent("Request to activate default driver policy."));
    EXPECT_TRUE(product.waitEvent("Initiated by:  - initialization\n"));
    EXPECT_TRUE(product.waitEvent("Default driver policy activated successfully"));

    // The policy status: the request and the status record, nothing pending.
    std::string status;
    ASSERT_EQ(0, dt::rootCall(5, 2, "", &status));
    EXPECT_FALSE(status.empty());
    // The policy settings, and an unknown command refused.
    std::string settings;
    EXPECT_EQ(0, dt::rootCall(5, 3, "", &settings));
    EXPECT_FALSE(settings.empty());
    EXPECT_NE(0, dt::rootCall(5, 99, ""));
    // The SA monitor: no SA pair and no bundle yet.
    std::string stats;
    ASSERT_EQ(0, dt::rootCall(3, 5, "", &stats));
    uint32_t esp = 1, ah = 1, ipcomp = 1, bundles = 1;
    uint64_t created = 1;
    CommandStreamIn(stats) >> esp >> ah >> ipcomp >> bundles >> created;
    EXPECT_EQ(0u, esp + ah + ipcomp + bundles);
    EXPECT_EQ(0u, created);

    EXPECT_EQ(0, daemon.stop());
    const std::string log = product.startLog();
    EXPECT_NE(std::string::npos, log.find("finalizing module IKE                           done\n")) << log;
    EXPECT_NE(std::string::npos, log.find("finalizing module LP                            done\n")) << log;
    EXPECT_TRUE(product.waitEvent(") stopped normally"));
}

}  // namespace
