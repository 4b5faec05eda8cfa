// Small helpers of the event-manager tests: loopback datagram peers and descriptor counts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace rt {

// A loopback address of this process's own, 127.x.y.z from its process id.
// The pool binds its datagram sockets with SO_REUSEADDR, and the system may
// then give two such sockets on one address the same port: on 127.0.0.1 a
// test running beside this one could take our datagrams. Process ids stay
// below 2^22, so the address is never the loopback broadcast.
inline uint32_t loopback() {
    static const uint32_t address = htonl(0x7F000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFFu));
    return address;
}

// The address the system gives an unbound socket towards any loopback address.
inline uint32_t loopbackSource() { return htonl(INADDR_LOOPBACK); }

// A plain UDP socket on our loopback address with a port of the system's choice.
class Peer {
public:
    Peer() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = loopback();
        bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = sa.sin_port;
        timeval tv{30, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { close(fd_); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    uint16_t port() const { return port_; }  // network order
    int fd() const { return fd_; }

    bool sendTo(uint16_t port, const std::string& data) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = loopback();
        to.sin_port = port;
        return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(data.size());
    }
    // One datagram (empty after thirty seconds without one) and its sender's port.
    std::string receive(uint16_t* fromPort = nullptr) const {
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (fromPort != nullptr) *fromPort = from.sin_port;
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace rt
