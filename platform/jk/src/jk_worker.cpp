// AJP13 workers: a pool of connections per worker and the exchange of one
// request over a connection.
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

#include "jk/jk_kit.h"

namespace jk {
namespace {

constexpr int kDefaultPort = 8009;
constexpr int kMaxPoolSize = 1024;
std::atomic<int> g_default_pool_size{16};

std::mutex g_registry_mutex;
std::map<std::string, std::shared_ptr<Worker>> g_workers;

bool sendFully(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool recvFully(int fd, uint8_t* data, size_t length) {
    while (length > 0) {
        const ssize_t n = recv(fd, data, length, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// An idle pooled connection the server has closed reads as end of file (or
// holds stray bytes): either way it cannot carry a new request.
bool idleStillUsable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

}  // namespace

void setDefaultPoolSize(int size) { g_default_pool_size = size; }
int defaultPoolSize() { return g_default_pool_size; }

std::string workerHost(const PropertyMap& props, const std::string& worker) {
    return props.getString("worker." + worker + ".host", "localhost");
}
int workerPort(const PropertyMap& props, const std::string& worker) {
    return static_cast<int>(props.getInt("worker." + worker + ".port", kDefaultPort, 1, 65535));
}
int workerPoolSize(const PropertyMap& props, const std::string& worker, int fallback) {
    return static_cast<int>(props.getInt("worker." + worker + ".connection_pool_size", fallback, 1, kMaxPoolSize));
}

// ---- worker ----

Worker::Worker(const std::string& name, const PropertyMap& props, Logger* logger)
    : name_(name),
      host_(workerHost(props, name)),
      port_(workerPort(props, name)),
      pool_size_(workerPoolSize(props, name, defaultPoolSize())),
      socket_timeout_(static_cast<int>(props.getInt("worker." + name + ".socket_timeout", 0, 0, 86400))),
      secret_(props.getString("worker." + name + ".secret", "")) {
    log(logger, kLogDebug, "worker %s: %s:%d, %d connections", name_.c_str(), host_.c_str(), port_, pool_size_);
}

Worker::~Worker() {
    for (int fd : idle_) close(fd);
}

std::unique_ptr<Endpoint> Worker::getEndpoint() {
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        while (!idle_.empty() && fd < 0) {
            fd = idle_.back();
            idle_.pop_back();
            if (!idleStillUsable(fd)) {
                close(fd);
                fd = -1;
            }
        }
    }
    return std::unique_ptr<Endpoint>(new Endpoint(shared_from_this(), fd));
}

std::unique_ptr<Endpoint> Worker::endpointOn(int fd) {
    std::unique_ptr<Endpoint> endpoint(new Endpoint(shared_from_this(), fd));
    endpoint->adopted_ = true;
    return endpoint;
}

void Worker::giveBack(int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (idle_.size() < static_cast<size_t>(pool_size_))
        idle_.push_back(fd);
    else
        close(fd);
}

// ---- endpoint ----

Endpoint::~Endpoint() { closeFd(); }

void Endpoint::closeFd() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void Endpoint::done() {
    if (fd_ >= 0 && reusable_ && !adopted_) {
        worker_->giveBack(fd_);
        fd_ = -1;
    }
    closeFd();
}

bool Endpoint::connectFresh(Logger* logger) {
    closeFd();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(worker_->port_);
    const int rc = getaddrinfo(worker_->host_.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        log(logger, kLogError, "cannot resolve %s: %s", worker_->host_.c_str(), gai_strerror(rc));
        return false;
    }
    int last_error = 0;
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        if (worker_->socket_timeout_ > 0) {
            timeval tv{worker_->socket_timeout_, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }
        int r;
        do {
            r = connect(fd, a->ai_addr, a->ai_addrlen);
        } while (r != 0 && errno == EINTR);
        if (r == 0) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            fd_ = fd;
        } else {
            last_error = errno;
            close(fd);
        }
    }
    freeaddrinfo(found);
    if (fd_ < 0)
        log(logger, kLogError, "cannot connect to %s:%d: %s", worker_->host_.c_str(), worker_->port_,
            strerror(last_error));
    return fd_ >= 0;
}

bool Endpoint::sendAll(const std::string& packet) { return sendFully(fd_, packet.data(), packet.size()); }

bool Endpoint::readReply(std::vector<uint8_t>& payload) {
    uint8_t head[kAjpHeadSize];
    size_t length = 0;
    if (!recvFully(fd_, head, sizeof head) || !decodeReplyHead(head, length)) return false;
    payload.resize(length);
    return recvFully(fd_, payload.data(), length);
}

// One request on the connection in fd_. answered and consumed tell the
// caller whether an answer came or body bytes were taken (either way the
// request cannot simply be sent again).
bool Endpoint::exchange(ServiceRequest& request, bool& answered, bool& consumed) {
    Logger* logger = request.logger;
    ForwardRequest head = request.head;
    head.secret = worker_->secret_;
    std::string packet;
    if (!encodeForwardRequest(head, packet)) {
        log(logger, kLogError, "request head does not fit one packet");
        return false;
    }
    if (!sendAll(packet)) return false;

    uint64_t left = request.content_length;
    std::vector<uint8_t> buffer(kAjpMaxBodyChunk);
    // One body packet of up to want bytes; an empty one once the body is out.
    auto sendChunk = [&](size_t want) -> bool {
        size_t got = 0;
        if (want > left) want = static_cast<size_t>(left);
        if (want > 0 && request.read != nullptr) {
            consumed = true;
            if (!request.read(request.context, buffer.data(), want, &got) || got > want) got = 0;
        }
        left -= got;
        if (got == 0) left = 0;
        return encodeBodyChunk(buffer.data(), got, packet) && sendAll(packet);
    };
    // The first chunk goes at once, the rest when the server asks.
    if (left > 0 && !sendChunk(kAjpMaxBodyChunk)) return false;

    std::vector<uint8_t> payload;
    Reply reply;
    std::string error;
    bool headers_seen = false;
    for (;;) {
        if (!readReply(payload)) {
            log(logger, kLogError, "connection to %s:%d lost while reading the answer", worker_->host_.c_str(),
                worker_->port_);
            return false;
        }
        answered = true;
        if (!decodeReply(payload.data(), payload.size(), reply, error)) {
            log(logger, kLogError, "malformed answer from %s:%d: %s", worker_->host_.c_str(), worker_->port_,
                error.c_str());
            return false;
        }
        switch (reply.type) {
            case kAjpSendHeaders:
                if (headers_seen) {
                    log(logger, kLogError, "second answer head");
                    return false;
                }
                headers_seen = true;
                request.http_status = reply.status;
                if (request.start_response != nullptr &&
                    !request.start_response(request.context, reply.status, reply.reason.c_str(), reply.headers))
                    return false;
                break;
            case kAjpSendBodyChunk:
                // Body bytes belong to an answer whose status is known.
                if (!headers_seen) {
                    log(logger, kLogError, "answer body before its head");
                    return false;
                }
                if (reply.chunk_length > 0 && request.write != nullptr &&
                    !request.write(request.context, reply.chunk, reply.chunk_length))
                    return false;
                break;
            case kAjpGetBodyChunk:
                if (!sendChunk(reply.requested < kAjpMaxBodyChunk ? reply.requested : kAjpMaxBodyChunk)) return false;
                break;
            case kAjpEndResponse:
                reusable_ = reply.reuse;
                if (!headers_seen) {
                    log(logger, kLogError, "answer ended without a head");
                    return false;
                }
                return true;
            default: return false;
        }
    }
}

bool Endpoint::service(ServiceRequest& request, int& error_status) {
    error_status = 500;
    reusable_ = false;
    const bool pooled = fd_ >= 0 && !adopted_;
    if (fd_ < 0 && !connectFresh(request.logger)) return false;
    bool answered = false;
    bool consumed = false;
    bool ok = exchange(request, answered, consumed);
    // A pooled connection the server dropped meanwhile fails before any
    // answer: the request goes once more on a new connection, unless body
    // bytes were already taken from the caller.
    if (!ok && pooled && !answered && !consumed) {
        log(request.logger, kLogDebug, "pooled connection to %s:%d dropped, reconnecting", worker_->host_.c_str(),
            worker_->port_);
        if (!connectFresh(request.logger)) return false;
        ok = exchange(request, answered, consumed);
    }
    if (!ok) {
        reusable_ = false;
        closeFd();
        return false;
    }
    error_status = 200;
    return true;
}

// ---- registry ----

bool openWorkers(const PropertyMap& props, const std::string& server_name, const UriMap* uri_map, Logger* logger) {
    (void)uri_map;  // requests name their worker; the map is kept for them
    const std::vector<std::string> names = props.workerList();
    if (names.empty()) {
        log(logger, kLogError, "no workers in worker.list");
        return false;
    }
    std::map<std::string, std::shared_ptr<Worker>> opened;
    for (const std::string& name : names) {
        const std::string type = props.getString("worker." + name + ".type", "ajp13");
        if (type != "ajp13") {
            log(logger, kLogError, "worker %s has type %s; only ajp13 workers are supported", name.c_str(),
                type.c_str());
            return false;
        }
        opened[name] = std::make_shared<Worker>(name, props, logger);
    }
    log(logger, kLogDebug, "%zu workers open for %s", opened.size(), server_name.c_str());
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    g_workers.swap(opened);
    return true;
}

void closeWorkers() {
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    g_workers.clear();
}

std::shared_ptr<Worker> findWorker(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_registry_mutex);
    auto it = g_workers.find(name);
    return it == g_workers.end() ? nullptr : it->second;
}

}  // namespace jk
