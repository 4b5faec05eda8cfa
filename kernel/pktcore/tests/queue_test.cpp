// The rings and workers: ring choice by precedence, one worker per flow,
// the overflow report, ordered release with parking, the thread mask and
// draining at stop.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "capture_fixture.h"
#include "disp_test_modes.h"
#include "kt/wait.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pktcore_dev.h"

using namespace pt;

namespace {

const pcap_disp_override_t kHoldAll = {holdArp, holdHead, holdHead, nullptr, nullptr};

// Blocks the worker on its first packet until opened (or, with open_at_stop,
// until the worker is asked to stop); every packet is recorded by TOS and passed.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false, entered = false, open_at_stop = false, stop_seen = false;
    std::vector<uint8_t> tos_seen;
} g_gate;

void gatedPass(pcap_head_t* h) {
    std::unique_lock<std::mutex> l(g_gate.m);
    g_gate.entered = true;
    g_gate.cv.notify_all();
    if (g_gate.open_at_stop && !g_gate.open) {
        l.unlock();
        bool stopping = kt::eventually([] { return ki_thread_should_stop() != 0; });
        l.lock();
        g_gate.stop_seen = stopping;
        g_gate.open = true;
    }
    g_gate.cv.wait(l, [] { return g_gate.open; });
    g_gate.tos_seen.push_back(pcap_capture_of_head(h)->buf->data[1]);
    l.unlock();
    mrv_pkt_pass(h);
}
const pcap_disp_override_t kGated = {nullptr, gatedPass, gatedPass, nullptr, nullptr};

void resetGate() {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.open = false;
    g_gate.entered = false;
    g_gate.open_at_stop = false;
    g_gate.stop_seen = false;
    g_gate.tos_seen.clear();
}
void openGate() {
    std::lock_guard<std::mutex> l(g_gate.m);
    g_gate.open = true;
    g_gate.cv.notify_all();
}
bool waitEntered() {
    std::unique_lock<std::mutex> l(g_gate.m);
    return g_gate.cv.wait_for(l, kt::kWaitDeadline, [] { return g_gate.entered; });
}

std::vector<uint32_t> ids(const std::vector<std::pair<int, uint32_t>>& o) {
    std::vector<uint32_t> v;
    for (auto& p : o) v.push_back(p.second);
    return v;
}

// Packet n of a flow: ESP by its SPI or UDP by its source port, the flow
// and the number also written behind the headers for the dispatcher.
Bytes flowPacket(uint8_t proto, uint32_t flow, uint32_t n) {
    Bytes p = ipPacket(60, proto);
    if (proto == 17) {
        ki_store_be16(&p[20], static_cast<uint16_t>(40000 + flow));
        ki_store_be16(&p[22], 4500);
    } else {
        ki_store_be32(&p[20], 0x1000 + flow);  // SPI
        ki_store_be32(&p[24], n + 1);          // sequence number
    }
    ki_store_le32(&p[28], flow);
    ki_store_le32(&p[32], n);
    return p;
}

// The packet as the capture back end asks about it before the hooks see it.
ki_skb_t* probeOf(const Bytes& packet) {
    ki_skb_t* skb = ki_alloc_skb(static_cast<uint32_t>(packet.size()), 1);
    memcpy(ki_skb_put(skb, static_cast<uint32_t>(packet.size())), packet.data(), packet.size());
    ki_skb_reset_network_header(skb);
    skb->protocol = ki_htons(0x0800);
    return skb;
}

}  // namespace

TEST_F(Capture, HigherPrecedenceRingsGoFirstWithDiffserv) {
    struct {
        const char* diffserv;
        std::vector<uint8_t> order;
    } cases[] = {
        {"1", {0xE0, 0x20, 0x00}},  // rings 7, 1, 0
        {"0", {0x20, 0x00, 0xE0}},  // all on ring 7, in arrival order
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("diffserv=") + c.diffserv);
        load({{"pcap_defcfg", "1"}, {"threads_mask", "1"}, {"diffserv", c.diffserv}});
        resetGate();
        pcap_disp_set_override(&kGated);
        ASSERT_EQ(in(ipPacket(60, 17, 20, 0, 0x40), &eth0), static_cast<unsigned>(KI_NF_STOLEN));
        ASSERT_TRUE(waitEntered());  // the one worker now holds the first packet
        for (uint8_t tos : {0x20, 0x00, 0xE0}) in(ipPacket(60, 17, 20, 0, tos), &eth0);
        openGate();
        outcomes(4);
        std::vector<uint8_t> seen(g_gate.tos_seen.begin() + 1, g_gate.tos_seen.end());
        EXPECT_EQ(seen, c.order);
        TearDown();
        pktcore_params_reset();
    }
}

TEST_F(Capture, AFullRingDropsAndOneEventReportsTheWholeLoss) {
    load({{"pcap_defcfg", "1"}, {"threads_mask", "1"}});
    char path[512];
    ASSERT_TRUE(kdev_device_path("pktcore", path, sizeof path));
    ASSERT_EQ(kdev_register_inproc(path, &pktcore_dev_ops), 0);
    int w = kdev_open(path, O_WRONLY);
    ASSERT_EQ(kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, w), 0);
    int r = kdev_open(path, O_RDONLY);
    ASSERT_EQ(kdev_ioctl(r, KAPI_IOCTL_ATTACH_READER, w), 0);
    ASSERT_EQ(offer(w, modInfo("app_wrap", {"dropped_count_wrapper"}, 0)), 0);
    ASSERT_EQ(offer(w, modInfo("pcap_wrap", {"overflow_packet_wrapper"}, 5)), 0);
    ASSERT_EQ(callProc(w, "kern_wrap", "set_daemon_wrapper", {}, 400), 0);

    resetGate();
    pcap_disp_set_override(&kGated);
    in(ipPacket(60, 17), &eth0, 1000);
    ASSERT_TRUE(waitEntered());
    std::vector<unsigned> verdicts;
    for (uint32_t i = 0; i < 67; i++) verdicts.push_back(in(ipPacket(60, 17), &eth0, i));
    EXPECT_EQ(pcap_overflowed_count(), 3u) << "64 slots: the 65th queued packet on is lost";
    uint8_t ev[64];
    ssize_t n = kdev_read(r, ev, sizeof ev);
    ASSERT_EQ(n, 8);
    EXPECT_EQ(ki_load_le32(ev) & 0xFFFF, 5u) << "pcap_wrap";
    EXPECT_EQ(ki_load_le32(ev) >> 16, 0u) << "procedure 0";
    EXPECT_EQ(ki_load_le32(ev + 4), 3u);
    openGate();
    auto o = outcomes(68);
    int dropped = 0;
    for (auto& p : o) dropped += p.first == KI_OUT_DROPPED;
    EXPECT_EQ(dropped, 3);
    EXPECT_EQ(pcap_overflowed_count(), 0u);
    in(ipPacket(60, 17), &eth0);
    kdev_close(r);
    kdev_close(w);
    kdev_unregister_inproc(path);
}

// The capture asks before it hands a packet over: a ring holding packets is
// busy once no more slots are free than the other capturing threads could
// fill meanwhile; an empty one takes a packet whatever they may do.
TEST_F(Capture, ARingIsBusyOnceTheOtherHandsCouldFillIt) {
    load({{"pcap_defcfg", "1"}, {"threads_mask", "1"}, {"pkt_queue", "8"}});
    const Bytes packet = ipPacket(60, 17);
    ki_skb_t* probe = probeOf(packet);
    resetGate();
    pcap_disp_set_override(&kGated);
    in(packet, &eth0, 1000);
    ASSERT_TRUE(waitEntered());  // the worker holds it: the ring is empty again
    EXPECT_FALSE(pcap_ring_busy(probe, 100));
    for (uint32_t queued = 0; queued < 8; queued++) {
        EXPECT_EQ(pcap_ring_busy(probe, 2) != 0, queued >= 6) << queued << " queued";
        in(packet, &eth0, queued);
    }
    EXPECT_TRUE(pcap_ring_busy(probe, 0)) << "full";
    EXPECT_EQ(pcap_overflowed_count(), 0u);
    openGate();
    outcomes(9);
    ki_kfree_skb(probe);
}

// Every worker has its own rings: the ring a held-up worker leaves full is
// busy for its flow only; the flows of the other workers still go in.
TEST_F(Capture, OnlyTheRingOfThePacketsOwnWorkerIsBusy) {
    load({{"pcap_defcfg", "1"}, {"threads_mask", "f"}, {"pkt_queue", "8"}});
    if (pcap_worker_count() < 2) GTEST_SKIP() << "needs two CPUs";
    resetGate();
    pcap_disp_set_override(&kGated);
    in(flowPacket(50, 0, 0), &eth0, 1000);
    ASSERT_TRUE(waitEntered());
    for (uint32_t i = 0; i < 8; i++) in(flowPacket(50, 0, i + 1), &eth0, i);
    EXPECT_EQ(pcap_overflowed_count(), 0u);
    ki_skb_t* held_flow = probeOf(flowPacket(50, 0, 9));
    EXPECT_TRUE(pcap_ring_busy(held_flow, 0)) << "its worker's ring is full";
    ki_kfree_skb(held_flow);
    int free_flows = 0;
    for (uint32_t flow = 1; flow <= 16; flow++) {
        ki_skb_t* other = probeOf(flowPacket(50, flow, 0));
        free_flows += !pcap_ring_busy(other, 0);
        ki_kfree_skb(other);
    }
    EXPECT_GT(free_flows, 0) << "every SPI looked at the one full ring";
    openGate();
    outcomes(9);
}

namespace {
// Notes which thread processed which packet of which flow; the first packet
// of flow 0 waits inside the dispatcher until the test lets it go.
struct Flows {
    std::mutex m;
    std::condition_variable cv;
    bool held = false, go = false;
    size_t done = 0;
    std::map<uint32_t, std::vector<uint32_t>> order;  // flow: its numbers as processed
    std::map<uint32_t, std::set<pid_t>> threads;      // flow: the threads that processed it
} g_flows;

void flowPass(pcap_head_t* h) {
    const uint8_t* ip = pcap_capture_of_head(h)->buf->data;
    uint32_t flow = ki_load_le32(ip + 28), n = ki_load_le32(ip + 32);
    std::unique_lock<std::mutex> l(g_flows.m);
    if (flow == 0 && n == 0) {
        g_flows.held = true;
        g_flows.cv.notify_all();
        g_flows.cv.wait(l, [] { return g_flows.go; });
    }
    g_flows.order[flow].push_back(n);
    g_flows.threads[flow].insert(kt::threadId());
    g_flows.done++;
    g_flows.cv.notify_all();
    l.unlock();
    mrv_pkt_pass(h);
}
const pcap_disp_override_t kFlows = {nullptr, flowPass, flowPass, nullptr, nullptr};
}  // namespace

// A worker held up inside the dispatcher (as one preempted before it reaches
// the SA) must not let the other workers overtake its flow's packets: one SA's
// packets would land past the anti-replay window. The other flows go on.
TEST_F(Capture, AFlowKeepsItsCaptureOrderWhileItsWorkerIsHeldUp) {
    load({{"pcap_defcfg", "1"}, {"threads_mask", "f"}, {"pkt_queue", "1024"}});
    if (pcap_worker_count() < 2) GTEST_SKIP() << "needs two CPUs";
    pcap_disp_set_override(&kFlows);
    {
        std::lock_guard<std::mutex> l(g_flows.m);
        g_flows.held = g_flows.go = false;
        g_flows.done = 0;
        g_flows.order.clear();
        g_flows.threads.clear();
    }
    // Whatever fails below, the held worker is let go before the unload.
    struct Release {
        ~Release() {
            std::lock_guard<std::mutex> l(g_flows.m);
            g_flows.go = true;
            g_flows.cv.notify_all();
        }
    } release;
    const uint32_t esp_flows = 12, flows = 24, per_flow = 40;  // flows 12 on: UDP
    auto proto = [&](uint32_t flow) -> uint8_t { return flow < esp_flows ? 50 : 17; };
    in(flowPacket(proto(0), 0, 0), &eth0);
    {
        std::unique_lock<std::mutex> l(g_flows.m);
        ASSERT_TRUE(g_flows.cv.wait_for(l, kt::kWaitDeadline, [] { return g_flows.held; }));
    }
    for (uint32_t n = 0; n < per_flow; n++)
        for (uint32_t flow = 0; flow < flows; flow++)
            if (flow || n) in(flowPacket(proto(flow), flow, n), &eth0);
    {
        std::unique_lock<std::mutex> l(g_flows.m);
        EXPECT_TRUE(g_flows.cv.wait_for(l, kt::kWaitDeadline, [&] { return g_flows.done >= per_flow; }))
            << "the other workers stood still behind the held one";
        EXPECT_TRUE(g_flows.order[0].empty()) << "flow 0 overtook its held first packet";
        g_flows.go = true;
        g_flows.cv.notify_all();
    }
    ASSERT_EQ(outcomes(flows * per_flow).size(), flows * per_flow);
    std::vector<uint32_t> in_order(per_flow);
    for (uint32_t n = 0; n < per_flow; n++) in_order[n] = n;
    std::set<pid_t> esp_workers, udp_workers;
    std::lock_guard<std::mutex> l(g_flows.m);
    for (uint32_t flow = 0; flow < flows; flow++) {
        EXPECT_EQ(g_flows.order[flow], in_order) << "flow " << flow;
        EXPECT_EQ(g_flows.threads[flow].size(), 1u) << "flow " << flow << " went to one worker";
        (flow < esp_flows ? esp_workers : udp_workers)
            .insert(g_flows.threads[flow].begin(), g_flows.threads[flow].end());
    }
    EXPECT_GE(esp_workers.size(), 2u) << "SAs by SPI spread over the workers";
    EXPECT_GE(udp_workers.size(), 2u) << "flows by port spread over the workers";
}

TEST_F(Capture, OrderedReleaseLeavesInTakenOrder) {
    struct {
        const char* what;
        std::vector<int> finish;  // index; negative: drop that one
        std::vector<int> kinds;
    } cases[] = {
        {"finished 2, 0, 1", {2, 0, 1}, {KI_OUT_CONTINUED, KI_OUT_CONTINUED, KI_OUT_CONTINUED}},
        {"a drop in the middle", {2, -1, 0}, {KI_OUT_CONTINUED, KI_OUT_DROPPED, KI_OUT_CONTINUED}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load({{"pcap_defcfg", "1"}, {"threads_mask", "1"}, {"pkt_queue_order", "8"}});
        pcap_disp_set_override(&kHoldAll);
        for (uint32_t i = 0; i < 3; i++) in(ipPacket(60, 17), &eth0, i);
        ASSERT_TRUE(held.waitFor(3));
        for (int f : c.finish) {
            if (f < 0)
                mrv_pkt_drop(held.heads[static_cast<size_t>(-f)]);
            else
                mrv_pkt_pass(held.heads[static_cast<size_t>(f)]);
            if (f == 2) {
                EXPECT_EQ(ki_inject_count(), 0u) << "2 waits for 0 and 1";
            }
        }
        auto o = outcomes(3);
        EXPECT_EQ(ids(o), (std::vector<uint32_t>{0, 1, 2}));
        for (size_t i = 0; i < o.size() && i < c.kinds.size(); i++) EXPECT_EQ(o[i].first, c.kinds[i]) << i;
        TearDown();
        held.heads.clear();
        pktcore_params_reset();
    }
}

namespace {
// Passes each packet after some work that depends on its id, so that workers
// running side by side finish out of the order in which they took them; the
// number each packet was taken as is noted by id.
std::vector<uint64_t> g_taken_as;
void unevenPass(pcap_head_t* h) {
    pcap_capture_t* cap = pcap_capture_of_head(h);
    uint32_t id = ki_load_le32(cap->buf->data + 28);
    g_taken_as[id] = cap->seq;
    volatile uint32_t spin = 0;
    for (uint32_t i = 0; i < (id % 7) * 2000; i++) spin = spin + i;
    mrv_pkt_pass(h);
}
const pcap_disp_override_t kUneven = {nullptr, unevenPass, unevenPass, nullptr, nullptr};
}  // namespace

// Sixteen flows over the workers: whichever worker takes a packet, packets
// leave in the order they were taken, and so each flow in its capture order.
TEST_F(Capture, OrderedReleaseKeepsTheTakenOrderAcrossWorkers) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two CPUs";
    load({{"pcap_defcfg", "1"}, {"threads_mask", "f"}, {"pkt_queue_order", "64"}, {"pkt_queue", "1024"}});
    pcap_disp_set_override(&kUneven);
    const uint32_t n = 3000, flows = 16;
    g_taken_as.assign(n, 0);
    for (uint32_t i = 0; i < n; i++) {
        Bytes p = flowPacket(17, i % flows, 0);
        ki_store_le32(&p[28], i);  // the id the dispatcher reads
        in(p, &eth0, i);
        if (i % 200 == 199 && i >= 400) ki_inject_wait(i - 400, 30000);  // stay within the rings
    }
    auto o = outcomes(n);
    ASSERT_EQ(o.size(), n);
    std::vector<uint32_t> last(flows, 0);
    for (uint32_t i = 0; i < n; i++) {
        ASSERT_EQ(g_taken_as[o[i].second], i) << "released out of the taken order";
        uint32_t flow = o[i].second % flows;
        ASSERT_TRUE(o[i].second < flows || o[i].second > last[flow]) << "flow " << flow << " out of order";
        last[flow] = o[i].second;
    }
}

TEST_F(Capture, ArpAndFragmentsLeaveAtOnceWithOrdering) {
    load({{"pcap_defcfg", "1"}, {"threads_mask", "1"}, {"pkt_queue_order", "8"}});
    pcap_disp_set_override(&kHoldAll);
    in(ipPacket(60, 17), &eth0, 0);
    in(ipPacket(60, 17, 20, 0x2000), &eth0, 1);  // first fragment
    Bytes arp(12, 0xAA);
    arp.push_back(0x08);
    arp.push_back(0x06);
    arp.resize(42, 1);
    in(arp, &eth0, 2, 0x0806, 14);
    ASSERT_TRUE(held.waitFor(3));
    mrv_pkt_pass(held.heads[1]);
    mrv_arp_pkt_pass(held.arps[0]);
    EXPECT_EQ(ids(outcomes(2)), (std::vector<uint32_t>{1, 2})) << "not behind packet 0";
    mrv_pkt_pass(held.heads[0]);
    EXPECT_EQ(outcomes(3).size(), 3u);
}

TEST_F(Capture, AParkedPacketDoesNotHoldBackItsSuccessors) {
    struct {
        const char* what;
        int park;
        std::vector<int> finish;
        std::vector<uint32_t> left;
    } cases[] = {
        // The head's own number: the next goes as soon as it finishes.
        {"parking the head", 0, {1, 2}, {1, 2}},
        // Above the head with nothing pending: the number is stepped over once the head gets there.
        {"parking above the head", 1, {2, 0}, {0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        load({{"pcap_defcfg", "1"}, {"threads_mask", "1"}, {"pkt_queue_order", "8"}});
        pcap_disp_set_override(&kHoldAll);
        for (uint32_t i = 0; i < 3; i++) in(ipPacket(60, 17), &eth0, i);
        ASSERT_TRUE(held.waitFor(3));
        mrv_in_pkt_pend_one(held.heads[static_cast<size_t>(c.park)]);
        for (int f : c.finish) mrv_pkt_pass(held.heads[static_cast<size_t>(f)]);
        EXPECT_EQ(ids(outcomes(static_cast<unsigned>(c.left.size()))), c.left);
        // The parked packet is released at once when it is finally passed.
        mrv_pkt_pass(held.heads[static_cast<size_t>(c.park)]);
        auto o = outcomes(3);
        EXPECT_EQ(o.back().second, static_cast<uint32_t>(c.park));
        TearDown();
        held.heads.clear();
        pktcore_params_reset();
    }
}

TEST_F(Capture, ThreadMaskChoosesTheWorkers) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two CPUs";
    load({{"threads_mask", "3"}});
    EXPECT_EQ(pcap_worker_count(), 2);
    EXPECT_TRUE(mod.logged("Running Threads=2"));
}

TEST_F(Capture, ABadOrEmptyThreadMaskFailsTheLoad) {
    struct {
        const char* mask;
        const char* message;
    } cases[] = {
        {"1,0", "Running Threads=0"},
        {"1,zz", "thread mask malformed, err=-22, second mask=zz"},
        {"12g4", "thread mask malformed, err=-22, mask=12g4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        ASSERT_EQ(pktcore_param_set("threads_mask", c.mask), 0);
        mod.lines.clear();
        EXPECT_NE(init_module(), 0);
        EXPECT_TRUE(mod.logged(c.message));
        EXPECT_EQ(ki_kmem_cache_find("in_pkt_cache"), nullptr) << "undone";
        EXPECT_EQ(pcap_ring_slots(), 0u);
        pktcore_params_reset();
    }
}

// With several workers every one is held at the gate and the other packets
// wait in the rings of their flows' workers.
TEST_F(Capture, StoppingProcessesWhatIsStillQueued) {
    for (const char* mask : {"1", "f"}) {
        SCOPED_TRACE(std::string("threads_mask=") + mask);
        load({{"pcap_defcfg", "1"}, {"threads_mask", mask}});
        resetGate();
        g_gate.open_at_stop = true;  // the workers hold their first packets until the unload stops one
        pcap_disp_set_override(&kGated);
        in(ipPacket(60, 17), &eth0);
        ASSERT_TRUE(waitEntered());
        for (uint32_t i = 0; i < 20; i++) in(flowPacket(17, i, 0), &eth0);
        EXPECT_EQ(ki_inject_count(), 0u);
        cleanup_module();
        mod.rc = -1;
        EXPECT_TRUE(g_gate.stop_seen) << "a worker was asked to stop with packets queued";
        EXPECT_EQ(ki_inject_count(), 21u);
        for (unsigned i = 0; i < ki_inject_count(); i++) EXPECT_EQ(ki_inject_outcome(i)->kind, KI_OUT_CONTINUED);
        EXPECT_EQ(ki_inject_in_flight(), 0u);
        TearDown();
        pktcore_params_reset();
    }
}

namespace {

// The module's worker threads (named "pcap/CPU").
std::vector<pid_t> workerThreads() {
    std::vector<pid_t> tids;
    DIR* d = opendir("/proc/self/task");
    if (!d) return tids;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("pcap/", 0) == 0) tids.push_back(std::stoi(e->d_name));
    }
    closedir(d);
    return tids;
}

}  // namespace

namespace {

// The CPUs a thread may run on.
std::set<int> cpusOf(pid_t tid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::set<int> cpus;
    if (sched_getaffinity(tid, sizeof set, &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &set)) cpus.insert(cpu);
    return cpus;
}

}  // namespace

// A worker per CPU of the mask, free to run on any of them; with the
// default mask one per CPU, free to run anywhere. None is bound to one CPU:
// a busy CPU does not hold a worker, and two module hosts on one machine do
// not meet by number.
TEST_F(Capture, WorkersRunOnTheMasksCpusAndByDefaultOnAny) {
    const std::set<int> allowed = cpusOf(0);
    const int online = ki_online_cpus();
    if (allowed.size() < 2 || !allowed.count(0) || !allowed.count(1)) GTEST_SKIP() << "needs CPUs 0 and 1";
    const struct {
        const char* mask;
        size_t workers;
        std::set<int> cpus;  // where each may run
    } cases[] = {
        {"00000000,00000000", static_cast<size_t>(std::min(online, 16)), allowed},
        {"3", 2, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        load({{"threads_mask", c.mask}});
        EXPECT_EQ(pcap_worker_count(), static_cast<int>(c.workers));
        const std::vector<pid_t> workers = workerThreads();
        ASSERT_EQ(workers.size(), c.workers);
        // Each worker sets its CPUs as it starts.
        EXPECT_TRUE(kt::eventually([&] {
            for (pid_t t : workers)
                if (cpusOf(t) != c.cpus) return false;
            return true;
        }));
        TearDown();
        pktcore_params_reset();
    }
}

// The workers run at the packet nice value the host sets (they stand in for
// a kernel's packet path), and as the host when it sets none.
TEST_F(Capture, WorkersTakeThePacketNiceValue) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to lower a nice value";
    struct Restore {
        ~Restore() { ki_set_packet_nice(0); }
    } restore;
    const int own = getpriority(PRIO_PROCESS, 0);
    for (int nice : {-7, 0}) {
        SCOPED_TRACE(nice);
        ki_set_packet_nice(nice);
        load({{"threads_mask", "3"}});
        const std::vector<pid_t> workers = workerThreads();
        ASSERT_FALSE(workers.empty());
        EXPECT_TRUE(kt::eventually([&] {
            for (pid_t t : workers)
                if (getpriority(PRIO_PROCESS, static_cast<id_t>(t)) != (nice ? nice : own)) return false;
            return true;
        }));
        TearDown();
        pktcore_params_reset();
    }
}

// Single packets, each handed back before the next is captured, to workers
// that poll a while before they sleep: most come while their worker still
// polls, every twentieth once all workers sleep. A wake-up lost between the
// poll and the sleep leaves a packet in its ring.
TEST_F(Capture, BusyPollingWorkersTakeEveryPacketWhetherPollingOrAsleep) {
    ki_set_busy_poll(200);
    struct NoPoll {
        ~NoPoll() { ki_set_busy_poll(0); }
    } no_poll;
    load({{"pcap_defcfg", "1"}, {"threads_mask", "f"}});
    pcap_disp_set_override(&pcap_disp_pass_all);
    const std::vector<pid_t> workers = workerThreads();
    ASSERT_EQ(workers.size(), static_cast<size_t>(pcap_worker_count()));
    auto all_asleep = [&] {
        for (pid_t t : workers)
            if (!kt::blockedOnLock(t)) return false;
        return true;
    };
    const unsigned rounds = 600;
    for (unsigned r = 0; r < rounds; r++) {
        if (r % 20 == 0) {
            ASSERT_TRUE(kt::eventually(all_asleep)) << "round " << r << ": a worker never slept";
        }
        in(flowPacket(17, r % 8, r), &eth0, r);
        ASSERT_EQ(ki_inject_wait(r + 1, static_cast<unsigned>(kt::kWaitDeadline.count())), r + 1)
            << "round " << r << ": the packet was not taken";
    }
    EXPECT_TRUE(released(eth0));
}

namespace {

// Notes, for the lone worker of the lending tests, which thread processed
// each packet, in what order per flow, and whether two were processed at
// once; each packet takes a few microseconds, as real ones do.
struct Lending {
    std::mutex m;
    std::map<uint32_t, std::vector<uint32_t>> order;  // flow: its numbers as finished
    std::map<pid_t, unsigned> by_thread;
    std::atomic<int> inside{0};
    std::atomic<unsigned> overlaps{0};
} g_lending;

void lendingPass(pcap_head_t* h) {
    const uint8_t* ip = pcap_capture_of_head(h)->buf->data;
    uint32_t flow = ki_load_le32(ip + 28), n = ki_load_le32(ip + 32);
    if (g_lending.inside.fetch_add(1) != 0) g_lending.overlaps++;
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(4);
    while (std::chrono::steady_clock::now() < until) {
    }
    {
        std::lock_guard<std::mutex> l(g_lending.m);
        g_lending.order[flow].push_back(n);
        g_lending.by_thread[kt::threadId()]++;
    }
    g_lending.inside.fetch_sub(1);
    mrv_pkt_pass(h);
}
const pcap_disp_override_t kLending = {nullptr, lendingPass, lendingPass, nullptr, nullptr};

void resetLending() {
    std::lock_guard<std::mutex> l(g_lending.m);
    g_lending.order.clear();
    g_lending.by_thread.clear();
    g_lending.overlaps = 0;
}

}  // namespace

// The test thread hands packets to the hooks as a capture reader does: only
// the last of each burst may be left to it, and it runs what was left once
// out of the hook. A packet it runs for the sleeping worker must not overlap
// with the worker's (busy on the burst before), nor leave before them.
TEST_F(Capture, APacketRunInItsWorkersSteadKeepsItsFlowInOrder) {
    load({{"pcap_defcfg", "1"}, {"threads_mask", "1"}, {"pkt_queue", "1024"}});
    resetLending();
    pcap_disp_set_override(&kLending);
    const std::vector<pid_t> workers = workerThreads();
    ASSERT_EQ(workers.size(), 1u);
    const uint32_t bursts = 600, flows = 3;
    std::vector<uint32_t> next(flows, 0);
    unsigned sent = 0;
    for (uint32_t b = 0; b < bursts; b++) {
        const uint32_t size = b % 4 + 1;
        for (uint32_t k = 0; k < size; k++) {
            const uint32_t flow = (b + k) % flows;
            ki_hook_offer_work(k == size - 1);
            in(flowPacket(17, flow, next[flow]++), &eth0, sent++);
            ki_hook_offer_work(0);
            ki_hook_do_left_work();
        }
        // Now and then the worker falls asleep before the next burst (after
        // a run of packets it polls a while first).
        if (b % 8 == 7) {
            ASSERT_EQ(ki_inject_wait(sent, static_cast<unsigned>(kt::kWaitDeadline.count())), sent);
            ASSERT_TRUE(kt::waitBlockedOnLock(workers[0])) << "burst " << b << ": the worker never slept";
        }
    }
    ASSERT_EQ(ki_inject_wait(sent, static_cast<unsigned>(kt::kWaitDeadline.count())), sent);
    EXPECT_TRUE(released(eth0));
    std::lock_guard<std::mutex> l(g_lending.m);
    EXPECT_EQ(g_lending.overlaps.load(), 0u) << "two packets of one worker processed at once";
    for (uint32_t flow = 0; flow < flows; flow++) {
        std::vector<uint32_t> in_order(next[flow]);
        for (uint32_t n = 0; n < next[flow]; n++) in_order[n] = n;
        EXPECT_EQ(g_lending.order[flow], in_order) << "flow " << flow;
    }
    EXPECT_GT(g_lending.by_thread[kt::threadId()], 0u) << "no packet was run in the worker's stead";
    EXPECT_GT(sent - g_lending.by_thread[kt::threadId()], 0u) << "the worker ran none";
}

// One thread runs a sleeping worker's packet in its stead while another
// hands the same worker a packet at the same moment, which finds the worker
// lent and does not wake it: the one handing the worker back must, or that
// packet waits for good. Each round waits for both packets.
TEST_F(Capture, APacketThatComesWhileItsWorkerIsLentIsTakenAfterwards) {
    load({{"pcap_defcfg", "1"}, {"threads_mask", "1"}});
    resetLending();
    pcap_disp_set_override(&kLending);
    const std::vector<pid_t> workers = workerThreads();
    ASSERT_EQ(workers.size(), 1u);
    const unsigned rounds = 1500;
    std::atomic<unsigned> go{0};
    std::atomic<bool> quit{false};
    std::thread other([&] {
        for (unsigned r = 1; r <= rounds; r++) {
            while (go.load() < r) {
                if (quit.load()) return;
                std::this_thread::yield();
            }
            in(flowPacket(17, 1, r - 1), &eth0, 2 * r - 1);
        }
    });
    struct Join {
        std::atomic<bool>& quit;
        std::thread& t;
        ~Join() {
            quit = true;
            t.join();
        }
    } join{quit, other};
    for (unsigned r = 1; r <= rounds; r++) {
        if (r % 50 == 1) {
            ASSERT_TRUE(kt::waitBlockedOnLock(workers[0])) << "round " << r << ": the worker never slept";
        }
        go = r;
        ki_hook_offer_work(1);
        in(flowPacket(17, 0, r - 1), &eth0, 2 * r - 2);
        ki_hook_offer_work(0);
        ki_hook_do_left_work();
        ASSERT_EQ(ki_inject_wait(2 * r, static_cast<unsigned>(kt::kWaitDeadline.count())), 2 * r)
            << "round " << r << ": a packet was left in the worker's rings";
    }
    EXPECT_TRUE(released(eth0));
    std::lock_guard<std::mutex> l(g_lending.m);
    EXPECT_EQ(g_lending.overlaps.load(), 0u);
    EXPECT_GT(g_lending.by_thread[kt::threadId()], 0u) << "no packet was run in the worker's stead";
}
