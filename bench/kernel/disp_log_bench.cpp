// The packet-event log's costs: messages formed per second for each payload
// form (the handler's decoding and texts plus the event log's queueing), and
// the delay of an SA destroy event that reaches the listener behind a flood
// of packet-log events (p50 and p99).
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal/elog.h"
#include "journal/log_queue.h"
#include "kdev/kdev_host.h"
#include "kernel/disp_log.h"
#include "kernel/kapi_listener.h"
#include "kernel/kern_events.h"
#include "kernel/kern_receivers.h"
#include "pktcore/kapi_ioctl.h"
#include "receivers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The event log over a host whose writer discards: its timer runs when the
// benchmark says so, as the daemon's service thread would.
std::atomic<service_timer_t*> g_timer{nullptr};
// Counts the messages handed to the discarding writer; the texts themselves are dropped.
std::atomic<uint64_t> g_written{0};
// Keeps the armed timer in a single slot and does not run it, so a message forming on the
// benchmark's thread pays for the queueing alone. A later arming replaces an earlier one.
int setTimer(service_timer_t* t) {
    g_timer = t;
    return 1;
}
int delTimer(service_timer_t*) {
    g_timer = nullptr;
    return 1;
}
void write(log_msg_bits, uint32_t, const char*, unsigned, const char*, unsigned) { g_written++; }
void flush() {}
// The exchange empties the slot before the callback runs. A callback that arms the timer again
// through setTimer therefore keeps its new arming, and two threads calling here at once cannot
// both run the same timer.
void runLogTimer() {
    if (service_timer_t* t = g_timer.exchange(nullptr)) {
        // Marks the timer as no longer armed before the callback, in the same order as the journal
        // benchmark's timer host.
        t->link = -1;
        t->callback(t);
    }
}
// The static initialiser runs once however many benchmarks call this. The callbacks are static
// too, so the pointer given to log_queue_init stays valid after the call returns.
void startLog() {
    static bool started = [] {
        static log_queue_callbacks_t callbacks = {setTimer, delTimer, write, flush};
        log_queue_init(&callbacks);
        log_system_init(elog::formats_table_eng(), 3, nullptr);
        return true;
    }();
    (void)started;
}

// Builds a payload by appending; each method returns the builder, so calls chain in wire order.
// Ending a chain in .b copies the bytes out while the temporary builder is still alive.
struct W {
    Bytes b;
    W& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Low byte first, whatever the host's order: 0x0A000001 is appended as 01 00 00 0A. The
    // multiplication binds before the shift.
    W& u32(uint32_t v) {
        for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> 8 * i));
        return *this;
    }
    W& raw(const Bytes& x) {
        b.insert(b.end(), x.begin(), x.end());
        return *this;
    }
    // The + 1 takes the terminating zero along, so "ftp" adds four bytes and the next text starts
    // right after it.
    W& text(const char* s) {
        b.insert(b.end(), s, s + strlen(s) + 1);
        return *this;
    }
};
const Bytes kCookie = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
const Bytes kSpi = {0xC0, 0xFF, 0xEE, 0x01};
const Bytes kTcp = {10, 0, 0, 2, 10, 0, 0, 1, 0, 60, 0, 1, 0x40, 0, 0x85, 6, 0x04, 0xD2, 0, 80};
const Bytes kFilter = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// 20 + 4 + 20 = 44 bytes. The flood below sends the same payload behind a 4-byte word, 48 bytes in
// all, a size that must stay different from a destroy event's 100.
Bytes packetPayload() { return W().raw(kCookie).u32(1).raw(kTcp).b; }
Bytes saPacketPayload() { return W().raw(kCookie).raw(kSpi).u32(1).raw(kTcp).text("tunnel-rule").b; }
Bytes filterActionPayload() { return W().raw(kFilter).u32(1).raw(kTcp).u8(1).u8(0).u8(0).text("web-rule").b; }
Bytes fwMessagePayload() {
    return W().raw(kFilter).u32(1).raw(kTcp).u8(0).u8(0).text("ftp-rule").text("ftp").text("PORT 10,0,0,2,4,1").b;
}
Bytes dynFilterPayload() {
    W w;
    for (uint32_t v :
         {0x0A000001u, 0x06000015u, 0x0A000001u, 0x06000015u, 0x0A000002u, 0x06000401u, 0x0A000002u, 0x06000401u})
        w.u32(v);
    return w.raw(kFilter).u32(0x77).u32(0).u32(60).u32(1).raw(kTcp).u8(1).u8(0).text("ftp-rule").text("ftp").b;
}
Bytes arpPayload() { return {0, 1, 2, 0, 0, 0, 0, 10, 10, 0, 0, 2, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}; }

// The handlers are called directly with a null channel, so neither the device nor the listener has
// a share in these figures.
typedef bool (*handler_t)(app_wrap_channel_t*, const uint8_t*, uint32_t);

// Feeds one payload to one handler again and again. The log timer runs inside the timed loop, so
// the rate includes the queue's draining, spread over 1000 messages.
void formMessages(benchmark::State& state, handler_t h, Bytes payload) {
    startLog();
    uint64_t n = 0;
    for (auto _ : state) {
        if (!h(nullptr, payload.data(), static_cast<uint32_t>(payload.size()))) state.SkipWithError("refused");
        // Counting before the test puts the first drain after message 1000 and not at the start.
        if (++n % 1000 == 0) runLogTimer();  // the writer empties the queue as the service thread would
    }
    // Drains what came after the last full thousand, for example 500 messages of a run of 2500, so
    // that they are not left to the next benchmark.
    runLogTimer();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PacketLogPacket(benchmark::State& s) { formMessages(s, disp_in_log_no_flt_wrapper, packetPayload()); }
void BM_PacketLogSaPacket(benchmark::State& s) {
    formMessages(s, disp_in_log_ipsec_auth_failure_wrapper, saPacketPayload());
}
void BM_PacketLogFilterAction(benchmark::State& s) {
    formMessages(s, disp_out_log_filt_action_wrapper, filterActionPayload());
}
void BM_PacketLogFirewallMessage(benchmark::State& s) {
    formMessages(s, disp_in_log_fw_info_msg_wrapper, fwMessagePayload());
}
void BM_PacketLogNewDynamicFilter(benchmark::State& s) {
    formMessages(s, disp_in_log_fw_new_symm_dynfilter_wrapper, dynFilterPayload());
}
void BM_PacketLogArp(benchmark::State& s) { formMessages(s, disp_in_log_arp_drop_wrapper, arpPayload()); }

// ---- an SA destroy event behind a packet-log flood ----
// A stand-in module device whose event queue a flood thread keeps full of
// packet-log events (capacity as the module's queue: further log events are
// dropped), while destroy events are always queued, each with the time it
// was posted.
constexpr size_t kQueueCapacity = 4096;
struct Event {
    Bytes bytes;
    std::chrono::steady_clock::time_point posted;
};
// Guards both g_queue and g_closed; the flood, the benchmark and the device's calls all meet here.
std::mutex g_q_mu;
std::condition_variable g_q_cv;
std::deque<Event> g_queue;
bool g_closed = false;

// The capacity binds droppable events alone. With 4096 queued a log event is discarded, while a
// destroy event becomes number 4097 and waits for all those before it, which is the delay being
// measured.
void postEvent(Event e, bool droppable) {
    std::lock_guard<std::mutex> g(g_q_mu);
    if (droppable && g_queue.size() >= kQueueCapacity) return;
    g_queue.push_back(std::move(e));
    g_q_cv.notify_one();
}

// The device keeps no state per open file, hence the null handle; its whole state is the global
// queue.
struct Device {
    static int open(void** file) {
        *file = nullptr;
        return 0;
    }
    static void release(void*) {}
    static long ioctl(void*, unsigned cmd, unsigned long) {
        if (cmd == KAPI_IOCTL_BUILD) return KAPI_BUILD_NUMBER;
        if (cmd == KAPI_IOCTL_OPEN_WRITER || cmd == KAPI_IOCTL_ATTACH_READER) return 0;
        // Tells the size of the front event without removing it, so that a reader can size its
        // buffer first; 0 means the queue is empty.
        if (cmd == KAPI_IOCTL_TOP_SIZE) {
            std::lock_guard<std::mutex> g(g_q_mu);
            return g_queue.empty() ? 0 : static_cast<long>(g_queue.front().bytes.size());
        }
        return -ENOTTY;
    }
    static long read(void*, void* buf, size_t count) {
        std::unique_lock<std::mutex> g(g_q_mu);
        // Blocks until there is an event or the device is closed. Closing wins over queued events,
        // so the rest of a flood is not delivered at shutdown.
        g_q_cv.wait(g, [] { return g_closed || !g_queue.empty(); });
        if (g_closed) return 0;
        Event& e = g_queue.front();
        // Returns before the pop, so an event too large for the buffer stays at the front for
        // another try.
        if (count < e.bytes.size()) return -EMSGSIZE;
        memcpy(buf, e.bytes.data(), e.bytes.size());
        long n = static_cast<long>(e.bytes.size());
        // A destroy event is told by its size, a 4-byte word and a 96-byte record. Its posting
        // time goes over the record's first bytes, where destroyed() picks it up; a change of the
        // record's size must be made here and where the event is built.
        if (n == 4 + 96) memcpy(static_cast<uint8_t*>(buf) + 4, &e.posted, sizeof e.posted);
        g_queue.pop_front();
        return n;
    }
    static int poll(void*, uint32_t) { return 1; }
};
const kdev_ioctl_layout_t k_ioctls[] = {
    {KAPI_IOCTL_BUILD, 0, 0, 0, {0, 0}, 0},
    {KAPI_IOCTL_TOP_SIZE, 0, 0, 0, {0, 0}, 0},
    {KAPI_IOCTL_OPEN_WRITER, 0, 0, 0, {0, 0}, 0},
    {KAPI_IOCTL_ATTACH_READER, 0, 0, 0, {0, 0}, 0},
};
// The last number is the length of k_ioctls and has to follow it when a request is added.
const kdev_ops_t k_device = {Device::open, Device::release, Device::ioctl, Device::read, Device::poll, k_ioctls, 4};

std::mutex g_d_mu;
std::condition_variable g_d_cv;
std::vector<double> g_delays_us;

// The module goes in the low half, the procedure above it, and the top bit is set: word(3, 6) is
// 0x80060003. A procedure number must stay below 0x8000 to keep clear of that bit.
uint32_t word(uint32_t module, uint32_t proc) { return module | proc << 16 | 0x80000000u; }

// Posts destroy events one at a time into a queue kept full of log events, and collects each delay
// through destroyed(). The next is posted after the last has arrived, so destroys do not wait
// behind one another.
void BM_SaDestroyBehindPacketLogFlood(benchmark::State& state) {
    startLog();
    char path[512];
    snprintf(path, sizeof path, "%s/var/run/tolvane/flood", getenv("TOLVANE_ROOT"));
    char err[256];
    kdev_server_t* server = kdev_server_start(path, &k_device, err, sizeof err);
    if (!server) {
        state.SkipWithError(err);
        return;
    }
    app_wrap_channel_t ch{};
    ch.writer = kdev_open(path, O_WRONLY);
    ch.reader = kdev_open(path, O_RDONLY);
    ch.app_wrap = {"app_wrap", 0, nullptr};
    // The order of adding gives the module numbers used in the event words: app_wrap is 0,
    // sa_app_module 1 and disp_in_log_module 3. The cast gives the braced list a single element
    // type.
    for (const exported_module_t* m : {static_cast<const exported_module_t*>(&ch.app_wrap), &sa_app_module,
                                       &fwrap_module, &disp_in_log_module, &disp_out_log_module, &pcap_wrap_module})
        exported_modules_add(&ch.exported, m, nullptr);
    {
        // An earlier run leaves g_closed set, and with it read would return 0 at once.
        std::lock_guard<std::mutex> g(g_q_mu);
        g_closed = false;
        g_queue.clear();
    }
    // Built once, so the flood thread copies ready bytes and does not form them each time.
    W logEvent;
    logEvent.u32(word(3, 6)).raw(packetPayload());
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding) postEvent({logEvent.b, {}}, true);
    });
    std::thread writer([&] {
        while (flooding) {
            runLogTimer();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the service thread's pace, not a wait
        }
    });
    g_delays_us.clear();
    // Created after the modules are registered and the queue is reset, as events are already
    // waiting by now.
    kapi_listener_t* l = kapi_app_listener_create(&ch);
    const size_t per_iteration = 50;
    for (auto _ : state) {
        for (size_t i = 0; i < per_iteration; i++) {
            W destroy;
            destroy.u32(word(1, 8)).raw(Bytes(96));
            size_t before;
            {
                std::lock_guard<std::mutex> g(g_d_mu);
                // Taken before the event is posted. Read afterwards, the count could already
                // include the arrival, and the wait would then look for one more that does not
                // come.
                before = g_delays_us.size();
            }
            postEvent({destroy.b, std::chrono::steady_clock::now()}, false);
            std::unique_lock<std::mutex> g(g_d_mu);
            if (!g_d_cv.wait_for(g, std::chrono::seconds(30), [&] { return g_delays_us.size() > before; })) {
                state.SkipWithError("a destroy event did not arrive");
                break;
            }
        }
    }
    // The flood is stopped and joined before the device closes, so nothing is posted during the
    // shutdown.
    flooding = false;
    flood.join();
    writer.join();
    {
        // With the flood over, the queue may run empty and leave the reader blocked; g_closed and
        // the wake-up let its read return 0, so that the listener can be taken down next.
        std::lock_guard<std::mutex> g(g_q_mu);
        g_closed = true;
        g_q_cv.notify_all();
    }
    kapi_app_close(
        ch.reader, ch.writer, [](void* x) { kapi_app_listener_destroy(static_cast<kapi_listener_t*>(x)); }, l);
    exported_modules_free(&ch.exported);
    kdev_server_stop(server);
    runLogTimer();
    std::vector<double> d = g_delays_us;
    std::sort(d.begin(), d.end());
    if (!d.empty()) {
        state.counters["p50_us"] = d[d.size() / 2];
        // An index into the sorted delays, without interpolation: of 1000 delays, p50 is d[500]
        // and p99 is d[990].
        state.counters["p99_us"] = d[std::min(d.size() - 1, d.size() * 99 / 100)];
        state.counters["destroys"] = static_cast<double>(d.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(d.size()));
}

}  // namespace

BENCHMARK(BM_PacketLogPacket);
BENCHMARK(BM_PacketLogSaPacket);
BENCHMARK(BM_PacketLogFilterAction);
BENCHMARK(BM_PacketLogFirewallMessage);
BENCHMARK(BM_PacketLogNewDynamicFilter);
BENCHMARK(BM_PacketLogArp);
// Fixed at 20 iterations of 50 destroys, which gives 1000 delays to take the percentiles from.
BENCHMARK(BM_SaDestroyBehindPacketLogFlood)->UseRealTime()->Iterations(20);

// The destroy receiver takes the posting time the device wrote into the record.
static void destroyed(const _destroyed_sa_info* info) {
    std::chrono::steady_clock::time_point posted;
    memcpy(&posted, info->bytes, sizeof posted);
    // The clock is read before the lock is taken, so waiting for g_d_mu does not add to the delay.
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - posted).count();
    std::lock_guard<std::mutex> g(g_d_mu);
    g_delays_us.push_back(us);
    g_d_cv.notify_all();
}

// Hooked before any benchmark runs.
[[maybe_unused]] static const bool g_hooked = (bench_on_sa_destroyed = destroyed, true);
