// What the IKE engine asks of the daemon's parts that are not built yet: the
// address server's cluster synchronisation of a lease. Until it joins the
// daemon it has nothing to give: no lease to take over, so the engine refuses
// what needs one. Each goes from here when its part brings its own
// definition; the daemon's host table (ike_host.cpp) forwards to them.
#include "ike/ike_neighbours.h"

namespace LPCFG {
bool lpIkeCfgServerSyncParams(const IkeId&, const IkeIpPort&, const IKE_RULE_ID&, uint32_t, const TLogIdent&) {
    return false;
}
}  // namespace LPCFG
