// The log queue: timers, limits, the lost-messages report and fini.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal/log_ids.h"
#include "journal/log_queue.h"
#include "test_host.h"

namespace {

class Queue : public jt::RecordingLog {
protected:
    Queue() : RecordingLog(1) {}
    static void add(unsigned n) {
        // The length is given apart from the text: T, tab and x make 3.
        for (unsigned i = 0; i < n; ++i) add_formatted_message("src", 12, "T\tx", 3, false);
    }
};

TEST_F(Queue, FirstRecordArmsTheFlushAndTheTwoThousandthTheForcedOne) {
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    add(1);
    auto& armed = jt::timer_host::armed();
    ASSERT_EQ(armed.size(), 1u);
    // The clock may tick between reading now and adding the record, so a delay of one second can
    // show as now + 1 or now + 2.
    EXPECT_GE(armed[0]->due, now + 1);
    EXPECT_LE(armed[0]->due, now + 2);
    // 1 + 1998 = 1999 records still share the one timer; the next makes 2000 and arms a second one
    // that is due at once.
    add(1998);
    EXPECT_EQ(armed.size(), 1u);
    add(1);
    ASSERT_EQ(armed.size(), 2u);
    EXPECT_LE(armed[1]->due, static_cast<uint32_t>(time(nullptr)));

    EXPECT_EQ(jt::timer_host::run_timers(), 2u);  // the second finds the queue empty
    EXPECT_EQ(jt::written().size(), 2000u);
    EXPECT_EQ(jt::flushes(), 1u);
    EXPECT_EQ(jt::written()[0].source, "src");
    EXPECT_EQ(jt::written()[0].text, "T\tx");
}

TEST_F(Queue, DropsAtTheLimitAndReportsTheCount) {
    // 4000 records fill the queue and the next 25 are only counted. The forced record still gets
    // in at index 4000 and the report of the 25 follows at 4001, 4002 lines in all.
    add(4000);
    add(25);
    add_log_message(nullptr, 22, 7u);  // forced past the limit
    jt::timer_host::run_timers();
    ASSERT_EQ(jt::written().size(), 4002u);
    EXPECT_EQ(jt::written()[4000].text.find("SYSTEM\tATTENTION: 7 log messages"), 0u);
    EXPECT_EQ(jt::written()[4001].text.find("SYSTEM\tATTENTION: 25 log messages"), 0u);
    EXPECT_EQ(jt::flushes(), 2u);
}

// While a batch is written it still counts: a burst meanwhile fills only the rest.
TEST_F(Queue, RecordsBeingWrittenStillCount) {
    // The write callback is a plain function pointer, so the lambda can capture nothing and its
    // state has to be static. The flag is reset above the callback because statics survive a
    // repeated run of the case.
    static bool burst_done;
    burst_done = false;
    static log_queue_callbacks_t c = jt::recording_callbacks();
    c.write = [](log_msg_bits bits, uint32_t time, const char* source, unsigned source_length, const char* text,
                 unsigned text_length) {
        if (!burst_done) {
            // Set before the loop, since the burst's own records come back through this callback
            // and would start another burst.
            burst_done = true;
            for (unsigned i = 0; i < 1500; ++i) add_formatted_message(nullptr, 12, "T\tburst", 7, false);
        }
        jt::written().push_back({bits, time, std::string(source, source_length), std::string(text, text_length)});
    };
    // The fixture has already started the queue with its own callbacks; it must be stopped before
    // c can take their place.
    log_queue_fini();
    ASSERT_TRUE(log_queue_init(&c));
    add(3000);
    jt::timer_host::run_timers();
    // The 3000 being written leave room for 1000 of the 1500, and 500 are lost: 3000 + 1000 + 1
    // report = 4001 lines.
    ASSERT_EQ(jt::written().size(), 4001u);
    EXPECT_EQ(jt::written()[3999].text, "T\tburst");
    EXPECT_EQ(jt::written().back().text.find("SYSTEM\tATTENTION: 500 log"), 0u);
}

TEST_F(Queue, AddLogMessageCutsLongTextsAndIgnoresEmptyOnes) {
    const std::string long_text(9000, 'a');
    add_log_message(nullptr, 0, long_text.c_str());
    add_log_message("", 0, "");
    jt::timer_host::run_timers();
    ASSERT_EQ(jt::written().size(), 2u);
    EXPECT_EQ(jt::written()[0].text.size(), 8191u);
    EXPECT_EQ(jt::written()[0].text.substr(0, 7), "TODO\taa");
    // An empty source and an empty text still make a record, holding just the format's prefix.
    EXPECT_EQ(jt::written()[1].text, "TODO\t");
}

TEST_F(Queue, SourcesFromOutsideCannotStartALine) {
    add_log_message("peer\nname", 0, "x");
    add_log_message("plain", 0, "y");
    jt::timer_host::run_timers();
    ASSERT_EQ(jt::written().size(), 2u);
    // The line break becomes the four visible characters \x0a; written raw it would let a source
    // begin a line of its own in the log.
    EXPECT_EQ(jt::written()[0].source, "peer\\x0aname");
    EXPECT_EQ(jt::written()[1].source, "plain");
}

TEST_F(Queue, FiniWritesWhatWaitsAndTheDropCount) {
    add(4001);
    // No timer has run, so fini itself writes the 4000 records and the report of the one dropped.
    // It also takes its timers off the host's list.
    log_queue_fini();
    ASSERT_EQ(jt::written().size(), 4001u);
    EXPECT_EQ(jt::written().back().text.find("SYSTEM\tATTENTION: 1 log"), 0u);
    EXPECT_EQ(jt::flushes(), 1u);
    EXPECT_TRUE(jt::timer_host::armed().empty());
    // After fini nothing is queued.
    add(1);
    static log_queue_callbacks_t c = jt::recording_callbacks();
    ASSERT_TRUE(log_queue_init(&c));
}

}  // namespace

namespace {

// Reporters on several threads against a writer on the host's own timer
// thread: every record is written or counted as lost, none twice.
std::mutex g_timer_lock;
std::condition_variable g_timer_wake;
// The list and the stop flag are touched only under g_timer_lock.
std::deque<service_timer_t*> g_timer_list;
bool g_timer_stop = false;
std::atomic<unsigned> g_lines{0};
std::atomic<unsigned> g_reported_lost{0};

// A link of -1 means the timer is not listed; a listed one is refused, so it never stands in the
// list twice. The due time is ignored: timers run as soon as the thread gets to them.
int threaded_add(service_timer_t* timer) {
    std::lock_guard<std::mutex> guard(g_timer_lock);
    if (timer->link != -1) return 0;
    timer->link = 0;
    g_timer_list.push_back(timer);
    g_timer_wake.notify_one();
    return 1;
}
// Returns 0 when the timer thread has already taken the timer off the list; its callback may then
// be running.
int threaded_del(service_timer_t* timer) {
    std::lock_guard<std::mutex> guard(g_timer_lock);
    for (auto it = g_timer_list.begin(); it != g_timer_list.end(); ++it)
        if (*it == timer) {
            g_timer_list.erase(it);
            timer->link = -1;
            return 1;
        }
    return 0;
}
// Runs on the timer thread and, for the rest, in log_queue_fini on the test's thread. For a report
// it adds the number behind the fixed prefix; atoi stops at the blank after it.
void count_line(log_msg_bits bits, uint32_t, const char*, unsigned, const char* text, unsigned) {
    if (log_bits_id(bits) == LOG_MSG_SYSTEM_ATTENTION_LOG_MESSAGES_LOST)
        g_reported_lost += static_cast<unsigned>(atoi(text + strlen("SYSTEM\tATTENTION: ")));
    else
        ++g_lines;
}

TEST(QueueThreads, EveryRecordIsWrittenOrReportedLost) {
    ASSERT_TRUE(log_system_init(elog::formats_table_eng(), 1, nullptr));
    static const log_queue_callbacks_t callbacks = {threaded_add, threaded_del, count_line, [] {}};
    ASSERT_TRUE(log_queue_init(&callbacks));
    std::thread timer_thread([] {
        std::unique_lock<std::mutex> guard(g_timer_lock);
        while (!g_timer_stop) {
            if (g_timer_list.empty()) {
                g_timer_wake.wait(guard);
                continue;
            }
            service_timer_t* timer = g_timer_list.front();
            g_timer_list.pop_front();
            timer->link = -1;
            // The callback may arm a timer through threaded_add, which takes this same lock, so
            // holding it here would deadlock. The link is reset beforehand so that the timer can
            // be listed again.
            guard.unlock();
            timer->callback(timer);
            guard.lock();
        }
    });
    constexpr unsigned kThreads = 8, kEach = 3000;
    std::vector<std::thread> reporters;
    for (unsigned t = 0; t < kThreads; ++t)
        reporters.emplace_back([] {
            for (unsigned i = 0; i < kEach; ++i) add_log_message("src", 20, i);
        });
    // The order matters: reporters end first, then the timer thread, and only then does fini write
    // what is left, so both counts are final when they are added. The sum must be 8 * 3000 =
    // 24000.
    for (auto& r : reporters) r.join();
    {
        std::lock_guard<std::mutex> guard(g_timer_lock);
        g_timer_stop = true;
        g_timer_wake.notify_one();
    }
    timer_thread.join();
    log_queue_fini();
    log_system_fini();
    EXPECT_EQ(g_lines + g_reported_lost, kThreads * kEach);
}

}  // namespace
