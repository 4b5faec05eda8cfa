// The exported functions of the event manager. One process-wide socket pool
// stands behind the socket, event and entry-point functions; each gives a fixed
// result when there is no pool. Timers go to the timer service, which exists
// from library load on.

#include "data_cache.h"
#include "reactor.h"
#include "socket_pool.h"
#include "tracebuf.h"

namespace {

constexpr unsigned kWorkers = 10;
constexpr int kGeneralFailure = 9;  // the status of a failed start stage

std::atomic<VSocketPool*> g_sock_pool{nullptr};

VSocketPool* pool() { return g_sock_pool.load(); }

VSocketPool* startSocketPool() {
    auto* created = new VSocketPool();
    if (created->start(kWorkers)) return created;
    delete created;
    APPEND_CALLSTACK_INFO("Failed to start socket pool");
    return nullptr;
}

}  // namespace

extern "C" {

int InitReactor(void) {
    if (pool() != nullptr) return 0;
    VSocketPool* started = startSocketPool();
    if (started == nullptr) {
        APPEND_CALLSTACK_INFO("Failed to initialize event manager");
        return kGeneralFailure;
    }
    g_sock_pool = started;
    return 0;
}

bool StopReactor(void) {
    VSocketPool* p = pool();
    return p != nullptr ? p->shutdown() : true;
}

void FreeReactor(void) {
    // A worker that frees the pool cannot join itself: leave a trace of it.
    if (!StopReactor()) APPEND_CALLSTACK_INFO("Event manager destroyed with a worker still running");
    delete g_sock_pool.exchange(nullptr);
}

int EM_SocketAddUdp(int value, unsigned local_addr, unsigned short local_port, em_handler_t callback) {
    VSocketPool* p = pool();
    return p != nullptr ? p->AddSocket(VSocketPool::Datagram, value, local_addr, local_port, 0, 0, callback) : 0;
}

int EM_SocketDel(int slot) {
    VSocketPool* p = pool();
    return p != nullptr ? p->DelSocket(slot) : 0;
}

int EM_SocketSendTo(int slot, int addr, short port, const void* data, unsigned length) {
    VSocketPool* p = pool();
    return p != nullptr ? p->SendTo(slot, addr, port, data, length) : 0;
}

int EM_SocketConnect(int slot, unsigned addr, unsigned short port) {
    VSocketPool* p = pool();
    return p != nullptr ? p->Connect(slot, addr, port) : 2;
}

int EM_GetLocalAddr(int slot) {
    VSocketPool* p = pool();
    return p != nullptr ? p->GetLocalAddr(slot) : 0;
}

int EM_GetLocalPort(int slot) {
    VSocketPool* p = pool();
    return p != nullptr ? p->GetLocalPort(slot) : 0;
}

int EM_SocketGetHandle(unsigned local_addr, unsigned short local_port) {
    VSocketPool* p = pool();
    return p != nullptr ? p->GetSocketHandle(local_addr, local_port) : 0;
}

bool EM_PutEventEx(unsigned limit, int source, int destination, int value, void* data) {
    VSocketPool* p = pool();
    const _em_dest_t event{source, destination, value, data, nullptr, 0};
    return p != nullptr && p->PutEvent(limit, event);
}

void EM_AsyncCall(em_handler_t function, void* argument) {
    if (function == nullptr) return;
    _em_dest_t record{0, 0, 0, argument, function, 0};
    VSocketPool* p = pool();
    if (p != nullptr && p->PutEvent(0, record)) return;
    record.flag = 1;
    function(&record);
}

bool EM_AddEntryPoint(int module_id, em_handler_t handler) {
    VSocketPool* p = pool();
    return p != nullptr && p->AddEntryPoint(module_id, handler);
}

bool EM_DelEntryPoint(int module_id) {
    VSocketPool* p = pool();
    return p != nullptr && p->DelEntryPoint(module_id);
}

bool EM_SyncModuleCall(int source, int destination, int value, void* data, int* found) {
    VSocketPool* p = pool();
    return p != nullptr && p->SyncModuleCall(source, destination, value, data, found);
}

int EM_SetTimer(int mode, int seconds, em_handler_t callback, int value) {
    return TimeService_t::Instance().set(mode, seconds, callback, value);
}

int EM_DelTimer(em_handler_t callback) { return TimeService_t::Instance().del(callback); }

int EM_PauseTimer(em_handler_t callback) { return TimeService_t::Instance().pause(callback); }

int EM_ResumeTimer(em_handler_t callback) { return TimeService_t::Instance().resume(callback); }

void* EM_AllocateData(int size) {
    if (size < 0) return nullptr;
    return reactor::takeData(static_cast<size_t>(size));
}

void EM_FreeData(void* data) { reactor::giveData(data); }

}  // extern "C"

int EM_SocketAddUdpRemote(int value, unsigned local_addr, unsigned short local_port, unsigned remote_addr,
                          unsigned short remote_port, em_handler_t callback) {
    VSocketPool* p = pool();
    return p != nullptr
               ? p->AddSocket(VSocketPool::Datagram, value, local_addr, local_port, remote_addr, remote_port, callback)
               : 0;
}
