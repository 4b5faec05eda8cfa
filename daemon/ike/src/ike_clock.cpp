#include "ike/ike_clock.h"

namespace {
IkeClockFn g_clock = nullptr;
IkeFractionFn g_fraction = nullptr;
}  // namespace

time_t ikeNow() { return g_clock != nullptr ? g_clock() : time(nullptr); }

long ikeNowFraction() {
    if (g_clock != nullptr) return g_fraction != nullptr ? g_fraction() : 0;
    // The coarse clock is the one time() reads: its fraction belongs to the
    // second ikeNow gives.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return ts.tv_nsec;
}

void ikeSetClock(IkeClockFn clock, IkeFractionFn fraction) {
    g_clock = clock;
    g_fraction = fraction;
}
