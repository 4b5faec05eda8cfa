// The event log on the recording host, for reading what the policy store wrote.
#pragma once

#include <string>
#include <vector>

#include "journal/elog.h"
#include "journal/log_queue.h"
#include "test_host.h"

namespace lspt {

class RecordedLog {
public:
    RecordedLog() {
        static log_queue_callbacks_t callbacks = jt::recording_callbacks();
        log_queue_init(&callbacks);
        log_system_init(elog::formats_table_eng(), 3, nullptr);
        jt::timer_host::run_timers();
        jt::written().clear();
    }
    ~RecordedLog() {
        log_queue_fini();
        log_system_fini();
        jt::timer_host::armed().clear();
        jt::written().clear();
    }
    RecordedLog(const RecordedLog&) = delete;
    RecordedLog& operator=(const RecordedLog&) = delete;

    // The texts of one catalogue id written since the last call.
    std::vector<std::string> textsOf(unsigned id) {
        jt::timer_host::run_timers();
        std::vector<std::string> out;
        for (const jt::written_t& w : jt::written())
            if (log_bits_id(w.bits) == id) out.push_back(w.text);
        jt::written().clear();
        return out;
    }
};

}  // namespace lspt
