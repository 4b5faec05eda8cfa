// The device channel and the module link, run over the device socket and over
// the in-process device alike: both must behave the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "daemon_side.h"
#include "kt/wait.h"
#include "kdev/kdev_host.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pktcore_dev.h"

using namespace pt;

namespace {

struct InProcessDevice {
    std::string path;
    bool start(const std::string& p) {
        path = p;
        return kdev_register_inproc(p.c_str(), &pktcore_dev_ops) == 0;
    }
    void stop() { kdev_unregister_inproc(path.c_str()); }
    // Another process, as the module sees it: the calling task differs.
    long attachFromOtherProcess(uint32_t key) {
        long r = -2;
        std::thread t([&] {
            ki_task_set_current(getpid() + 100000, getuid());
            int fd = kdev_open(path.c_str(), O_RDONLY);
            r = kdev_ioctl(fd, KAPI_IOCTL_ATTACH_READER, key);
            kdev_close(fd);
        });
        t.join();
        return r;
    }
};

struct SocketDevice {
    std::string path;
    kdev_server_t* server = nullptr;
    bool start(const std::string& p) {
        path = p;
        char err[256];
        server = kdev_server_start(p.c_str(), &pktcore_dev_ops, err, sizeof err);
        return server != nullptr;
    }
    void stop() { kdev_server_stop(server); }
    long attachFromOtherProcess(uint32_t key) {
        pid_t pid = fork();
        if (pid == 0) {
            int fd = kdev_open(path.c_str(), O_RDONLY);
            long r = kdev_ioctl(fd, KAPI_IOCTL_ATTACH_READER, key);
            _exit(r == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
    }
};

}  // namespace

template <class Device>
class Channel : public ::testing::Test {
protected:
    LoadedModule mod;
    Device dev;
    std::vector<int> fds;

    void SetUp() override {
        ASSERT_EQ(mod.rc, 0);
        char path[512];
        ASSERT_TRUE(kdev_device_path("pktcore", path, sizeof path));
        ASSERT_TRUE(dev.start(path));
    }
    void TearDown() override {
        for (int fd : fds) kdev_close(fd);
        dev.stop();
    }
    int open(int flags = O_RDWR) {
        int fd = kdev_open(dev.path.c_str(), flags);
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
    void close(int fd) {
        kdev_close(fd);
        fds.erase(std::find(fds.begin(), fds.end(), fd));
    }
    struct Pair {
        int writer, reader;
    };
    Pair openPair() {
        Pair p{open(O_WRONLY), -1};
        EXPECT_EQ(kdev_ioctl(p.writer, KAPI_IOCTL_OPEN_WRITER, p.writer), 0);
        p.reader = open(O_RDONLY);
        EXPECT_EQ(kdev_ioctl(p.reader, KAPI_IOCTL_ATTACH_READER, p.writer), 0);
        return p;
    }
    // The daemon's start: offer app_wrap (module id 0), then announce the channel.
    long attachDaemon(const Pair& p) {
        EXPECT_EQ(offer(p.writer, modInfo("app_wrap", {"dropped_count_wrapper"}, 0)), 0);
        return callProc(p.writer, "kern_wrap", "set_daemon_wrapper", {}, 400);
    }
    // An event for app_wrap procedure 0 with a payload of n bytes (filled with tag).
    static int post(uint32_t n, uint8_t tag = 0xAB, int forced = 0) {
        kapi_msg_t* m = kapi_msg_alloc(n, 1);
        memset(kapi_msg_payload(m), tag, n);
        return _kern_wrap_post_to_daemon(&app_wrap_required, 0, m, forced);
    }
    static std::vector<uint8_t> readEvent(int fd, size_t cap = 1 << 20) {
        std::vector<uint8_t> buf(cap);
        ssize_t n = kdev_read(fd, buf.data(), buf.size());
        buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return buf;
    }
};

using Devices = ::testing::Types<InProcessDevice, SocketDevice>;
class DeviceNames {
public:
    template <class T>
    static std::string GetName(int) {
        return std::is_same<T, SocketDevice>::value ? "Socket" : "InProcess";
    }
};
TYPED_TEST_SUITE(Channel, Devices, DeviceNames);

TYPED_TEST(Channel, BuildNumberOnAFreshDescriptor) {
    int fd = this->open();
    EXPECT_EQ(kdev_ioctl(fd, KAPI_IOCTL_BUILD, 0), 21371);
}

TYPED_TEST(Channel, PairingRules) {
    int w = this->open(O_WRONLY);
    ASSERT_EQ(kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, 77), 0);
    EXPECT_EQ(kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, 77), -1) << "a second writer on one descriptor";
    EXPECT_EQ(errno, EPERM);
    int stray = this->open(O_RDONLY);
    EXPECT_EQ(kdev_ioctl(stray, KAPI_IOCTL_ATTACH_READER, 78), -1) << "no channel has that key";
    int r = this->open(O_RDONLY);
    EXPECT_EQ(kdev_ioctl(r, KAPI_IOCTL_ATTACH_READER, 77), 0);
    EXPECT_EQ(kdev_ioctl(stray, KAPI_IOCTL_ATTACH_READER, 77), -1) << "the channel has its reader";
    EXPECT_EQ(kdev_ioctl(r, KAPI_IOCTL_OPEN_WRITER, 5), -1) << "the reader has a channel";
    // Without a channel: read fails with EFAULT, the size and the call fail.
    char c;
    EXPECT_EQ(kdev_read(stray, &c, 1), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(kdev_ioctl(stray, KAPI_IOCTL_TOP_SIZE, 0), -1);
    Block blk(PROC_LINK_FETCH, bytesOf("kmain", true), 100);
    EXPECT_EQ(call(stray, blk), -1);
}

TYPED_TEST(Channel, ReaderAttachesToTheNewestWriterWithTheKey) {
    int older = this->open(O_WRONLY);
    int newer = this->open(O_WRONLY);
    ASSERT_EQ(kdev_ioctl(older, KAPI_IOCTL_OPEN_WRITER, 9), 0);
    ASSERT_EQ(kdev_ioctl(newer, KAPI_IOCTL_OPEN_WRITER, 9), 0);
    int r = this->open(O_RDONLY);
    ASSERT_EQ(kdev_ioctl(r, KAPI_IOCTL_ATTACH_READER, 9), 0);
    this->close(newer);
    // The reader's partner is gone: end of file at once.
    EXPECT_EQ(kdev_poll(r, 2000), 1);
    char c;
    EXPECT_EQ(kdev_read(r, &c, 1), 0);
}

TYPED_TEST(Channel, ReaderOnlyFromTheWritersProcess) {
    int w = this->open(O_WRONLY);
    ASSERT_EQ(kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, 31), 0);
    EXPECT_EQ(this->dev.attachFromOtherProcess(31), -1);
    int r = this->open(O_RDONLY);
    EXPECT_EQ(kdev_ioctl(r, KAPI_IOCTL_ATTACH_READER, 31), 0) << "the refusal left the channel free";
}

TYPED_TEST(Channel, CallBlockCapacityIsChecked) {
    auto p = this->openPair();
    Block small(PROC_LINK_FETCH, bytesOf("kmain", true), 100);
    ki_store_le32(small.b.data() + 4, 8);
    ki_store_le32(small.b.data() + 8, 4);
    EXPECT_EQ(call(p.writer, small), -1) << "capacity below the input length";
    Block huge(PROC_LINK_FETCH, bytesOf("kmain", true), KAPI_MAX_CALL_CAPACITY + 1);
    EXPECT_EQ(call(p.writer, huge), -1) << "capacity beyond the largest answer";
    Block largest(PROC_LINK_FETCH, bytesOf("kmain", true), KAPI_MAX_CALL_CAPACITY);
    EXPECT_EQ(call(p.writer, largest), 0) << "the module goes on";
    EXPECT_EQ(largest.answerLength(), 41u);
}

TYPED_TEST(Channel, FetchOfKmainGivesIts41ByteDescription) {
    auto p = this->openPair();
    std::vector<uint8_t> info;
    ASSERT_TRUE(fetch(p.writer, "kmain", &info));
    std::vector<uint8_t> expected = {1, 0, 1, 0, 0, 0, 21, 0, 0, 0};
    for (char c : std::string("kmain_drv_ver_wrapper")) expected.push_back(static_cast<uint8_t>(c));
    expected.insert(expected.end(), {1, 5, 0, 0, 0, 'k', 'm', 'a', 'i', 'n'});
    EXPECT_EQ(info, expected);
    // Names must be terminated, non-empty and exposed.
    for (const auto& bad : {bytesOf("kmain", false), bytesOf("", true), bytesOf("nosuch", true)}) {
        Block blk(PROC_LINK_FETCH, bad, 200);
        EXPECT_EQ(call(p.writer, blk), -1);
    }
    Block tiny(PROC_LINK_FETCH, bytesOf("kmain", true), 24);
    EXPECT_EQ(call(p.writer, tiny), -1) << "the description does not fit the answer area";
}

TYPED_TEST(Channel, VersionRequest) {
    auto p = this->openPair();
    Block full;
    ASSERT_EQ(callProc(p.writer, "kmain", "kmain_drv_ver_wrapper", {}, 1000, &full), 0);
    auto answer = full.answer();
    std::string text(answer.begin(), answer.end());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\0');
    EXPECT_EQ(text.rfind("LINUX BRIM 6.4.21371 2021/05/25 17:58, pcap_defcfg=PASS (2)", 0), 0u);
    EXPECT_TRUE(this->mod.logged("pktcore: requested version info: LINUX BRIM"));
    Block cut;
    ASSERT_EQ(callProc(p.writer, "kmain", "kmain_drv_ver_wrapper", {}, 0, &cut), 0);
    EXPECT_EQ(cut.answerLength(), 8u) << "the answer area is capacity + 8";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cut.answer().data())), "LINUX B");
    EXPECT_EQ(callProc(p.writer, "kmain", "kmain_drv_ver_wrapper", {1}, 100), -1) << "no input allowed";
}

TYPED_TEST(Channel, TooSmallReadKeepsTheEventFirst) {
    auto p = this->openPair();
    ASSERT_EQ(this->attachDaemon(p), 0);
    ASSERT_EQ(this->post(8), 1);
    char two[2];
    EXPECT_EQ(kdev_read(p.reader, two, sizeof two), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(kdev_ioctl(p.reader, KAPI_IOCTL_TOP_SIZE, 0), 12);
    auto ev = this->readEvent(p.reader, 12);
    ASSERT_EQ(ev.size(), 12u);
    EXPECT_EQ(ki_load_le32(ev.data()), 0u) << "app_wrap (id 0), procedure 0";
    EXPECT_EQ(ev[4], 0xAB);
    EXPECT_EQ(kdev_ioctl(p.reader, KAPI_IOCTL_TOP_SIZE, 0), 0);
}

TYPED_TEST(Channel, ReadWithoutReaderIsEndOfFileAtOnce) {
    int w = this->open(O_RDWR);
    ASSERT_EQ(kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, 3), 0);
    char c;
    EXPECT_EQ(kdev_read(w, &c, 1), 0);
}

TYPED_TEST(Channel, ReaderDrainsAfterTheWriterClosed) {
    auto p = this->openPair();
    ASSERT_EQ(this->attachDaemon(p), 0);
    ASSERT_EQ(this->post(4, 1), 1);
    ASSERT_EQ(this->post(4, 2), 1);
    this->close(p.writer);
    ASSERT_EQ(this->post(4, 3), 1) << "posts still reach the half-closed channel";
    for (uint8_t tag = 1; tag <= 3; tag++) {
        auto ev = this->readEvent(p.reader);
        ASSERT_EQ(ev.size(), 8u);
        EXPECT_EQ(ev[4], tag);
    }
    EXPECT_EQ(this->readEvent(p.reader).size(), 0u);
    // The final close detaches the daemon: a new one may attach.
    this->close(p.reader);
    EXPECT_EQ(this->post(4), 0);
    auto q = this->openPair();
    EXPECT_EQ(this->attachDaemon(q), 0);
}

TYPED_TEST(Channel, QueueLimitsAndTheDroppedReport) {
    auto p = this->openPair();
    ASSERT_EQ(this->attachDaemon(p), 0);
    const uint32_t big = 0x10000;                                     // a message of 0x10004 bytes
    for (int i = 0; i < 32; i++) ASSERT_EQ(this->post(big), 1) << i;  // up to 0x200080 queued: past soft
    EXPECT_EQ(this->post(big), 0) << "past the hard limit";
    EXPECT_EQ(this->post(8), 1) << "still within the hard limit";
    EXPECT_EQ(kdev_ioctl(p.reader, KAPI_IOCTL_TOP_SIZE, 0), 0x10004);
    // A forced message is never refused, and it hands out the count of refusals.
    EXPECT_EQ(this->post(big, 0xAB, 1), 1);
    for (int i = 0; i < 34; i++) ASSERT_FALSE(this->readEvent(p.reader).empty()) << i;
    auto report = this->readEvent(p.reader);
    ASSERT_EQ(report.size(), 8u) << "dropped_count_wrapper with one u32";
    EXPECT_EQ(ki_load_le32(report.data()), 0u);
    EXPECT_EQ(ki_load_le32(report.data() + 4), 1u);
    EXPECT_EQ(kdev_ioctl(p.reader, KAPI_IOCTL_TOP_SIZE, 0), 0);
}

TYPED_TEST(Channel, DroppedReportWaitsForABufferThatFits) {
    auto p = this->openPair();
    ASSERT_EQ(this->attachDaemon(p), 0);
    for (int i = 0; i < 32; i++) ASSERT_EQ(this->post(0x10000), 1);
    ASSERT_EQ(this->post(0x10000), 0);
    ASSERT_EQ(this->post(0x10000), 0);
    for (int i = 0; i < 32; i++) ASSERT_FALSE(this->readEvent(p.reader).empty());
    ASSERT_EQ(this->post(4), 1);
    ASSERT_EQ(this->readEvent(p.reader).size(), 8u);
    char small[6];
    EXPECT_EQ(kdev_read(p.reader, small, sizeof small), -1);
    EXPECT_EQ(kdev_ioctl(p.reader, KAPI_IOCTL_TOP_SIZE, 0), 8) << "the prepared event reports its size";
    auto report = this->readEvent(p.reader);
    ASSERT_EQ(report.size(), 8u);
    EXPECT_EQ(ki_load_le32(report.data() + 4), 2u) << "the count survived the failed read";
}

TYPED_TEST(Channel, OneDaemonAtATime) {
    auto first = this->openPair();
    ASSERT_EQ(this->attachDaemon(first), 0);
    auto second = this->openPair();
    EXPECT_EQ(this->attachDaemon(second), -1);
    EXPECT_EQ(callProc(first.writer, "kern_wrap", "set_daemon_wrapper", {1}, 400), -1) << "input must be empty";
    this->close(first.writer);
    EXPECT_EQ(this->attachDaemon(second), -1) << "the first channel is not finally closed yet";
    this->close(first.reader);
    EXPECT_EQ(this->attachDaemon(second), 0);
}

TYPED_TEST(Channel, OffersMustCarryEveryRequiredProcedure) {
    auto p = this->openPair();
    ASSERT_EQ(this->attachDaemon(p), 0);
    std::vector<const char*> procs = {"mrv_sa_start_dpd_wrapper",
                                      "mrv_sa_stop_dpd_wrapper",
                                      "mrv_sa_esp_udp_peer_changed_wrapper",
                                      "mrv_ike_sa_ref_updated_wrapper",
                                      "mrv_group_soft_trf_expired_wrapper",
                                      "mrv_group_soft_seq_expired_wrapper",
                                      "mrv_group_soft_lifetime_expired_wrapper",
                                      "mrv_group_hard_expired_wrapper",
                                      "mrv_sa_destroyed_wrapper",
                                      "mrv_invalid_spi_wrapper",
                                      "mrv_del_sa_pkt_wrapper",
                                      "mrv_del_sa_expired_wrapper"};
    auto partial = procs;
    partial.pop_back();
    EXPECT_EQ(offer(p.writer, modInfo("sa_app", partial, 1)), -1);
    kapi_msg_t* m = kapi_msg_alloc(4, 1);
    EXPECT_EQ(_kern_wrap_post_to_daemon(&sa_app_required, 11, m, 0), 0) << "not linked: freed";
    EXPECT_EQ(kdev_ioctl(p.reader, KAPI_IOCTL_TOP_SIZE, 0), 0);
    // Offered in another order: the kernel's positions map to the daemon's indexes.
    std::vector<const char*> reversed(procs.rbegin(), procs.rend());
    auto info = modInfo("sa_app", reversed, 1);
    EXPECT_EQ(offer(p.writer, info), 0);
    m = kapi_msg_alloc(4, 1);
    ASSERT_EQ(_kern_wrap_post_to_daemon(&sa_app_required, 11, m, 0), 1);
    auto ev = this->readEvent(p.reader);
    ASSERT_EQ(ev.size(), 8u);
    EXPECT_EQ(ki_load_le32(ev.data()), 1u | (0u << 16)) << "mrv_del_sa_expired_wrapper is the daemon's procedure 0";
    // Bad offers: trailing bytes, a cut description; unknown names are accepted.
    info.push_back(0);
    EXPECT_EQ(offer(p.writer, info), -1);
    info.resize(info.size() - 3);
    EXPECT_EQ(offer(p.writer, info), -1);
    EXPECT_EQ(offer(p.writer, modInfo("not_required", {"x"}, 9)), 0);
}

TYPED_TEST(Channel, LogSettings) {
    auto p = this->openPair();
    EXPECT_EQ(callProc(p.writer, "klog_settings", "system_log_level_set_wrapper", {4}, 0), -1);
    EXPECT_EQ(callProc(p.writer, "klog_settings", "system_log_level_set_wrapper", {}, 0), -1);
    EXPECT_EQ(callProc(p.writer, "klog_settings", "verbose_log_level_change_wrapper", {1}, 0), 0);
    EXPECT_EQ(callProc(p.writer, "klog_settings", "system_log_level_set_wrapper", {2}, 0), 0);
    EXPECT_EQ(ksystem_log_level, 0x82);
    EXPECT_EQ(callProc(p.writer, "klog_settings", "verbose_log_level_change_wrapper", {0}, 0), 0);
    EXPECT_EQ(ksystem_log_level, 0x02);
    EXPECT_EQ(_k_is_verbose_mode, 0u);
    EXPECT_EQ(callProc(p.writer, "klog_settings", "verbose_log_level_change_wrapper", {1, 1}, 0), -1);
}

TYPED_TEST(Channel, CallsOutsideTheTablesFail) {
    auto p = this->openPair();
    for (uint32_t word : {11u, 1u | (1u << 16), 0xFFFFu | (0x8003u << 16)}) {
        Block blk(word, {}, 16);
        EXPECT_EQ(call(p.writer, blk), -1) << std::hex << word;
    }
    EXPECT_EQ(callProc(p.reader, "kmain", "kmain_drv_ver_wrapper", {}, 500), 0) << "calls work on the reader too";
}

TYPED_TEST(Channel, PostsWithoutADaemonAreFreed) {
    auto p = this->openPair();
    EXPECT_EQ(offer(p.writer, modInfo("app_wrap", {"dropped_count_wrapper"}, 0)), 0);
    EXPECT_EQ(this->post(8), 0);
    EXPECT_EQ(kdev_ioctl(p.reader, KAPI_IOCTL_TOP_SIZE, 0), 0);
}

TYPED_TEST(Channel, PollSeesEventsAndTheEnd) {
    auto p = this->openPair();
    ASSERT_EQ(this->attachDaemon(p), 0);
    EXPECT_EQ(kdev_poll(p.reader, 20), 0) << "nothing queued: the poll times out";
    const uint32_t key = static_cast<uint32_t>(p.writer);
    std::thread poster([this, key] {
        // Posted only once the poll below sleeps on the channel.
        kt::eventually([key] { return kapi_drv_base_sleepers(key) == 1; });
        this->post(4);
    });
    EXPECT_EQ(kdev_poll(p.reader, 30000), 1);
    poster.join();
    EXPECT_EQ(this->readEvent(p.reader).size(), 8u);
}

TYPED_TEST(Channel, BlockedReadEndsWhenTheWriterCloses) {
    auto p = this->openPair();
    ASSERT_EQ(this->attachDaemon(p), 0);
    ssize_t got = -5;
    std::thread reader([&] {
        char buf[64];
        got = kdev_read(p.reader, buf, sizeof buf);
    });
    bool blocked = kt::eventually([&] { return kapi_drv_base_sleepers(static_cast<uint32_t>(p.writer)) == 1; });
    this->close(p.writer);
    reader.join();
    EXPECT_TRUE(blocked) << "the read slept on the channel";
    EXPECT_EQ(got, 0);
}

TYPED_TEST(Channel, EventsFromSeveralThreadsArriveOnceInTheirThreadsOrder) {
    auto p = this->openPair();
    ASSERT_EQ(this->attachDaemon(p), 0);
    const int threads = 4, per_thread = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; t++)
        posters.emplace_back([t] {
            for (int i = 0; i < per_thread; i++) {
                kapi_msg_t* m = kapi_msg_alloc(8, 1);
                ki_store_le32(kapi_msg_payload(m), static_cast<uint32_t>(t));
                ki_store_le32(kapi_msg_payload(m) + 4, static_cast<uint32_t>(i));
                _kern_wrap_post_to_daemon(&app_wrap_required, 0, m, 0);
            }
        });
    std::vector<int> next(threads, 0);
    for (int n = 0; n < threads * per_thread; n++) {
        auto ev = this->readEvent(p.reader, 64);
        ASSERT_EQ(ev.size(), 12u);
        uint32_t t = ki_load_le32(ev.data() + 4), i = ki_load_le32(ev.data() + 8);
        ASSERT_LT(t, static_cast<uint32_t>(threads));
        ASSERT_EQ(i, static_cast<uint32_t>(next[t]++)) << "thread " << t;
    }
    for (auto& t : posters) t.join();
    EXPECT_EQ(kdev_ioctl(p.reader, KAPI_IOCTL_TOP_SIZE, 0), 0);
}

TYPED_TEST(Channel, PostingWhileTheDaemonGoesAway) {
    auto p = this->openPair();
    ASSERT_EQ(this->attachDaemon(p), 0);
    const int threads = 3;
    std::atomic<bool> stop{false}, closed{false};
    std::atomic<long> accepted{0}, late_accepted{0};
    // Posts each thread began after the final close had returned.
    std::vector<std::atomic<long>> after(threads);
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; t++)
        posters.emplace_back([&, t] {
            while (!stop) {
                bool was_closed = closed;
                int ok = this->post(16);
                accepted += ok;
                if (was_closed) {
                    late_accepted += ok;
                    after[static_cast<size_t>(t)]++;
                }
            }
        });
    bool posted = kt::eventually([&] { return accepted.load() > 100; });
    this->close(p.writer);
    this->close(p.reader);  // the final close waits for posts in progress
    closed = true;
    // Every poster goes on trying for a while after the close.
    bool tried = kt::eventually([&] {
        for (auto& n : after)
            if (n.load() < 100) return false;
        return true;
    });
    stop = true;
    for (auto& t : posters) t.join();
    EXPECT_TRUE(posted);
    EXPECT_TRUE(tried);
    EXPECT_EQ(late_accepted.load(), 0) << "nothing is queued once the daemon is gone";
    auto q = this->openPair();
    EXPECT_EQ(this->attachDaemon(q), 0);
    EXPECT_EQ(kdev_ioctl(q.reader, KAPI_IOCTL_TOP_SIZE, 0), 0) << "a new daemon starts with an empty queue";
}
