// The engine's clock (seconds of the time of day). Tests put a fake clock in
// its place; the sending, deadline and timer code all read it here.
#pragma once

#include <time.h>

typedef time_t (*IkeClockFn)();
typedef long (*IkeFractionFn)();

// The current second.
time_t ikeNow();
// The nanoseconds of the current second gone by. A test's clock without a
// fraction stands at the start of its seconds (0).
long ikeNowFraction();
// Replaces the clock and its fraction (null: the system's). Not thread-safe
// against readers: set it before the engine runs.
void ikeSetClock(IkeClockFn clock, IkeFractionFn fraction = nullptr);
