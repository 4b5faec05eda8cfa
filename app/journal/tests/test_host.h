// A host for the event log in tests: service timers that run when the test
// says so, and a writer that keeps what the queue hands it.
#pragma once

#include <stdint.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/log_catalogue.h"
#include "journal/log_queue.h"

namespace jt {

struct written_t {
    log_msg_bits bits;
    uint32_t time;
    std::string source;
    std::string text;
};

// The host's timers: armed records wait until run_timers().
struct timer_host {
    static int add_timer(service_timer_t* timer);
    static int add_delayed_timer(service_timer_t* timer, int seconds);
    static int del_timer_sync(service_timer_t* timer);
    // Runs every armed timer (and those they arm) once; the count run.
    static unsigned run_timers();
    static std::vector<service_timer_t*>& armed();
    static _elog_timer_callbacks callbacks();
};

// The queue's write and flush callbacks, recording into written().
std::vector<written_t>& written();
unsigned& flushes();
log_queue_callbacks_t recording_callbacks();

// A syslog receiver: a datagram socket at /dev/log inside a private mount
// namespace of this process (root only), so the host's /dev is not touched.
class dev_log_receiver {
public:
    // False (with the reason) when the namespace or socket cannot be made.
    bool open(std::string* error);
    ~dev_log_receiver();
    // One datagram "<priority>timestamp tunneld: message"; false when none
    // comes within the generous deadline of the test waits.
    bool receive(int* priority, std::string* message);

private:
    int fd_ = -1;
};

// The queue on the recording host and the English catalogue at one level,
// with nothing recorded yet.
class RecordingLog : public ::testing::Test {
protected:
    explicit RecordingLog(int level) : level_(level) {}
    void SetUp() override {
        static log_queue_callbacks_t callbacks = recording_callbacks();
        ASSERT_TRUE(log_queue_init(&callbacks));
        ASSERT_TRUE(log_system_init(elog::formats_table_eng(), level_, nullptr));
        written().clear();
        flushes() = 0;
    }
    void TearDown() override {
        log_queue_fini();
        log_system_fini();
    }

private:
    int level_;
};

}  // namespace jt
