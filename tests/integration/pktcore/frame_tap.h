// Frames seen on an interface of a namespace (both directions), read with a
// packet socket made there.
#pragma once

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include "netns.h"

namespace nt {

class FrameTap {
public:
    // rcvbuf, when not 0: the socket's receive buffer in bytes (forced past the system's limit).
    FrameTap(const std::string& ns, const std::string& dev, int rcvbuf = 0) {
        inNamespace(ns, [&] {
            fd_ = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
            if (fd_ < 0) return;
            if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
            sockaddr_ll sll{};
            sll.sll_family = AF_PACKET;
            sll.sll_protocol = htons(ETH_P_ALL);
            sll.sll_ifindex = static_cast<int>(if_nametoindex(dev.c_str()));
            if (bind(fd_, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        });
    }
    ~FrameTap() {
        if (fd_ >= 0) ::close(fd_);
    }
    FrameTap(const FrameTap&) = delete;
    FrameTap& operator=(const FrameTap&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Keeps the frames that keep() accepts until done() holds or the wait's
    // deadline passes; done()'s last answer.
    template <class Keep, class Done>
    bool collect(Keep keep, Done done) {
        return kt::eventually([&] {
            pollfd p{fd_, POLLIN, 0};
            while (poll(&p, 1, 0) > 0) {
                std::vector<uint8_t> buf(2048);
                ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                buf.resize(static_cast<size_t>(n));
                if (keep(buf)) frames.push_back(std::move(buf));
            }
            return done();
        });
    }
    std::vector<std::vector<uint8_t>> frames;

private:
    int fd_ = -1;
};

}  // namespace nt
