#include "clustersync/multicast.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <unistd.h>

#include "journal/log_ids.h"
#include "journal/log_message.h"

namespace HA {

namespace {

using attr = elog::message_t::attr_t;

constexpr uint32_t kNoAddress = 0xFFFFFFFFu;  // 255.255.255.255, in either byte order

// The pieces the socket texts are made of, appended in their order.
class SocketLog {
public:
    explicit SocketLog(log_msg_id id) : message_(id, no_log_ident()) {}
    SocketLog& descriptor(int fd) {
        const int32_t value = fd;
        message_.append_attr(attr::i32, &value, sizeof value);
        return *this;
    }
    SocketLog& error(int code) {
        const int32_t value = code;
        message_.append_attr(attr::i32, &value, sizeof value).addStr(ErrorName(code));
        return *this;
    }
    SocketLog& number(uint32_t value) {
        message_.append_attr(attr::u32, &value, sizeof value);
        return *this;
    }
    SocketLog& address(uint32_t network_order) {
        const uint32_t host = ntohl(network_order);
        message_.append_attr(attr::ipv4, &host, sizeof host);
        return *this;
    }
    // "%s group/port: %s/%u, ... address: %s"
    SocketLog& tail(const McastSocket& s, uint32_t address_network_order) {
        message_.addStr(s.label());
        this->address(s.group()).number(ntohs(s.port()));
        return this->address(address_network_order);
    }

private:
    TLogMessage message_;
};

void logSendFailure(const McastSocket& s, int error, uint32_t length) {
    SocketLog(LOG_MSG_HA_ERROR_WHILE_SENDING_DATA)
        .descriptor(s.descriptor())
        .error(error)
        .number(length)
        .tail(s, s.ifaceIP());
}

}  // namespace

const char* ErrorName(int error) {
    switch (error) {
        case EINTR: return " (EINTR)";
        case EBADF: return " (EBADF)";
        case EAGAIN: return " (EAGAIN)";
        case EFAULT: return " (EFAULT)";
        case EINVAL: return " (EINVAL)";
        case ENOTSOCK: return " (ENOTSOCK)";
        case ENOPROTOOPT: return " (ENOPROTOOPT)";
        case EADDRINUSE: return " (EADDRINUSE)";
        case ENOTCONN: return " (ENOTCONN)";
        case ECONNREFUSED: return " (ECONNREFUSED)";
        default: return "";
    }
}

McastSocket::~McastSocket() { Close(); }

bool McastSocket::Create(uint32_t group, uint16_t port, uint32_t interface_address) {
    group_ = group;
    port_ = port;
    iface_ = interface_address;
    const uint8_t first = static_cast<uint8_t>(ntohl(group) >> 24);
    unicast_ = first < 224 || first > 239;
    label_ = unicast_ ? "UNICAST" : "MULTICAST";

    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        const int error = errno;
        SocketLog(LOG_MSG_HA_CREATE_SOCKET_FAILED_ERROR).error(error).tail(*this, iface_);
        return false;
    }
    // The node must not read back its own multicast datagrams.
    const unsigned char loop = 0;
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        const int error = errno;
        SocketLog(LOG_MSG_HA_ERROR_WHILE_SET_SOCKET_LOOP_0_ERROR).descriptor(fd).error(error).tail(*this, iface_);
        close(fd);
        return false;
    }
    // Every socket of a multicast node binds the same group and port.
    const int reuse = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        const int error = errno;
        SocketLog(LOG_MSG_HA_ERROR_WHILE_SET_SOCKET_SO_REUSEADDR_1).descriptor(fd).error(error).tail(*this, iface_);
    }
    // A passive node's get-all answer arrives as one burst of every IKE SA:
    // the default buffer dropped several percent of it. As root the size is
    // forced past the system's maximum; a size refused leaves the default.
    const int room = HA_SOCKET_RECEIVE_BUFFER;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    fd_ = fd;
    return true;
}

bool McastSocket::Bind(uint32_t address) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = port_;
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        const int error = errno;
        SocketLog(LOG_MSG_HA_BIND_SOCKET_FAILED_ERROR).descriptor(fd_).error(error).tail(*this, address);
        return false;
    }
    SocketLog(LOG_MSG_HA_SOCKET_SUCCESSFULLY_CREATED_GROUP).descriptor(fd_).tail(*this, address);
    return true;
}

bool McastSocket::AddMembership(uint32_t interface_address) {
    if (group_ == kNoAddress || interface_address == kNoAddress) {
        SocketLog(LOG_MSG_HA_ERROR_WHILE_SET_SOCKET_BAD_PARAMS_GROUP).descriptor(fd_).tail(*this, interface_address);
        return false;
    }
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group_;
    request.imr_interface.s_addr = interface_address;
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        const int error = errno;
        if (error == EADDRINUSE)
            SocketLog(LOG_MSG_HA_OPTION_IP_ADD_MEMBERSHIP).descriptor(fd_).tail(*this, interface_address);
        else
            SocketLog(LOG_MSG_HA_ERROR_WHILE_SET_SOCKET_ERROR_CODE_GROUP)
                .descriptor(fd_)
                .error(error)
                .tail(*this, interface_address);
        return false;
    }
    SocketLog(LOG_MSG_HA_SET_SOCKET_OPTION_IP_ADD_MEMBERSHIP_GROUP).descriptor(fd_).tail(*this, interface_address);
    return true;
}

bool McastSocket::SetMulticastIf(uint32_t interface_address) {
    in_addr outgoing{};
    outgoing.s_addr = interface_address;
    if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) != 0) {
        const int error = errno;
        SocketLog(LOG_MSG_HA_ERROR_WHILE_SET_SOCKET_2).descriptor(fd_).error(error).tail(*this, interface_address);
        return false;
    }
    SocketLog(LOG_MSG_HA_SET_SOCKET_OPTION_IP_MULTICAST_IF_GROUP).descriptor(fd_).tail(*this, interface_address);
    return true;
}

void McastSocket::Close() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);  // a UDP socket answers ENOTCONN: nothing to undo
    if (close(fd_) != 0) {
        const int error = errno;
        SocketLog(LOG_MSG_HA_CLOSE_SOCKET_FAILED_ERROR).descriptor(fd_).error(error).tail(*this, iface_);
    } else {
        SocketLog(LOG_MSG_HA_SOCKET_CLOSED_GROUP_PORT).descriptor(fd_).tail(*this, iface_);
    }
    fd_ = -1;
}

bool McastSender::AddSendSocket(McastSocket* socket) {
    sockets_.push_back(socket);
    return true;
}

void McastSender::Stop() { sockets_.clear(); }

send_result_t McastSender::Send(const void* data, uint32_t length, bool log) {
    send_result_t result;
    for (McastSocket* s : sockets_) SendOn(*s, data, length, length, log, result);
    return result;
}

void McastSender::SendOn(McastSocket& s, const void* wire, uint32_t wire_length, uint32_t length, bool log,
                         send_result_t& result) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = s.group();
    to.sin_port = s.port();
    const uint8_t* rest = static_cast<const uint8_t*>(wire);
    uint32_t left = wire_length;
    int error = 0;
    // A datagram socket takes all or nothing, but a partial answer is
    // still finished rather than counted as sent.
    do {
        const ssize_t n = sendto(s.descriptor(), rest, left, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        rest += n;
        left -= static_cast<uint32_t>(n);
    } while (left > 0);
    if (error != 0) {
        RefuseOn(s, length, error, result);
        return;
    }
    ++result.sent;
    result.bytes += length;
    if (log && get_subsystem_log_level(0).level > 2)
        SocketLog(LOG_MSG_HA_SENT_MESSAGE_DATA_SIZE).descriptor(s.descriptor()).number(length).tail(s, s.ifaceIP());
}

send_result_t McastSender::Refuse(uint32_t length, int error) {
    send_result_t result;
    for (McastSocket* s : sockets_) RefuseOn(*s, length, error, result);
    return result;
}

void McastSender::RefuseOn(const McastSocket& s, uint32_t length, int error, send_result_t& result) {
    logSendFailure(s, error, length);
    ++result.failed;
}

bool McastReceiver::AddRecvSocket(McastSocket* socket) {
    for (McastSocket* s : sockets_)
        if (s == socket) return true;
    sockets_.push_back(socket);
    return true;
}

void McastReceiver::Stop() { sockets_.clear(); }

McastSocket* McastReceiver::IsDataAvailable(std::unique_lock<std::recursive_mutex>& receive_lock) {
    if (sockets_.empty()) return nullptr;
    for (;;) {
        // poll rather than an fd_set: a daemon with many descriptors gives its
        // sockets numbers past FD_SETSIZE, which a select could never watch.
        std::vector<pollfd> watched;
        for (McastSocket* s : sockets_) watched.push_back(pollfd{s->descriptor(), POLLIN, 0});
        receive_lock.unlock();
        const int n = poll(watched.data(), watched.size(), 1000);
        const int error = errno;
        receive_lock.lock();
        if (sockets_.empty()) return nullptr;
        if (n < 0) {
            if (error == EINTR) continue;
            SocketLog(LOG_MSG_HA_ERROR_WHILE_RECEIVING_DATA).error(error);
            return nullptr;
        }
        // A pending socket error counts as ready: the read reports it.
        for (size_t i = 0; n > 0 && i < watched.size() && i < sockets_.size(); ++i)
            if (watched[i].revents & (POLLIN | POLLERR | POLLHUP)) return sockets_[i];
    }
}

namespace {

// The copies of ICMP errors a socket keeps in its error queue (when someone
// set IP_RECVERR on it): the read has reported the error already, and a
// queue left full would keep the socket ready with nothing to read.
void DiscardQueuedErrors(int fd) {
    uint8_t scrap[256];
    for (int i = 0; i < 64; ++i) {
        iovec part{scrap, sizeof scrap};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    }
}

}  // namespace

bool McastReceiver::Receive(std::unique_lock<std::recursive_mutex>& receive_lock, uint8_t* buffer, uint32_t room,
                            uint32_t* length, sockaddr_in* from) {
    *length = 0;
    *from = sockaddr_in{};
    McastSocket* s = IsDataAvailable(receive_lock);
    if (s == nullptr) return false;
    // The socket stays open while the lock is released: Stop empties the
    // lists, joins this thread and only then closes the sockets.
    const int fd = s->descriptor();
    socklen_t from_length = sizeof *from;
    receive_lock.unlock();
    // Never blocking: readiness can be spurious (a datagram with a bad
    // checksum is dropped inside the read, a queued socket error leaves no
    // data), and a read that blocked would hold the thread, and Stop with it.
    const ssize_t n = recvfrom(fd, buffer, room, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &from_length);
    const int error = errno;
    receive_lock.lock();
    if (n < 0) {
        if (sockets_.empty()) return false;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            DiscardQueuedErrors(fd);
            return true;
        }
        if (error == ECONNREFUSED) {
            SocketLog(LOG_MSG_HA_RECEIVED_MESSAGE_ICMP_PORT)
                .descriptor(fd)
                .address(from->sin_addr.s_addr)
                .number(ntohs(from->sin_port))
                .tail(*s, s->ifaceIP());
            return true;
        }
        SocketLog(LOG_MSG_HA_ERROR_WHILE_RECEIVING_DATA_GROUP_PORT_INTERFACE)
            .descriptor(fd)
            .error(error)
            .tail(*s, s->ifaceIP());
        return false;
    }
    *length = static_cast<uint32_t>(n);
    if (get_subsystem_log_level(0).level >= 3)
        SocketLog(LOG_MSG_HA_RECEIVED_MESSAGE_DATA_SIZE)
            .descriptor(fd)
            .address(from->sin_addr.s_addr)
            .number(ntohs(from->sin_port))
            .number(*length)
            .tail(*s, s->ifaceIP());
    return true;
}

}  // namespace HA
