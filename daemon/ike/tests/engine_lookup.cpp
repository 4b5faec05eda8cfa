// The message lookup of the one-process tests: both fake versions answer
// the SA the test named (a host program links its own lookup over the table).
#include "engine_version.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_version.h"

namespace {
IkeSa* messageSa(IkeInMessage*) {
    IkeSa* sa = ikt::g_messageSa;
    return sa != nullptr && ikeSaList.addRef(sa) ? sa : nullptr;
}
const bool g_lookupSet = (ikt::fakeVersion1.getSa = messageSa, ikt::fakeVersion2.getSa = messageSa, true);
}  // namespace
