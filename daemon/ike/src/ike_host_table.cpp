// The engine's host table: empty but for the two entries with a default,
// until tunneld or a test fills it.
#include "ike/ike_host.h"

namespace {
uint32_t noOutSa(IkeProtocolNumber, uint32_t) { return 0; }
void closeNothing(CRD_HANDLE&) {}

constexpr IkeHostOps defaults() {
    IkeHostOps ops{};
    ops.sadbGetOutSa = noOutSa;
    ops.closeCredential = closeNothing;
    return ops;
}

// Constant-initialised, so that a test's entries set at static start-up
// find it in place whatever the order of initialisation.
IkeHostOps g_host = defaults();
}  // namespace

const IkeHostOps& ikeHost() { return g_host; }

IkeHostOps& ikeHostTable() { return g_host; }
