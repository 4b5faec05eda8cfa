// A small client of the bridge written straight on the socket, independent of
// the library's own framing and streams, so tests check the bytes on the wire.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace raw {

// How long a read waits for bytes that must come: long enough for a loaded machine.
const int kWaitMs = 30000;

inline std::string socketName() {
    const char* root = getenv("TOLVANE_ROOT");
    return std::string(root != nullptr ? root : "") + "/var/run/tolvane/tunneld_sessions_socket";
}

inline int connectTo(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, name.data(), name.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(3 + name.size())) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
inline int connectBridge() { return connectTo(socketName()); }

// Little-endian words, as on every host these tests run on.
inline std::string u32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}
inline std::string str(const std::string& s) { return u32(static_cast<uint32_t>(s.size())) + s; }

inline std::string frame(uint32_t module, int32_t command, const std::string& payload) {
    return u32(module) + u32(static_cast<uint32_t>(command)) + u32(static_cast<uint32_t>(payload.size())) + payload;
}
inline std::string helloPayload(int32_t kind, const std::string& name, const std::string& version = "1.0",
                                const std::string& path = "/usr/bin/rawtool", const std::string& pid = "4242",
                                const std::string& user = "raw") {
    return str(version) + u32(static_cast<uint32_t>(kind)) + str(name) + str(path) + str(pid) + str(user);
}

inline bool sendAll(int fd, const std::string& bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads exactly n bytes within timeoutMs; the bytes read so far otherwise.
inline std::string readN(int fd, size_t n, int timeoutMs = kWaitMs) {
    std::string out;
    while (out.size() < n) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) break;
        char buf[4096];
        size_t want = n - out.size() < sizeof(buf) ? n - out.size() : sizeof(buf);
        ssize_t got = recv(fd, buf, want, 0);
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}
inline bool readU32(int fd, uint32_t& v, int timeoutMs = kWaitMs) {
    std::string b = readN(fd, 4, timeoutMs);
    if (b.size() != 4) return false;
    memcpy(&v, b.data(), 4);
    return true;
}
// True when the peer closed the connection (end of file within the time).
inline bool closedByPeer(int fd, int timeoutMs = kWaitMs) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}
// Nothing readable within the time.
inline bool silent(int fd, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) == 0;
}

// Code 0 response: the reply payload; "" with ok false otherwise.
inline bool readReply(int fd, int32_t& code, std::string& reply, int timeoutMs = kWaitMs) {
    uint32_t c;
    if (!readU32(fd, c, timeoutMs)) return false;
    code = static_cast<int32_t>(c);
    reply.clear();
    if (code != 0) return true;
    uint32_t n;
    if (!readU32(fd, n, timeoutMs)) return false;
    reply = readN(fd, n, timeoutMs);
    return reply.size() == n;
}

// Sends one frame and reads its response.
inline bool call(int fd, uint32_t module, int32_t command, const std::string& payload, int32_t& code,
                 std::string& reply) {
    return sendAll(fd, frame(module, command, payload)) && readReply(fd, code, reply);
}

// A receive session: hello kind 1, answered with code 0 and an empty reply.
inline int openReceiveSession() {
    int fd = connectBridge();
    if (fd < 0) return -1;
    int32_t code = -1;
    std::string reply;
    if (!call(fd, 0, 1, helloPayload(1, "command receiver"), code, reply) || code != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Command {
    uint32_t module = 0;
    int32_t command = 0;
    std::string payload;
};
inline bool readCommand(int fd, Command& c, int timeoutMs = kWaitMs) {
    uint32_t m, id, n;
    if (!readU32(fd, m, timeoutMs) || !readU32(fd, id, timeoutMs) || !readU32(fd, n, timeoutMs)) return false;
    c.module = m;
    c.command = static_cast<int32_t>(id);
    c.payload = readN(fd, n, timeoutMs);
    return c.payload.size() == n;
}
inline bool answer(int fd, int32_t code, const std::string& reply = "") {
    std::string bytes = u32(static_cast<uint32_t>(code));
    if (code == 0) bytes += str(reply);
    return sendAll(fd, bytes);
}

}  // namespace raw
