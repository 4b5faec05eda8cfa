// Two of our engines, one process each (an engine keeps one SA list), their
// datagrams through a socket pair: the record that crosses it, and the end
// of a run (the responder's report read back, its process reaped).
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "ike_fakes.h"

namespace ikt {

// A datagram between the two processes: the sender's end, then the bytes.
struct PeerHop {
    uint32_t fromAddress, toAddress;
    uint16_t fromPort, toPort;
    uint8_t bytes[4096];
};

// Sends a datagram this engine sent; false when the other end is gone.
inline bool sendHop(int fd, const Datagram& g) {
    PeerHop h{g.local.address, g.remote.address, g.local.port, g.remote.port, {}};
    const size_t n = std::min(g.bytes.size(), sizeof h.bytes);
    memcpy(h.bytes, g.bytes.data(), n);
    return send(fd, &h, offsetof(PeerHop, bytes) + n, 0) >= 0;
}

// The other process's next datagram within ms: its sender's and receiver's
// ends and bytes; false when none came or it was the empty end mark.
inline bool receiveHop(int fd, int ms, IkeIpPort& from, IkeIpPort& to, Bytes& bytes) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) < 1) return false;
    PeerHop h;
    const ssize_t n = recv(fd, &h, sizeof h, 0);
    if (n <= (ssize_t)offsetof(PeerHop, bytes)) return false;
    from = IkeIpPort(h.fromAddress, h.fromPort);
    to = IkeIpPort(h.toAddress, h.toPort);
    bytes.assign(h.bytes, h.bytes + (n - offsetof(PeerHop, bytes)));
    return true;
}

// Ends the run: the empty end mark, the responder's report back into
// report, its process reaped (it must have exited with 0).
template <class Report>
void endPeerRun(int fd, pid_t child, Report& report) {
    (void)!send(fd, "", 0, 0);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20000) == 1) (void)!read(fd, &report, sizeof report);
    close(fd);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace ikt
