// The daemon's parts that its host table (ikeDaemonHost, ike_host.cpp)
// forwards to: the rule and proposal lookup of the policy, the management
// side, the certificate manager, the SA database and the cluster library,
// in the shape the table's entries use them; the engine never calls them.
// Each is implemented by its own part of the daemon (the policy's names and
// id types that exist already come from its own headers); the tests link
// recording stand-ins.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ike/ike_host.h"
#include "ike/ike_types.h"
#include "journal/log_message.h"

class IkeRequestsInterface;

namespace PMP {
// Start and stop the management side with the IKE stage.
void init();
void finit();
void endPmpSession(void* session, const uint64_t& ref, const char* error);
void deletePmpSessionInfo(void* session, const uint64_t& ref);
// The management query of a transaction: the client's or server's step by
// the received attribute type.
void queryProcessPMP(IkeQueryProcessPmp& query);
}  // namespace PMP

namespace LPSADB {
// Give the SA database the engine's request interface, and take it back.
void ike_init(IkeRequestsInterface* requests);
void ike_finit();

bool sadbCreateSaBundle(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer, const uint64_t& ref,
                        const IkeIPsecEncap& encap, const IkeTrSel& selector, const std::vector<IkeIPsecSa>& sas,
                        const TLogIdent& ident);
void sadbErrorCreateSaBundle(const FILTER_ID& filter, const IkeSimpleTrSel& selector, bool final,
                             const TLogIdent& ident, const std::string& why);
void sadbUpdateSaRef(const uint64_t& oldRef, const uint64_t& newRef, const TLogIdent& ident);
void sadbDeleteOutSa(const uint64_t& ref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t spi, bool flag,
                     IkeDeleteSaReason reason);
void sadbDeleteInSa(IkeProtocolNumber protocol, uint32_t spi, bool flag, IkeDeleteSaReason reason);
// Reason 7 when the IKE SA goes.
void sadbDeleteSaGroup(const uint64_t& ref, IkeDeleteSaReason reason, const TLogIdent& ident, const std::string& why);
unsigned sadbOutSaStatus(IkeProtocolNumber protocol, uint32_t spi);
unsigned sadbInSaStatus(IkeProtocolNumber protocol, uint32_t spi);
bool sadbExistsAnySa(const uint64_t& ref, const TLogIdent& ident);
bool sadbCheckForOutTraffic(const IkeIpPort& local, const IkeIpPort& remote);
bool sadbPeerAlive(const uint64_t& ref, const TLogIdent& ident);
void sadbUpdateRemoteIpPort(const uint64_t& ref, const IkeIpPort& address, const TLogIdent& ident);
bool sadbGetSaList(const uint64_t& ref, std::vector<uint32_t>& ah, std::vector<uint32_t>& esp,
                   std::vector<uint32_t>& ipcomp, const TLogIdent& ident);
uint64_t sadbGetSaref(const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t spi);
uint32_t sadbGetInSa(uint64_t saref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t out_spi);
uint32_t sadbGetOutSa(IkeProtocolNumber protocol, uint32_t in_spi);
bool sadbGetIPsecProposal(const IPSEC_RULE_ID& rule, const uint32_t* spis, IkeIPsecSaProposal& proposal,
                          uint32_t unused, const TLogIdent& ident);
// Fresh SPIs and CPIs, and their release.
uint32_t generateNewSPI_AH();
uint32_t generateNewSPI_ESP();
uint16_t generateNewSPI_PCP();
void deleteSPI_AH(uint32_t spi);
void deleteSPI_ESP(uint32_t spi);
// A CPI is reserved like an SPI until it is given back.
void deleteCPI(uint16_t cpi);
}  // namespace LPSADB

namespace CM {
// The secret value of the preshared key of that name, read from the token
// that holds it; false when no token holds a key of that name.
bool GetPresharedKeyByName(const std::string& name, secret::String& value);
}  // namespace CM

namespace HA {
IkeSaStorageExport* haExportIkeSa(const uint64_t& ref, uint32_t expiry);
IkeSaStorageExport* haUpdateIkeSa(const uint64_t& ref);
void haDeleteIkeSa(const uint64_t& ref);
}  // namespace HA

namespace LPCFG {
// Put the policy's answers to the IKE versions' questions in place at the
// IKE stage's start, and take them back at its stop.
void ike_init();
void ike_finit();
bool lpGetIkeRuleAsResponder(IkeVersion version, IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote,
                             const IkeIdPtr& peer, IKE_RULE_ID& rule, const TLogIdent& ident);
bool lpGetIkeRuleAsInitiator(IkeVersion version, IkeSaGoal goal, const IPSEC_RULE_ID& ipsecRule, IKE_RULE_ID& rule);
bool lpGetIkeAddrs(const IPSEC_RULE_ID& ipsecRule, const IKE_RULE_ID& rule, uint32_t index, IkeIpPort& local,
                   IkeIpPort& remote);
bool lpIkeCfgProvideParams(const IKE_RULE_ID& rule, const IkeId& peer, const TLogIdent& ident);
bool lpIkeCfgForceParams(const IKE_RULE_ID& rule, const IkeId& peer, const IkeSimpleTrSel* selector,
                         const TLogIdent& ident);
bool lpIkeCfgServerSyncParams(const IkeId& peer, const IkeIpPort& address, const IKE_RULE_ID& rule, uint32_t lease,
                              const TLogIdent& ident);
// Releases the leases of the identity with that reference.
void lpIkeCfgServerReleaseParams(uint64_t identityRef, const char* reason, const TLogIdent& ident);
uint32_t lpRateIPsecProtoSet(const IPSEC_RULE_ID& rule, uint32_t protocols, const TLogIdent& ident);
uint32_t lpRateIPsecSaTransform(const IPSEC_RULE_ID& rule, uint32_t a, uint32_t b, const IkeIPsecSaTransform& t,
                                bool flag, uint32_t c, const TLogIdent& ident);
bool lpGetIPsecProposal(const IPSEC_RULE_ID& rule, uint32_t index, IkeIPsecSaProposal& proposal, uint32_t a,
                        const TLogIdent& ident);
bool lpClarifyIke1RuleAsResponder(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote, const IkeIdPtr& peer,
                                  const Ike1IkeSaTransform& t, IKE_RULE_ID& rule, const TLogIdent& ident);
uint32_t lpRateIke1Exchange(const IKE_RULE_ID& rule, IkeExchangeType type);
uint32_t lpRateIke1ProtoSet(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t protocols);
// Whether the transform fits the rule (its rating when it does).
bool lpValidateIke1SaTransform(const IKE_RULE_ID& rule, const Ike1IkeSaTransform& t, uint32_t& rating,
                               const TLogIdent& ident);
bool lpRateIke1SaTransform(const IKE_RULE_ID& rule, IkeExchangeType type, const Ike1IkeSaTransform& t, uint32_t& rating,
                           const TLogIdent& ident);
bool lpValidateIke2SaTransform(const IKE_RULE_ID& rule, const Ike2IkeSaTransform& t, uint32_t& rating,
                               const TLogIdent& ident);
bool lpRateIke2SaTransform(const IKE_RULE_ID& rule, const Ike2IkeSaTransform& t, uint32_t& rating,
                           const TLogIdent& ident);
bool lpGetIke1Proposal(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t index, Ike1IkeSaProposal& proposal,
                       const TLogIdent& ident);
bool lpGetIke2Proposal(const IKE_RULE_ID& rule, uint32_t index, Ike2IkeSaProposal& proposal, const TLogIdent& ident);
bool lpGetIke1IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, uint64_t peerRef,
                         const IkeSimpleTrSel& packet, IkeSimpleTrSel& proposed, bool flag, const TLogIdent& ident);
bool lpGetIke1FilterAndIPsecRule(const IKE_RULE_ID& rule, const IkeId& peer, uint32_t a, const IkeSimpleTrSel& sel,
                                 FILTER_ID& filter, IPSEC_RULE_ID& ipsecRule, const TLogIdent& ident);
bool lpCheckIke1IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, uint64_t peerRef,
                           const IkeSimpleTrSel& sel, bool flag);
bool lpClarifyIke2RuleAsResponder(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote, const IkeIdPtr& own,
                                  const IkeIdPtr& peer, const Ike2IkeSaTransform& t, uint32_t credentialType,
                                  uint32_t authMethod, IKE_RULE_ID& rule, const TLogIdent& ident);
uint32_t lpRateIke2ProtoSet(const IKE_RULE_ID& rule, uint32_t protocols, const TLogIdent& ident);
bool lpGetIke2IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer, bool a, bool b,
                         IkeTrSel& proposed, const TLogIdent& ident);
// 1 refused, 2 found by the specific first selectors, 4 found otherwise.
uint32_t lpGetIke2FilterAndIPsecRule(const IKE_RULE_ID& rule, const IkeId& peer, uint32_t a, uint32_t b, IkeTrSel& sel,
                                     bool& narrowed, FILTER_ID& filter, IPSEC_RULE_ID& ipsecRule,
                                     const TLogIdent& ident);
bool lpNarrowIke2IPsecTrSel(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeTrSel& sel, bool flag,
                            IkeTrSel& narrowed, const TLogIdent& ident);
void lpRebindIke1SaRule(const IkeSaInfo& info, const IkeIdPtr& own, const IkeIdPtr& peer,
                        std::vector<IKE_RULE_ID>& rules);
void lpRebindIke2SaRule(const IkeSaInfo& info, const IkeIdPtr& own, const IkeIdPtr& peer,
                        std::vector<IKE_RULE_ID>& rules);
// The certificate and configuration queries.
void queryFormCertList(IkeQueryFormCertList& query);
void queryFormCertRequestList(IkeQueryFormCertRequestList& query);
void queryConfirmIkeCfgParams(IkeQueryConfirmIkeCfgParams& query);
// Gets or creates the peer's lease and adds its attributes through the query.
void queryGetIkeCfgParams(IkeQueryGetIkeCfgParams& query);
}  // namespace LPCFG
