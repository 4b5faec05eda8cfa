// The bridge socket: an abstract-namespace Unix stream socket, so no file
// exists for it and the name goes away with the server's socket.
#include <fcntl.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "cmdlink/protocol.h"
#include "prodinfo.h"

namespace bridge {

const char* const kHelloVersion = "1.0";
const char* const kReceiverSessionName = "command receiver";

std::string SocketName() { return std::string(systemRunDir()) + "tunneld_sessions_socket"; }

}  // namespace bridge

int create_unix_socket(const std::string& name, int side) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return fd;
    fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);

    struct sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // Abstract name: a leading zero byte, then the name without terminator.
    size_t n = name.size();
    if (n > sizeof(address.sun_path) - 1) n = sizeof(address.sun_path) - 1;
    std::memcpy(address.sun_path + 1, name.data(), n);
    socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + n);

    int rc = side == SOCKET_SIDE_SERVER ? bind(fd, reinterpret_cast<struct sockaddr*>(&address), length)
                                        : connect(fd, reinterpret_cast<struct sockaddr*>(&address), length);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
