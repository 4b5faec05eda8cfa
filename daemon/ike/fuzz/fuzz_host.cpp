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
bool GetPresharedKeyByName(const std::string&, secret::String&) { return false; }
}  // namespace CM

// The SA core's neighbours: no policy, no SA database, no cluster, no
// listeners (the checks reach none of them). No IKE version is registered:
// a target that runs one registers it.
int lpGetLogLevel(const IKE_RULE_ID&) { return 0; }
bool lpValidIkeRule(const IKE_RULE_ID&) { return false; }
bool lpGetIkeRuleAsInitiator(IkeVersion, IkeSaGoal, const IPSEC_RULE_ID&, IKE_RULE_ID&) { return false; }
bool lpGetIkeAddrs(const IPSEC_RULE_ID&, const IKE_RULE_ID&, uint32_t, IkeIpPort&, IkeIpPort&) { return false; }
bool lpIkeCfgForceParams(const IKE_RULE_ID&, const IkeId&, const IkeSimpleTrSel*, const TLogIdent&) { return false; }
void lpIkeCfgReleaseParams(const IkeId&, const TLogIdent&) {}
bool lpSaveIkeSaOnClear(const uint64_t&, IkeSaInfoAccess&) { return false; }
void lpRebindIke1SaRule(const IkeSaInfo&, const IkeIdPtr&, const IkeIdPtr&, std::vector<IKE_RULE_ID>&) {}
void lpRebindIke2SaRule(const IkeSaInfo&, const IkeIdPtr&, const IkeIdPtr&, std::vector<IKE_RULE_ID>&) {}
bool lpSaveIkeRule(IkeData<28>&, const IKE_RULE_ID&) { return false; }
bool lpRestoreIkeRule(const uint8_t*, uint32_t, IKE_RULE_ID&) { return false; }
bool sadbExistsAnySa(const uint64_t&, const TLogIdent&) { return false; }
void sadbDeleteSaGroup(const uint64_t&, IkeDeleteSaReason, const TLogIdent&, const std::string&) {}
void sadbUpdateSaRef(const uint64_t&, const uint64_t&, const TLogIdent&) {}
void sadbUpdateRemoteIpPort(const uint64_t&, const IkeIpPort&, const TLogIdent&) {}
void sadbErrorCreateSaBundle(const FILTER_ID&, const IkeSimpleTrSel&, bool, const TLogIdent&, const std::string&) {}
unsigned sadbInSaStatus(IkeProtocolNumber, uint32_t) { return 0; }
// Two entries a program's own doubles may play instead (set in the table,
// which then keeps theirs): every peer alive, no SA reference.
namespace {
bool peerAlive(const uint64_t&, const TLogIdent&) { return true; }
uint64_t noSaref(const IkeIpPort&, IkeProtocolNumber, uint32_t) { return 0; }
}  // namespace
bool sadbGetSaList(const uint64_t&, std::vector<uint32_t>&, std::vector<uint32_t>&, std::vector<uint32_t>&,
                   const TLogIdent&) {
    return false;
}
IkeSaStorageExport* haExportIkeSa(const uint64_t&, uint32_t) { return nullptr; }
IkeSaStorageExport* haUpdateIkeSa(const uint64_t&) { return nullptr; }
void haDeleteIkeSa(const uint64_t&) {}
void infoNewIkeSa(const uint64_t&) {}
void infoGoneIkeSa(const uint64_t&) {}
void infoAccessIkeSa(IkeSaInfoAccess&, uint32_t) {}
void deletePmpSessionInfo(void*, const uint64_t&) {}
void endPmpSession(void*, const uint64_t&, const char*) {}
bool getLocalAddr(const IkeIpPort&, IkeIpPort&) { return false; }
void lpGetLocalIkePorts(std::vector<uint16_t>&) {}
void lpCreatePermanentSa() {}

// The host table's entries these doubles play.
const bool g_hostEntries = [] {
    IkeHostOps& table = ikeHostTable();
    table.sendOutMessage = sendOutMessage;
    table.printDN = printDN;
    table.lpLogIkeRuleName = lpLogIkeRuleName;
    table.lpLogIPsecRuleName = lpLogIPsecRuleName;
    table.lpLogFilterName = lpLogFilterName;
    table.getRandomData = getRandomData;
    table.queryFormCertList = queryFormCertList;
    table.queryFormCertRequestList = queryFormCertRequestList;
    table.queryConfirmIkeCfgParams = queryConfirmIkeCfgParams;
    table.GetPresharedKeyByName = CM::GetPresharedKeyByName;
    table.lpGetLogLevel = lpGetLogLevel;
    table.lpValidIkeRule = lpValidIkeRule;
    table.lpGetIkeRuleAsInitiator = lpGetIkeRuleAsInitiator;
    table.lpGetIkeAddrs = lpGetIkeAddrs;
    table.lpIkeCfgForceParams = lpIkeCfgForceParams;
    table.lpIkeCfgReleaseParams = lpIkeCfgReleaseParams;
    table.lpSaveIkeSaOnClear = lpSaveIkeSaOnClear;
    table.lpRebindIke1SaRule = lpRebindIke1SaRule;
    table.lpRebindIke2SaRule = lpRebindIke2SaRule;
    table.lpSaveIkeRule = lpSaveIkeRule;
    table.lpRestoreIkeRule = lpRestoreIkeRule;
    table.sadbExistsAnySa = sadbExistsAnySa;
    table.sadbDeleteSaGroup = sadbDeleteSaGroup;
    table.sadbUpdateSaRef = sadbUpdateSaRef;
    table.sadbUpdateRemoteIpPort = sadbUpdateRemoteIpPort;
    table.sadbErrorCreateSaBundle = sadbErrorCreateSaBundle;
    table.sadbInSaStatus = sadbInSaStatus;
    table.sadbGetSaList = sadbGetSaList;
    table.haExportIkeSa = haExportIkeSa;
    table.haUpdateIkeSa = haUpdateIkeSa;
    table.haDeleteIkeSa = haDeleteIkeSa;
    table.deletePmpSessionInfo = deletePmpSessionInfo;
    table.endPmpSession = endPmpSession;
    table.getLocalAddr = getLocalAddr;
    table.lpGetLocalIkePorts = lpGetLocalIkePorts;
    table.lpCreatePermanentSa = lpCreatePermanentSa;
    // Unless a program's own doubles set them first.
    if (table.sadbPeerAlive == nullptr) table.sadbPeerAlive = peerAlive;
    if (table.sadbGetSaref == nullptr) table.sadbGetSaref = noSaref;
    return true;
}();
