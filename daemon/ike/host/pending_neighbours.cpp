// What the IKE engine asks of the daemon's parts that are not built yet: the
// configuration address server. Until it joins the daemon it has nothing to
// give: no address to lease, so the engine refuses what needs one. Each goes from here when its part brings its own
// definition; the daemon's host table (ike_host.cpp) forwards to them.
#include "ike/ike_neighbours.h"

namespace LPCFG {
bool lpIkeCfgProvideParams(const IKE_RULE_ID&, const IkeId&, const TLogIdent&) { return false; }
bool lpIkeCfgForceParams(const IKE_RULE_ID&, const IkeId&, const IkeSimpleTrSel*, const TLogIdent&) { return false; }
bool lpIkeCfgServerSyncParams(const IkeId&, const IkeIpPort&, const IKE_RULE_ID&, uint32_t, const TLogIdent&) {
    return false;
}
void lpIkeCfgServerReleaseParams(uint64_t, const char*, const TLogIdent&) {}
// No addresses to confirm: the query ends with nothing given.
void queryConfirmIkeCfgParams(IkeQueryConfirmIkeCfgParams& query) { query.done(0, 0); }
// No lease to give: the query ends with no attribute added.
void queryGetIkeCfgParams(IkeQueryGetIkeCfgParams& query) { query.done(0, 0); }
}  // namespace LPCFG
