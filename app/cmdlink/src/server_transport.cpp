// The server's listening socket. Waiting uses poll on the socket and a wake-up
// pipe, so Stop ends a pending wait without closing a descriptor under it.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connections_manager.h"

namespace {
const int kListenBacklog = 100;
}  // namespace

ServerTransport::ServerTransport() : d_(new Private()) {
    d_->name = bridge::SocketName();
    if (pipe2(d_->wake, O_CLOEXEC | O_NONBLOCK) != 0) d_->wake[0] = d_->wake[1] = -1;
}

ServerTransport::~ServerTransport() {
    Close();
    if (d_->wake[0] >= 0) close(d_->wake[0]);
    if (d_->wake[1] >= 0) close(d_->wake[1]);
    delete d_;
}

// A pause that Stop cuts short.
void ServerTransport::Pause() const {
    struct pollfd wake = {d_->wake[0], POLLIN, 0};
    poll(&wake, 1, static_cast<int>(bridge::server::kServerRetryMs));
}

int ServerTransport::ListenStatus() const {
    basekit::ObjectLevelLockable::Lock guard(d_->lock);
    return d_->listenStatus;
}

BridgeSession* ServerTransport::WaitClientConnection(int& acceptError) {
    acceptError = 0;
    int fd = -1;
    {
        basekit::ObjectLevelLockable::Lock guard(d_->lock);
        if (d_->stopped) return nullptr;
        if (d_->fd <= 0) {
            int made = create_unix_socket(d_->name, SOCKET_SIDE_SERVER);
            if (made < 0) {
                d_->fd = made;
                d_->listenStatus = errno != 0 ? errno : EINVAL;
            } else if (listen(made, kListenBacklog) != 0) {
                d_->listenStatus = errno != 0 ? errno : EINVAL;
                shutdown(made, SHUT_RDWR);
                close(made);
                d_->fd = -2;
            } else {
                d_->fd = made;
                d_->listenStatus = 0;
            }
        }
        fd = d_->fd;
    }
    if (fd <= 0) {
        // Another process may hold the name: retry a few times a second,
        // and at once stop when asked.
        Pause();
        return nullptr;
    }
    struct pollfd waits[2] = {{fd, POLLIN, 0}, {d_->wake[0], POLLIN, 0}};
    int ready = poll(waits, 2, -1);
    if (ready <= 0 || (waits[1].revents & POLLIN) != 0 || (waits[0].revents & POLLIN) == 0) return nullptr;
    int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
        // The client stays queued, so the listening socket stays readable:
        // without a pause a lack of descriptors or memory would spin here.
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
            acceptError = errno;
            Pause();
        }
        return nullptr;
    }
    BridgeSession::BridgeSessionPrivate* priv = new BridgeSession::BridgeSessionPrivate();
    priv->serverSide = true;
    priv->fd = client;
    BridgeSession* session = new BridgeSession(priv, RW_MODE_WAIT);
    session->SetCredentials(bridge::PeerCredentials::OfSocket(client));
    return session;
}

void ServerTransport::Stop() {
    basekit::ObjectLevelLockable::Lock guard(d_->lock);
    d_->stopped = true;
    if (d_->fd > 0) shutdown(d_->fd, SHUT_RDWR);
    if (d_->wake[1] >= 0) {
        char byte = 1;
        ssize_t ignored = write(d_->wake[1], &byte, 1);
        (void)ignored;
    }
}

void ServerTransport::Reset() {
    basekit::ObjectLevelLockable::Lock guard(d_->lock);
    char drain[16];
    while (d_->wake[0] >= 0 && read(d_->wake[0], drain, sizeof(drain)) > 0) {
    }
    if (d_->fd > 0) close(d_->fd);
    d_->fd = -3;
    d_->listenStatus = -1;
    d_->name = bridge::SocketName();
    d_->stopped = false;
}

void ServerTransport::Close() {
    basekit::ObjectLevelLockable::Lock guard(d_->lock);
    if (d_->fd > 0) close(d_->fd);
    d_->fd = -3;
}
