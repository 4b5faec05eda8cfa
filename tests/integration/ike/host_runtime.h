// What a host program of the IKE engine runs beside it: the log queue's
// timers, the clock thread that runs them and the engine's timers, the one
// local address the socket manager binds, and the wake-up that makes the
// event manager's waiting worker watch newly added sockets.
#pragma once

#include <stdint.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ike/ike_timer.h"
#include "journal/log_queue.h"
#include "policy/lp_cfg_services.h"
#include "reactor.h"

namespace khost {

// The log queue's timers, run by the ticker.
inline std::mutex g_logTimersLock;
inline std::set<service_timer_t*> g_logTimers;
inline int setLogTimer(service_timer_t* t) {
    std::lock_guard<std::mutex> lock(g_logTimersLock);
    return g_logTimers.insert(t).second ? 1 : 0;
}
inline int delLogTimer(service_timer_t* t) {
    std::lock_guard<std::mutex> lock(g_logTimersLock);
    g_logTimers.erase(t);
    return 0;
}
inline void runLogTimers() {
    std::vector<service_timer_t*> due;
    {
        std::lock_guard<std::mutex> lock(g_logTimersLock);
        const uint32_t now = (uint32_t)time(nullptr);
        for (auto it = g_logTimers.begin(); it != g_logTimers.end();)
            if ((*it)->due <= now) {
                due.push_back(*it);
                it = g_logTimers.erase(it);
            } else {
                ++it;
            }
    }
    for (service_timer_t* t : due) t->callback(t);
}

// The host's one local address.
struct OneAddress : VNetworkInterfacesManager {
    uint32_t address = 0;
    unsigned FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t) override { return names.size(); }
    void GetAllLocalAddresses(std::vector<uint32_t>& out) override { out = {address}; }
    uint32_t GetAnyLocalIP() override { return address; }
};

// The host's clock thread: every 100 ms the log queue's due timers, the
// engine's timers once a second.
class Ticker {
public:
    Ticker() : thread_([this] { run(); }) {}
    ~Ticker() {
        {
            std::lock_guard<std::mutex> l(lock_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> l(lock_);
        time_t last = time(nullptr);
        while (!wake_.wait_for(l, std::chrono::milliseconds(100), [this] { return stop_; })) {
            l.unlock();
            runLogTimers();
            const time_t now = time(nullptr);
            if (now != last) {
                last = now;
                timerService.tickTimer();
            }
            l.lock();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// The pool's waiting worker watches the sockets it knew when it began to
// wait: one call through the pool wakes it, and every wait after the call
// ran watches the new sockets too (up to 30 s for the call to run).
inline void watchNewSockets() {
    std::mutex m;
    std::condition_variable cv;
    bool ran = false;
    struct Wake {
        std::mutex* m;
        std::condition_variable* cv;
        bool* ran;
    } wake{&m, &cv, &ran};
    EM_AsyncCall(
        [](const _em_dest_t* e) {
            auto* w = static_cast<Wake*>(e->data);
            std::lock_guard<std::mutex> l(*w->m);
            *w->ran = true;
            w->cv->notify_all();
        },
        &wake);
    std::unique_lock<std::mutex> l(m);
    cv.wait_for(l, std::chrono::seconds(30), [&] { return ran; });
}

}  // namespace khost
