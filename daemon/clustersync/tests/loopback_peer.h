// A node's unicast peer for the cluster library's tests: a socket of the
// test on 127.0.0.2, port chosen by the system, while the node syncs from
// 127.0.0.1. What the node sent is read up to a marker the test sends after
// it, so "nothing sent" is seen without waiting for a silence. Datagram is
// the test's byte container (std::string or std::vector<uint8_t>).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clustersync/clustersync.h"
#include "clustersync/mcast_transp.h"
#include "kt/wait.h"
#include "settingstore/server.h"

template <class Datagram>
class LoopbackPeer {
public:
    LoopbackPeer() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at = address(0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << strerror(errno);
        socklen_t length = sizeof at;
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length), 0);
        port_ = ntohs(at.sin_port);
    }
    ~LoopbackPeer() { close(fd_); }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;
    uint16_t port() const { return port_; }

    // The node's cluster settings aimed at this peer: multicast mode to
    // 127.0.0.2 on the peer's port, no key, the node syncing from 127.0.0.1.
    void aimNodeHere() const {
        auto& ha = LPARAMS::server.HA;
        ha.HA_MODE.setValue(HA::HA_MULTICAST);
        ha.MULTICAST_GROUP.setValue("127.0.0.2");
        ha.MULTICAST_PORT.setValue(port_);
        ha.KEY.setValue("");
        auto& list = ha.MULTICAST_ADDRS;
        LPARAMS::Server::Param::Lock guard(list);
        LPARAMS::Server::listClear(list);
        LPARAMS::Server::listAdd(list)->setValue("127.0.0.1");
    }

    // A datagram from the peer's socket to the node's address and port.
    void sendToNode(const Datagram& datagram) {
        sockaddr_in to = address(port_);
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        EXPECT_EQ(sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(datagram.size()));
    }

    // The datagrams that came before the marker sent now.
    std::vector<Datagram> takeSent() {
        const std::string marker = "cluster test marker " + std::to_string(++markers_);
        const int from = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = address(port_);
        EXPECT_EQ(sendto(from, marker.data(), marker.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(marker.size()));
        close(from);
        std::vector<Datagram> before;
        for (;;) {
            pollfd ready = {fd_, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(kt::kWaitDeadline.count())) != 1) {
                ADD_FAILURE() << "the marker never came back";
                return before;
            }
            char data[HA::HA_MAX_DATAGRAM + 64];
            const ssize_t got = recv(fd_, data, sizeof data, 0);
            if (got < 0) continue;
            Datagram datagram(data, data + got);
            if (datagram == Datagram(marker.begin(), marker.end())) return before;
            before.push_back(datagram);
        }
    }

private:
    static sockaddr_in address(uint16_t port) {
        sockaddr_in at = {};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = inet_addr("127.0.0.2");
        return at;
    }
    int fd_ = -1;
    uint16_t port_ = 0;
    int markers_ = 0;
};
