// The slot table: adding and removing sockets, lookups, sending, connecting
// and reading one slot.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "data_cache.h"
#include "socket_pool.h"

namespace {

sockaddr_in ipv4(uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = port;
    return sa;
}

bool localName(int fd, uint32_t& addr, uint16_t& port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    addr = sa.sin_addr.s_addr;
    port = sa.sin_port;
    return true;
}

}  // namespace

TSocket* VSocketPool::slotAt(int slot) {
    if (slot <= 0 || static_cast<size_t>(slot) >= slots_.size()) return nullptr;
    return slots_[slot];
}

int VSocketPool::FindEmpty() {
    for (size_t slot = 1; slot < slots_.size(); ++slot)
        if (slots_[slot] == nullptr) return static_cast<int>(slot);
    if (slots_.size() >= kMaxSlots) return -1;
    slots_.push_back(nullptr);
    return static_cast<int>(slots_.size() - 1);
}

int VSocketPool::AddSocket(int type, int value, unsigned localAddr, unsigned short localPort, unsigned remoteAddr,
                           unsigned short remotePort, em_handler_t callback) {
    // The first datagram's buffer is not to wait for the buffers' memory.
    if (type == Datagram) reactor::prepareData();
    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    const int fd = socket(AF_INET, type == Datagram ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) return -1;
    auto fail = [fd](int code) {
        close(fd);
        return code;
    };
    const int on = 1;
    if (type == Datagram && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail(-2);
    if (type != Stream) {
        const sockaddr_in local = ipv4(localAddr, localPort);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail(-3);
    }
    const int size = RecvBuf;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) return fail(-4);
    uint32_t boundAddr = 0;
    uint16_t boundPort = 0;
    if (type != Stream && !localName(fd, boundAddr, boundPort)) return fail(-5);
    const int slot = FindEmpty();
    if (slot < 0) return fail(-7);

    auto* sock = new TSocket;
    sock->type = type;
    sock->value = value;
    sock->remoteAddr = remoteAddr;
    sock->remotePort = remotePort;
    sock->localAddr = boundAddr;
    sock->localPort = boundPort;
    sock->fd = fd;
    sock->slot = slot;
    sock->callback = callback;
    slots_[slot] = sock;
    publishSendView(slot, fd, remoteAddr, remotePort);
    noteSocketsChanged();
    return slot;
}

void VSocketPool::publishSendView(int slot, int fd, uint32_t addr, uint16_t port) {
    if (slot <= 0 || static_cast<size_t>(slot) >= kMaxSlots) return;
    SendView& view = sendViews_[slot];
    const uint32_t seq = view.seq.load(std::memory_order_relaxed);
    view.seq.store(seq + 1, std::memory_order_relaxed);
    // Released each: a reader that sees any of them sees the odd number too.
    view.fd.store(fd, std::memory_order_release);
    view.addr.store(addr, std::memory_order_release);
    view.port.store(port, std::memory_order_release);
    view.seq.store(seq + 2, std::memory_order_release);
}

bool VSocketPool::readSendView(int slot, int& fd, uint32_t& addr, uint16_t& port) const {
    if (slot <= 0 || static_cast<size_t>(slot) >= kMaxSlots) return false;
    const SendView& view = sendViews_[slot];
    for (;;) {
        const uint32_t seq = view.seq.load(std::memory_order_acquire);
        if (seq & 1) continue;  // a write of a few stores is under way
        fd = view.fd.load(std::memory_order_acquire);
        addr = view.addr.load(std::memory_order_acquire);
        port = static_cast<uint16_t>(view.port.load(std::memory_order_acquire));
        if (view.seq.load(std::memory_order_relaxed) == seq) break;
    }
    return fd != -1;
}

void VSocketPool::closeSlotSocket(TSocket& sock) {
    if (sock.fd == -1) return;
    // Sends stop taking the descriptor before it is closed and its number
    // can be given to another.
    publishSendView(sock.slot, -1, 0, 0);
    close(sock.fd);
    sock.fd = -1;
    socketSetChanged();
}

int VSocketPool::DelSocket(int slot) {
    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    if (TSocket* sock = slotAt(slot)) {
        closeSlotSocket(*sock);
        delete sock;
        slots_[slot] = nullptr;
        // A deleted socket's callback is not called any more.
        DropReadAhead(slot);
    }
    return -1;
}

void VSocketPool::ClearSockets() {
    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    for (TSocket* sock : slots_)
        if (sock != nullptr) closeSlotSocket(*sock);
    DropReadAhead(0);
}

int VSocketPool::GetLocalPort(int slot) {
    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    const TSocket* sock = slotAt(slot);
    return sock != nullptr ? sock->localPort : -1;
}

int VSocketPool::GetLocalAddr(int slot) {
    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    const TSocket* sock = slotAt(slot);
    return sock != nullptr ? static_cast<int>(sock->localAddr) : -1;
}

int VSocketPool::GetSocketHandle(unsigned localAddr, unsigned short localPort) {
    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    for (size_t slot = 1; slot < slots_.size(); ++slot) {
        const TSocket* sock = slots_[slot];
        if (sock != nullptr && sock->localAddr == localAddr && sock->localPort == localPort)
            return static_cast<int>(slot);
    }
    return -1;
}

int VSocketPool::FindByPort(unsigned short localPort) {
    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    for (size_t slot = 1; slot < slots_.size(); ++slot) {
        const TSocket* sock = slots_[slot];
        if (sock != nullptr && sock->localPort == localPort) return static_cast<int>(slot);
    }
    return -1;
}

int VSocketPool::SendTo(int slot, int addr, short port, const void* data, unsigned length) {
    int fd;
    uint32_t remoteAddr;
    uint16_t remotePort;
    if (!readSendView(slot, fd, remoteAddr, remotePort)) return 0;
    const uint32_t toAddr = addr != 0 ? static_cast<uint32_t>(addr) : remoteAddr;
    const uint16_t toPort = port != 0 ? static_cast<uint16_t>(port) : remotePort;
    if (data == nullptr && length != 0) return 0;
    const sockaddr_in to = ipv4(toAddr, toPort);
    const ssize_t sent = sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent >= 0 && static_cast<size_t>(sent) == length ? 1 : 0;
}

int VSocketPool::Send(int slot, const void* data, unsigned length) {
    int fd;
    {
        std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
        const TSocket* sock = slotAt(slot);
        if (sock == nullptr || sock->fd == -1 || sock->type == Datagram) return 0;
        fd = sock->fd;
    }
    if (data == nullptr && length != 0) return 0;
    const ssize_t sent = send(fd, data, length, MSG_NOSIGNAL);
    return sent >= 0 && static_cast<size_t>(sent) == length ? 1 : 0;
}

int VSocketPool::Connect(int slot, unsigned addr, unsigned short port) {
    int fd;
    TSocket* target;
    {
        std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
        target = slotAt(slot);
        if (target == nullptr || target->fd == -1) return 1;
        fd = target->fd;
    }
    const sockaddr_in to = ipv4(addr, port);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 3;
    uint32_t localAddr;
    uint16_t localPort;
    if (!localName(fd, localAddr, localPort)) return 4;
    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    // The slot may have been emptied, or even reused, while we connected.
    TSocket* sock = slotAt(slot);
    if (sock == target && sock->fd == fd) {
        sock->localAddr = localAddr;
        sock->localPort = localPort;
        sock->connected = true;
        noteSocketsChanged();
    }
    return 0;
}

int VSocketPool::GetBufSize(int fd, int& size) {
    int rc;
    do {
        rc = ioctl(fd, FIONREAD, &size);
    } while (rc != 0 && errno == EINTR && !closing_);
    return rc;
}

int VSocketPool::ReadSocket(int slot, udp_task& task) {
    TSocket* sock = slotAt(slot);
    if (sock == nullptr) return 0;
    return sock->type == Datagram ? ReadUdpSocket(slot, *sock, task) : ReadTcpSocket(slot, *sock, task);
}

int VSocketPool::ReadUdpSocket(int slot, TSocket& sock, udp_task& task, bool again) {
    int pending = 0;
    if (GetBufSize(sock.fd, pending) != 0 || pending < 0) return 0;
    // A drain that has read already stops at a size of 0 without the peek:
    // an empty datagram keeps the socket readable, and the next wait's
    // first read takes it.
    if (pending == 0 && again) return 0;
    if (pending == 0) {
        // An empty datagram, or none: one that arrived since would be taken
        // by a read of no bytes and lost.
        char probe;
        const ssize_t peeked = recv(sock.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked < 0) return -1;
        if (peeked > 0 && (GetBufSize(sock.fd, pending) != 0 || pending <= 0)) return 0;
    }
    // Sized to the datagram waiting, and handed over without copying.
    auto* buffer = static_cast<unsigned char*>(pending > 0 ? EM_AllocateData(pending) : nullptr);
    if (pending > 0 && buffer == nullptr) return -1;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t got = recvfrom(sock.fd, buffer, static_cast<size_t>(pending), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
        EM_FreeData(buffer);
        return -1;
    }
    task.buffer = buffer;
    task.length = static_cast<uint32_t>(got);
    task.slot = slot;
    task.local_addr = sock.localAddr;
    task.local_port = sock.localPort;
    task.peer_addr = from.sin_addr.s_addr;
    task.peer_port = from.sin_port;
    return 1;
}

size_t VSocketPool::DrainUdpSocket(int slot, TSocket& sock) {
    // Until the socket has nothing left (the non-blocking read fails) or
    // the read-ahead is full. The reads hold socketLock_ only: workers go
    // on taking what was read meanwhile.
    {
        std::lock_guard<InheritingRecursiveMutex> guard(readLock_);
        if (readAhead_.size() >= kMaxReadAhead) return 0;
    }
    size_t read = 0;
    for (;;) {
        udp_task task{};
        if (ReadUdpSocket(slot, sock, task, read > 0) != 1) return read;
        std::lock_guard<InheritingRecursiveMutex> guard(readLock_);
        readAhead_.push_back({task, sock.value, sock.callback});
        ++read;
        if (readAhead_.size() >= kMaxReadAhead) return read;
    }
}

size_t VSocketPool::DrainReadySockets() {
    // The reader, or another worker, is at it when the lock is taken.
    std::unique_lock<InheritingRecursiveMutex> guard(socketLock_, std::try_to_lock);
    if (!guard.owns_lock()) return 0;
    // Most of these drains find every socket empty, and a read of an empty
    // one costs two calls (the size, then the peek telling none from an
    // empty datagram): one look at them all first.
    drainFds_.clear();
    drainSlots_.clear();
    for (size_t slot = 1; slot < slots_.size(); ++slot) {
        const TSocket* sock = slots_[slot];
        if (sock == nullptr || sock->type != Datagram || sock->fd == -1) continue;
        drainFds_.push_back({sock->fd, POLLIN, 0});
        drainSlots_.push_back(static_cast<int>(slot));
    }
    if (drainFds_.empty()) return 0;
    int ready;
    do {
        ready = poll(drainFds_.data(), drainFds_.size(), 0);
    } while (ready < 0 && errno == EINTR && !closing_);
    if (ready <= 0) return 0;
    size_t read = 0;
    for (size_t i = 0; i < drainFds_.size(); ++i)
        if (drainFds_[i].revents & (POLLIN | POLLHUP | POLLERR))
            read += DrainUdpSocket(drainSlots_[i], *slots_[drainSlots_[i]]);
    return read;
}

bool VSocketPool::TakeReadAhead(udp_task& task, _em_dest_t& record) {
    std::lock_guard<InheritingRecursiveMutex> guard(readLock_);
    if (readAhead_.empty()) return false;
    // A full read-ahead is no longer watched for: the reader is to watch the sockets again.
    if (readAhead_.size() == kMaxReadAhead) wakeReader();
    const ReadAhead& next = readAhead_.front();
    task = next.task;
    record.source = 1;
    record.destination = next.value;
    record.value = 0;
    record.handler = next.callback;
    record.flag = 0;
    readAhead_.pop_front();
    return true;
}

void VSocketPool::ReadStreamAhead(int slot) {
    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    udp_task task{};
    if (ReadSocket(slot, task) != 1) return;
    _em_dest_t record{};
    LookupSocketCallback(slot, record);
    std::lock_guard<InheritingRecursiveMutex> read(readLock_);
    readAhead_.push_back({task, record.destination, record.handler});
}

void VSocketPool::DropReadAhead(int slot) {
    std::lock_guard<InheritingRecursiveMutex> guard(readLock_);
    readAhead_.dropIf([slot](const ReadAhead& read) {
        if (slot != 0 && read.task.slot != slot) return false;
        EM_FreeData(read.task.buffer);
        return true;
    });
}

int VSocketPool::ReadTcpSocket(int slot, TSocket& sock, udp_task& task) {
    task.slot = slot;
    task.local_addr = sock.localAddr;
    task.local_port = sock.localPort;
    task.peer_addr = sock.remoteAddr;
    task.peer_port = sock.remotePort;
    if (sock.fd == -1) return 1;  // the closed-socket notice
    int pending = 0;
    if (GetBufSize(sock.fd, pending) != 0) {
        closeSlotSocket(sock);
        return 1;
    }
    if (pending > 0) {
        auto* buffer = static_cast<unsigned char*>(EM_AllocateData(pending));
        const ssize_t got = buffer != nullptr ? recv(sock.fd, buffer, static_cast<size_t>(pending), MSG_DONTWAIT) : -1;
        if (got <= 0) {
            EM_FreeData(buffer);
            closeSlotSocket(sock);
            return 1;
        }
        task.buffer = buffer;
        task.length = static_cast<uint32_t>(got);
        return 1;
    }
    char probe;
    const ssize_t peeked = recv(sock.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) return 0;  // bytes arrived meanwhile: the next wait reads them
    if (peeked < 0 && (errno == ENOTCONN || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    // Error or orderly close by the peer: report it once as a closed socket.
    closeSlotSocket(sock);
    return 1;
}

int VSocketPool::TryRead(int slot, udp_task& task, _em_dest_t& record) {
    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    task = udp_task{};
    int result = ReadSocket(slot, task);
    if (result == 0) {
        // The slot went away or had nothing after all: serve the first stream
        // slot that does, else a datagram read ahead (those go in their order).
        for (size_t other = 1; other < slots_.size() && result == 0; ++other) {
            const TSocket* sock = slots_[other];
            if (sock == nullptr || sock->type == Datagram) continue;
            task = udp_task{};
            result = ReadSocket(static_cast<int>(other), task);
            if (result != 0) slot = static_cast<int>(other);
        }
        if (result == 0) return TakeReadAhead(task, record) ? 1 : 0;
    }
    if (result != 1) return result;
    LookupSocketCallback(slot, record);
    return 1;
}

void VSocketPool::LookupSocketCallback(int slot, _em_dest_t& record) {
    TSocket* sock = slotAt(slot);
    record.source = 1;
    record.destination = sock->value;
    record.value = 0;
    record.handler = sock->callback;
    record.flag = 0;
    if (sock->fd == -1) {
        // The closed-socket notice is the slot's last callback.
        delete sock;
        slots_[slot] = nullptr;
    }
}
