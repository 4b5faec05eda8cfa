// What the transport hands up, in which order: the datagrams of each sender
// one at a time in the order they arrived, two senders side by side, and a
// receive queue that holds at most HA_RECEIVE_QUEUE_BYTES while the workers
// are busy, dropping (and logging) what comes beyond it.
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <sstream>

#include "journal/log_ids.h"
#include "transport_fixture.h"

namespace hatr {
namespace {

using HA::MulticastTransport;

#define NEED_NAMESPACES()                               \
    do {                                                \
        std::string why;                                \
        if (!MakeNamespaces(&why)) GTEST_SKIP() << why; \
    } while (0)

// Datagrams "<sender byte><32-bit sequence>..." as they come: whether each
// sender's came in order, one call at a time per sender; the first call
// can be held until the test lets it go.
class Sequence : public HA::IMulticastCallback {
public:
    void received(const uint8_t* data, uint32_t length) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (hold_) released_.wait(lock, [this] { return !hold_; });
        if (length < 5) return;
        const uint8_t sender = data[0];
        uint32_t number = 0;
        memcpy(&number, data + 1, sizeof number);
        if (busy_[sender]) overlapped_ = true;
        busy_[sender] = true;
        auto last = last_.find(sender);
        if (last != last_.end() && number <= last->second) ++disorder_;
        last_[sender] = number;
        ++count_[sender];
        // Another sender's call may run meanwhile; this one's may not.
        lock.unlock();
        lock.lock();
        busy_[sender] = false;
    }
    bool processerror() override { return true; }
    void dropped(uint32_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++drops_;
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hold_ = false;
        }
        released_.notify_all();
    }
    size_t count(uint8_t sender) {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_[sender];
    }
    size_t drops() {
        std::lock_guard<std::mutex> lock(mutex_);
        return drops_;
    }
    size_t disorder() {
        std::lock_guard<std::mutex> lock(mutex_);
        return disorder_;
    }
    bool overlapped() {
        std::lock_guard<std::mutex> lock(mutex_);
        return overlapped_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool hold_ = false;
    std::map<uint8_t, uint32_t> last_;
    std::map<uint8_t, size_t> count_;
    std::map<uint8_t, bool> busy_;
    size_t drops_ = 0, disorder_ = 0;
    bool overlapped_ = false;
};

class ReceiveOrderTest : public TransportTest {
protected:
    // A socket of namespace b bound to the address, sending to the node at 10.1.1.1.
    int PeerSocket(const char* bind_to) {
        int fd = -1;
        In("b", [&] { fd = socket(AF_INET, SOCK_DGRAM, 0); });
        EXPECT_GE(fd, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = ip(bind_to);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << strerror(errno);
        return fd;
    }
    // The UDP datagrams namespace a dropped so far (InErrors: full receive
    // buffers among them), so that a test knows when all it sent is accounted for.
    uint64_t UdpInErrors() {
        const std::string snmp = Shell("a", "cat /proc/net/snmp").output;
        const size_t names = snmp.find("Udp: ");
        const size_t values = snmp.find("Udp: ", names + 1);
        if (names == std::string::npos || values == std::string::npos) return 0;
        std::istringstream head(snmp.substr(names, snmp.find('\n', names) - names));
        std::istringstream row(snmp.substr(values, snmp.find('\n', values) - values));
        std::string name, value;
        while (head >> name && row >> value)
            if (name == "InErrors") return std::stoull(value);
        return 0;
    }
    static void SendNumbered(int fd, uint8_t sender, uint32_t number, size_t length) {
        std::string datagram(length, '\x5A');
        datagram[0] = static_cast<char>(sender);
        memcpy(&datagram[1], &number, sizeof number);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = ip("10.1.1.1");
        EXPECT_EQ(sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));
    }
};

// Two senders, 2000 datagrams each, sent in turns: each sender's come in
// their order, never two of one sender at once.
TEST_F(ReceiveOrderTest, EachSendersDatagramsComeInTheirOrder) {
    NEED_NAMESPACES();
    Sequence sequence;
    MulticastTransport transport(&sequence);
    In("a", [&] { transport.Start("10.1.1.2", kPort, {ip("10.1.1.1")}); });
    const int one = PeerSocket("10.1.1.2"), two = PeerSocket("10.1.2.2");
    const uint64_t errors = UdpInErrors();
    constexpr uint32_t kEach = 2000;
    for (uint32_t i = 0; i < kEach; ++i) {
        SendNumbered(one, 1, i, 64);
        SendNumbered(two, 2, i, 64);
    }
    // (a full socket buffer may drop some; each one counted there)
    EXPECT_TRUE(kt::eventually([&] {
        return sequence.count(1) + sequence.count(2) + (UdpInErrors() - errors) == 2 * kEach;
    })) << sequence.count(1)
        << " + " << sequence.count(2) << " + " << UdpInErrors() - errors;
    EXPECT_GT(sequence.count(1), 0u);
    EXPECT_GT(sequence.count(2), 0u);
    EXPECT_EQ(sequence.disorder(), 0u);
    EXPECT_FALSE(sequence.overlapped());
    close(one);
    close(two);
}

// The worker held on the first datagram: the queue takes what fits in
// HA_RECEIVE_QUEUE_BYTES and drops the rest, logged; let go, the worker
// applies what was queued in its order.
TEST_F(ReceiveOrderTest, AFullReceiveQueueDropsWhatComesBeyondIt) {
    NEED_NAMESPACES();
    Sequence sequence;
    MulticastTransport transport(&sequence);
    In("a", [&] { transport.Start("10.1.1.2", kPort, {ip("10.1.1.1")}); });
    const std::vector<int> fds = Descriptors(LOG_MSG_HA_SOCKET_SUCCESSFULLY_CREATED_GROUP);
    ASSERT_EQ(fds.size(), 1u);
    set_system_log_level(1);  // not a line for each datagram received: the log queue would drop its lines
    TakeLog();
    log_.clear();
    const int one = PeerSocket("10.1.1.2");
    const uint64_t errors = UdpInErrors();
    constexpr size_t kLength = HA::HA_MAX_DATAGRAM;
    const uint32_t fits = static_cast<uint32_t>(HA::HA_RECEIVE_QUEUE_BYTES / (kLength + HA::HA_QUEUED_OVERHEAD));
    const uint32_t sent = fits + 1000;
    sequence.hold();
    // In batches that the socket's buffer holds, each read by the receiver
    // thread before the next: the queue, not the socket, is what fills.
    constexpr uint32_t kBatch = 8;
    for (uint32_t i = 0; i < sent; ++i) {
        SendNumbered(one, 1, i, kLength);
        if (i % kBatch != kBatch - 1 && i + 1 != sent) continue;
        ASSERT_TRUE(kt::eventually([&] {
            int pending = 0;
            return ioctl(fds[0], FIONREAD, &pending) == 0 && pending == 0;
        })) << "datagram "
            << i;
    }
    EXPECT_EQ(UdpInErrors() - errors, 0u) << "the socket's buffer dropped datagrams";
    EXPECT_TRUE(kt::eventually([&] { return sequence.drops() + fits + 1 >= sent; })) << sequence.drops();
    EXPECT_GT(sequence.drops(), 0u);
    EXPECT_EQ(sequence.count(1), 0u) << "held";
    sequence.release();
    EXPECT_TRUE(kt::eventually([&] { return sequence.count(1) + sequence.drops() + (UdpInErrors() - errors) == sent; }))
        << sequence.count(1) << " + " << sequence.drops() << " + " << UdpInErrors() - errors;
    EXPECT_LE(sequence.count(1), fits + 1);
    EXPECT_EQ(sequence.disorder(), 0u);
    size_t full = 0;
    for (const std::string& t : Texts(LOG_MSG_TODO_ERROR_5ARGS))
        full += t.find("Cluster datagram dropped: the receive queue is full") != std::string::npos;
    EXPECT_GE(full, 1u);
    close(one);
}

}  // namespace
}  // namespace hatr
