// The event manager: one process-wide pool of worker threads that serves UDP
// sockets, second-granularity timers, events queued between modules and
// asynchronous calls. Addresses and ports are in network byte order throughout;
// a timer is identified by its callback function.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "basekit/nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _em_dest_t _em_dest_t;

// Every handler receives a record that lives only for the duration of the call.
typedef void (*em_handler_t)(const _em_dest_t* event);

// The record every handler receives. The pointer-carrying words (data,
// handler) are pointer-wide on the host; the others are 32 bits.
struct _em_dest_t {
    int32_t source;       // socket read: 1; timer: 0; queued event: as posted
    int32_t destination;  // receiving module id, or the caller value of a socket
    int32_t value;
    void* data;  // socket read: the udp_task of this read; timer: its caller value
    em_handler_t handler;
    int32_t flag;  // 1 when the handler runs on the caller's thread
};

// One socket read handed to a socket callback. The callback owns `buffer`
// and releases it with EM_FreeData.
typedef struct udp_task {
    unsigned char* buffer;  // null when nothing was received
    uint32_t length;        // 0 for the closed-socket notice of a stream slot
    int32_t slot;
    uint32_t local_addr;
    uint16_t local_port;
    uint32_t peer_addr;  // datagram: the sender; stream: the slot's remote end
    uint16_t peer_port;
} udp_task;

// Creates the pool and starts its 10 workers: 0, or 9 with two entries in the error trace.
KORMINE_NODISCARD int InitReactor(void);
// Shuts the pool down, running the events still queued; true when no worker is left.
KORMINE_NODISCARD bool StopReactor(void);
// StopReactor, then destroys the pool.
void FreeReactor(void);

// A datagram socket bound to the local address and port; the slot number
// (1 to 999) or a negative code: -1 socket, -2 address reuse, -3 bind,
// -4 receive buffer, -5 bound address, -7 no free slot. 0 without a pool.
KORMINE_NODISCARD int EM_SocketAddUdp(int value, unsigned local_addr, unsigned short local_port, em_handler_t callback);
// Closes the slot's socket. Always -1 (0 without a pool): there is nothing to check.
int EM_SocketDel(int slot);
// One datagram to the address and port (0: the slot's remote ones); 1 when all was sent.
KORMINE_NODISCARD int EM_SocketSendTo(int slot, int addr, short port, const void* data, unsigned length);
// 0 connected; 1 bad slot; 2 no pool; 3 connect failed; 4 local address unreadable.
KORMINE_NODISCARD int EM_SocketConnect(int slot, unsigned addr, unsigned short port);
// The slot's local address or port, -1 for a bad slot, 0 without a pool.
int EM_GetLocalAddr(int slot);
int EM_GetLocalPort(int slot);
// The lowest slot bound to this address and port, -1 when none, 0 without a pool.
int EM_SocketGetHandle(unsigned local_addr, unsigned short local_port);

// Queues an event for the entry point of `destination`. With a non-zero limit
// the event is refused when more than `limit` events are already queued; false
// when refused or there is no pool.
KORMINE_NODISCARD bool EM_PutEventEx(unsigned limit, int source, int destination, int value, void* data);
// Runs function(record with data = argument) on a worker; on the calling
// thread with flag 1 when there is no pool or it refuses.
void EM_AsyncCall(em_handler_t function, void* argument);
// False for module id 0 or without a pool.
KORMINE_NODISCARD bool EM_AddEntryPoint(int module_id, em_handler_t handler);
// Whether the module had an entry point (false without a pool).
bool EM_DelEntryPoint(int module_id);
// Runs the entry point of `destination` on the calling thread; true when one ran
// (also stored through `found` when given and there is a pool).
KORMINE_NODISCARD bool EM_SyncModuleCall(int source, int destination, int value, void* data, int* found);

// Timers keyed by their callback. Mode 0 fires once; mode 1 repeats `seconds`
// after each callback has returned; mode 2 repeats every `seconds` regardless.
// The result is 0, also for a null callback or an unknown mode, which set
// nothing: a caller that ignores it says why its arguments are neither.
KORMINE_NODISCARD int EM_SetTimer(int mode, int seconds, em_handler_t callback, int value);
// Deleting, pausing and resuming always return 0: there is nothing to check.
// EM_DelTimer waits for a running callback of the timer before returning.
int EM_DelTimer(em_handler_t callback);
int EM_PauseTimer(em_handler_t callback);
int EM_ResumeTimer(em_handler_t callback);

void* EM_AllocateData(int size);
// Releases EM_AllocateData arrays and datagram buffers; null is ignored.
void EM_FreeData(void* data);

#ifdef __cplusplus
}

// The one function of the interface with C++ linkage: a datagram socket with
// a default destination for EM_SocketSendTo.
KORMINE_NODISCARD int EM_SocketAddUdpRemote(int value, unsigned local_addr, unsigned short local_port,
                                            unsigned remote_addr, unsigned short remote_port, em_handler_t callback);
#endif
