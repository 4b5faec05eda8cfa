// What the IKE engine asks of the daemon's parts that are not built yet: the
// cluster, and the address server's cluster synchronisation of a lease.
// Until each part joins the daemon it has nothing to give: nothing to export
// and no lease to take over, so the engine refuses what needs them. Each goes
// from here when its part brings its own definition; the daemon's host table
// (ike_host.cpp) forwards to them.
#include "ike/ike_neighbours.h"

namespace HA {
IkeSaStorageExport* haExportIkeSa(const uint64_t&, uint32_t) { return nullptr; }
IkeSaStorageExport* haUpdateIkeSa(const uint64_t&) { return nullptr; }
void haDeleteIkeSa(const uint64_t&) {}
}  // namespace HA

namespace LPCFG {
bool lpIkeCfgServerSyncParams(const IkeId&, const IkeIpPort&, const IKE_RULE_ID&, uint32_t, const TLogIdent&) {
    return false;
}
}  // namespace LPCFG
