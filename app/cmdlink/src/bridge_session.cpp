// Raw reads and writes of one connection and the command and response frames.
// Every word of a frame is 32 bits in host order, whatever the host's long is.
#include <atomic>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "cmdlink/client.h"
#include "cmdlink/session.h"

namespace {

// Set once at a program's start (or by a test), read by every session.
std::atomic<long> defaultTimeout{BridgeSession::kDefaultTimeout};
// Payloads are read as they arrive, so an announced length costs memory only
// once the bytes are really sent.
const uint32_t kReadChunk = 1024 * 1024;

long monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

void putWord(char* at, uint32_t value) { std::memcpy(at, &value, 4); }

}  // namespace

namespace {

uint32_t nextSessionId() {
    static std::atomic<uint32_t> last{0};
    uint32_t id;
    do {
        id = last.fetch_add(1) + 1;
    } while (id == 0);  // after a wrap
    return id;
}

}  // namespace

void BridgeSession::SetDefaultTimeout(long seconds) { defaultTimeout = seconds > 0 ? seconds : kDefaultTimeout; }

long BridgeSession::DefaultTimeout() { return defaultTimeout.load(); }

BridgeSession::BridgeSession(BridgeSessionPrivate* priv, ReadWriteMode_t mode)
    : priv_(priv), mode_(mode), id_(nextSessionId()) {}

BridgeSession::~BridgeSession() {
    __Close();
    delete priv_;
}

void BridgeSession::ReportFailure(int state) {
    error_ = state;
    if (priv_->serverSide) return;
    CommandSender& sender = CommandSender::Instance();
    if (state == ErrRead)
        sender.OnReadError();
    else if (state == ErrWrite)
        sender.OnWriteError();
    else if (state == ErrTimeout)
        sender.OnTimeout();
}

bool BridgeSession::ReadData(void* buffer, size_t n, long timeout) {
    if (!priv_->sigpipeSet) {
        signal(SIGPIPE, SIG_IGN);
        priv_->sigpipeSet = true;
    }
    if (priv_->closed) {
        ReportFailure(ErrRead);
        return false;
    }
    char* at = static_cast<char*>(buffer);
    if (timeout < 0 || mode_ != RW_MODE_TIMEOUT) {
        ssize_t got = n == 0 ? 0 : recv(priv_->fd, at, n, MSG_WAITALL);
        if (got < 0 || static_cast<size_t>(got) != n) {
            ReportFailure(ErrRead);
            return false;
        }
        return true;
    }
    // Bounded read: the whole n bytes must come within the time-out, so a
    // peer that stops halfway cannot hold the reader.
    long deadline = monotonicMs() + (timeout == 0 ? Timeout() : timeout) * 1000L;
    size_t done = 0;
    while (done < n) {
        long left = deadline - monotonicMs();
        struct pollfd p = {priv_->fd, POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            ReportFailure(ErrTimeout);
            return false;
        }
        ssize_t got = recv(priv_->fd, at + done, n - done, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) {
            ReportFailure(ErrRead);
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool BridgeSession::WriteData(const void* data, size_t n, long timeout) {
    if (!priv_->sigpipeSet) {
        signal(SIGPIPE, SIG_IGN);
        priv_->sigpipeSet = true;
    }
    if (timeout < 0 || mode_ != RW_MODE_TIMEOUT) {
        ssize_t sent = priv_->closed ? -1 : send(priv_->fd, data, n, MSG_NOSIGNAL);
        if (sent < 0 || static_cast<size_t>(sent) != n) {
            ReportFailure(ErrWrite);
            return false;
        }
        return true;
    }
    // Bounded as the reads are: a peer that stops reading cannot hold the
    // writer (a daemon thread on the server side) once its buffer is full.
    const char* at = static_cast<const char*>(data);
    long deadline = monotonicMs() + (timeout == 0 ? Timeout() : timeout) * 1000L;
    size_t done = 0;
    while (done < n) {
        ssize_t sent = priv_->closed ? -1 : send(priv_->fd, at + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            done += static_cast<size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) {
            long left = deadline - monotonicMs();
            struct pollfd p = {priv_->fd, POLLOUT, 0};
            int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
            if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
        }
        ReportFailure(ErrWrite);
        return false;
    }
    return true;
}

void BridgeSession::__Close() {
    std::lock_guard<std::mutex> guard(priv_->closeLock);
    if (priv_->closed || priv_->fd <= 0) return;
    priv_->closed = true;
    shutdown(priv_->fd, SHUT_RDWR);
    close(priv_->fd);
}

void BridgeSession::Disconnect() {
    std::lock_guard<std::mutex> guard(priv_->closeLock);
    if (priv_->closed || priv_->fd <= 0) return;
    shutdown(priv_->fd, SHUT_RDWR);
}

bool BridgeSession::ReadPayload(uint32_t length, std::string& payload, long timeout) {
    payload.clear();
    if (length > bridge::kMaxPayload) {
        ReportFailure(ErrRead);
        return false;
    }
    try {
        while (payload.size() < length) {
            size_t at = payload.size();
            size_t chunk = length - at < kReadChunk ? length - at : kReadChunk;
            payload.resize(at + chunk);
            if (!ReadData(&payload[at], chunk, timeout)) {
                // No half-read, zero-filled reply is left for a caller to mistake for data.
                payload.clear();
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        payload.clear();
        ReportFailure(ErrRead);
        return false;
    }
    return true;
}

bool BridgeSession::WriteCommand_(BridgeSession& session, ModuleIdType module, long command, const void* data,
                                  uint32_t length, long timeout) {
    char words[12];
    putWord(words, module);
    putWord(words + 4, static_cast<uint32_t>(static_cast<int32_t>(command)));
    putWord(words + 8, length);
    bool ok = session.WriteData(words, 4, timeout) && session.WriteData(words + 4, 4, timeout) &&
              session.WriteData(words + 8, 4, timeout) && (length == 0 || session.WriteData(data, length, timeout));
    if (!ok) session.__Close();
    return ok;
}

int BridgeSession::ReadResponse_(BridgeSession& session, std::string* reply, long timeout) {
    int32_t code;
    if (!session.ReadData(&code, 4, timeout)) {
        session.__Close();
        return CommandResponse::NoResponse;
    }
    if (code != CommandResponse::Success) return code;
    uint32_t length;
    std::string scratch;
    std::string& into = reply != nullptr ? *reply : scratch;
    if (!session.ReadData(&length, 4, timeout) || !session.ReadPayload(length, into, timeout)) {
        session.__Close();
        return CommandResponse::NoResponse;
    }
    return code;
}

bool BridgeSession::__SendResponse(int code, const std::string& payload) {
    char words[8];
    putWord(words, static_cast<uint32_t>(static_cast<int32_t>(code)));
    if (!WriteData(words, 4, 0)) return false;
    if (code != CommandResponse::Success) return true;
    putWord(words + 4, static_cast<uint32_t>(payload.size()));
    return WriteData(words + 4, 4, 0) && (payload.empty() || WriteData(payload.data(), payload.size(), 0));
}

bool BridgeSession::__WaitCommand(ModuleIdType& module, long& command, std::string& payload) {
    uint32_t words[3];
    if (!ReadData(&words[0], 4, idleTimeout_) || !ReadData(&words[1], 4, 0) || !ReadData(&words[2], 4, 0)) return false;
    module = words[0];
    command = static_cast<int32_t>(words[1]);
    return ReadPayload(words[2], payload, 0);
}
