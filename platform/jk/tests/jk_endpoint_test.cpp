// One request over an endpoint whose other end is a scripted server on a
// socket pair: what the endpoint sends, and how it takes the answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jk/jk_kit.h"
#include "kt/wait.h"

namespace {

std::string u16(unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string str(const std::string& s) { return u16(static_cast<unsigned>(s.size())) + s + std::string(1, '\0'); }
std::string packet(const std::string& payload) { return "AB" + u16(static_cast<unsigned>(payload.size())) + payload; }
std::string head(int status) { return packet("\x04" + u16(status) + str("OK") + u16(0)); }
std::string chunk(const std::string& data) {
    return packet("\x03" + u16(static_cast<unsigned>(data.size())) + data + std::string(1, '\0'));
}
std::string getChunk(unsigned n) { return packet("\x06" + u16(n)); }
const std::string kEnd = packet(std::string("\x05\x01", 2));

struct Exchange {
    std::string body;
    size_t posted = 0;
    int heads = 0;
    std::string answer;
};

bool onHead(void* c, int, const char*, const jk::HeaderList&) {
    ++static_cast<Exchange*>(c)->heads;
    return true;
}
bool onRead(void* c, void* buffer, size_t length, size_t* read) {
    Exchange& e = *static_cast<Exchange*>(c);
    const size_t n = std::min(length, e.body.size() - e.posted);
    memcpy(buffer, e.body.data() + e.posted, n);
    e.posted += n;
    *read = n;
    return n > 0;
}
bool onWrite(void* c, const void* data, size_t length) {
    static_cast<Exchange*>(c)->answer.append(static_cast<const char*>(data), length);
    return true;
}

// Reads one request packet ("\x12\x34", length, payload) from fd.
std::string readPacket(int fd) {
    std::string p(4, '\0');
    if (recv(fd, &p[0], 4, MSG_WAITALL) != 4) return std::string();
    const size_t n = static_cast<size_t>(static_cast<uint8_t>(p[2]) << 8 | static_cast<uint8_t>(p[3]));
    std::string payload(n, '\0');
    if (n > 0 && recv(fd, &payload[0], n, MSG_WAITALL) != static_cast<ssize_t>(n)) return std::string();
    return payload;
}

// Runs one request; the server reads what arrives into `seen` (one payload
// per packet) while it sends `script` in steps after each packet it reads.
struct Outcome {
    bool ok = false;
    int error_status = 0;
    std::vector<std::string> seen;
};
Outcome run(Exchange& e, const std::vector<std::string>& steps) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Outcome r;
    // Step i goes after the server read packet i; the last step ends it.
    std::thread server([&] {
        for (const std::string& step : steps) {
            const std::string p = readPacket(fds[1]);
            r.seen.push_back(p);
            if (send(fds[1], step.data(), step.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(step.size())) break;
        }
        shutdown(fds[1], SHUT_WR);
    });
    jk::PropertyMap none;
    auto worker = std::make_shared<jk::Worker>("w", none, nullptr);
    jk::ServiceRequest request;
    request.head.uri = "/distributor/";
    request.content_length = e.body.size();
    request.context = &e;
    request.start_response = onHead;
    request.read = onRead;
    request.write = onWrite;
    std::unique_ptr<jk::Endpoint> endpoint = worker->endpointOn(fds[0]);
    r.ok = endpoint->service(request, r.error_status);
    endpoint->done();
    server.join();
    close(fds[1]);
    return r;
}

TEST(JkEndpoint, FirstBodyChunkAtOnceTheRestWhenAsked) {
    Exchange e;
    e.body.assign(20000, 'x');
    for (size_t i = 0; i < e.body.size(); ++i) e.body[i] = static_cast<char>('a' + i % 26);
    // After the head: nothing; after the first chunk: ask for more; ...
    const Outcome r = run(e, {"", getChunk(8186), getChunk(8186), getChunk(8186), head(200) + chunk("done") + kEnd});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.error_status, 200);
    ASSERT_EQ(r.seen.size(), 5u);
    EXPECT_EQ(r.seen[0][0], '\x02');  // FORWARD_REQUEST
    std::string got;
    for (size_t i = 1; i < 4; ++i) got += r.seen[i].substr(2);
    EXPECT_EQ(got, e.body);
    EXPECT_EQ(r.seen[1].size(), 2u + 8186u);
    EXPECT_EQ(r.seen[4], "");  // asked past the end: the empty packet
    EXPECT_EQ(e.answer, "done");
    EXPECT_EQ(e.heads, 1);
}

TEST(JkEndpoint, AnswersOutOfOrderFail) {
    struct Case {
        const char* what;
        std::string answer;
    } cases[] = {
        {"body before head", chunk("x") + head(200) + kEnd},
        {"end without head", kEnd},
        {"two heads", head(200) + head(200) + kEnd},
        {"cut off before the end", head(200) + chunk("x")},
        {"request magic from the server", "\x12\x34" + u16(2) + std::string("\x05\x01", 2)},
    };
    for (const Case& c : cases) {
        Exchange e;
        const Outcome r = run(e, {c.answer});
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error_status, 500) << c.what;
        EXPECT_EQ(e.answer, c.what == std::string("cut off before the end") ? "x" : "") << c.what;
    }
}

// ---- the pool over a real listener ----

// A loopback listener that serves scripted answers, one connection at a
// time, and counts the connections it accepted.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(fd_); }
    int port() const { return port_; }
    // Serves `answers` requests on connections it accepts as needed; after
    // each answer it closes the connection when told to.
    std::thread serve(
        std::vector<std::pair<std::string, bool>> answers, std::function<void()> before_answer = [] {}) {
        return std::thread([this, answers, before_answer] {
            int conn = -1;
            for (const auto& a : answers) {
                // FORWARD_REQUEST (these requests have no body), on a new
                // connection when there is none or the client closed it.
                for (;;) {
                    if (conn < 0) {
                        conn = accept(fd_, nullptr, nullptr);
                        ++accepted_;
                    }
                    if (!readPacket(conn).empty()) break;
                    close(conn);
                    conn = -1;
                }
                before_answer();
                if (send(conn, a.first.data(), a.first.size(), MSG_NOSIGNAL) < 0) break;
                if (a.second) {
                    close(conn);
                    conn = -1;
                }
            }
            if (conn >= 0) close(conn);
        });
    }
    int accepted() const { return accepted_; }

private:
    int fd_;
    int port_ = 0;
    std::atomic<int> accepted_{0};
};

bool request(jk::Worker& worker, Exchange& e) {
    jk::ServiceRequest request;
    request.head.uri = "/distributor/";
    request.context = &e;
    request.start_response = onHead;
    request.write = onWrite;
    std::unique_ptr<jk::Endpoint> endpoint = worker.getEndpoint();
    int error_status = 0;
    const bool ok = endpoint->service(request, error_status);
    endpoint->done();
    return ok;
}

TEST(JkPool, ConnectionsAreReusedUnlessTheServerSaysOrClosesThem) {
    Listener listener;
    jk::PropertyMap props;
    // A socket timeout, so that a fault ends in a failure rather than a hang.
    props.readText(
        "worker.w.host=127.0.0.1\nworker.w.socket_timeout=60\nworker.w.port=" + std::to_string(listener.port()) + "\n",
        nullptr);
    auto worker = std::make_shared<jk::Worker>("w", props, nullptr);
    const std::string keep = head(200) + chunk("k") + kEnd;
    const std::string noReuse = head(200) + chunk("n") + packet(std::string("\x05\x00", 2));
    // 1, 2 on one connection; the server closes it after 2, so 3 goes on a
    // new one (whether the close is seen while the connection is idle or
    // only when 3 is sent on it); the server refuses to reuse that one, so 4
    // goes on a third.
    std::thread server = listener.serve({{keep, false}, {keep, true}, {noReuse, false}, {keep, false}});
    std::string answers;
    for (int i = 0; i < 4; ++i) {
        Exchange e;
        ASSERT_TRUE(request(*worker, e)) << i;
        answers += e.answer;
    }
    server.join();
    EXPECT_EQ(answers, "kknk");
    EXPECT_EQ(listener.accepted(), 3);
}

// The registry closes while a request is in work (the relay stopping): the
// request ends on the worker it started with, which goes when it is done.
TEST(JkPool, ClosingTheWorkersWhileARequestIsInWork) {
    Listener listener;
    jk::PropertyMap props;
    props.readText("worker.list=w\nworker.w.host=127.0.0.1\nworker.w.socket_timeout=60\nworker.w.port=" +
                       std::to_string(listener.port()) + "\n",
                   nullptr);
    ASSERT_TRUE(jk::openWorkers(props, "127.0.0.1", nullptr, nullptr));
    kt::Latch received;
    kt::Latch closed;
    std::thread server = listener.serve({{head(200) + chunk("late") + kEnd, false}}, [&] {
        received.countDown();
        closed.wait();
    });
    Exchange e;
    bool ok = false;
    std::thread client([&] {
        auto worker = jk::findWorker("w");
        ASSERT_TRUE(worker);
        ok = request(*worker, e);
    });
    ASSERT_TRUE(received.wait());
    jk::closeWorkers();
    EXPECT_FALSE(jk::findWorker("w"));
    closed.countDown();
    client.join();
    server.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(e.answer, "late");
}

// A server that takes the request and never answers: the worker's
// socket_timeout ends the request as failed instead of holding its thread.
TEST(JkPool, SocketTimeoutEndsAStalledRequest) {
    Listener listener;
    jk::PropertyMap props;
    props.readText(
        "worker.w.host=127.0.0.1\nworker.w.socket_timeout=1\nworker.w.port=" + std::to_string(listener.port()) + "\n",
        nullptr);
    auto worker = std::make_shared<jk::Worker>("w", props, nullptr);
    kt::Latch done;
    std::thread server = listener.serve({{head(200) + kEnd, false}}, [&] { done.wait(); });
    Exchange e;
    EXPECT_FALSE(request(*worker, e));
    EXPECT_EQ(e.heads, 0);
    done.countDown();
    server.join();
}

}  // namespace
