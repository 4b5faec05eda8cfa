// What the kernel-link benchmarks add to the tests' receivers
// (daemon/sadb/tests/host_receivers.cpp): an SA destroy goes to the hook when
// one is set, and the interfaces manager's names.
#include "receivers.h"

#include <stdio.h>

void (*bench_on_sa_destroyed)(const _destroyed_sa_info* info);

namespace {
void sa_destroyed(const _destroyed_sa_info* info) {
    if (bench_on_sa_destroyed) bench_on_sa_destroyed(info);
}
int interface_name(char* buffer, size_t size, unsigned position) {
    return snprintf(buffer, size, "%s:", position == 1 ? "lan" : "");
}
}  // namespace

const bool g_benchReceivers = [] {
    KernReceiverOps& table = kernReceiverTable();
    table.LPSADB_sa_destroyed_wrapper = sa_destroyed;
    table.LPSADB_ike_sa_ref_updated = [] {};
    table.print_logical_itf_name = interface_name;
    return true;
}();
