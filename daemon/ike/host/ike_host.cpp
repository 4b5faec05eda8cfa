// The daemon's host table of the IKE engine (ikeDaemonHost): each entry
// passes its arguments to the part of the daemon that serves it and returns
// its result; the few that decide something themselves say so.
#include "ike/ike_host.h"

#include "ike/ike1_main_mode.h"

#include "asn_oidmap.h"
#include "asn_printable.h"
#include "cp/cryptofront.h"
#include "ike/ike_neighbours.h"
#include "ike/ike_socket.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_credentials.h"
#include "policy/lp_cfg_permanent_sa.h"
#include "policy/lp_cfg_queries.h"
#include "reactor.h"

namespace {

// ---- sockets, random bytes, buffers, names ----

int sendOutMessage(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length) {
    IkeSocketManager* sockets = ikeSocketManager;
    if (sockets == nullptr) return -1;
    return sockets->SendMessage(remote, local, data, length) ? 0 : -1;
}

bool getLocalAddr(const IkeIpPort& remote, IkeIpPort& local) {
    IkeSocketManager* sockets = ikeSocketManager;
    return sockets != nullptr && sockets->GetLocalAddr(remote, local);
}

bool getRandomData(uint8_t* buffer, uint32_t length) { return CP_getRandomValue(buffer, length) == CP_OK; }

void msgFreeData(void* buffer) { EM_FreeData(buffer); }

bool printDN(const uint8_t* der, uint32_t length, std::string& out) {
    return asn_dn_to_printable(der, length, out, (PrintableDnOrder)0, OID_MAP_HANDLE_DEFAULT_FILE);
}

// ---- policy lookups ----

bool lpIkeCfgProvideParams(const IKE_RULE_ID& rule, const IkeId& peer, const IkeTrSel&, const TLogIdent& ident) {
    return LPCFG::lpIkeCfgProvideParams(rule, peer, ident);
}
bool lpIkeCfgRequestParams(const FILTER_ID&, const IPSEC_RULE_ID&, const IKE_RULE_ID&, const IkeId&, const TLogIdent&) {
    return false;
}
void lpIkeCfgReleaseParams(const IkeId& peer, const TLogIdent& ident) {
    LPCFG::lpIkeCfgServerReleaseParams(peer.idref(), "IKE SA removed", ident);
}
bool lpSaveIkeSaOnClear(const uint64_t&, IkeSaInfoAccess&) { return false; }
uint32_t lpRateIke1ProtoSet(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t protocols, const TLogIdent&) {
    return LPCFG::lpRateIke1ProtoSet(rule, type, protocols);
}
bool lpRateIke1SaTransform(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t index, uint32_t,
                           const Ike1IkeSaTransform& t, uint32_t& rating, const TLogIdent& ident) {
    if (type != IKE_XCHG_MAIN && type != IKE_XCHG_AGGRESSIVE) type = IKE_XCHG_MAIN;
    if (index == ~0u || (index == 0 && rule == IKE_RULE_ID_PMP))
        return LPCFG::lpValidateIke1SaTransform(rule, t, rating, ident);
    if (index == 0) return LPCFG::lpRateIke1SaTransform(rule, type, t, rating, ident);
    rating = IKE_RATING_WORST;
    return true;
}
bool lpRateIke2SaTransform(const IKE_RULE_ID& rule, uint32_t index, uint32_t, const Ike2IkeSaTransform& t,
                           uint32_t& rating, const TLogIdent& ident) {
    if (index == ~0u || (index == 0 && rule == IKE_RULE_ID_PMP))
        return LPCFG::lpValidateIke2SaTransform(rule, t, rating, ident);
    if (index == 0) return LPCFG::lpRateIke2SaTransform(rule, t, rating, ident);
    rating = IKE_RATING_WORST;
    return true;
}
bool lpGetIke1IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer,
                         const IkeSimpleTrSel& packet, IkeSimpleTrSel& proposed, bool flag, const TLogIdent& ident) {
    return LPCFG::lpGetIke1IPsecTrSel(filter, rule, peer.idref(), packet, proposed, flag, ident);
}
bool lpCheckIke1IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer,
                           const IkeSimpleTrSel& sel, bool flag, const TLogIdent&) {
    return LPCFG::lpCheckIke1IPsecTrSel(filter, rule, peer.idref(), sel, flag);
}
bool lpGetIke2FilterAndIPsecRule(const IKE_RULE_ID& rule, const IkeId& peer, uint32_t a, uint32_t b, IkeTrSel& sel,
                                 bool& narrowed, bool, FILTER_ID& filter, IPSEC_RULE_ID& ipsecRule,
                                 const TLogIdent& ident) {
    return LPCFG::lpGetIke2FilterAndIPsecRule(rule, peer, a, b, sel, narrowed, filter, ipsecRule, ident) > 1;
}
bool lpNarrowIke2IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeTrSel& sel, bool, bool flag,
                            IkeTrSel& narrowed, const TLogIdent& ident) {
    return LPCFG::lpNarrowIke2IPsecTrSel(filter, rule, sel, flag, narrowed, ident);
}
bool lpIPsecRuleProtoMulticore(const IPSEC_RULE_ID& rule, uint32_t protocols, IkeProtocol protocol) {
    return LPCFG::lpIPsecRuleProtoMulticore(rule, protocols, protocol);
}
bool lpRestoreIkeRule(const uint8_t* bytes, uint32_t length, IKE_RULE_ID& rule) {
    return LPCFG::lpRestoreIkeRule(bytes, length, rule);
}
void lpGetLocalIkePorts(std::vector<uint16_t>& ports) { LPCFG::get_local_ports_from_all_isakmp_rules(ports); }
void lpCreatePermanentSa() { LPCFG::create_permanent_sa(); }

// ---- queries ----

void queryMakeAuth(IkeQueryMakeAuth& query) { LPCFG::queryMakeAuth(query); }
// Both versions open credentials through the one policy query; the IKEv1
// query types differ only by name.
void queryOpenMyCredential(IkeSyncQuery& query) { LPCFG::queryOpenMyCredential(query); }
void queryOpenPeerCredential(IkeSyncQuery& query) { LPCFG::queryOpenPeerCredential(query); }
void ike1OpenMyCredential(IkeQueryOpenMyCredential& query) { LPCFG::queryOpenMyCredential(query); }
void ike1OpenPeerCredential(IkeQueryOpenPeerCredential& query) { LPCFG::queryOpenPeerCredential(query); }
void ike1VerifyAuth(IkeQueryVerifyAuth& query) { LPCFG::queryVerifyAuth(query); }
void queryVerifyAuth(IkeSyncQuery& query) { LPCFG::queryVerifyAuth(query); }

// ---- the SA database ----

uint32_t sadbGetInSa(const uint64_t& ref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t spi) {
    return LPSADB::sadbGetInSa(ref, peer, protocol, spi);
}
uint32_t sadbReserveSPI(IkeProtocolNumber protocol) {
    switch (protocol) {
        case IKE_PROTO_AH: return LPSADB::generateNewSPI_AH();
        case IKE_PROTO_ESP: return LPSADB::generateNewSPI_ESP();
        case IKE_PROTO_IPCOMP: return LPSADB::generateNewSPI_PCP();
        default: return 0;
    }
}
void sadbReleaseSPI(IkeProtocolNumber protocol, uint32_t spi) {
    if (protocol == IKE_PROTO_AH) LPSADB::deleteSPI_AH(spi);
    if (protocol == IKE_PROTO_ESP) LPSADB::deleteSPI_ESP(spi);
    if (protocol == IKE_PROTO_IPCOMP) LPSADB::deleteCPI((uint16_t)spi);
}

// ---- the names of the SA reports ----

void policyAlgName(uint32_t id, int kind, std::string& name) {
    LPCFG::getAlgName(id, (LPCFG::alg_type_t)kind, LPCFG::ALG_USER, name);
}

}  // namespace

const IkeHostOps ikeDaemonHost = [] {
    IkeHostOps ops{};
    ops.sendOutMessage = sendOutMessage;
    ops.printDN = printDN;
    ops.lpLogIkeRuleName = LPCFG::lpLogIkeRuleName;
    ops.lpLogIPsecRuleName = LPCFG::lpLogIPsecRuleName;
    ops.lpLogFilterName = LPCFG::lpLogFilterName;
    ops.getRandomData = getRandomData;
    ops.queryFormCertList = LPCFG::queryFormCertList;
    ops.queryFormCertRequestList = LPCFG::queryFormCertRequestList;
    ops.queryConfirmIkeCfgParams = LPCFG::queryConfirmIkeCfgParams;
    ops.queryGetIkeCfgParams = LPCFG::queryGetIkeCfgParams;
    ops.queryMakeAuth = queryMakeAuth;
    ops.queryProcessPMP = PMP::queryProcessPMP;
    ops.queryOpenMyCredential = queryOpenMyCredential;
    ops.queryOpenPeerCredential = queryOpenPeerCredential;
    ops.queryVerifyAuth = queryVerifyAuth;
    ops.closeCredential = LPCFG::closeCredential;
    ops.GetPresharedKeyByName = CM::GetPresharedKeyByName;
    ops.msgFreeData = msgFreeData;
    ops.lpGetIkeRuleAsResponder = LPCFG::lpGetIkeRuleAsResponder;
    ops.lpIkeCfgProvideParams = lpIkeCfgProvideParams;
    ops.lpIkeCfgServerSyncParams = LPCFG::lpIkeCfgServerSyncParams;
    ops.lpIkeCfgRequestParams = lpIkeCfgRequestParams;
    ops.lpRateIPsecProtoSet = LPCFG::lpRateIPsecProtoSet;
    ops.lpRateIPsecSaTransform = LPCFG::lpRateIPsecSaTransform;
    ops.lpGetIPsecProposal = LPCFG::lpGetIPsecProposal;
    ops.lpClarifyIke1RuleAsResponder = LPCFG::lpClarifyIke1RuleAsResponder;
    ops.lpRateIke1Exchange = LPCFG::lpRateIke1Exchange;
    ops.lpRateIke1ProtoSet = lpRateIke1ProtoSet;
    ops.lpRateIke1SaTransform = lpRateIke1SaTransform;
    ops.lpRateIke2SaTransform = lpRateIke2SaTransform;
    ops.lpGetIke1Proposal = LPCFG::lpGetIke1Proposal;
    ops.lpGetIke2Proposal = LPCFG::lpGetIke2Proposal;
    ops.lpGetIke1IPsecTrSel = lpGetIke1IPsecTrSel;
    ops.lpGetIke1FilterAndIPsecRule = LPCFG::lpGetIke1FilterAndIPsecRule;
    ops.lpCheckIke1IPsecTrSel = lpCheckIke1IPsecTrSel;
    ops.lpClarifyIke2RuleAsResponder = LPCFG::lpClarifyIke2RuleAsResponder;
    ops.lpRateIke2ProtoSet = LPCFG::lpRateIke2ProtoSet;
    ops.lpGetIke2IPsecTrSel = LPCFG::lpGetIke2IPsecTrSel;
    ops.lpGetIke2FilterAndIPsecRule = lpGetIke2FilterAndIPsecRule;
    ops.lpNarrowIke2IPsecTrSel = lpNarrowIke2IPsecTrSel;
    ops.lpIPsecRuleProtoMulticore = lpIPsecRuleProtoMulticore;
    ops.lpGetLogLevel = LPCFG::lpGetLogLevel;
    ops.lpValidIkeRule = LPCFG::lpValidIkeRule;
    ops.lpGetIkeRuleAsInitiator = LPCFG::lpGetIkeRuleAsInitiator;
    ops.lpGetIkeAddrs = LPCFG::lpGetIkeAddrs;
    ops.lpIkeCfgForceParams = LPCFG::lpIkeCfgForceParams;
    ops.lpIkeCfgReleaseParams = lpIkeCfgReleaseParams;
    ops.lpSaveIkeRule = LPCFG::lpSaveIkeRule;
    ops.lpRestoreIkeRule = lpRestoreIkeRule;
    ops.lpRebindIke1SaRule = LPCFG::lpRebindIke1SaRule;
    ops.lpRebindIke2SaRule = LPCFG::lpRebindIke2SaRule;
    ops.lpSaveIkeSaOnClear = lpSaveIkeSaOnClear;
    ops.sadbExistsAnySa = LPSADB::sadbExistsAnySa;
    ops.sadbDeleteSaGroup = LPSADB::sadbDeleteSaGroup;
    ops.sadbUpdateSaRef = LPSADB::sadbUpdateSaRef;
    ops.sadbUpdateRemoteIpPort = LPSADB::sadbUpdateRemoteIpPort;
    ops.sadbErrorCreateSaBundle = LPSADB::sadbErrorCreateSaBundle;
    ops.sadbInSaStatus = LPSADB::sadbInSaStatus;
    ops.sadbOutSaStatus = LPSADB::sadbOutSaStatus;
    ops.sadbCreateSaBundle = LPSADB::sadbCreateSaBundle;
    ops.sadbDeleteOutSa = LPSADB::sadbDeleteOutSa;
    ops.sadbDeleteInSa = LPSADB::sadbDeleteInSa;
    ops.sadbCheckForOutTraffic = LPSADB::sadbCheckForOutTraffic;
    ops.sadbPeerAlive = LPSADB::sadbPeerAlive;
    ops.sadbGetSaref = LPSADB::sadbGetSaref;
    ops.sadbGetInSa = sadbGetInSa;
    ops.sadbGetOutSa = LPSADB::sadbGetOutSa;
    ops.sadbGetIPsecProposal = LPSADB::sadbGetIPsecProposal;
    ops.sadbReserveSPI = sadbReserveSPI;
    ops.sadbReleaseSPI = sadbReleaseSPI;
    ops.sadbGetSaList = LPSADB::sadbGetSaList;
    ops.haExportIkeSa = HA::haExportIkeSa;
    ops.haUpdateIkeSa = HA::haUpdateIkeSa;
    ops.haDeleteIkeSa = HA::haDeleteIkeSa;
    ops.deletePmpSessionInfo = PMP::deletePmpSessionInfo;
    ops.endPmpSession = PMP::endPmpSession;
    ops.lpGetLocalIkePorts = lpGetLocalIkePorts;
    ops.lpCreatePermanentSa = lpCreatePermanentSa;
    ops.getLocalAddr = getLocalAddr;
    ops.policyStart = LPCFG::ike_init;
    ops.policyStop = LPCFG::ike_finit;
    ops.managementStart = PMP::init;
    ops.managementStop = PMP::finit;
    ops.sadbStart = LPSADB::ike_init;
    ops.sadbStop = LPSADB::ike_finit;
    ops.policyIkeRuleName = LPCFG::lpGetIkeRuleName;
    ops.policyAlgName = policyAlgName;
    ops.ike1OpenMyCredential = ike1OpenMyCredential;
    ops.ike1OpenPeerCredential = ike1OpenPeerCredential;
    ops.ike1VerifyAuth = ike1VerifyAuth;
    return ops;
}();
