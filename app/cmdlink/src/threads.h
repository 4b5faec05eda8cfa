// Every bridge thread runs with a 1 MiB stack and system contention scope.
#pragma once

#include <pthread.h>

namespace cmdlink {

// Creates the thread; false when any step fails.
inline bool StartThread(pthread_t* thread, void* (*body)(void*), void* arg, bool detached) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, 1024 * 1024) == 0 &&
              pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM) == 0 &&
              pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE) == 0;
    pthread_t local;
    ok = ok && pthread_create(thread != nullptr ? thread : &local, &attr, body, arg) == 0;
    pthread_attr_destroy(&attr);
    return ok;
}

}  // namespace cmdlink
