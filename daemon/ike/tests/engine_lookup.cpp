// The message lookup of the one-process tests: getSA1/getSA2 answer the SA
// the test named (a host program links its own lookup over the table).
#include "engine_version.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_version.h"

namespace {
IkeSa* messageSa() {
    IkeSa* sa = ikt::g_messageSa;
    return sa != nullptr && ikeSaList.addRef(sa) ? sa : nullptr;
}
}  // namespace

IkeSa* getSA1(IkeInMessage*) { return messageSa(); }
IkeSa* getSA2(IkeInMessage*) { return messageSa(); }

