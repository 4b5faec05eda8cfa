// The link up and down against the real packet module host, and its events
// reaching the daemon's handlers.
#include <gtest/gtest.h>

#include "test_util.h"

#include <set>
#include <unistd.h>
#include <signal.h>
#include <thread>
#include <memory>
#include <atomic>

#include "fakes.h"
#include "host_fixture.h"
#include "kern_log.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "kt/support.h"
#include "kt/wait.h"

namespace {
using kt::openDescriptors;
const uint32_t all = 0xFFFFFFFF;
const kern_sel_range_t k_ranges[] = {{0x0A000002, 0x06000050, 0x0A000002, 0x06000050},
                                     {0x0A000001, 0, 0x0A000001, all}};
}  // namespace

TEST(HostStart, TheLinkComesUpWithEveryModuleAndLeavesNothingOpenAtStop) {
    kt45::RealModule host;
    ASSERT_TRUE(host.ready()) << host.log();
    int before = openDescriptors();
    kt45::KernLog log;
    MRV_STATUS st = MRV_FAILED;
    ASSERT_TRUE(mrv_kern_init(kapi_app_messages_lost, &st)) << "every offer accepted, the daemon announced";
    const char* exported[] = {"app_wrap", "sa_app", "fwrap", "disp_in_log", "disp_out_log", "pcap_wrap"};
    ASSERT_EQ(_app_wrap_channel.exported.count, 6u);
    for (uint32_t i = 0; i < 6; i++) EXPECT_STREQ(_app_wrap_channel.exported.modules[i]->name, exported[i]);
    char version[256];
    ASSERT_TRUE(kmain_get_version(version, sizeof version));
    log_driver_info();
    auto texts = log.textsOf(12);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], std::string("SYSTEM\tVPN driver version: ") + version);
    mrv_kern_fini();
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(_app_wrap_channel.listener, nullptr);
    // The module takes a new daemon channel once the old one is gone.
    ASSERT_TRUE(mrv_kern_init(nullptr, &st));
    EXPECT_EQ(_app_wrap_channel.exported.count, 5u) << "without a lost-events callback sa_app is module 0";
    mrv_kern_fini();
}

// A module host that dies under the link ends the listener's reads, so the
// link's stop returns instead of waiting for a listener that never ends.
TEST(HostStart, TheStopReturnsAfterTheHostDied) {
    kt45::RealModule host;
    ASSERT_TRUE(host.ready()) << host.log();
    MRV_STATUS st = MRV_FAILED;
    ASSERT_TRUE(mrv_kern_init(kapi_app_messages_lost, &st)) << st;
    host.stop(SIGKILL);
    // A killed host leaves its device socket behind; the next case's host
    // must not be taken as ready by it.
    char device[512];
    kdev_device_path("pktcore", device, sizeof device);
    unlink(device);
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread t([stopped] {
        mrv_kern_fini();
        *stopped = true;
    });
    const bool returned = kt::eventually([&] { return stopped->load(); });
    if (returned)
        t.join();
    else
        t.detach();  // the case fails; the process ends without it
    ASSERT_TRUE(returned) << "mrv_kern_fini still waits for the listener";
    EXPECT_EQ(_app_wrap_channel.listener, nullptr);
}

TEST(HostStart, EveryFilterDestroyEventArrivesWhileTheListenerIsStalled) {
    kt45::RealModule host;
    ASSERT_TRUE(host.ready()) << host.log();
    MRV_STATUS st = MRV_FAILED;
    ASSERT_TRUE(mrv_kern_init(kapi_app_messages_lost, &st)) << st;
    kt45::clearRecorded();
    const uint32_t count = 300;
    for (uint32_t i = 1; i <= count; i++) {
        kern_sfilter_t f = {{i, 0}, 0, 2, 3, {1, 2, k_ranges}, 0, nullptr, "f", 1, 0, nullptr};
        ASSERT_EQ(filtw_push_static_filter(&f, 1, false), &f) << i;
    }
    // The first destroy event holds the listener until every filter is killed.
    static std::atomic<bool> release{false};
    static std::atomic<bool> held{false};
    release = false;
    held = false;
    kt45::on_static_filter_destroyed = [] {
        if (held.exchange(true)) return;
        kt::eventually([] { return release.load(); });
    };
    filtw_kill_tmp_filters();
    ASSERT_TRUE(kt::eventually([] { return held.load(); }));
    release = true;
    ASSERT_TRUE(kt::eventually([&] { return kt45::recordedCount() == count; })) << kt45::recordedCount();
    std::set<uint64_t> cookies;
    for (const auto& r : kt45::recorded()) {
        EXPECT_EQ(r.name, "filtwcb_static_filter_destroyed");
        cookies.insert(r.args[0]);
    }
    EXPECT_EQ(cookies.size(), count);
    kt45::on_static_filter_destroyed = nullptr;
    mrv_kern_fini();
}
