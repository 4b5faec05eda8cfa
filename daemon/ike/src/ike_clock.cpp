#include "ike/ike_clock.h"

namespace {
IkeClockFn g_clock = nullptr;
}

time_t ikeNow() { return g_clock != nullptr ? g_clock() : time(nullptr); }

void ikeSetClock(IkeClockFn clock) { g_clock = clock; }
