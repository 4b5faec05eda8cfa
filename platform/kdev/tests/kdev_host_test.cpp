// The device socket as a client meets it: usable the moment its path exists.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kdev/kdev.h"
#include "kdev/kdev_host.h"
#include "kdev_wire.h"
#include "ki/ki.h"
#include "kt/wait.h"

namespace {

int fakeOpen(void** file) {
    *file = nullptr;
    return 0;
}
void fakeRelease(void*) {}
constexpr unsigned kBuildNumber = 0x6F01;  // a value argument; answers 21371
long fakeIoctl(void*, unsigned int cmd, unsigned long) { return cmd == kBuildNumber ? 21371 : -1; }
long fakeRead(void*, void*, size_t) { return 0; }
int fakePoll(void*, uint32_t) { return 1; }
const kdev_ops_t kFakeOps = {fakeOpen, fakeRelease, fakeIoctl, fakeRead, fakePoll, nullptr, 0};

}  // namespace

// A client that starts the moment the path shows up (a daemon started right
// after the module host) must be able to connect, every time.
TEST(DeviceSocket, ConnectableAsSoonAsThePathExists) {
    char p[512];
    ASSERT_TRUE(kdev_device_path("kdevtest", p, sizeof p));
    const std::string path = p;
    for (int round = 0; round < 40; round++) {
        std::atomic<bool> go{false}, abandon{false};
        long answer = 0;
        int err = 0;
        std::thread client([&] {
            go = true;
            // The first attempt that finds the path must also get through.
            int fd;
            while ((fd = kdev_open(path.c_str(), O_RDWR)) < 0 && errno == ENOENT && !abandon) std::this_thread::yield();
            if (fd < 0) {
                err = errno;
                return;
            }
            answer = kdev_ioctl(fd, kBuildNumber, 0);
            kdev_close(fd);
        });
        while (!go) std::this_thread::yield();
        char why[256] = "";
        kdev_server_t* s = kdev_server_start(path.c_str(), &kFakeOps, why, sizeof why);
        if (!s) abandon = true;
        client.join();  // before any assertion can return
        ASSERT_NE(s, nullptr) << why;
        struct stat st;
        int found = stat(path.c_str(), &st);
        bool temporary_left = access((path + ".bind").c_str(), F_OK) == 0;
        kdev_server_stop(s);
        ASSERT_EQ(found, 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(temporary_left) << "no temporary name left";
        EXPECT_EQ(access(path.c_str(), F_OK), -1);
        ASSERT_EQ(err, 0) << "round " << round << ": " << strerror(err);
        ASSERT_EQ(answer, 21371) << "round " << round;
    }
}

namespace {

// A device whose ioctls report what reached the module: kRecord answers how
// many bytes of its argument it can copy from user memory; kFails answers the
// error code it is given as its value.
constexpr unsigned kRecord = 0xC0087A01, kFails = 0x7A02;
constexpr uint32_t kRecordMax = 8 + 64;
long probeIoctl(void*, unsigned int cmd, unsigned long arg) {
    if (cmd == kFails) return -static_cast<long>(arg);
    if (cmd != kRecord) return -EINVAL;
    static unsigned char buf[4096];
    for (unsigned long k = sizeof buf; k > 0; k--)
        if (ki_copy_from_user(buf, reinterpret_cast<const void*>(arg), k) == 0) return static_cast<long>(k);
    return 0;
}
// kLarge: a record far larger than a socket buffer; the module adds the
// length's low byte to every byte of it and writes it back.
constexpr unsigned kLarge = 0xC0087A03;
constexpr uint32_t kLargeMax = 8 + (3u << 20);
long largeIoctl(unsigned long arg) {
    uint32_t length;
    if (ki_copy_from_user(&length, reinterpret_cast<const uint8_t*>(arg) + 4, 4) != 0) return -EFAULT;
    std::vector<uint8_t> body(length);
    if (ki_copy_from_user(body.data(), reinterpret_cast<const uint8_t*>(arg) + 8, length) != 0) return -EFAULT;
    for (uint8_t& b : body) b = static_cast<uint8_t>(b + length);
    if (ki_copy_to_user(reinterpret_cast<uint8_t*>(arg) + 8, body.data(), length) != 0) return -EFAULT;
    return static_cast<long>(length);
}
long probeAllIoctl(void* file, unsigned int cmd, unsigned long arg) {
    return cmd == kLarge ? largeIoctl(arg) : probeIoctl(file, cmd, arg);
}
// The record: u32 tag, u32 length at 4, then the length's bytes.
const kdev_ioctl_layout_t kProbeLayouts[] = {
    {kRecord, 8, 8, 1, {4, 0}, kRecordMax}, {kFails, 0, 0, 0, {0, 0}, 0}, {kLarge, 8, 8, 1, {4, 0}, kLargeMax}};
const kdev_ops_t kProbeOps = {fakeOpen, fakeRelease, probeAllIoctl, fakeRead, fakePoll, kProbeLayouts, 3};

struct ProbeServer {
    std::string path;
    kdev_server_t* s = nullptr;
    char why[256] = "";
    explicit ProbeServer(const char* name = "kdevprobe", const kdev_ops_t* ops = &kProbeOps) {
        char p[512];
        kdev_device_path(name, p, sizeof p);
        path = p;
        s = kdev_server_start(p, ops, why, sizeof why);
    }
    ~ProbeServer() { kdev_server_stop(s); }
};

// A socket listening at the device path, for a host the test plays itself.
int listenAt(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    unlink(path.c_str());
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return -1;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener >= 0 &&
        (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listener, 1) != 0)) {
        close(listener);
        return -1;
    }
    return listener;
}

}  // namespace

// The client sends what the module's own layouts say, and nothing of its own.
TEST(DeviceSocket, RecordsAreSizedByTheModulesLayouts) {
    ProbeServer server;
    ASSERT_NE(server.s, nullptr) << server.why;
    int fd = kdev_open(server.path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct {
        const char* what;
        uint32_t length;
        long reached;
    } cases[] = {
        {"head and the bytes its length names", 40, 48},
        {"the largest record", 64, 72},
        {"past the largest: the head alone, for the module to refuse", 65, 8},
    };
    std::vector<uint8_t> record(4096);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        memcpy(record.data() + 4, &c.length, 4);
        EXPECT_EQ(kdev_ioctl(fd, kRecord, reinterpret_cast<unsigned long>(record.data())), c.reached);
    }
    EXPECT_EQ(kdev_ioctl(fd, kRecord, 0), -1) << "a record command without a record";
    EXPECT_EQ(errno, EFAULT);
    kdev_close(fd);
}

TEST(DeviceSocket, TheModulesErrorCodeReachesTheCaller) {
    ProbeServer server;
    ASSERT_NE(server.s, nullptr) << server.why;
    char inproc[512];
    ASSERT_TRUE(kdev_device_path("kdevprobe-inproc", inproc, sizeof inproc));
    ASSERT_EQ(kdev_register_inproc(inproc, &kProbeOps), 0);
    for (const char* path : {server.path.c_str(), static_cast<const char*>(inproc)}) {
        SCOPED_TRACE(path);
        int fd = kdev_open(path, O_RDWR);
        ASSERT_GE(fd, 0);
        for (int code : {EPERM, EFAULT, EINVAL}) {
            errno = 0;
            EXPECT_EQ(kdev_ioctl(fd, kFails, static_cast<unsigned long>(code)), -1);
            EXPECT_EQ(errno, code);
        }
        kdev_close(fd);
    }
    kdev_unregister_inproc(inproc);
}

// Requests sent together each get their own answer, in order: one the
// module refuses, or whose argument names no record, fails alone, and the
// connection stays in step after. In-process the same, one by one.
TEST(DeviceSocket, RequestsSentTogetherEachGetTheirOwnAnswer) {
    ProbeServer server;
    ASSERT_NE(server.s, nullptr) << server.why;
    char inproc[512];
    ASSERT_TRUE(kdev_device_path("kdevprobe-inproc-many", inproc, sizeof inproc));
    ASSERT_EQ(kdev_register_inproc(inproc, &kProbeOps), 0);
    struct Case {
        const char* path;
        std::vector<long> lengths;  // -1: an argument naming no record
        int err;                    // errno of the batch, 0 none failed
    };
    // A length past the module's largest record sends the head alone, which
    // the module cannot copy the body from (only over the socket: in-process
    // the module would read past the caller's buffer).
    const long tooLong = long(kLargeMax);
    const Case cases[] = {
        {server.path.c_str(), {5, 300000, tooLong, 77, -1, 1}, EFAULT},
        {server.path.c_str(), {3, 4, 5, 6, 7, 8, 9, 10}, 0},
        // The host holds a batch's first answers up to 16 KiB: the first
        // here leaves 4 bytes of that room, too few for the next one's head.
        {server.path.c_str(), {16360, 5, 1}, 0},
        {server.path.c_str(), {-1}, EFAULT},
        {inproc, {5, 300000, -1, 77}, EFAULT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.lengths.size()));
        int fd = kdev_open(c.path, O_RDWR);
        ASSERT_GE(fd, 0);
        std::vector<std::vector<uint8_t>> records;
        std::vector<unsigned long> args;
        for (long length : c.lengths) {
            records.emplace_back(length < 0 ? 0 : 8 + (length == tooLong ? 0 : length));
            std::vector<uint8_t>& r = records.back();
            if (length >= 0) {
                const uint32_t l = static_cast<uint32_t>(length);
                memcpy(r.data() + 4, &l, 4);
                for (size_t k = 8; k < r.size(); k++) r[k] = static_cast<uint8_t>(k);
            }
            args.push_back(length < 0 ? 0 : reinterpret_cast<unsigned long>(r.data()));
        }
        std::vector<long> results(args.size(), 12345);
        errno = 0;
        EXPECT_EQ(kdev_ioctl_many(fd, kLarge, args.data(), results.data(), static_cast<unsigned>(args.size())),
                  c.err ? -1 : 0);
        if (c.err) {
            EXPECT_EQ(errno, c.err);
        }
        for (size_t i = 0; i < c.lengths.size(); i++) {
            const long length = c.lengths[i];
            const bool fails = length < 0 || length == tooLong;
            EXPECT_EQ(results[i], fails ? -1 : length) << i;
            if (fails) continue;
            size_t wrong = 0;
            for (size_t k = 8; k < records[i].size(); k++)
                if (records[i][k] != static_cast<uint8_t>(k + length)) ++wrong;
            EXPECT_EQ(wrong, 0u) << i;
        }
        std::vector<uint8_t> after(8 + 3);
        const uint32_t three = 3;
        memcpy(after.data() + 4, &three, 4);
        EXPECT_EQ(kdev_ioctl(fd, kLarge, reinterpret_cast<unsigned long>(after.data())), 3) << "in step after";
        EXPECT_EQ(kdev_ioctl_many(fd, kLarge, args.data(), results.data(), KDEV_MAX_BATCH + 1), -1);
        EXPECT_EQ(errno, EINVAL) << "more than a batch";
        kdev_close(fd);
    }
    kdev_unregister_inproc(inproc);
}

// Records of several socket buffers each way arrive whole and in order,
// however the socket splits them, and the connection stays in step after.
TEST(DeviceSocket, LargeRecordsCrossWholeBothWays) {
    ProbeServer server;
    ASSERT_NE(server.s, nullptr) << server.why;
    int fd = kdev_open(server.path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (uint32_t length : {1u, 200000u, 1u << 20, 3u << 20}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> record(8 + length);
        memcpy(record.data() + 4, &length, 4);
        for (uint32_t k = 0; k < length; k++) record[8 + k] = static_cast<uint8_t>(k * 7 + k / 251);
        ASSERT_EQ(kdev_ioctl(fd, kLarge, reinterpret_cast<unsigned long>(record.data())), static_cast<long>(length));
        uint32_t wrong = 0;
        for (uint32_t k = 0; k < length; k++)
            if (record[8 + k] != static_cast<uint8_t>(k * 7 + k / 251 + length)) ++wrong;
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(kdev_ioctl(fd, kFails, static_cast<unsigned long>(EINVAL)), -1) << "the next request in step";
    }
    kdev_close(fd);
}

// Records that arrive together, split anywhere, or longer than the reader's
// buffer are each read whole and in order, and nothing is read past the end.
TEST(DeviceWire, BufferedReadsTakeEveryRecordWholeHoweverItArrives) {
    std::vector<uint8_t> stream;
    const std::vector<uint32_t> lengths = {0, 5, 4096 - 16, 4096, 10000, 3, 0, 70000, 1};
    for (size_t r = 0; r < lengths.size(); ++r) {
        uint8_t head[16] = {};
        put32(head, static_cast<uint32_t>(r));
        put32(head + 12, lengths[r]);
        stream.insert(stream.end(), head, head + sizeof head);
        for (uint32_t k = 0; k < lengths[r]; ++k) stream.push_back(static_cast<uint8_t>(r * 31 + k * 7 + k / 253));
    }
    for (size_t chunk : {stream.size(), size_t(1), size_t(4095), size_t(16), size_t(4113)}) {
        SCOPED_TRACE(chunk);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        std::thread writer([&] {
            for (size_t at = 0; at < stream.size(); at += chunk)
                if (!write_all(pair[1], stream.data() + at, std::min(chunk, stream.size() - at))) break;
            close(pair[1]);
        });
        kdev_reader_t reader{};
        for (size_t r = 0; r < lengths.size(); ++r) {
            uint8_t head[16];
            ASSERT_TRUE(read_buffered(pair[0], &reader, head, sizeof head)) << r;
            EXPECT_EQ(get32(head), r);
            ASSERT_EQ(get32(head + 12), lengths[r]);
            std::vector<uint8_t> data(lengths[r]);
            ASSERT_TRUE(read_buffered(pair[0], &reader, data.data(), data.size())) << r;
            size_t wrong = 0;
            for (uint32_t k = 0; k < lengths[r]; ++k)
                if (data[k] != static_cast<uint8_t>(r * 31 + k * 7 + k / 253)) ++wrong;
            EXPECT_EQ(wrong, 0u) << r;
        }
        uint8_t more;
        EXPECT_FALSE(read_buffered(pair[0], &reader, &more, 1));
        writer.join();
        close(pair[0]);
    }
}

// An answer longer than the caller's buffer fails the call, and the next
// request still gets its own answer (the long one's bytes are read off).
TEST(DeviceSocket, AnAnswerTooLongForTheCallerFailsAndTheNextStaysInStep) {
    char p[512];
    ASSERT_TRUE(kdev_device_path("kdevlong", p, sizeof p));
    int listener = listenAt(p);
    ASSERT_GE(listener, 0) << strerror(errno);
    // A host that answers the first read with 9000 bytes where 16 were asked.
    std::thread host([&] {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        auto answer = [c](uint32_t result, const std::vector<uint8_t>& data) {
            uint8_t req[KDEV_REQ_HEAD], head[KDEV_ANS_HEAD];
            if (!read_all(c, req, sizeof req)) return false;
            put32(head, result);
            put32(head + 4, 0);
            put32(head + 8, static_cast<uint32_t>(data.size()));
            return write_record(c, head, sizeof head, data.data(), data.size()) != 0;
        };
        std::vector<uint8_t> tooLong(9000, 0xEE);
        for (size_t k = 0; k < tooLong.size(); k += 12) put32(&tooLong[k], 0xFFFFFFFFu);          // no head of ours
        if (answer(0, {}) && answer(9000, tooLong) && answer(3, {'a', 'b', 'c'})) answer(0, {});  // the close
        close(c);
    });
    int fd = kdev_open(p, O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    uint8_t buf[16] = {};
    errno = 0;
    EXPECT_EQ(kdev_read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(kdev_read(fd, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
    kdev_close(fd);
    host.join();
    close(listener);
    unlink(p);
}

// Threads that share one descriptor each get their own answer, however their
// requests and answers interleave on the socket: records of many sizes (some
// larger than a socket buffer) and failures with each thread's own code.
TEST(DeviceSocket, ConcurrentRequestsOnOneDescriptorEachGetTheirOwnAnswer) {
    ProbeServer server;
    ASSERT_NE(server.s, nullptr) << server.why;
    int fd = kdev_open(server.path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    constexpr int kThreads = 8, kRounds = 60;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; round++) {
                const uint32_t length = round % 10 == 9 ? 300000u + t : 1u + static_cast<uint32_t>(t * 97 + round * 13);
                std::vector<uint8_t> record(8 + length);
                memcpy(record.data() + 4, &length, 4);
                for (uint32_t k = 0; k < length; k++) record[8 + k] = static_cast<uint8_t>(t * 31 + round + k);
                if (kdev_ioctl(fd, kLarge, reinterpret_cast<unsigned long>(record.data())) != long(length)) wrong[t]++;
                for (uint32_t k = 0; k < length; k++)
                    if (record[8 + k] != static_cast<uint8_t>(t * 31 + round + k + length)) {
                        wrong[t]++;
                        break;
                    }
                const int code = t + 1;  // EPERM, ENOENT, ... one per thread
                errno = 0;
                if (kdev_ioctl(fd, kFails, static_cast<unsigned long>(code)) != -1 || errno != code) wrong[t]++;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_EQ(kdev_close(fd), 0);
}

namespace {

// A read that blocks in the module until its file's client goes away.
std::atomic<int> g_readsBlocked{0};
long blockingRead(void*, void*, size_t) {
    g_readsBlocked++;
    while (!ki_signal_pending()) std::this_thread::yield();
    return -EINTR;
}
const kdev_ops_t kBlockingOps = {fakeOpen, fakeRelease, probeAllIoctl, blockingRead, fakePoll, kProbeLayouts, 3};

}  // namespace

// A close while a read is blocked in the module (and another request waits
// behind it) does not wait for them: the hang-up ends both with an error.
TEST(DeviceSocket, CloseEndsABlockedReadAndTheRequestsBehindIt) {
    char p[512];
    ASSERT_TRUE(kdev_device_path("kdevblock", p, sizeof p));
    char why[256] = "";
    kdev_server_t* s = kdev_server_start(p, &kBlockingOps, why, sizeof why);
    ASSERT_NE(s, nullptr) << why;
    int fd = kdev_open(p, O_RDWR);
    ASSERT_GE(fd, 0);
    g_readsBlocked = 0;
    long readResult = 0, ioctlResult = 0;
    std::thread reader([&] {
        uint8_t buf[16];
        readResult = kdev_read(fd, buf, sizeof buf);
    });
    ASSERT_TRUE(kt::eventually([&] { return g_readsBlocked.load() == 1; }));
    std::atomic<pid_t> behindTid{0};
    std::thread behind([&] {
        behindTid = kt::threadId();
        ioctlResult = kdev_ioctl(fd, kFails, EINVAL);
    });
    // Queued behind the read: asleep until the reader has its answer.
    const bool queued = kt::eventually([&] { return behindTid.load() != 0; }) && kt::waitBlockedOnLock(behindTid);
    EXPECT_TRUE(queued);
    EXPECT_EQ(kdev_close(fd), 0);
    reader.join();
    behind.join();
    EXPECT_EQ(readResult, -1);
    EXPECT_EQ(ioctlResult, -1);
    kdev_server_stop(s);
}

namespace {

// An ioctl that waits in the module until the test opens the gate.
constexpr unsigned kGate = 0x7A05;
std::atomic<int> g_gateEntered{0};
std::atomic<bool> g_gateOpen{false};
long gateIoctl(void*, unsigned int cmd, unsigned long arg) {
    if (cmd != kGate) return -static_cast<long>(arg);  // kFails' answer: the value as the error
    g_gateEntered++;
    while (!g_gateOpen) std::this_thread::yield();
    return 7;
}
const kdev_ops_t kGateOps = {fakeOpen, fakeRelease, gateIoctl, fakeRead, fakePoll, nullptr, 0};

int connectTo(const std::string& path) {
    struct sockaddr_un sa {};
    sa.sun_family = AF_UNIX;
    if (path.size() >= sizeof sa.sun_path) return -1;
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

}  // namespace

// The answers of a batch's requests before its last wait and leave with the
// last one's; a request sent alone is answered at once, whatever follows it.
TEST(DeviceSocket, AnswersOfABatchLeaveTogetherAfterItsLast) {
    ProbeServer server("kdevgate", &kGateOps);
    ASSERT_NE(server.s, nullptr) << server.why;
    for (const bool batch : {true, false}) {
        SCOPED_TRACE(batch ? "one batch" : "two requests");
        g_gateEntered = 0;
        g_gateOpen = false;
        const int fd = connectTo(server.path);
        ASSERT_GE(fd, 0) << strerror(errno);
        uint8_t req[2][KDEV_REQ_HEAD] = {};
        put32(req[0], KDEV_OP_IOCTL | (batch ? KDEV_OP_MORE : 0u));
        put32(req[0] + 4, 0x7A02);
        put32(req[0] + 8, 5);
        put32(req[1], KDEV_OP_IOCTL);
        put32(req[1] + 4, kGate);
        ASSERT_TRUE(write_all(fd, req, sizeof req));
        // The first request is done once the module holds the second.
        ASSERT_TRUE(kt::eventually([] { return g_gateEntered.load() == 1; }));
        EXPECT_EQ(readable(fd), !batch);
        g_gateOpen = true;
        uint8_t ans[2][KDEV_ANS_HEAD];
        ASSERT_TRUE(read_all(fd, ans, sizeof ans));
        EXPECT_EQ(static_cast<int32_t>(get32(ans[0])), -1);
        EXPECT_EQ(get32(ans[0] + 4), 5u);
        EXPECT_EQ(static_cast<int32_t>(get32(ans[1])), 7);
        EXPECT_EQ(get32(ans[1] + 8), 0u);
        close(fd);
    }
}

// A batch marks every request but its last; a request alone is not marked.
TEST(DeviceSocket, TheClientMarksEveryRequestOfABatchButItsLast) {
    char p[512];
    ASSERT_TRUE(kdev_device_path("kdevmarks", p, sizeof p));
    int listener = listenAt(p);
    ASSERT_GE(listener, 0) << strerror(errno);
    // A host that notes each request's op and answers it with 0; the
    // describe of the open is answered with no layouts.
    std::vector<uint32_t> ops;
    std::thread host([&] {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        uint8_t req[KDEV_REQ_HEAD], head[KDEV_ANS_HEAD] = {};
        while (read_all(c, req, sizeof req)) {
            ops.push_back(get32(req));
            const uint32_t op = get32(req) & ~KDEV_OP_MORE;
            if (!write_all(c, head, sizeof head) || op == KDEV_OP_CLOSE) break;
        }
        close(c);
    });
    int fd = kdev_open(p, O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    const unsigned long args[3] = {1, 2, 3};
    long results[3];
    EXPECT_EQ(kdev_ioctl_many(fd, 0x7A02, args, results, 3), 0);
    EXPECT_EQ(kdev_ioctl_many(fd, 0x7A02, args, results, 1), 0);
    EXPECT_EQ(kdev_ioctl(fd, 0x7A02, 4), 0);
    kdev_close(fd);
    host.join();
    close(listener);
    unlink(p);
    const uint32_t more = KDEV_OP_IOCTL | KDEV_OP_MORE;
    const std::vector<uint32_t> want = {KDEV_OP_DESCRIBE, more,          more,         KDEV_OP_IOCTL,
                                        KDEV_OP_IOCTL,    KDEV_OP_IOCTL, KDEV_OP_CLOSE};
    EXPECT_EQ(ops, want);
}

namespace {

// Counts its calls; an argument of 0 fails (EIO), any other is the result.
constexpr unsigned kCounted = 0x7A06;
std::atomic<int> g_counted{0};
long countedIoctl(void*, unsigned int, unsigned long arg) {
    g_counted++;
    return arg == 0 ? -EIO : static_cast<long>(arg);
}
const kdev_ops_t kCountedOps = {fakeOpen, fakeRelease, countedIoctl, fakeRead, fakePoll, nullptr, 0};

}  // namespace

// A request marked to run after the others of its batch reaches the module
// only when every request before it succeeded; the next batch starts afresh.
// Over the socket and in-process alike.
TEST(DeviceSocket, ARequestAfterAFailureInItsBatchNeverReachesTheModule) {
    ProbeServer server("kdevafter", &kCountedOps);
    ASSERT_NE(server.s, nullptr) << server.why;
    char inproc[512];
    ASSERT_TRUE(kdev_device_path("kdevafter-inproc", inproc, sizeof inproc));
    ASSERT_EQ(kdev_register_inproc(inproc, &kCountedOps), 0);
    struct Case {
        std::vector<unsigned long> args;
        uint32_t after;
        std::vector<long> results;
        int calls;  // of the module
    };
    const Case cases[] = {
        {{0, 5}, 2, {-1, -1}, 1}, {{5, 6}, 2, {5, 6}, 2},         {{0, 5, 6}, 4, {-1, 5, -1}, 2},
        {{7}, 1, {7}, 1},         {{5, 0, 6}, 6, {5, -1, -1}, 2}, {{0, 5}, 0, {-1, 5}, 2},
    };
    for (const char* path : {server.path.c_str(), static_cast<const char*>(inproc)}) {
        SCOPED_TRACE(path);
        int fd = kdev_open(path, O_RDWR);
        ASSERT_GE(fd, 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.args.size()) + " after " + std::to_string(c.after));
            g_counted = 0;
            std::vector<long> results(c.args.size(), 12345);
            errno = 0;
            const bool anyFails = std::find(c.results.begin(), c.results.end(), -1) != c.results.end();
            EXPECT_EQ(kdev_ioctl_many_after(fd, kCounted, c.args.data(), c.after, results.data(),
                                            static_cast<unsigned>(c.args.size())),
                      anyFails ? -1 : 0);
            EXPECT_EQ(results, c.results);
            EXPECT_EQ(g_counted.load(), c.calls);
            if (c.results.back() == -1 && (c.after >> (c.args.size() - 1)) & 1u) {
                EXPECT_EQ(errno, ECANCELED);
            }
        }
        kdev_close(fd);
    }
    kdev_unregister_inproc(inproc);
}
