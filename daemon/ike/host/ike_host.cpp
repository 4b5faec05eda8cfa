// The daemon's host bindings of the IKE engine: each passes its arguments
// to the part of the daemon that serves it and returns its result; the few
// that decide something themselves say so.
#include "ike/ike_host.h"

#include "ike/ike1_main_mode.h"

#include "asn_oidmap.h"
#include "asn_printable.h"
#include "cp/cryptofront.h"
#include "ike/ike_neighbours.h"
#include "ike/ike_socket.h"
#include "policy/lp_cfg_credentials.h"
#include "policy/lp_cfg_permanent_sa.h"
#include "policy/lp_cfg_queries.h"
#include "reactor.h"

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

int lpGetLogLevel(const IKE_RULE_ID& rule) { return LPCFG::lpGetLogLevel(rule); }
bool lpValidIkeRule(const IKE_RULE_ID& rule) { return LPCFG::lpValidIkeRule(rule); }
void lpLogIkeRuleName(const IKE_RULE_ID& id, TLogMessage& message) { LPCFG::lpLogIkeRuleName(id, message); }
void lpLogIPsecRuleName(const IPSEC_RULE_ID& id, TLogMessage& message) { LPCFG::lpLogIPsecRuleName(id, message); }
void lpLogFilterName(const FILTER_ID& id, TLogMessage& message) { LPCFG::lpLogFilterName(id, message); }
bool lpGetIkeRuleAsResponder(IkeVersion version, IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote,
                             const IkeIdPtr& peer, IKE_RULE_ID& rule, const TLogIdent& ident) {
    return LPCFG::lpGetIkeRuleAsResponder(version, goal, local, remote, peer, rule, ident);
}
bool lpGetIkeRuleAsInitiator(IkeVersion version, IkeSaGoal goal, const IPSEC_RULE_ID& ipsecRule, IKE_RULE_ID& rule) {
    return LPCFG::lpGetIkeRuleAsInitiator(version, goal, ipsecRule, rule);
}
bool lpGetIkeAddrs(const IPSEC_RULE_ID& ipsecRule, const IKE_RULE_ID& rule, uint32_t index, IkeIpPort& local,
                   IkeIpPort& remote) {
    return LPCFG::lpGetIkeAddrs(ipsecRule, rule, index, local, remote);
}
bool lpIkeCfgProvideParams(const IKE_RULE_ID& rule, const IkeId& peer, const IkeTrSel&, const TLogIdent& ident) {
    return LPCFG::lpIkeCfgProvideParams(rule, peer, ident);
}
bool lpIkeCfgForceParams(const IKE_RULE_ID& rule, const IkeId& peer, const IkeSimpleTrSel* selector,
                         const TLogIdent& ident) {
    return LPCFG::lpIkeCfgForceParams(rule, peer, selector, ident);
}
bool lpIkeCfgServerSyncParams(const IkeId& peer, const IkeIpPort& address, const IKE_RULE_ID& rule, uint32_t lease,
                              const TLogIdent& ident) {
    return LPCFG::lpIkeCfgServerSyncParams(peer, address, rule, lease, ident);
}
bool lpIkeCfgRequestParams(const FILTER_ID&, const IPSEC_RULE_ID&, const IKE_RULE_ID&, const IkeId&, const TLogIdent&) {
    return false;
}
void lpIkeCfgReleaseParams(const IkeId& peer, const TLogIdent& ident) {
    LPCFG::lpIkeCfgServerReleaseParams(peer.idref(), "IKE SA removed", ident);
}
bool lpSaveIkeSaOnClear(const uint64_t&, IkeSaInfoAccess&) { return false; }
uint32_t lpRateIPsecProtoSet(const IPSEC_RULE_ID& rule, uint32_t protocols, const TLogIdent& ident) {
    return LPCFG::lpRateIPsecProtoSet(rule, protocols, ident);
}
uint32_t lpRateIPsecSaTransform(const IPSEC_RULE_ID& rule, uint32_t a, uint32_t b, const IkeIPsecSaTransform& t,
                                bool flag, uint32_t c, const TLogIdent& ident) {
    return LPCFG::lpRateIPsecSaTransform(rule, a, b, t, flag, c, ident);
}
bool lpGetIPsecProposal(const IPSEC_RULE_ID& rule, uint32_t index, IkeIPsecSaProposal& proposal, uint32_t a,
                        const TLogIdent& ident) {
    return LPCFG::lpGetIPsecProposal(rule, index, proposal, a, ident);
}
bool lpClarifyIke1RuleAsResponder(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote, const IkeIdPtr& peer,
                                  const Ike1IkeSaTransform& t, IKE_RULE_ID& rule, const TLogIdent& ident) {
    return LPCFG::lpClarifyIke1RuleAsResponder(goal, local, remote, peer, t, rule, ident);
}
uint32_t lpRateIke1Exchange(const IKE_RULE_ID& rule, IkeExchangeType type) {
    return LPCFG::lpRateIke1Exchange(rule, type);
}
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
bool lpGetIke1Proposal(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t index, Ike1IkeSaProposal& proposal,
                       const TLogIdent& ident) {
    return LPCFG::lpGetIke1Proposal(rule, type, index, proposal, ident);
}
bool lpGetIke2Proposal(const IKE_RULE_ID& rule, uint32_t index, Ike2IkeSaProposal& proposal, const TLogIdent& ident) {
    return LPCFG::lpGetIke2Proposal(rule, index, proposal, ident);
}
bool lpGetIke1IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer,
                         const IkeSimpleTrSel& packet, IkeSimpleTrSel& proposed, bool flag, const TLogIdent& ident) {
    return LPCFG::lpGetIke1IPsecTrSel(filter, rule, peer.idref(), packet, proposed, flag, ident);
}
bool lpGetIke1FilterAndIPsecRule(const IKE_RULE_ID& rule, const IkeId& peer, uint32_t a, const IkeSimpleTrSel& sel,
                                 FILTER_ID& filter, IPSEC_RULE_ID& ipsecRule, const TLogIdent& ident) {
    return LPCFG::lpGetIke1FilterAndIPsecRule(rule, peer, a, sel, filter, ipsecRule, ident);
}
bool lpCheckIke1IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer,
                           const IkeSimpleTrSel& sel, bool flag, const TLogIdent&) {
    return LPCFG::lpCheckIke1IPsecTrSel(filter, rule, peer.idref(), sel, flag);
}
bool lpClarifyIke2RuleAsResponder(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote, const IkeIdPtr& own,
                                  const IkeIdPtr& peer, const Ike2IkeSaTransform& t, uint32_t credentialType,
                                  uint32_t authMethod, IKE_RULE_ID& rule, const TLogIdent& ident) {
    return LPCFG::lpClarifyIke2RuleAsResponder(goal, local, remote, own, peer, t, credentialType, authMethod, rule,
                                               ident);
}
uint32_t lpRateIke2ProtoSet(const IKE_RULE_ID& rule, uint32_t protocols, const TLogIdent& ident) {
    return LPCFG::lpRateIke2ProtoSet(rule, protocols, ident);
}
bool lpGetIke2IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer, bool a, bool b,
                         IkeTrSel& proposed, const TLogIdent& ident) {
    return LPCFG::lpGetIke2IPsecTrSel(filter, rule, peer, a, b, proposed, ident);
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
bool lpSaveIkeRule(IkeData<28>& bytes, const IKE_RULE_ID& rule) { return LPCFG::lpSaveIkeRule(bytes, rule); }
bool lpRestoreIkeRule(const uint8_t* bytes, uint32_t length, IKE_RULE_ID& rule) {
    return LPCFG::lpRestoreIkeRule(bytes, length, rule);
}
void lpRebindIke1SaRule(const IkeSaInfo& info, const IkeIdPtr& own, const IkeIdPtr& peer,
                        std::vector<IKE_RULE_ID>& rules) {
    LPCFG::lpRebindIke1SaRule(info, own, peer, rules);
}
void lpRebindIke2SaRule(const IkeSaInfo& info, const IkeIdPtr& own, const IkeIdPtr& peer,
                        std::vector<IKE_RULE_ID>& rules) {
    LPCFG::lpRebindIke2SaRule(info, own, peer, rules);
}
void lpGetLocalIkePorts(std::vector<uint16_t>& ports) { LPCFG::get_local_ports_from_all_isakmp_rules(ports); }
void lpCreatePermanentSa() { LPCFG::create_permanent_sa(); }

// ---- queries ----

void queryFormCertList(IkeQueryFormCertList& query) { LPCFG::queryFormCertList(query); }
void queryFormCertRequestList(IkeQueryFormCertRequestList& query) { LPCFG::queryFormCertRequestList(query); }
void queryConfirmIkeCfgParams(IkeQueryConfirmIkeCfgParams& query) { LPCFG::queryConfirmIkeCfgParams(query); }
void queryGetIkeCfgParams(IkeQueryGetIkeCfgParams& query) { LPCFG::queryGetIkeCfgParams(query); }
void queryProcessPMP(IkeQueryProcessPmp& query) { PMP::queryProcessPMP(query); }
void queryMakeAuth(IkeQueryMakeAuth& query) { LPCFG::queryMakeAuth(query); }
// Both versions open credentials through the one policy query; the IKEv1
// query types differ only by name.
void queryOpenMyCredential(IkeSyncQuery& query) { LPCFG::queryOpenMyCredential(query); }
void queryOpenPeerCredential(IkeSyncQuery& query) { LPCFG::queryOpenPeerCredential(query); }
void queryOpenMyCredential(IkeQueryOpenMyCredential& query) { LPCFG::queryOpenMyCredential(query); }
void queryOpenPeerCredential(IkeQueryOpenPeerCredential& query) { LPCFG::queryOpenPeerCredential(query); }
void queryVerifyAuth(IkeQueryVerifyAuth& query) { LPCFG::queryVerifyAuth(query); }
void queryVerifyAuth(IkeSyncQuery& query) { LPCFG::queryVerifyAuth(query); }
void closeCredential(CRD_HANDLE& credential) { LPCFG::closeCredential(credential); }

// ---- the SA database ----

bool sadbCreateSaBundle(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer, const uint64_t& ref,
                        const IkeIPsecEncap& encap, const IkeTrSel& selector, const std::vector<IkeIPsecSa>& sas,
                        const TLogIdent& ident) {
    return LPSADB::sadbCreateSaBundle(filter, rule, peer, ref, encap, selector, sas, ident);
}
void sadbErrorCreateSaBundle(const FILTER_ID& filter, const IkeSimpleTrSel& selector, bool final,
                             const TLogIdent& ident) {
    LPSADB::sadbErrorCreateSaBundle(filter, selector, final, ident);
}
void sadbUpdateSaRef(const uint64_t& oldRef, const uint64_t& newRef, const TLogIdent& ident) {
    LPSADB::sadbUpdateSaRef(oldRef, newRef, ident);
}
void sadbDeleteOutSa(const uint64_t& ref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t spi, bool flag,
                     IkeDeleteSaReason reason) {
    LPSADB::sadbDeleteOutSa(ref, peer, protocol, spi, flag, reason);
}
void sadbDeleteInSa(IkeProtocolNumber protocol, uint32_t spi, bool flag, IkeDeleteSaReason reason) {
    LPSADB::sadbDeleteInSa(protocol, spi, flag, reason);
}
void sadbDeleteSaGroup(const uint64_t& ref, IkeDeleteSaReason reason, const TLogIdent& ident) {
    LPSADB::sadbDeleteSaGroup(ref, reason, ident);
}
unsigned sadbOutSaStatus(IkeProtocolNumber protocol, uint32_t spi) { return LPSADB::sadbOutSaStatus(protocol, spi); }
unsigned sadbInSaStatus(IkeProtocolNumber protocol, uint32_t spi) { return LPSADB::sadbInSaStatus(protocol, spi); }
bool sadbExistsAnySa(const uint64_t& ref, const TLogIdent& ident) { return LPSADB::sadbExistsAnySa(ref, ident); }
bool sadbCheckForOutTraffic(const IkeIpPort& local, const IkeIpPort& remote) {
    return LPSADB::sadbCheckForOutTraffic(local, remote);
}
bool sadbPeerAlive(const uint64_t& ref, const TLogIdent& ident) { return LPSADB::sadbPeerAlive(ref, ident); }
void sadbUpdateRemoteIpPort(const uint64_t& ref, const IkeIpPort& address, const TLogIdent& ident) {
    LPSADB::sadbUpdateRemoteIpPort(ref, address, ident);
}
bool sadbGetSaList(const uint64_t& ref, std::vector<uint32_t>& ah, std::vector<uint32_t>& esp,
                   std::vector<uint32_t>& ipcomp, const TLogIdent& ident) {
    return LPSADB::sadbGetSaList(ref, ah, esp, ipcomp, ident);
}
uint64_t sadbGetSaref(const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t spi) {
    return LPSADB::sadbGetSaref(peer, protocol, spi);
}
uint32_t sadbGetInSa(const uint64_t& ref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t spi) {
    return LPSADB::sadbGetInSa(ref, peer, protocol, spi);
}
uint32_t sadbGetOutSa(IkeProtocolNumber protocol, uint32_t inSpi) { return LPSADB::sadbGetOutSa(protocol, inSpi); }
bool sadbGetIPsecProposal(const IPSEC_RULE_ID& rule, const uint32_t* spis, IkeIPsecSaProposal& proposal, uint32_t a,
                          const TLogIdent& ident) {
    return LPSADB::sadbGetIPsecProposal(rule, spis, proposal, a, ident);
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

// ---- the cluster and the management side ----

IkeSaStorageExport* haExportIkeSa(const uint64_t& ref, uint32_t expiry) { return HA::haExportIkeSa(ref, expiry); }
IkeSaStorageExport* haUpdateIkeSa(const uint64_t& ref) { return HA::haUpdateIkeSa(ref); }
void haDeleteIkeSa(const uint64_t& ref) { HA::haDeleteIkeSa(ref); }
void deletePmpSessionInfo(void* session, const uint64_t& ref) { PMP::deletePmpSessionInfo(session, ref); }
void endPmpSession(void* session, const uint64_t& ref, const char* error) { PMP::endPmpSession(session, ref, error); }
