// Lock wrappers used everywhere in the system, only through their scoped guards,
// so that every way out of a block (exceptions included) releases the lock.
// All mutexes are recursive; no result of a lock call is examined.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace basekit {

namespace detail {
inline void initRecursiveMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}
}  // namespace detail

class ObjectLevelLockable {
public:
    ObjectLevelLockable() { detail::initRecursiveMutex(&mutex_); }
    ~ObjectLevelLockable() { pthread_mutex_destroy(&mutex_); }
    ObjectLevelLockable(const ObjectLevelLockable&) = delete;
    ObjectLevelLockable& operator=(const ObjectLevelLockable&) = delete;

    class Lock {
    public:
        explicit Lock(const ObjectLevelLockable& owner) : mutex_(&owner.mutex_) { pthread_mutex_lock(mutex_); }
        ~Lock() { pthread_mutex_unlock(mutex_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pthread_mutex_t* mutex_;
    };

private:
    // Mutable so that const members of a deriving class can lock.
    mutable pthread_mutex_t mutex_;
};

class ReadWriteLockable {
public:
    ReadWriteLockable() { pthread_rwlock_init(&lock_, nullptr); }
    ~ReadWriteLockable() { pthread_rwlock_destroy(&lock_); }
    ReadWriteLockable(const ReadWriteLockable&) = delete;
    ReadWriteLockable& operator=(const ReadWriteLockable&) = delete;

    class ReadLock {
    public:
        explicit ReadLock(const ReadWriteLockable& owner) : lock_(&owner.lock_) { pthread_rwlock_rdlock(lock_); }
        ~ReadLock() { pthread_rwlock_unlock(lock_); }
        ReadLock(const ReadLock&) = delete;
        ReadLock& operator=(const ReadLock&) = delete;

    private:
        pthread_rwlock_t* lock_;
    };

    // Shared or exclusive, as the taker chooses (one holder type for both).
    class Lock {
    public:
        Lock(const ReadWriteLockable& owner, bool exclusive) : lock_(&owner.lock_) {
            if (exclusive)
                pthread_rwlock_wrlock(lock_);
            else
                pthread_rwlock_rdlock(lock_);
        }
        ~Lock() { pthread_rwlock_unlock(lock_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pthread_rwlock_t* lock_;
    };

    // Not re-entrant: the holder must not take the same lock again.
    class WriteLock {
    public:
        explicit WriteLock(const ReadWriteLockable& owner) : lock_(&owner.lock_) { pthread_rwlock_wrlock(lock_); }
        ~WriteLock() { pthread_rwlock_unlock(lock_); }
        WriteLock(const WriteLock&) = delete;
        WriteLock& operator=(const WriteLock&) = delete;

    private:
        pthread_rwlock_t* lock_;
    };

private:
    mutable pthread_rwlock_t lock_;
};

class ConditionVariable {
public:
    ConditionVariable() {
        detail::initRecursiveMutex(&mutex_);
        pthread_cond_init(&cond_, nullptr);
    }
    ~ConditionVariable() {
        pthread_cond_destroy(&cond_);
        pthread_mutex_destroy(&mutex_);
    }
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // Waiting releases the mutex once: wait only while holding it exactly once.
    class Lock {
    public:
        explicit Lock(ConditionVariable& cv) : cv_(&cv) { pthread_mutex_lock(&cv_->mutex_); }
        ~Lock() { pthread_mutex_unlock(&cv_->mutex_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        void Wait() { pthread_cond_wait(&cv_->cond_, &cv_->mutex_); }

        // Deadline is now in whole calendar seconds plus the given number, so the
        // real wait lies between seconds - 1 and seconds. True when woken.
        bool TimedWait(int seconds) {
            struct timespec deadline;
            deadline.tv_sec = time(nullptr) + seconds;
            deadline.tv_nsec = 0;
            return pthread_cond_timedwait(&cv_->cond_, &cv_->mutex_, &deadline) != ETIMEDOUT;
        }

        void NotifyOne() { pthread_cond_signal(&cv_->cond_); }
        void NotifyAll() { pthread_cond_broadcast(&cv_->cond_); }

    private:
        ConditionVariable* cv_;
    };

private:
    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
};

}  // namespace basekit
