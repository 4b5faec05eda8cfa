// The base of every worker-thread pool: a derived pool supplies one job,
// the base creates, counts, resizes, stops and joins the workers.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <mutex>
#include <vector>

class VThreadPool {
public:
    // How stopThreads ends the workers; any other value: join nothing, return at once.
    enum StopMode_t : int { StopJoin = 0, StopSleep = 1, StopReturn = 2 };

    VThreadPool();
    virtual ~VThreadPool();
    VThreadPool(const VThreadPool&) = delete;
    VThreadPool& operator=(const VThreadPool&) = delete;

    // Starts n workers on an idle pool; false (and nothing created) when running.
    bool startThreads(unsigned n);
    // Brings a running pool to n workers (shrinking restarts it); true when n differed.
    bool resizeThreads(unsigned n);
    // Clears the running flag and ends the workers as the mode says; true when none is alive.
    bool stopThreads(StopMode_t mode);
    // Joins every worker without touching the running flag; true when none is alive.
    bool waitThreads();
    // True when every created worker has entered its loop.
    bool ready();

    unsigned threadCount();
    unsigned liveCount();

protected:
    // One job on the calling worker; false ends this worker. `live` is the live
    // count seen after the previous job, 0 in the first one.
    virtual bool doThreadJob(unsigned live);
    // Called before every join so that a derived pool can wake blocked workers.
    virtual void doCloseThreads();

private:
    struct thread_t {
        pthread_t handle;
    };

    static void* ThreadEntry(void* pool);
    // Creates one worker and lists it; caller holds the pool lock.
    bool createWorker();
    // Takes the thread list out of the pool (clearing the running flag in the
    // same step when asked), wakes the workers and joins them.
    void joinAll(bool stop);

    bool running_ = false;
    uint32_t live_ = 0;
    std::vector<thread_t> threads_;
    std::recursive_mutex lock_;
};
