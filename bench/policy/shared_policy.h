// The parsed policy a benchmark's threads share: the first thread makes it
// before the timed loop (skipping the run when it does not parse) and
// removes it after.
#pragma once

#include <benchmark/benchmark.h>

template <class Active>
void startShared(benchmark::State& state, Active*& active) {
    if (state.thread_index() == 0) {
        active = new Active((int)state.range(0));
        if (!active->ok) state.SkipWithError("the policy does not parse");
    }
}

template <class Active>
void stopShared(benchmark::State& state, Active*& active) {
    if (state.thread_index() == 0) {
        delete active;
        active = nullptr;
    }
}
