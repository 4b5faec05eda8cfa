// The cluster transport's sockets: one UDP socket per local synchronisation
// address, the ordered list of sockets that send and the list that receive.
// Every socket operation logs its outcome with the descriptor, the error
// number and name, the label, the group, the port and the address concerned.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <mutex>
#include <vector>

#include "clustersync/mcast_transp.h"

namespace HA {

// The receive buffer each socket asks for (the kernel doubles it for its
// bookkeeping): room for a get-all answer's burst while the receiver reads.
constexpr int HA_SOCKET_RECEIVE_BUFFER = 8 << 20;

class McastSocket {
public:
    McastSocket() = default;
    ~McastSocket();  // closes
    McastSocket(const McastSocket&) = delete;
    McastSocket& operator=(const McastSocket&) = delete;

    // Opens the UDP socket for the group (or unicast peer), the port and the
    // interface address, all network order, with IP_MULTICAST_LOOP 0,
    // SO_REUSEADDR 1 and a receive buffer of HA_SOCKET_RECEIVE_BUFFER; false
    // (logged) when no usable socket was made.
    [[nodiscard]] bool Create(uint32_t group, uint16_t port, uint32_t interface_address);
    // Binds to the address (network order) and the recorded port; false when refused.
    [[nodiscard]] bool Bind(uint32_t address);
    // Joins the group on the interface address; true only when the option was set.
    [[nodiscard]] bool AddMembership(uint32_t interface_address);
    // Makes the interface address the outgoing one for the group.
    [[nodiscard]] bool SetMulticastIf(uint32_t interface_address);
    void Close();

    int descriptor() const { return fd_; }
    bool unicast() const { return unicast_; }
    uint32_t group() const { return group_; }  // network order
    uint16_t port() const { return port_; }    // network order
    uint32_t ifaceIP() const { return iface_; }
    const char* label() const { return label_; }

private:
    int fd_ = -1;
    bool unicast_ = false;
    uint32_t group_ = 0;
    uint16_t port_ = 0;
    uint32_t iface_ = 0;
    const char* label_ = "";
};

// The sockets that send, in order; not owned, the same one may appear twice.
class McastSender {
public:
    bool AddSendSocket(McastSocket* socket);
    void Stop();
    // The datagram on every socket, whole; per socket one datagram (and its
    // length in bytes) or one failure, logged.
    send_result_t Send(const void* data, uint32_t length, bool log);
    // The datagram on one socket, whole, added to result: length is what
    // the result and the log count (the inner datagram of a sealed one).
    void SendOn(McastSocket& socket, const void* wire, uint32_t wire_length, uint32_t length, bool log,
                send_result_t& result);
    // Counts a datagram that cannot be sent as one failure on every socket, logged.
    send_result_t Refuse(uint32_t length, int error);
    // The same on one socket.
    void RefuseOn(const McastSocket& socket, uint32_t length, int error, send_result_t& result);
    const std::vector<McastSocket*>& sockets() const { return sockets_; }

private:
    std::vector<McastSocket*> sockets_;
};

// The sockets that receive, in order, without duplicates; not owned.
class McastReceiver {
public:
    bool AddRecvSocket(McastSocket* socket);
    void Stop();

    // Waits (the receive lock released, in waits of one second) for a
    // socket with data; none when the list was emptied or the wait failed.
    [[nodiscard]] McastSocket* IsDataAvailable(std::unique_lock<std::recursive_mutex>& receive_lock);
    // One datagram of at most room bytes into buffer, its sender in from.
    // False when nothing could be read (the list emptied, or an error other
    // than ECONNREFUSED, logged); true with length 0 after ECONNREFUSED or
    // when the socket had nothing to read after all. Never blocks in the read.
    [[nodiscard]] bool Receive(std::unique_lock<std::recursive_mutex>& receive_lock, uint8_t* buffer, uint32_t room,
                               uint32_t* length, sockaddr_in* from);

private:
    std::vector<McastSocket*> sockets_;
};

// " (EINVAL)" and the like for the error numbers the log texts name, else "".
const char* ErrorName(int error);

}  // namespace HA
