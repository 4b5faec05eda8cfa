// The event log on a recording host: what the kernel link wrote, by id and text.
#pragma once

#include <string>
#include <vector>

#include "journal/elog.h"
#include "journal/log_queue.h"
#include "test_host.h"

namespace kt45 {

struct Logged {
    unsigned id;
    std::string text;
    std::string source;
};

class KernLog {
public:
    // The callbacks are static because the queue is given their address and may use it after the
    // constructor returns. Running the timers and then clearing the written list keeps start-up
    // output out of the first take().
    explicit KernLog(int level = 3) {
        static log_queue_callbacks_t callbacks = jt::recording_callbacks();
        log_queue_init(&callbacks);
        log_system_init(elog::formats_table_eng(), level, nullptr);
        jt::timer_host::run_timers();
        jt::written().clear();
    }
    // The armed timers and written messages are shared by the whole process, so leftovers would
    // show up in the next case.
    ~KernLog() {
        log_queue_fini();
        log_system_fini();
        jt::timer_host::armed().clear();
        jt::written().clear();
    }
    // Taking empties the list, so textsOf() also discards the messages with other ids.
    std::vector<Logged> take() {
        jt::timer_host::run_timers();
        std::vector<Logged> out;
        for (const jt::written_t& w : jt::written()) out.push_back({log_bits_id(w.bits), w.text, w.source});
        jt::written().clear();
        return out;
    }
    std::vector<std::string> textsOf(unsigned id) {
        std::vector<std::string> v;
        for (const Logged& l : take())
            if (l.id == id) v.push_back(l.text);
        return v;
    }
};

}  // namespace kt45
