#include "policy_log.h"

#include <gtest/gtest.h>

#include "journal/log_queue.h"
#include "test_host.h"

namespace pt {

PolicyLog::PolicyLog(int level) {
    static log_queue_callbacks_t callbacks = jt::recording_callbacks();
    EXPECT_TRUE(log_queue_init(&callbacks));
    EXPECT_TRUE(log_system_init(elog::formats_table_eng(), level, nullptr));
    jt::timer_host::run_timers();
    jt::written().clear();
}

PolicyLog::~PolicyLog() {
    log_queue_fini();
    log_system_fini();
    jt::timer_host::armed().clear();
    jt::written().clear();
}

std::vector<logged_t> PolicyLog::take() {
    jt::timer_host::run_timers();
    std::vector<logged_t> out;
    for (const jt::written_t& w : jt::written())
        out.push_back({static_cast<log_msg_id>(log_bits_id(w.bits)), log_bits_severity(w.bits), w.text});
    jt::written().clear();
    return out;
}

std::vector<log_msg_id> PolicyLog::ids() {
    std::vector<log_msg_id> out;
    for (const logged_t& l : take()) out.push_back(l.id);
    return out;
}

std::vector<std::string> texts_of(const std::vector<logged_t>& log, log_msg_id id) {
    std::vector<std::string> out;
    for (const logged_t& l : log)
        if (l.id == id) out.push_back(l.text);
    return out;
}

}  // namespace pt
