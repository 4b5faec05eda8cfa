// The IKE socket manager over the event manager's socket pool.
#include "ike/ike_socket.h"

#include <arpa/inet.h>

#include <vector>

#include "ike/ike_host.h"
#include "ike/ike_init.h"
#include "ike/ike_log.h"
#include "ike/ike_ops.h"
#include "ike/ike_print.h"
#include "ike/ike_sa_list.h"
#include "journal/log_ids.h"
#include "policy/lp_cfg_services.h"
#include "reactor.h"
#include "settingstore/server.h"

// The timer handler reads this pointer only while `initialised` is set, and returns without
// rebinding when it is null.
IkeSocketManager* ikeSocketManager = nullptr;

namespace {

// The caller value the pool expects for IKE sockets.
const int ikeSocketValue = 0x10000002;

// Guards `initialised`: rebind requests test it, the constructor sets it
// last and the destructor clears it first.
basekit::ObjectLevelLockable moduleLock;
bool initialised = false;

// Meant as a temporary inside a logging call: it lives until the end of the full expression, so
// `text` stays valid for that call and no longer. Sixteen bytes hold the longest dotted form, 15
// characters, plus the terminator.
struct Dotted {
    explicit Dotted(uint32_t address) { printIp(address, text); }
    char text[16];
};

// Takes address and port in host order and converts both for the pool. A result of zero or below
// is a failure that is already logged here, so callers only test the slot.
int openSocket(const IkeIpPort& at, em_handler_t callback, int value) {
    const int slot = EM_SocketAddUdp(value, htonl(at.address), htons(at.port), callback);
    if (slot <= 0)
        ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_STR | IKE_ARG_U32 << 4 | IKE_ARG_I32 << 8,
                            LOG_MSG_IKE_SET_SOCKET_IP_ADDRESS_ERROR_CODE, Dotted(at.address).text, (uint32_t)at.port,
                            (int32_t)slot);
    return slot;
}

void logSet(int slot, const IkeIpPort& at) {
    ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_I32 | IKE_ARG_STR << 4 | IKE_ARG_U32 << 8,
                        LOG_MSG_IKE_SET_SOCKET_IP_ADDRESS, (int32_t)slot, Dotted(at.address).text, (uint32_t)at.port);
}

// The argument travels as the timer's data and decides in the handler whether the rebind may be
// skipped: 0 forces it, 1 first compares the sockets with the configuration.
void requestRebind(int policyChange) {
    basekit::ObjectLevelLockable::Lock lock(moduleLock);
    // Tested under the lock the destructor takes to clear the flag, so no timer can be set after
    // that point and the destructor's EM_DelTimer has the last word.
    if (!initialised) return;
    // A pending request is replaced: the timer is keyed by its callback.
    // EM_SetTimer fails only for a null callback or an unknown mode
    (void)EM_SetTimer(0, 0, IKE_RebindUDPsockets_timer_, policyChange);
}

}  // namespace

IkeSocketManager::IkeSocketManager(VNetworkInterfacesManager* interfaces) : interfaces_(interfaces) {
    init(wantedSet());
    basekit::ObjectLevelLockable::Lock lock(moduleLock);
    initialised = true;
}

IkeSocketManager::~IkeSocketManager() {
    {
        basekit::ObjectLevelLockable::Lock lock(moduleLock);
        initialised = false;
    }
    EM_DelTimer(IKE_RebindUDPsockets_timer_);
    fini();
}

// Pairs each local address with each non-zero port. Two addresses with ports 500, 4500 and a
// repeated 500 give four entries, because the set drops duplicates. Without an interfaces manager
// the result is empty.
std::set<IkeIpPort> IkeSocketManager::wantedSet() const {
    std::vector<uint32_t> addresses;
    if (interfaces_ != nullptr) interfaces_->GetAllLocalAddresses(addresses);
    std::vector<uint16_t> ports{LPARAMS::server.IKE.IKE_PORT.getValue(), LPARAMS::server.IKE.NATT_PORT.getValue()};
    ikeHost().lpGetLocalIkePorts(ports);
    std::set<IkeIpPort> wanted;
    for (uint32_t a : addresses)
        for (uint16_t p : ports)
            if (p != 0) wanted.insert(IkeIpPort(a, p));
    return wanted;
}

void IkeSocketManager::init(const std::set<IkeIpPort>& wanted) {
    WriteLock lock(*this);
    for (const IkeIpPort& at : wanted) {
        const int slot = openSocket(at, IKE_IncomMessage, ikeSocketValue);
        // A failed address is left out of `map_`, which keeps it retryable: SendMessage opens it
        // on demand, and a comparing rebind sees, say, 4 wanted against 3 open and starts over.
        if (slot <= 0) continue;
        logSet(slot, at);
        map_[at] = slot;
    }
}

void IkeSocketManager::fini() {
    // Held across the whole loop, so no sender holding the read lock can be using a slot while it
    // is deleted.
    WriteLock lock(*this);
    for (const auto& s : map_) {
        ikeLogger->logEvent(IkeLogger::lid, IKE_ARG_I32 | IKE_ARG_STR << 4 | IKE_ARG_U32 << 8,
                            LOG_MSG_IKE_DEL_SOCKET_IP_ADDRESS, (int32_t)s.second, Dotted(s.first.address).text,
                            (uint32_t)s.first.port);
        EM_SocketDel(s.second);
    }
    map_.clear();
}

// True means a socket was found or opened for `local`, not that the datagram left.
bool IkeSocketManager::SendMessage(const IkeIpPort& remote, const IkeIpPort& local, const unsigned char* data,
                                   unsigned length) {
    {
        ReadLock lock(*this);
        auto it = map_.find(local);
        if (it != map_.end()) {
            // A datagram the socket refuses is lost as one on the wire: retransmission covers both.
            (void)EM_SocketSendTo(it->second, (int)htonl(remote.address), (short)htons(remote.port), data, length);
            return true;
        }
    }
    // A local address or port that appeared since the last rebind.
    const int slot = openSocket(local, IKE_IncomMessage, ikeSocketValue);
    if (slot <= 0) return false;
    (void)EM_SocketSendTo(slot, (int)htonl(remote.address), (short)htons(remote.port), data, length);  // as above
    // The lock was free while the socket was opened, so the map must be searched again. The newer
    // slot replaces one found there, which keeps a single slot per address and port.
    WriteLock lock(*this);
    auto it = map_.find(local);
    if (it != map_.end()) EM_SocketDel(it->second);  // bound meanwhile by another sender
    map_[local] = slot;
    logSet(slot, local);
    return true;
}

// Finds the source address the system would use towards `remote`: connecting a UDP socket sends
// nothing but selects the route. `local` supplies the address and port to bind; on success only
// its address is overwritten, on failure it is unchanged. The socket never enters `map_`.
bool IkeSocketManager::GetLocalAddr(const IkeIpPort& remote, IkeIpPort& local) {
    const int slot = openSocket(local, nullptr, 0);
    if (slot <= 0) return false;
    const int error = EM_SocketConnect(slot, htonl(remote.address), htons(remote.port));
    bool ok = false;
    if (error != 0) {
        ikeLogger->logEvent(IkeLogger::lid,
                            IKE_ARG_I32 | IKE_ARG_STR << 4 | IKE_ARG_U32 << 8 | IKE_ARG_STR << 12 | IKE_ARG_U32 << 16 |
                                IKE_ARG_I32 << 20,
                            LOG_MSG_IKE_CANT_CONNECT_SOCKET_PEER, (int32_t)slot, Dotted(local.address).text,
                            (uint32_t)local.port, Dotted(remote.address).text, (uint32_t)remote.port, (int32_t)error);
    } else {
        local.address = ntohl((uint32_t)EM_GetLocalAddr(slot));
        ok = true;
    }
    EM_SocketDel(slot);
    return ok;
}

void IkeSocketManager::rebindUDPsockets(bool compare) {
    const std::set<IkeIpPort> wanted = wantedSet();
    if (compare) {
        ReadLock lock(*this);
        // Equal sizes plus every wanted entry present prove the sets equal, so no reverse search
        // is needed. A socket SendMessage added outside the wanted set makes the sizes differ and
        // causes a rebind.
        bool same = wanted.size() == map_.size();
        for (auto it = wanted.begin(); same && it != wanted.end(); ++it) same = map_.count(*it) != 0;
        if (same) return;
    }
    ikeLogger->logEvent(IkeLogger::lid, 0, LOG_MSG_IKE_INITIALIZING_UDP_SOCKETS);
    // The read lock above has to be released by now, since fini and init each take the write lock
    // themselves.
    fini();
    init(wanted);
    // Their sockets are gone; in a cluster the active node's SAs move on.
    // A clear refused is one already running.
    if (!IkeClusterMode()) (void)IkeClear(IKE_CLEAR_NOW, nullptr, IKE_RULE_ID_INVALID);
}

// Returns a copy, so the caller can walk it without the lock, but a later rebind may already have
// deleted the slots it lists.
std::map<IkeIpPort, int> IkeSocketManager::sockets() const {
    ReadLock lock(*this);
    return map_;
}

unsigned IkeSocketManager::rebindsRun() const {
    // The counter is guarded by the module lock, not the map's, matching the increment in the
    // timer handler.
    basekit::ObjectLevelLockable::Lock lock(moduleLock);
    return rebinds_;
}

void IKE_RebindUDPsockets() { requestRebind(0); }

void IKE_RebindUDPsocketsLSP() { requestRebind(1); }

void IKE_RebindUDPsockets_timer_(const _em_dest_t* event) {
    if (event->flag != 0) return;  // never on the requester's own thread
    const bool policyChange = (intptr_t)event->data == 1;
    IkeSocketManager* manager;
    {
        // A request that was already due when the destructor began is dropped.
        basekit::ObjectLevelLockable::Lock lock(moduleLock);
        manager = initialised ? ikeSocketManager : nullptr;
    }
    if (manager == nullptr) return;
    manager->rebindUDPsockets(policyChange);
    if (LPARAMS::server.IKE.PERSISTENT_SA.getValue()) ikeHost().lpCreatePermanentSa();
    basekit::ObjectLevelLockable::Lock lock(moduleLock);
    // Counts handled requests, including those where the comparison found nothing to change.
    ++manager->rebinds_;
}

void IKE_IncomMessage(const _em_dest_t* event) {
    const udp_task* task = static_cast<const udp_task*>(event->data);
    if (task == nullptr) return;
    if (task->buffer != nullptr) {
        // Converted to host order, the form in which `map_` is keyed and SendMessage expects its
        // endpoints.
        const IkeIpPort remote(ntohl(task->peer_addr), ntohs(task->peer_port));
        const IkeIpPort local(ntohl(task->local_addr), ntohs(task->local_port));
        // Local comes first here but second in SendMessage; both have the same type, so a swap
        // would still compile.
        IkeProcessInMessage(local, remote, task->buffer, task->length);
    }
    // The buffer is released here once the message has been processed, so this handler owns it
    // until then.
    EM_FreeData(task->buffer);
}
