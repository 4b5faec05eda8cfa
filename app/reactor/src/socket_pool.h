// The engine of the event manager: worker threads that serve every socket,
// due timer and queued event of the process. In each job one worker runs a due
// timer, or waits at most one second for a readable socket or a queued event
// and then runs the handler that belongs to it. The waiting worker takes every
// datagram that is ready on its wake, not only the one it serves: the rest wait
// in the pool, in arrival order, for the next jobs, so that a burst does not
// overflow a socket's small receive buffer while the workers run handlers;
// and the last worker not inside a handler keeps to the sockets until another
// comes free.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "reactor.h"
#include "thread_pool.h"
#include "time_service.h"

// One occupied slot. Addresses and ports in network byte order.
struct TSocket {
    int type = 0;   // 1 datagram, 2 stream
    int value = 0;  // delivered as word 1 of every read
    uint32_t remoteAddr = 0;
    uint16_t remotePort = 0;
    uint32_t localAddr = 0;
    uint16_t localPort = 0;
    int fd = -1;  // -1 once the pool has closed it
    em_handler_t callback = nullptr;
    // Stream sockets are watched only once connected: an unconnected one
    // reports a hang-up at every wait and would keep the waiting worker spinning.
    bool connected = false;
};

struct TModule {
    int id = 0;  // 0 marks a free entry
    em_handler_t handler = nullptr;
};

class VSocketPool : public VThreadPool {
public:
    static constexpr size_t kMaxSlots = 1000;  // entry 0 is never used
    static constexpr int RecvBuf = 30719;
    // Datagrams read ahead of their handlers at most; beyond, they wait in the socket.
    static constexpr size_t kMaxReadAhead = 4096;
    enum SocketType { Datagram = 1, Stream = 2 };

    explicit VSocketPool(TimeService_t& timers = TimeService_t::Instance());
    ~VSocketPool() override;

    // One job of a worker; public so that a test can drive a pool without workers.
    bool doThreadJob(unsigned live) override;

    virtual int AddSocket(int type, int value, unsigned localAddr, unsigned short localPort, unsigned remoteAddr,
                          unsigned short remotePort, em_handler_t callback);
    virtual int DelSocket(int slot);
    virtual int GetLocalPort(int slot);
    virtual int GetLocalAddr(int slot);
    virtual int GetSocketHandle(unsigned localAddr, unsigned short localPort);
    virtual int SendTo(int slot, int addr, short port, const void* data, unsigned length);
    virtual int Send(int slot, const void* data, unsigned length);
    virtual int Connect(int slot, unsigned addr, unsigned short port);
    virtual bool PutEvent(unsigned limit, const _em_dest_t& event);
    virtual bool AddEntryPoint(int moduleId, em_handler_t handler);
    virtual bool DelEntryPoint(int moduleId);
    virtual bool SyncModuleCall(int source, int destination, int value, void* data, int* found);

    int FindByPort(unsigned short localPort);
    // Creates the wake pipe and starts n workers.
    bool start(unsigned n);
    // Closes every socket, runs the events still queued and joins the workers.
    bool shutdown();
    // Closes the descriptor of every occupied slot, keeping the records.
    void ClearSockets();

    size_t queuedEvents();
    // Datagrams read from their sockets whose handlers have not started yet.
    size_t readAheadDatagrams();
    // Bytes waiting in the wake pipe: 1 while the queue is not empty.
    int wakePipeBytes();

private:
    // Results of one wait besides a slot number.
    static constexpr int kWaitFailed = -1;
    static constexpr int kWaitTimeout = 0;
    static constexpr int kQueueReady = -2;
    static constexpr int kReadAhead = -3;  // a datagram read ahead is waiting

    // A datagram read ahead of its job, with what its record needs.
    struct ReadAhead {
        udp_task task;
        int value;
        em_handler_t callback;
    };

    bool UnixsockStart();
    int FindEmpty();
    TSocket* slotAt(int slot);
    int Select(bool readOnly);
    int WaitEvents(_em_dest_t& record, udp_task& task);
    int TryRead(int slot, udp_task& task, _em_dest_t& record);
    int ReadSocket(int slot, udp_task& task);
    int ReadUdpSocket(int slot, TSocket& sock, udp_task& task);
    void DrainUdpSocket(int slot, TSocket& sock);
    bool TakeReadAhead(udp_task& task, _em_dest_t& record);
    // True when the caller is the last of two or more workers not inside a
    // handler (a test driving the jobs without workers serves everything).
    bool lastFree();
    bool keepToTheSockets();
    void runHandler(const _em_dest_t& record);
    void DropReadAhead(int slot);
    int ReadTcpSocket(int slot, TSocket& sock, udp_task& task);
    int GetBufSize(int fd, int& size);
    void LookupSocketCallback(int slot, _em_dest_t& record);
    em_handler_t LookupKernProc(int moduleId);
    bool PopFirstIntermoduleTask(_em_dest_t& record);
    void closeSlotSocket(TSocket& sock);
    void wakeWaiter();
    void noteSocketsChanged();
    // The watched set is to be built anew (the caller holds socketLock_).
    void socketSetChanged() { ++setVersion_; }

    TimeService_t& timers_;
    std::vector<TSocket*> slots_;
    std::vector<TModule> modules_;
    std::deque<_em_dest_t*> queue_;
    // Datagrams read ahead, oldest first (under socketLock_); each buffer is
    // the pool's until its handler starts.
    std::deque<ReadAhead> readAhead_;
    int pipe_[2] = {-1, -1};
    // Counts socket-set changes, so that the waiting worker watches a new or
    // newly connected socket at once rather than after its wait runs out.
    int changes_ = -1;
    // What a wait watches: the wake pipe, the change counter, the reader's
    // wake and each watched slot's descriptor, with the slot of each entry (0
    // for the first three).
    // Built again only when setVersion_ moved on since (under socketLock_, at
    // every socket added, closed, removed or connected); used by the one
    // worker that waits (under jobLock_).
    std::vector<pollfd> watched_;
    std::vector<int> watchedSlots_;
    uint64_t setVersion_ = 1;
    uint64_t watchedVersion_ = 0;
    std::atomic<int> closing_{0};
    // Workers inside a handler of a job. The last worker that is not only
    // reads while a reader is wanted (readerWaits_); a worker that leaves its
    // handler then wakes it through the event descriptor readerWake_.
    std::atomic<unsigned> running_{0};
    std::atomic<bool> readerWaits_{false};
    int readerWake_ = -1;
    std::recursive_mutex socketLock_;  // slot and entry-point tables, waits, reads, readAhead_
    std::recursive_mutex queueLock_;   // event queue and the pipe byte
    std::recursive_mutex jobLock_;     // one worker at a time waits and reads
};
