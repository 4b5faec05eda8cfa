// The views' pass loop (see runPasses in monitor_sync.h).
#include <chrono>
#include <thread>

#include "cmdlink/session.h"
#include "sawatch/monitor_main.h"
#include "sawatch/monitor_sync.h"

namespace MON {

namespace {
void idleWait() { std::this_thread::sleep_for(std::chrono::milliseconds(kIdlePassWaitMs)); }
}  // namespace

void runPasses(synchronizable_t* const* items, size_t count, BridgeSession* session, IdlePass idle) {
    if (idle == nullptr) idle = idleWait;
    if (session == nullptr) return;
    typedef std::chrono::steady_clock clock;
    clock::time_point lastFinish = clock::now();
    for (;;) {
        uint32_t waiting = 0;
        uint32_t finished = 0;
        for (size_t i = 0; i < count; ++i) {
            uint32_t finishedHere = 0;
            waiting += items[i]->processRequests(session, &finishedHere);
            finished += finishedHere;
        }
        if (waiting == 0 || session->ErrorStateValue() != BridgeSession::ErrNone) return;
        const clock::time_point now = clock::now();
        if (finished != 0) {
            lastFinish = now;
            continue;
        }
        // Nothing finished: a refused list request or items answered empty.
        // The bound is the session's own time-out, as for a reply that never comes.
        if (now - lastFinish >= std::chrono::seconds(session->Timeout())) ClientBridgeTimeoutHandler();
        idle();
    }
}

}  // namespace MON
