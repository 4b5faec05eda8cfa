// The kernel link's costs: calls to the real module host (the default-policy
// query and a 1 KiB filter push) beside a bare Unix-socket exchange of the
// same sizes, and events through the listener beside a plain read loop.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kdev/kdev_host.h"
#include "kernel/kapi_listener.h"
#include "bench/module_host.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "kernel/kern_receivers.h"
#include "pktcore/kapi_ioctl.h"
#include "receivers.h"

namespace {

// The real module host, started once for the call benchmarks.
bench::ModuleHost& moduleHost() {
    // Constructed at the first call and shared by the call benchmarks after that.
    static bench::ModuleHost host;
    return host;
}

// The outcome is kept, failure included: when the host or the link does not come up, it is not
// tried again and each benchmark that needs it skips itself. The host is checked first, so
// mrv_kern_init is not called without it.
bool linkUp() {
    static bool up = [] {
        if (!moduleHost().ready()) return false;
        MRV_STATUS st = MRV_FAILED;
        bool ok = mrv_kern_init(nullptr, &st);
        if (!ok) fprintf(stderr, "the link did not come up: status %d\n", st);
        return ok;
    }();
    return up;
}

// The request and answer sizes of one call over the device socket.
void bareExchange(benchmark::State& state, size_t request, size_t answer) {
    // The timed loop owns sv[0] and the echo thread sv[1].
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread echo([&] {
        std::vector<uint8_t> in(request), out(answer, 1);
        for (;;) {
            // A stream socket keeps no message boundaries, so one read may return part of a
            // request; the bytes are gathered until the whole size is there.
            size_t got = 0;
            while (got < request) {
                ssize_t n = read(sv[1], in.data() + got, request - got);
                // The normal end of the thread: once sv[0] is closed, read returns 0 here.
                if (n <= 0) return;
                got += static_cast<size_t>(n);
            }
            if (write(sv[1], out.data(), answer) != static_cast<ssize_t>(answer)) return;
        }
    });
    std::vector<uint8_t> req(request, 2), ans(answer);
    for (auto _ : state) {
        if (write(sv[0], req.data(), request) != static_cast<ssize_t>(request)) break;
        size_t got = 0;
        while (got < answer) {
            ssize_t n = read(sv[0], ans.data() + got, answer - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
    }
    // The order matters: the close ends the echo thread's read, and joining first would wait
    // forever. The thread also uses this function's locals by reference, so it has to be joined
    // before they go.
    close(sv[0]);
    echo.join();
    close(sv[1]);
    state.SetItemsProcessed(state.iterations());
}

void BM_LdefGet(benchmark::State& state) {
    if (!linkUp()) return state.SkipWithError("the module host did not come up");
    uint32_t code;
    for (auto _ : state) benchmark::DoNotOptimize(mrv_ldef_get(&code));
    state.SetItemsProcessed(state.iterations());
}

// Request: socket head 16 + call block 412; answer: head 12 + the 16 bytes returned.
void BM_BareExchangeLdefSizes(benchmark::State& state) { bareExchange(state, 16 + 412, 12 + 16); }

const uint32_t all = 0xFFFFFFFF;
const kern_sel_range_t k_ranges[] = {{0x0A000002, 0x06000050, 0x0A000002, 0x06000050},
                                     {0x0A000001, 0, 0x0A000001, all}};

void BM_FilterPush1KiB(benchmark::State& state) {
    if (!linkUp()) return state.SkipWithError("the module host did not come up");
    // 954 bytes of name, which make up the rest of the 1024-byte record.
    std::string name(1024 - 70, 'f');  // the record is 1 KiB
    uint32_t cookie = 1;
    for (auto _ : state) {
        // Each push carries a new cookie, so no two filters in a run share one until the 32-bit
        // counter wraps. The ranges and the name are pointed to and outlive the call.
        kern_sfilter_t f = {
            {cookie++, 0}, 0, 2, 0, {1, 2, k_ranges}, 0, nullptr, name.c_str(), static_cast<uint32_t>(name.size()), 0,
            nullptr};
        // The returned pointer is the verdict: &f counts as accepted, and a different value ends
        // the benchmark.
        if (filtw_push_static_filter(&f, 1, false) != &f) return state.SkipWithError("push refused");
        // The cookie starts at 1 and has already moved on, so this first holds after 255 pushes
        // and then after every 256. The clock is paused to keep filtw_kill_tmp_filters out of the
        // figure.
        if (cookie % 256 == 0) {
            state.PauseTiming();
            filtw_kill_tmp_filters();
            state.ResumeTiming();
        }
    }
    filtw_kill_tmp_filters();
    state.SetItemsProcessed(state.iterations());
}

// 1052 bytes out and 16 back, against the push above.
void BM_BareExchangeFilterSizes(benchmark::State& state) { bareExchange(state, 16 + 12 + 1024, 12 + 4); }

// A device that always has one more event of the chosen size. A reader
// belongs to the writer opened last before it; it ends once that one closes.
std::atomic<uint32_t> g_event_size{96};
// Each writer gets the next generation, starting at 1, and g_closed_generation holds that of the
// writer released last. Both start at 0, which stands for no writer yet.
std::atomic<uint64_t> g_generation{0}, g_closed_generation{0};
struct SourceFile {
    bool writer = false;
    uint64_t generation = 0;
};
struct Source {
    static int open(void** file) {
        *file = new SourceFile;
        return 0;
    }
    // Releasing a writer is what ends its readers; releasing a reader changes nothing for the
    // others.
    static void release(void* file) {
        auto* f = static_cast<SourceFile*>(file);
        if (f->writer) g_closed_generation = f->generation;
        delete f;
    }
    static long ioctl(void* file, unsigned cmd, unsigned long) {
        auto* f = static_cast<SourceFile*>(file);
        if (cmd == KAPI_IOCTL_BUILD) return KAPI_BUILD_NUMBER;
        if (cmd == KAPI_IOCTL_OPEN_WRITER) {
            f->writer = true;
            // The writer has to make this call before its reader attaches, or the reader takes the
            // generation of an earlier writer.
            f->generation = ++g_generation;
            return 0;
        }
        if (cmd == KAPI_IOCTL_ATTACH_READER) {
            f->generation = g_generation;
            return 0;
        }
        // The size is the same at every call, as the device does not run empty.
        if (cmd == KAPI_IOCTL_TOP_SIZE) return g_event_size;
        return -ENOTTY;
    }
    static long read(void* file, void* buf, size_t count) {
        // A reader of generation 3 goes on while the last closed one is 2 and gets 0, the end,
        // once it is 3. A file that did not attach has generation 0 and gets 0 at once.
        if (g_closed_generation >= static_cast<SourceFile*>(file)->generation) return 0;
        uint32_t n = g_event_size;
        if (count < n) return -EMSGSIZE;
        // Just the leading word is written and the rest of the buffer is left as it was, so the
        // device's own cost hardly grows with the event size; countEvent does not look at the
        // payload.
        memset(buf, 0, 4);  // module 0, procedure 0
        return n;
    }
    static int poll(void*, uint32_t) { return 1; }
};
const kdev_ioctl_layout_t k_source_ioctls[] = {
    {KAPI_IOCTL_BUILD, 0, 0, 0, {0, 0}, 0},
    {KAPI_IOCTL_TOP_SIZE, 0, 0, 0, {0, 0}, 0},
    {KAPI_IOCTL_OPEN_WRITER, 0, 0, 0, {0, 0}, 0},
    {KAPI_IOCTL_ATTACH_READER, 0, 0, 0, {0, 0}, 0},
};
const kdev_ops_t k_source = {
    Source::open, Source::release, Source::ioctl, Source::read, Source::poll, k_source_ioctls, 4};

std::atomic<uint64_t> g_events{0};
// A plain variable that the handler reads without the lock, so it has to be set before the
// listener is created.
uint64_t g_target = 0;
std::mutex g_mu;
std::condition_variable g_cv;
bool countEvent(app_wrap_channel_t*, const uint8_t*, uint32_t) {
    // fetch_add returns the old count, hence the + 1. The test is for equality, so one event does
    // the waking and those after it merely count on.
    if (g_events.fetch_add(1, std::memory_order_relaxed) + 1 == g_target) {
        // The lock closes the gap between the waiter's check of the count and its going to sleep;
        // a notification falling in that gap would be lost.
        std::lock_guard<std::mutex> g(g_mu);
        g_cv.notify_all();
    }
    return true;
}
const exported_proc_info_t k_count_procs[] = {{"count_wrapper", 0, APP_WRAP_HANDLER(countEvent)}};
const exported_module_t k_count = {"count", 1, k_count_procs};

// The device server of both event benchmarks. Through source() it starts at first use and stops
// when the program ends.
struct SourceServer {
    kdev_server_t* server;
    std::string path;
    SourceServer() {
        path = std::string(getenv("TOLVANE_ROOT")) + "/var/run/tolvane/events";
        char err[256];
        server = kdev_server_start(path.c_str(), &k_source, err, sizeof err);
    }
    ~SourceServer() { kdev_server_stop(server); }
};

SourceServer& source() {
    static SourceServer s;
    return s;
}

// Every iteration opens the device anew, creates a listener, waits for a batch and closes all
// again. The set-up is inside the timed loop, and the batch spreads its cost.
void BM_ListenerEvents(benchmark::State& state) {
    g_event_size = static_cast<uint32_t>(state.range(0));
    SourceServer& s = source();
    // Large events come in smaller batches: 500 of 65536 bytes are about 33 MB, 20000 of 96 bytes
    // about 2 MB.
    const uint64_t batch = g_event_size > 4096 ? 500 : 20000;
    for (auto _ : state) {
        app_wrap_channel_t ch{};
        ch.writer = kdev_open(s.path.c_str(), O_WRONLY);
        kdev_ioctl(ch.writer, KAPI_IOCTL_OPEN_WRITER, static_cast<unsigned long>(ch.writer));
        ch.reader = kdev_open(s.path.c_str(), O_RDONLY);
        kdev_ioctl(ch.reader, KAPI_IOCTL_ATTACH_READER, static_cast<unsigned long>(ch.writer));
        // The first module added is number 0, the one that the zero word written by Source::read
        // calls.
        exported_modules_add(&ch.exported, &k_count, nullptr);
        // Both are set before the listener exists, since events can arrive as soon as it does. The
        // wait below tests the count first, so a batch that is already complete returns at once.
        g_events = 0;
        g_target = batch;
        kapi_listener_t* l = kapi_app_listener_create(&ch);
        {
            std::unique_lock<std::mutex> g(g_mu);
            if (!g_cv.wait_for(g, std::chrono::seconds(30), [&] { return g_events.load() >= batch; })) {
                fprintf(stderr, "events: %llu of %llu\n", (unsigned long long)g_events.load(),
                        (unsigned long long)batch);
            }
        }
        // The device keeps sending past the batch until the writer is closed; that release makes
        // the reader's next read return 0. The module table is freed afterwards, when the listener
        // no longer needs it.
        kapi_app_close(
            ch.reader, ch.writer, [](void* x) { kapi_app_listener_destroy(static_cast<kapi_listener_t*>(x)); }, l);
        exported_modules_free(&ch.exported);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * g_event_size));
}

// The same device, read without listener or dispatch, one event per iteration; the difference to
// the listener's figure is what those two cost.
void BM_PlainReadLoop(benchmark::State& state) {
    g_event_size = static_cast<uint32_t>(state.range(0));
    SourceServer& s = source();
    int w = kdev_open(s.path.c_str(), O_WRONLY);
    kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, static_cast<unsigned long>(w));
    int r = kdev_open(s.path.c_str(), O_RDONLY);
    kdev_ioctl(r, KAPI_IOCTL_ATTACH_READER, static_cast<unsigned long>(w));
    // Large enough for the 65536-byte events; with a smaller buffer read would answer -EMSGSIZE
    // and the loop would time refusals.
    std::vector<uint8_t> buf(65540);
    for (auto _ : state) benchmark::DoNotOptimize(kdev_read(r, buf.data(), buf.size()));
    kdev_close(w);
    kdev_close(r);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_event_size));
}

}  // namespace

// Wall-clock time is used throughout, because much of each exchange is spent waiting for the other
// side, which this thread's CPU time would leave out.
BENCHMARK(BM_LdefGet)->UseRealTime();
BENCHMARK(BM_BareExchangeLdefSizes)->UseRealTime();
BENCHMARK(BM_FilterPush1KiB)->UseRealTime();
BENCHMARK(BM_BareExchangeFilterSizes)->UseRealTime();
BENCHMARK(BM_ListenerEvents)->Arg(96)->Arg(65536)->UseRealTime();
BENCHMARK(BM_PlainReadLoop)->Arg(96)->Arg(65536)->UseRealTime();
