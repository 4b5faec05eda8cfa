// The receivers of kernel events the kernel-link benchmarks hand on to (the
// SA and filter databases', the interfaces manager's names): the tests' ones,
// which do nothing, but an SA destroy goes to the hook when one is set.
#pragma once

#include "kernel/kern_receivers.h"

extern void (*bench_on_sa_destroyed)(const _destroyed_sa_info* info);
