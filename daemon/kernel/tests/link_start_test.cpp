// The link's start and stop over the stand-in module.
#include <gtest/gtest.h>

#include "test_util.h"

#include "fake_module.h"
#include "fakes.h"
#include "kern_log.h"
#include "kernel/kapi_listener.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "kt/support.h"

namespace {
using kt::openDescriptors;
// The names of the modules asked for, in the order of the requests. Each input is read as a C
// string, so it has to hold a terminating zero.
std::vector<std::string> fetched(kt45::FakeModule& m) {
    std::vector<std::string> v;
    for (const auto& c : m.calls())
        if (c.word == PROC_LINK_FETCH) v.emplace_back(reinterpret_cast<const char*>(c.input.data()));
    return v;
}
}  // namespace

TEST(LinkStart, AMissingModuleFailsTheStageAfterTheOnesBeforeIt) {
    kt45::FakeModule module;
    module.addStandardModules();
    // The empty description makes the import of niid fail. The list of fetches below ends with
    // that name, which shows that the stage stops there and asks for nothing further.
    module.setDescription("niid", {});
    int before = openDescriptors();
    kt45::KernLog log;
    EXPECT_EQ(kern_link_stage_init(), MRV_FAILED);
    EXPECT_EQ(fetched(module), (std::vector<std::string>{"kern_wrap", "kmain", "klog_settings", "niid"}));
    EXPECT_FALSE(module.announced);
    EXPECT_EQ(module.open_files(), 0);
    EXPECT_EQ(openDescriptors(), before);
    // kern_wrap takes index 0, so kmain gets 1. The failed stage leaves that index in the
    // descriptor, while niid keeps the unassigned mark.
    EXPECT_EQ(kmain_required.index, 1u) << "linked before the failure";
    EXPECT_EQ(niid_required.index, MOD_LINK_UNASSIGNED);
}

TEST(LinkStart, AnotherBuildFailsBeforeAnyImport) {
    kt45::FakeModule module;
    module.addStandardModules();
    module.build = 21370;
    EXPECT_EQ(kern_link_stage_init(), MRV_BUILD_MISMATCH);
    // No recorded call means that the build is compared before the first fetch is sent.
    EXPECT_TRUE(module.calls().empty());
}

TEST(LinkStart, WithoutAListenerThreadTheDaemonIsNotAnnounced) {
    kt45::FakeModule module;
    module.addStandardModules();
    // The factory is a global, so it is put back right after the call and ahead of the checks;
    // otherwise later cases would start without a listener.
    app_wrap_listener_factory = [](app_wrap_channel_t*) -> kapi_listener_t* { return nullptr; };
    MRV_STATUS st = MRV_FAILED;
    EXPECT_FALSE(mrv_kern_init(kapi_app_messages_lost, &st));
    app_wrap_listener_factory = kapi_app_listener_create;
    EXPECT_EQ(st, MRV_FAILED);
    EXPECT_FALSE(module.announced);
    EXPECT_EQ(module.open_files(), 0);
}

TEST(LinkStart, TheStageHandsTheEventLogTheKernelLogSettersAndStopLeavesNothing) {
    kt45::FakeModule module;
    module.addStandardModules();
    int before = openDescriptors();
    // The event log is started before the stage so that the stage has something to hand its
    // setters to. The two level calls are counted only after the timers have run.
    const _elog_timer_callbacks timers = jt::timer_host::callbacks();
    ASSERT_TRUE(elog::init(&timers));
    ASSERT_EQ(kern_link_stage_init(), MRV_OK);
    EXPECT_TRUE(module.reader_was_reading);
    EXPECT_NE(_app_wrap_channel.listener, nullptr);
    jt::timer_host::run_timers();
    EXPECT_EQ(module.callsOf(module.wordOf("klog_settings", "system_log_level_set_wrapper")), 1u);
    EXPECT_EQ(module.callsOf(module.wordOf("klog_settings", "verbose_log_level_change_wrapper")), 1u);
    kern_link_stage_fini();
    elog::fini();
    jt::timer_host::armed().clear();
    EXPECT_EQ(_app_wrap_channel.listener, nullptr);
    EXPECT_EQ(module.open_files(), 0);
    EXPECT_EQ(openDescriptors(), before);
    // A second start links afresh.
    MRV_STATUS st = MRV_FAILED;
    // Success here depends on the stop having reset the channel and the descriptors that the first
    // start filled in.
    ASSERT_TRUE(mrv_kern_init(nullptr, &st));
    mrv_kern_fini();
}
