// The host bindings: the free functions through which the IKE engine
// reaches the rest of the daemon (socket manager, name helpers, policy
// lookups and names, credential and configuration queries, the certificate
// manager, the SA database, the cluster, the bridge listeners, the
// management side, random bytes). The daemon implements them by forwarding
// to its subsystems; the engine's tests link recording fakes.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ike/ike_query.h"
#include "ike/ike_types.h"
#include "journal/log_message.h"

class IkeSaInfoAccess;
class IkeSaStorageExport;

// Sends one datagram from local to remote through the IKE sockets; the
// socket manager's result (0 sent).
int sendOutMessage(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length);
// A DER distinguished name as text; false when it cannot be decoded.
bool printDN(const uint8_t* der, uint32_t length, std::string& out);
// Append a policy object's name to a log message.
void lpLogIkeRuleName(const IKE_RULE_ID& id, TLogMessage& message);
void lpLogIPsecRuleName(const IPSEC_RULE_ID& id, TLogMessage& message);
void lpLogFilterName(const FILTER_ID& id, TLogMessage& message);
// Fills the buffer from the secure generator; false when it could not.
bool getRandomData(uint8_t* buffer, uint32_t length);

// Certificate and configuration queries: the host adds what it has through
// the query's addParam and reports with done.
void queryFormCertList(IkeQueryFormCertList& query);
void queryFormCertRequestList(IkeQueryFormCertRequestList& query);
void queryConfirmIkeCfgParams(IkeQueryConfirmIkeCfgParams& query);

namespace CM {
// The secret value of the preshared key of that name, read from the token
// that holds it; false when no token holds a key of that name.
bool GetPresharedKeyByName(const std::string& name, std::string& value);
}  // namespace CM

// ---- policy lookups ----
// The log level of a rule (the engine's level for the invalid rule).
int lpGetLogLevel(const IKE_RULE_ID& rule);
bool lpValidIkeRule(const IKE_RULE_ID& rule);
// The IKE rule the IPsec rule names for initiating with that version.
bool lpGetIkeRuleAsInitiator(IkeVersion version, IkeSaGoal goal, const IPSEC_RULE_ID& ipsecRule, IKE_RULE_ID& rule);
// The index-th pair of addresses of the rules; false past the last.
bool lpGetIkeAddrs(const IPSEC_RULE_ID& ipsecRule, const IKE_RULE_ID& rule, uint32_t index, IkeIpPort& local,
                   IkeIpPort& remote);
// True when the peer must first receive configuration parameters.
bool lpIkeCfgForceParams(const IKE_RULE_ID& rule, const IkeId& peer, const IkeSimpleTrSel* selector,
                         const TLogIdent& ident);
// Releases the configuration-address leases of a peer identity.
void lpIkeCfgReleaseParams(const IkeId& peer, const TLogIdent& ident);
// The rule as bytes for the other cluster node (false: no such rule), and
// the rule of such bytes in the active policy.
bool lpSaveIkeRule(IkeData<28>& bytes, const IKE_RULE_ID& rule);
bool lpRestoreIkeRule(const uint8_t* bytes, uint32_t length, IKE_RULE_ID& rule);
// Whether an SA survives a clear of the table.
bool lpSaveIkeSaOnClear(const uint64_t& ref, IkeSaInfoAccess& access);

// ---- the SA database ----
enum IkeDeleteSaReason : uint32_t {
    IKE_DELSA_FORCED = 2,
    IKE_DELSA_EXPIRED = 3,
    IKE_DELSA_SYSTEM = 4,
    IKE_DELSA_IKE_SA_DELETED = 7,
    IKE_DELSA_BY_PEER = 8,
    IKE_DELSA_INITIAL_CONTACT = 9,
    IKE_DELSA_INVALID_SPI = 10,
    IKE_DELSA_REKEYED = 12,
};
// Whether IPsec SAs are registered under the IKE SA or identity reference.
bool sadbExistsAnySa(const uint64_t& ref, const TLogIdent& ident);
void sadbDeleteSaGroup(const uint64_t& ref, IkeDeleteSaReason reason, const TLogIdent& ident);
// Moves the IPsec SAs of one reference to another (an IKE SA or an identity).
void sadbUpdateSaRef(const uint64_t& oldRef, const uint64_t& newRef, const TLogIdent& ident);
void sadbUpdateRemoteIpPort(const uint64_t& ref, const IkeIpPort& address, const TLogIdent& ident);
// A requested bundle could not be made; final: no further try follows.
void sadbErrorCreateSaBundle(const FILTER_ID& filter, const IkeSimpleTrSel& selector, bool final,
                             const TLogIdent& ident);
// 0 unknown inbound SA, 1 not current, 2 current.
unsigned sadbInSaStatus(IkeProtocolNumber protocol, uint32_t spi);
// The inbound SPIs of the IKE SA's IPsec SAs per protocol.
bool sadbGetSaList(const uint64_t& ref, std::vector<uint32_t>& ah, std::vector<uint32_t>& esp,
                   std::vector<uint32_t>& ipcomp, const TLogIdent& ident);

// ---- the cluster ----
// A writer for the SA's full (expiry: its lifetime end) or update record;
// null when nothing is to be sent.
IkeSaStorageExport* haExportIkeSa(const uint64_t& ref, uint32_t expiry);
IkeSaStorageExport* haUpdateIkeSa(const uint64_t& ref);
void haDeleteIkeSa(const uint64_t& ref);

// ---- the bridge listeners ----
void infoNewIkeSa(const uint64_t& ref);
void infoGoneIkeSa(const uint64_t& ref);
// Hands an SA's information to the listener (on the SA's own thread).
void infoAccessIkeSa(IkeSaInfoAccess& access, uint32_t unused);

// ---- the management side ----
void deletePmpSessionInfo(void* session, const uint64_t& ref);
// Ends a management session (error: the failure's text, null on success).
void endPmpSession(void* session, const uint64_t& ref, const char* error);

// ---- the policy's part in the sockets ----
// Appends the local ports the ISAKMP rules name (not 0, each once).
void lpGetLocalIkePorts(std::vector<uint16_t>& ports);
// Creates the permanent SAs the rules ask for (after a rebind when
// PERSISTENT_SA is set).
void lpCreatePermanentSa();

// ---- sockets ----
// The local address toward the peer.
bool getLocalAddr(const IkeIpPort& remote, IkeIpPort& local);
