// The host bindings of the fuzz target: nothing to send to, no policy names,
// no certificates (a DN is printed as hex).
#include "ike/ike_host.h"

int sendOutMessage(const IkeIpPort&, const IkeIpPort&, const uint8_t*, uint32_t) { return 0; }
bool printDN(const uint8_t*, uint32_t, std::string&) { return false; }
void lpLogIkeRuleName(const IKE_RULE_ID&, TLogMessage&) {}
void lpLogIPsecRuleName(const IPSEC_RULE_ID&, TLogMessage&) {}
void lpLogFilterName(const FILTER_ID&, TLogMessage&) {}
bool getRandomData(uint8_t*, uint32_t) { return false; }
void queryFormCertList(IkeQueryFormCertList& q) { q.done(0, 0); }
void queryFormCertRequestList(IkeQueryFormCertRequestList& q) { q.done(0, 0); }
void queryConfirmIkeCfgParams(IkeQueryConfirmIkeCfgParams& q) { q.done(0, 0); }
namespace CM {
bool GetPresharedKeyByName(const std::string&, std::string&) { return false; }
}  // namespace CM
