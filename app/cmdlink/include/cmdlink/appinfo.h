// The identity of a program as its hello announces it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace bridge {

struct AppInfo {
    std::string path;  // program path
    std::string pid;   // process id in decimal
    std::string user;  // user name

    // The running process's own identity, filled once when the library loads.
    static const AppInfo& get();
};

// What the system says of the process at the other end of a connection
// (SO_PEERCRED and /proc/<pid>/exe). Unlike the hello's AppInfo it cannot be
// claimed by the peer, so authorisation and grouping rely on it.
struct PeerCredentials {
    bool known = false;
    int32_t pid = -1;
    uint32_t uid = UINT32_MAX;
    uint32_t gid = UINT32_MAX;
    std::string path;  // empty when the executable link cannot be read

    // Reads the credentials of the peer of a connected Unix socket.
    static PeerCredentials OfSocket(int fd);
    // Same client program: same process, user and executable.
    bool SameApplication(const PeerCredentials& other) const {
        return known && other.known && pid == other.pid && uid == other.uid && path == other.path;
    }
};

}  // namespace bridge
