// A console program's exit as the session pool sees it: "Common" and
// "Certificates" sit in their slots, "Tokens" is locked out. After the pool
// is gone the program says so and waits for its standard input to end, so
// the test sees which connections the pool closed and which only the
// process's end would close.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "consolekit/sessions_pool.h"

namespace {

// The locker's session: it stays open until the process ends.
BridgeSession* lockedOut = nullptr;

void reportAndWait() {
    printf("pool gone\n");
    fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
}

}  // namespace

int main() {
    // Registered before the pool exists, so it runs after the pool's destructor.
    atexit(reportAndWait);
    SessionsPool& pool = SessionsPool::Instance();
    if (pool.GetSession(SESSION_LPARAMS) == nullptr || pool.GetSession(SESSION_CERTIFICATES) == nullptr ||
        (lockedOut = pool.LockSession(SESSION_TOKENS)) == nullptr)
        return 2;
    printf("sessions open\n");
    fflush(stdout);
    return 0;
}
