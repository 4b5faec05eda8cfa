// How fast reporting threads queue messages, and how fast the writer drains
// them to the log file (with and without syslog), beside a plain fprintf loop.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "journal/file_log.h"
#include "journal/log_queue.h"
#include "journal/syslog_writer.h"
#include "xlat.h"

namespace {

// A timer host whose thread runs every armed timer at once, so that
// reporters meet a writer that keeps up as fast as it can.
class EagerTimers {
public:
    static EagerTimers& instance() {
        static EagerTimers* t = new EagerTimers;
        return *t;
    }
    static int add(service_timer_t* timer) {
        EagerTimers& t = instance();
        std::lock_guard<std::mutex> guard(t.lock_);
        if (timer->link != -1) return 0;
        timer->link = 0;
        t.armed_.push_back(timer);
        t.wake_.notify_one();
        return 1;
    }
    static int del(service_timer_t* timer) {
        EagerTimers& t = instance();
        std::lock_guard<std::mutex> guard(t.lock_);
        for (auto it = t.armed_.begin(); it != t.armed_.end(); ++it)
            if (*it == timer) {
                t.armed_.erase(it);
                timer->link = -1;
                return 1;
            }
        return 0;
    }

private:
    EagerTimers() : thread_([this] { run(); }) { thread_.detach(); }
    void run() {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return !armed_.empty(); });
            service_timer_t* timer = armed_.front();
            armed_.pop_front();
            timer->link = -1;
            guard.unlock();
            timer->callback(timer);
            guard.lock();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<service_timer_t*> armed_;
    std::thread thread_;
};

std::string g_dir;
std::atomic<bool> g_syslog{false};
std::atomic<uint64_t> g_written{0};

void to_file(log_msg_bits bits, uint32_t time, const char* source, unsigned source_length, const char* text,
             unsigned text_length) {
    file_log_message(bits, time, source, text);
    g_written.fetch_add(1, std::memory_order_relaxed);
    if (g_syslog)
        syslog_writer_write_message(bits, time, source, source_length, const_cast<char*>(text), text_length, false);
}

bool setup() {
    char dir[] = "/tmp/journal-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    g_dir = dir;
    log_system_init(elog::formats_table_eng(), 1, nullptr);
    static const log_queue_callbacks_t callbacks = {EagerTimers::add, EagerTimers::del, to_file, file_log_flush};
    log_queue_init(&callbacks);
    return file_log_init(0, 1u << 30, (g_dir + "/bin_log.txt").c_str());
}

// Reporters on 1 and 8 threads; the writer thread drains into the log file.
void BM_ReportToQueue(benchmark::State& state) {
    unsigned i = 0;
    const uint64_t written = g_written.load();
    for (auto _ : state) add_log_message("0102030405060708", 20, ++i);
    state.SetItemsProcessed(state.iterations());
    // Reports beyond what the writer keeps up with are dropped (and counted):
    // the rate of records that reached the file.
    if (state.thread_index() == 0)
        state.counters["written"] =
            benchmark::Counter(static_cast<double>(g_written.load() - written), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReportToQueue)->Threads(1)->Threads(8)->UseRealTime();

// A receiver at /dev/log in a private mount namespace (root only), drained by a thread.
bool start_syslog_receiver() {
    static bool started = false;
    if (started) return true;
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) return false;
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    std::thread([fd] {
        char buffer[9000];
        while (recv(fd, buffer, sizeof buffer, 0) >= 0) {
        }
    }).detach();
    started = true;
    return true;
}

// The writer's side: one batch of 1000 records taken and written per iteration.
void drain(benchmark::State& state, bool with_syslog) {
    if (with_syslog && !start_syslog_receiver()) {
        state.SkipWithError("needs root for a private /dev/log");
        return;
    }
    syslog_writer_init(msg_converter, xlat_cp::utf8, xlat_cp::utf8, 0);
    g_syslog = with_syslog;
    const std::string text = "IKE\tIKEv2 SA created: \\\n\tCause:\tpolicy \\\n\tRule:\trule-1";
    const log_msg_bits bits = log_messages_table_eng[80].bits;
    for (auto _ : state) {
        state.PauseTiming();
        // Queued from this thread with the writer idle: 1000 stays below the force-flush mark.
        log_queue_fini();
        static const log_queue_callbacks_t held = {[](service_timer_t*) { return 1; },
                                                   [](service_timer_t*) { return 0; }, to_file, file_log_flush};
        log_queue_init(&held);
        for (int i = 0; i < 1000; ++i)
            add_formatted_message("0102030405060708", bits, text.data(), static_cast<unsigned>(text.size()), false);
        state.ResumeTiming();
        log_queue_fini();  // writes the batch synchronously, as the timer would
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    g_syslog = false;
    syslog_writer_fini();
    static const log_queue_callbacks_t callbacks = {EagerTimers::add, EagerTimers::del, to_file, file_log_flush};
    log_queue_init(&callbacks);
}
void BM_DrainToFile(benchmark::State& state) { drain(state, false); }
void BM_DrainToFileAndSyslog(benchmark::State& state) { drain(state, true); }
BENCHMARK(BM_DrainToFile);
BENCHMARK(BM_DrainToFileAndSyslog);

// The baseline: the same line written with fprintf straight to a file.
void BM_PlainFprintf(benchmark::State& state) {
    FILE* f = fopen((g_dir + "/plain.txt").c_str(), "a");
    unsigned i = 0;
    for (auto _ : state)
        fprintf(f, "%s\t%s\t\t%s\tEM\tThread Pool extended. Threads count: %u\n", "2026.01.01 00:00:00",
                "0102030405060708", "INFO", ++i);
    fclose(f);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainFprintf);

}  // namespace

int main(int argc, char** argv) {
    if (!setup()) {
        fprintf(stderr, "cannot open the bench log file\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    file_log_fini();
    std::string cleanup = "rm -rf '" + g_dir + "'";
    if (system(cleanup.c_str()) != 0) return 1;
    return 0;
}
