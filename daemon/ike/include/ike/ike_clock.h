// The engine's clock (seconds of the time of day). Tests put a fake clock in
// its place; the sending, deadline and timer code all read it here.
#pragma once

#include <time.h>

typedef time_t (*IkeClockFn)();

// The current second.
time_t ikeNow();
// Replaces the clock (null: the system's). Not thread-safe against readers:
// set it before the engine runs.
void ikeSetClock(IkeClockFn clock);
