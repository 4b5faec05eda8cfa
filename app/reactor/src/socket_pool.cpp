// Lifecycle, the worker job, waiting, the event queue and the entry points.
// Socket operations and reads are in socket_io.cpp.
#include "socket_pool.h"

#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace {

// The calling thread's scheduling attributes (sched_setattr), as the kernel lays them out.
struct SchedAttr {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;  // for the fair class: the time slice asked for, 0 the default
    uint64_t deadline;
    uint64_t period;
};

constexpr uint64_t kReaderSliceNs = 100000;  // the shortest slice the kernel grants

// Whether this worker asked for the reader's place, and whether it got the
// real-time class for it.
thread_local bool t_shortSlice = false;
thread_local bool t_realtime = false;

// On its wake the reader is to run before busier threads instead of leaving
// a burst in the receive buffer until a processor comes free: a thread of
// the fair class may take the real-time class's lowest priority (with the
// right to, as the daemon has), which preempts the fair class at once; it
// only reads and queues, and stops watching the sockets while the read-ahead
// is full, so it holds a processor no longer than a burst takes to read
// (threads it would start are back in the fair class). Else it asks for a
// short time slice of the fair class, so that it runs before busier threads
// end their slices. A worker that serves goes back to what it had. Kernels
// without custom slices, and threads of another policy, are left as they are.
void askSlice(bool reader) {
    if (t_shortSlice == reader) return;
    t_shortSlice = reader;
    if (!reader && t_realtime) {
        t_realtime = false;
        sched_param fair{};
        (void)sched_setscheduler(0, SCHED_OTHER, &fair);  // the nice value stays
        return;
    }
    if (sched_getscheduler(0) != SCHED_OTHER) return;
    if (reader) {
        sched_param lowest{};
        lowest.sched_priority = sched_get_priority_min(SCHED_FIFO);
        if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &lowest) == 0) {
            t_realtime = true;
            return;
        }
    }
#ifdef SYS_sched_setattr
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (errno != 0) return;
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.policy = SCHED_OTHER;
    attr.nice = nice;
    attr.runtime = reader ? kReaderSliceNs : 0;
    if (syscall(SYS_sched_setattr, 0, &attr, 0) != 0) {
        // An older kernel: the default slice stays.
    }
#endif
}

}  // namespace

InheritingRecursiveMutex::InheritingRecursiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
    const int err = pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0) throw std::system_error(err, std::generic_category(), "socket lock");
}

InheritingRecursiveMutex::~InheritingRecursiveMutex() { pthread_mutex_destroy(&mutex_); }

// As std::recursive_mutex: a failure (the recursion count exhausted) throws.
void InheritingRecursiveMutex::lock() {
    const int err = pthread_mutex_lock(&mutex_);
    if (err != 0) throw std::system_error(err, std::generic_category(), "socket lock");
}

bool InheritingRecursiveMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

void InheritingRecursiveMutex::unlock() { pthread_mutex_unlock(&mutex_); }

VSocketPool::VSocketPool(TimeService_t& timers) : timers_(timers), slots_(1, nullptr) {}

VSocketPool::~VSocketPool() {
    // Workers left over from a start that failed half-way still run our job:
    // they must be gone before our part is destroyed.
    if (closing_.exchange(1) == 0) wakeWaiter();
    waitThreads();
    {
        std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
        for (TSocket*& sock : slots_) {
            if (sock != nullptr && sock->fd != -1) close(sock->fd);
            delete sock;
            sock = nullptr;
        }
        DropReadAhead(0);
    }
    for (_em_dest_t* event : queue_) delete event;
    for (int fd : pipe_)
        if (fd != -1) close(fd);
    if (changes_ != -1) close(changes_);
    if (readerWake_ != -1) close(readerWake_);
}

bool VSocketPool::UnixsockStart() {
    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    if (pipe_[0] != -1) return true;
    if (pipe(pipe_) != 0) return false;
    changes_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    readerWake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    socketSetChanged();
    if (changes_ != -1 && readerWake_ != -1) return true;
    for (int* fd : {&pipe_[0], &pipe_[1], &changes_, &readerWake_}) {
        if (*fd != -1) close(*fd);
        *fd = -1;
    }
    return false;
}

bool VSocketPool::start(unsigned n) {
    if (!UnixsockStart()) return false;
    return startThreads(n);
}

bool VSocketPool::shutdown() {
    const bool first = closing_.exchange(1) == 0;
    ClearSockets();
    // Spares the waiting worker the rest of its one-second wait; the pipe is
    // not watched any more once the pool is closing. Once only, so that the
    // pipe never fills.
    if (first) wakeWaiter();
    return waitThreads();
}

void VSocketPool::noteSocketsChanged() {
    socketSetChanged();
    if (changes_ == -1) return;
    const uint64_t one = 1;
    if (write(changes_, &one, sizeof one) < 0) {
        // Only at the counter's limit: the waiter wakes anyway.
    }
}

void VSocketPool::wakeWaiter() {
    if (pipe_[1] == -1) return;
    const char byte = '1';
    if (write(pipe_[1], &byte, 1) < 0) {
        // Nothing to do: the waiter returns within a second anyway.
    }
    // The reader does not watch the pipe, and the serving workers wait for work.
    wakeReader();
    announceWork(kMaxReadAhead);
}

void VSocketPool::wakeReader() {
    if (readerWake_ == -1) return;
    const uint64_t one = 1;
    if (write(readerWake_, &one, sizeof one) < 0) {
        // Only at the counter's limit: the reader wakes anyway.
    }
}

void VSocketPool::announceWork(size_t items) {
    std::lock_guard<std::mutex> guard(serveLock_);
    ++workSeq_;
    for (size_t woken = 0; woken < items && woken < idle_; ++woken) serveWake_.notify_one();
}

bool VSocketPool::doThreadJob(unsigned) {
    if (closing_) return drainJob();
    // With two workers or more, one reads and the others serve what it read,
    // timers and queued events: the sockets are read all the time the others
    // run handlers, also while one of them comes free, so a burst waits in
    // memory rather than in a receive buffer that overflows.
    if (threadCount() >= 2) {
        if (!reading_.exchange(true)) {
            readJob();
            reading_ = false;
        } else {
            serveJob();
        }
        return true;
    }
    // A single worker (or a test driving the jobs) waits and serves in turn,
    // as a worker (it may have been the reader before the pool shrank).
    askSlice(false);
    _em_dest_t record{};
    udp_task task{};
    std::unique_lock<std::recursive_mutex> job(jobLock_);
    if (timers_.query(&record)) {
        job.unlock();
        record.handler(&record);
        return true;
    }
    record.data = &task;
    const int produced = WaitEvents(record, task);
    job.unlock();
    if (produced == 1) serve(record, task);
    return true;
}

bool VSocketPool::drainJob() {
    // Draining: only queued events are served, and a worker ends when none is left.
    askSlice(false);
    _em_dest_t record{};
    std::unique_lock<std::recursive_mutex> job(jobLock_);
    const bool taken = PopFirstIntermoduleTask(record);
    job.unlock();
    if (!taken) return false;
    if (record.handler != nullptr) record.handler(&record);
    return true;
}

void VSocketPool::readJob() {
    askSlice(true);
    std::lock_guard<std::recursive_mutex> job(jobLock_);
    if (closing_) return;
    const int slot = Select(true);
    if (slot > 0) ReadStreamAhead(slot);
    const size_t waiting = readAheadDatagrams();
    if (waiting != 0) announceWork(waiting);
}

void VSocketPool::serveJob() {
    askSlice(false);
    uint64_t seen;
    {
        std::lock_guard<std::mutex> guard(serveLock_);
        seen = workSeq_;
    }
    // A worker that comes free is running already, while the reader may
    // still wait for a processor after its wake: what has arrived since is
    // read now.
    const size_t read = DrainReadySockets();
    if (read > 1) announceWork(read - 1);
    _em_dest_t record{};
    udp_task task{};
    if (!takeWork(record, task)) {
        {
            // At most a second: a due timer wakes nobody, and a stopping
            // pool's workers must come back to their loop.
            std::unique_lock<std::mutex> guard(serveLock_);
            ++idle_;
            serveWake_.wait_for(guard, std::chrono::seconds(1), [&] { return workSeq_ != seen || closing_; });
            --idle_;
        }
        if (closing_ || !takeWork(record, task)) return;
    }
    serve(record, task);
}

bool VSocketPool::takeWork(_em_dest_t& record, udp_task& task) {
    // A due timer first, then what was read, in arrival order, then a queued event.
    if (timers_.query(&record)) return true;
    record.data = &task;
    return TakeReadAhead(task, record) || PopFirstIntermoduleTask(record);
}

void VSocketPool::serve(const _em_dest_t& record, udp_task& task) {
    if (record.handler != nullptr)
        record.handler(&record);
    else if (task.buffer != nullptr)
        EM_FreeData(task.buffer);
}

int VSocketPool::Select(bool reader) {
    std::vector<pollfd>& fds = watched_;
    std::vector<int>& owners = watchedSlots_;
    int timeout = 1000;
    bool full = false;
    {
        std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
        {
            std::lock_guard<InheritingRecursiveMutex> read(readLock_);
            // With datagrams read ahead the wait only looks: they are served at once.
            if (!readAhead_.empty() && !reader) timeout = 0;
            full = readAhead_.size() >= kMaxReadAhead;
        }
        // A datagram per wait is the common case; the set itself changes rarely.
        if (watchedVersion_ != setVersion_) {
            watchedVersion_ = setVersion_;
            fds.clear();
            owners.clear();
            fds.push_back({pipe_[0], POLLIN, 0});
            owners.push_back(0);
            fds.push_back({changes_, POLLIN, 0});  // poll passes over a -1
            owners.push_back(0);
            fds.push_back({readerWake_, POLLIN, 0});
            owners.push_back(0);
            for (size_t slot = 1; slot < slots_.size(); ++slot) {
                const TSocket* sock = slots_[slot];
                if (sock == nullptr || sock->fd == -1) continue;
                if (sock->type == Datagram) {
                    fds.push_back({sock->fd, POLLIN, 0});
                } else if (sock->connected) {
                    fds.push_back({sock->fd, POLLIN | POLLPRI, 0});
                } else {
                    continue;
                }
                owners.push_back(static_cast<int>(slot));
            }
        }
    }
    // The reader does not watch the queue (the serving workers are told of
    // events directly), nor the sockets while the read-ahead is full: poll
    // passes over a negative descriptor.
    auto skipped = [&](size_t i) { return reader && (i == 0 || (i >= 3 && full)); };
    for (size_t i = 0; i < fds.size(); ++i)
        if (skipped(i)) fds[i].fd = ~fds[i].fd;
    // poll rather than select: descriptors above 1023 are common in a busy daemon.
    int ready;
    do {
        ready = poll(fds.data(), fds.size(), timeout);
    } while (ready < 0 && errno == EINTR && !closing_);
    for (size_t i = 0; i < fds.size(); ++i)
        if (skipped(i)) fds[i].fd = ~fds[i].fd;

    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    if (ready <= 0) {
        if (readAheadDatagrams() != 0) return kReadAhead;
        return ready < 0 ? kWaitFailed : kWaitTimeout;
    }
    // A slot counts only while it still holds the descriptor that was watched.
    auto still = [this, &fds, &owners](size_t i) -> TSocket* {
        TSocket* sock = slotAt(owners[i]);
        return sock != nullptr && sock->fd == fds[i].fd ? sock : nullptr;
    };
    for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLPRI) == 0) continue;
        if (TSocket* sock = still(i)) {
            // Urgent data is not part of our streams: close, and let this job's
            // read deliver the closed-socket notice at once.
            closeSlotSocket(*sock);
            return owners[i];
        }
    }
    // Every readable datagram socket is drained, lowest slot first, behind
    // what earlier waits read ahead; a stream slot is read by this job itself.
    int stream = 0;
    for (size_t i = 3; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        TSocket* sock = still(i);
        if (sock == nullptr) continue;
        if (sock->type == Datagram)
            DrainUdpSocket(owners[i], *sock);
        else if (stream == 0)
            stream = owners[i];
    }
    for (size_t i = 1; i <= 2; ++i) {
        // The set changed (the next wait watches the new one), or the reader
        // was woken.
        uint64_t count;
        if ((fds[i].revents & POLLIN) && read(fds[i].fd, &count, sizeof count) < 0) {
            // Already read: nothing to clear.
        }
    }
    if (stream != 0) return stream;
    if (readAheadDatagrams() != 0) return kReadAhead;
    if (fds[0].revents & POLLIN) return kQueueReady;
    return kWaitTimeout;
}

int VSocketPool::WaitEvents(_em_dest_t& record, udp_task& task) {
    const int result = Select(false);
    if (result == kQueueReady) return PopFirstIntermoduleTask(record) ? 1 : 0;
    if (result == kReadAhead) return TakeReadAhead(task, record) ? 1 : 0;
    if (result <= 0) return result;
    return TryRead(result, task, record);
}

bool VSocketPool::PutEvent(unsigned limit, const _em_dest_t& event) {
    {
        std::lock_guard<std::recursive_mutex> guard(queueLock_);
        // Checked under the queue lock: a draining worker decides to end under the
        // same lock, so an accepted event is never left behind.
        if (closing_) return false;
        if (limit != 0 && queue_.size() > limit) return false;
        const bool wasEmpty = queue_.empty();
        queue_.push_back(new _em_dest_t(event));
        if (wasEmpty) {
            // One byte in the pipe while the queue is not empty keeps the waiter waking.
            const char byte = '1';
            if (write(pipe_[1], &byte, 1) < 0) {
                // The waiter still finds the event within a second of the next wake.
            }
        }
    }
    announceWork(1);
    return true;
}

bool VSocketPool::PopFirstIntermoduleTask(_em_dest_t& record) {
    _em_dest_t* event;
    {
        std::lock_guard<std::recursive_mutex> guard(queueLock_);
        if (queue_.empty()) return false;
        event = queue_.front();
        queue_.pop_front();
        if (queue_.empty()) {
            char byte;
            if (read(pipe_[0], &byte, 1) < 0) {
                // An unread byte only costs one empty wake.
            }
        }
    }
    record = *event;
    delete event;
    if (record.handler == nullptr) record.handler = LookupKernProc(record.destination);
    return true;
}

size_t VSocketPool::readAheadDatagrams() {
    std::lock_guard<InheritingRecursiveMutex> guard(readLock_);
    return readAhead_.size();
}

size_t VSocketPool::queuedEvents() {
    std::lock_guard<std::recursive_mutex> guard(queueLock_);
    return queue_.size();
}

int VSocketPool::wakePipeBytes() {
    int bytes = 0;
    if (pipe_[0] == -1 || ioctl(pipe_[0], FIONREAD, &bytes) != 0) return -1;
    return bytes;
}

bool VSocketPool::AddEntryPoint(int moduleId, em_handler_t handler) {
    if (moduleId == 0) return false;
    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    for (TModule& module : modules_) {
        if (module.id == 0) {
            module = {moduleId, handler};
            return true;
        }
    }
    modules_.push_back({moduleId, handler});
    return true;
}

bool VSocketPool::DelEntryPoint(int moduleId) {
    if (moduleId == 0) return false;
    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    for (TModule& module : modules_) {
        if (module.id == moduleId) {
            module = {};
            return true;
        }
    }
    return false;
}

em_handler_t VSocketPool::LookupKernProc(int moduleId) {
    if (moduleId == 0) return nullptr;
    std::lock_guard<InheritingRecursiveMutex> guard(socketLock_);
    for (const TModule& module : modules_)
        if (module.id == moduleId) return module.handler;
    return nullptr;
}

bool VSocketPool::SyncModuleCall(int source, int destination, int value, void* data, int* found) {
    em_handler_t handler = LookupKernProc(destination);
    if (handler != nullptr) {
        // Runs on the caller's thread, which the flag word tells the handler.
        const _em_dest_t record{source, destination, value, data, handler, 1};
        handler(&record);
    }
    const bool ran = handler != nullptr;
    if (found != nullptr) *found = ran ? 1 : 0;
    return ran;
}
