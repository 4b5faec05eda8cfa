#include "thread_pool.h"

#include <unistd.h>

namespace {
constexpr size_t kWorkerStackSize = 1048576;
}

VThreadPool::VThreadPool() = default;

VThreadPool::~VThreadPool() {
    // Runs with the base operations in force: a derived pool has already
    // ended its workers in its own shutdown.
    stopThreads(StopJoin);
}

bool VThreadPool::doThreadJob(unsigned) { return true; }

void VThreadPool::doCloseThreads() {}

void* VThreadPool::ThreadEntry(void* arg) {
    auto* pool = static_cast<VThreadPool*>(arg);
    {
        // Taking the lock first also makes the worker wait until the start has
        // decided the running flag.
        std::lock_guard<std::recursive_mutex> guard(pool->lock_);
        ++pool->live_;
    }
    bool more = pool->doThreadJob(0);
    while (more) {
        unsigned live;
        {
            std::lock_guard<std::recursive_mutex> guard(pool->lock_);
            if (!pool->running_) break;
            live = pool->live_;
        }
        more = pool->doThreadJob(live);
    }
    std::lock_guard<std::recursive_mutex> guard(pool->lock_);
    --pool->live_;
    return nullptr;
}

bool VThreadPool::createWorker() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE) == 0 &&
              pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM) == 0 &&
              pthread_attr_setstacksize(&attr, kWorkerStackSize) == 0;
    thread_t thread{};
    if (ok) ok = pthread_create(&thread.handle, &attr, &VThreadPool::ThreadEntry, this) == 0;
    pthread_attr_destroy(&attr);
    if (ok) threads_.push_back(thread);
    return ok;
}

bool VThreadPool::startThreads(unsigned n) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (running_) return false;
    for (unsigned i = 0; i < n; ++i) {
        if (!createWorker()) {
            // The workers already created find the flag false after their first job.
            running_ = false;
            return false;
        }
    }
    running_ = true;
    return true;
}

bool VThreadPool::resizeThreads(unsigned n) {
    std::unique_lock<std::recursive_mutex> guard(lock_);
    if (!running_) return false;
    const size_t current = threads_.size();
    const bool changed = n != current;
    if (n > current) {
        for (size_t i = current; i < n; ++i) createWorker();  // a failed worker is skipped
    } else if (n < current) {
        guard.unlock();
        stopThreads(StopJoin);
        startThreads(n);
    }
    return changed;
}

void VThreadPool::joinAll(bool stop) {
    std::vector<thread_t> taken;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (stop) running_ = false;
        taken.swap(threads_);
    }
    doCloseThreads();
    for (thread_t& thread : taken) pthread_join(thread.handle, nullptr);
}

bool VThreadPool::stopThreads(StopMode_t mode) {
    if (mode == StopJoin) {
        joinAll(true);
    } else {
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            running_ = false;
        }
        if (mode == StopSleep) sleep(1);
    }
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return live_ == 0;
}

bool VThreadPool::waitThreads() {
    joinAll(false);
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return live_ == 0;
}

bool VThreadPool::ready() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return live_ == threads_.size();
}

unsigned VThreadPool::threadCount() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return static_cast<unsigned>(threads_.size());
}

unsigned VThreadPool::liveCount() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return live_;
}
