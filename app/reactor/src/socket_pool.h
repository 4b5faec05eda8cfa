// The engine of the event manager: worker threads that serve every socket,
// due timer and queued event of the process. The waiting worker takes every
// datagram that is ready on its wake: they wait in the pool, in arrival order,
// for the jobs that serve them, so that a burst does not overflow a socket's
// small receive buffer while the workers run handlers. With two workers or
// more one of them only reads (waiting at most one second at a time) and the
// others serve, a due timer first, then what was read, then a queued event;
// a single worker runs a due timer, or waits for a readable socket or a
// queued event and then runs the handler that belongs to it.
#pragma once

#include <poll.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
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
    int fd = -1;   // -1 once the pool has closed it
    int slot = 0;  // where it stands in the pool
    em_handler_t callback = nullptr;
    // Stream sockets are watched only once connected: an unconnected one
    // reports a hang-up at every wait and would keep the waiting worker spinning.
    bool connected = false;
};

// A recursive mutex whose holder runs at the priority of its most urgent
// waiter (priority inheritance): the reader, in the real-time class, must
// not wait behind a worker of the fair class that was preempted while it
// held the sockets, as the socket's receive buffer fills meanwhile.
class InheritingRecursiveMutex {
public:
    InheritingRecursiveMutex();
    ~InheritingRecursiveMutex();
    InheritingRecursiveMutex(const InheritingRecursiveMutex&) = delete;
    InheritingRecursiveMutex& operator=(const InheritingRecursiveMutex&) = delete;
    void lock();
    bool try_lock();
    void unlock();

private:
    pthread_mutex_t mutex_;
};

struct TModule {
    int id = 0;  // 0 marks a free entry
    em_handler_t handler = nullptr;
};

// A datagram read ahead of its job, with what its record needs.
struct ReadAhead {
    udp_task task;
    int value;
    em_handler_t callback;
};

// The read-ahead, oldest first, in a block taken when the pool is made:
// the reader pushes without touching the heap, which may grow an arena and
// wait for the process's memory map lock (see data_cache.cpp). Only stream
// reads, which the read-ahead's limit does not stop, may outgrow it.
class ReadAheadRing {
public:
    explicit ReadAheadRing(size_t room) { grow(room); }  // room: a power of two
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    ReadAhead& front() { return items_[head_]; }
    void pop_front() {
        head_ = (head_ + 1) & (room_ - 1);
        --count_;
    }
    void push_back(const ReadAhead& item) {
        if (count_ == room_) grow(room_ * 2);
        items_[(head_ + count_) & (room_ - 1)] = item;
        ++count_;
    }
    // Drops the entries `drop` holds true of, the others keep their order.
    template <typename Drop>
    void dropIf(Drop drop) {
        size_t kept = 0;
        for (size_t i = 0; i < count_; ++i) {
            ReadAhead& item = items_[(head_ + i) & (room_ - 1)];
            if (!drop(item)) items_[(head_ + kept++) & (room_ - 1)] = item;
        }
        count_ = kept;
    }

private:
    void grow(size_t room) {  // room: a power of two
        std::unique_ptr<ReadAhead[]> items(new ReadAhead[room]);
        for (size_t i = 0; i < count_; ++i) items[i] = items_[(head_ + i) & (room_ - 1)];
        items_ = std::move(items);
        room_ = room;
        head_ = 0;
    }
    std::unique_ptr<ReadAhead[]> items_;
    size_t room_ = 0, head_ = 0, count_ = 0;
};

class VSocketPool : public VThreadPool {
public:
    static constexpr size_t kMaxSlots = 1000;  // entry 0 is never used
    static constexpr int RecvBuf = 30719;
    // Datagrams read ahead of their handlers at most; beyond, they wait in the socket.
    static constexpr size_t kMaxReadAhead = 4096;
    static_assert((kMaxReadAhead & (kMaxReadAhead - 1)) == 0, "the read-ahead ring wraps by a mask");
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

    bool UnixsockStart();
    int FindEmpty();
    TSocket* slotAt(int slot);
    // One wait; the reader's does not watch the queue and waits even with
    // datagrams read ahead.
    int Select(bool reader);
    int WaitEvents(_em_dest_t& record, udp_task& task);
    int TryRead(int slot, udp_task& task, _em_dest_t& record);
    int ReadSocket(int slot, udp_task& task);
    // again: a drain's read after the first, which leaves an empty datagram
    // (or none) to the next wait.
    int ReadUdpSocket(int slot, TSocket& sock, udp_task& task, bool again = false);
    // The datagrams read into the read-ahead.
    size_t DrainUdpSocket(int slot, TSocket& sock);
    // Drains every readable datagram socket without waiting, unless another
    // thread holds the socket lock; returns how many datagrams it read.
    size_t DrainReadySockets();
    bool TakeReadAhead(udp_task& task, _em_dest_t& record);
    // Reads a stream slot the reader's wait found and queues the read behind
    // the datagrams read ahead.
    void ReadStreamAhead(int slot);
    void DropReadAhead(int slot);
    // The jobs: of a closing pool, of the reader, of a serving worker.
    bool drainJob();
    void readJob();
    void serveJob();
    // A due timer, a datagram read ahead or a queued event, in that order; false when none waits.
    bool takeWork(_em_dest_t& record, udp_task& task);
    // Runs the record's handler, or releases the read's buffer when there is none.
    void serve(const _em_dest_t& record, udp_task& task);
    // Tells serving workers, up to `items` of those waiting, that work came.
    void announceWork(size_t items);
    void wakeReader();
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
    // Datagrams read ahead, oldest first (under readLock_); each buffer is
    // the pool's until its handler starts.
    ReadAheadRing readAhead_{kMaxReadAhead};
    // What a send needs of a slot, readable without socketLock_: a send
    // would otherwise wait behind a read that holds it for its system calls.
    // Written under socketLock_ (one writer), read through the slot's
    // sequence number: odd while a write is under way.
    struct SendView {
        std::atomic<uint32_t> seq{0};
        std::atomic<int> fd{-1};
        std::atomic<uint32_t> addr{0};
        std::atomic<uint32_t> port{0};
    };
    SendView sendViews_[kMaxSlots];
    // Publishes a slot's view (fd -1: nothing to send on); under socketLock_.
    void publishSendView(int slot, int fd, uint32_t addr, uint16_t port);
    // The slot's view; false when the slot has no open socket.
    bool readSendView(int slot, int& fd, uint32_t& addr, uint16_t& port) const;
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
    // The datagram sockets a serving worker looks at before it drains them,
    // with their slots (under socketLock_).
    std::vector<pollfd> drainFds_;
    std::vector<int> drainSlots_;
    uint64_t setVersion_ = 1;
    uint64_t watchedVersion_ = 0;
    std::atomic<int> closing_{0};
    // Taken by the worker that reads, for one wait at a time. The reader is
    // woken through readerWake_ when the read-ahead is no longer full and at
    // shutdown.
    std::atomic<bool> reading_{false};
    int readerWake_ = -1;
    // Serving workers with nothing to do wait on serveWake_ (idle_ of them)
    // until workSeq_ moves on: every read, queued event and shutdown moves it.
    std::mutex serveLock_;
    std::condition_variable serveWake_;
    uint64_t workSeq_ = 0;
    size_t idle_ = 0;
    InheritingRecursiveMutex socketLock_;  // slot and entry-point tables, waits, reads
    // readAhead_ alone, taken after socketLock_ where both are held: a
    // worker takes its datagram without waiting for a read under way.
    InheritingRecursiveMutex readLock_;
    std::recursive_mutex queueLock_;  // event queue and the pipe byte
    std::recursive_mutex jobLock_;    // one worker at a time waits and reads
};
