// The IKE sockets: one UDP socket of the event manager's pool for every pair
// of a local IPv4 address and an IKE port (IKE_PORT, NATT_PORT and the local
// ports of the policy's ISAKMP rules). The pool's workers hand every
// datagram to IkeProcessInMessage; messages and keepalives leave through
// SendMessage on the socket of their local address and port, opened on
// demand when the address appeared since the last rebind. A change of the
// local addresses or of the policy rebuilds the set (a rebind).
#pragma once

#include <stdint.h>

#include <map>
#include <set>

#include "basekit/locks.h"
#include "ike/ike_types.h"

class VNetworkInterfacesManager;

class IkeSocketManager : private basekit::ReadWriteLockable {
public:
    // Binds the wanted set and marks the manager initialised (rebind
    // requests are served from then on).
    explicit IkeSocketManager(VNetworkInterfacesManager* interfaces);
    // Stops serving rebind requests, waits for a running rebind, closes all.
    ~IkeSocketManager();
    IkeSocketManager(const IkeSocketManager&) = delete;
    IkeSocketManager& operator=(const IkeSocketManager&) = delete;

    // Sends on the socket of local (opened when there is none); true when
    // the datagram was handed to a socket.
    [[nodiscard]] bool SendMessage(const IkeIpPort& remote, const IkeIpPort& local, const unsigned char* data,
                                   unsigned length);
    // The local address the system uses toward remote, from a temporary socket
    // on local's address and port; false leaves local unchanged.
    [[nodiscard]] bool GetLocalAddr(const IkeIpPort& remote, IkeIpPort& local);
    // Rebuilds the set; with compare true only when the wanted set differs.
    void rebindUDPsockets(bool compare);

    // The bound sockets by local address and port (host order): their slots.
    std::map<IkeIpPort, int> sockets() const;
    // Rebinds the timer has run (requests coalesce, so fewer than asked).
    unsigned rebindsRun() const;

private:
    typedef std::map<IkeIpPort, int> SocketMap;
    std::set<IkeIpPort> wantedSet() const;
    void init(const std::set<IkeIpPort>& wanted);
    void fini();
    friend void IKE_RebindUDPsockets_timer_(const struct _em_dest_t* event);

    SocketMap map_;
    VNetworkInterfacesManager* interfaces_;
    unsigned rebinds_ = 0;
};

// The engine's socket manager while IKE runs, else null.
extern IkeSocketManager* ikeSocketManager;

// A rebind after a change of the local interfaces or addresses (always
// rebuilds); ignored while no manager is initialised.
void IKE_RebindUDPsockets();
// A rebind after a policy was loaded or cleared (rebuilds only a changed set).
void IKE_RebindUDPsocketsLSP();
// The socket callback of the pool.
void IKE_IncomMessage(const struct _em_dest_t* event);
// The timer callback that performs a requested rebind.
void IKE_RebindUDPsockets_timer_(const struct _em_dest_t* event);
