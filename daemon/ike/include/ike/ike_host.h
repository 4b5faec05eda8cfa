// The seam between the engine and the rest of the daemon: the engine
// reaches the socket manager, the name helpers, the policy (lookups, names,
// credential and configuration queries), the certificate manager, the SA
// database, the cluster, the management side and the random source only
// through the one host table below (IkeHostOps).
//
// Who fills it: tunneld puts the daemon's table (ikeDaemonHost, the host
// library's forwards to its parts) in place at the start of its IKE stage,
// before IKE_Init, where it registers the versions; a test or fuzz target
// sets the entries its doubles play, at static start-up. An entry a program
// leaves empty is one it never reaches; only sadbGetOutSa and
// closeCredential start with the engine's defaults, said at each.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "ike/ike_query.h"
#include "ike/ike_types.h"
#include "journal/log_message.h"
#include "secret_wipe.h"

class IkeRequestsInterface;
class IkeSaInfoAccess;
struct IkeSaInfo;
class IkeSaStorageExport;
struct CRD_HANDLE;
struct IkeQueryOpenMyCredential;
struct IkeQueryOpenPeerCredential;
struct IkeQueryVerifyAuth;

// Records the bindings carry unchanged; the code that fills and reads them
// (the IKE versions, the rule lookup, the SA database) defines them.
struct Ike1IkeSaTransform;
struct Ike2IkeSaTransform;
struct Ike1IkeSaProposal;
struct Ike2IkeSaProposal;
struct IkeIPsecSaTransform;
struct IkeIPsecSaProposal;
struct IkeIPsecEncap;
struct IkeIPsecSa;

// The rating every binding gives a transform it does not rate: the worst.
constexpr uint32_t IKE_RATING_WORST = 4095;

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

// What the daemon does for the engine, one entry per operation.
struct IkeHostOps {
    // Sends one datagram from local to remote through the IKE sockets; the
    // socket manager's result (0 sent).
    int (*sendOutMessage)(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length);
    // A DER distinguished name as text; false when it cannot be decoded.
    bool (*printDN)(const uint8_t* der, uint32_t length, std::string& out);
    // Append a policy object's name to a log message.
    void (*lpLogIkeRuleName)(const IKE_RULE_ID& id, TLogMessage& message);
    void (*lpLogIPsecRuleName)(const IPSEC_RULE_ID& id, TLogMessage& message);
    void (*lpLogFilterName)(const FILTER_ID& id, TLogMessage& message);
    // Fills the buffer from the secure generator; false when it could not.
    bool (*getRandomData)(uint8_t* buffer, uint32_t length);

    // Certificate and configuration queries: the host adds what it has through
    // the query's addParam and reports with done.
    void (*queryFormCertList)(IkeQueryFormCertList& query);
    void (*queryFormCertRequestList)(IkeQueryFormCertRequestList& query);
    void (*queryConfirmIkeCfgParams)(IkeQueryConfirmIkeCfgParams& query);
    void (*queryGetIkeCfgParams)(IkeQueryGetIkeCfgParams& query);
    void (*queryMakeAuth)(IkeQueryMakeAuth& query);
    void (*queryProcessPMP)(IkeQueryProcessPmp& query);
    // The credential queries of IKEv2 authentication: the own credential
    // (parameters 11 and 34, the own identity as 13), the peer's (12).
    void (*queryOpenMyCredential)(IkeSyncQuery& query);
    void (*queryOpenPeerCredential)(IkeSyncQuery& query);
    // The peer's signature check: the credential service verifies the received
    // AUTH data (parameter 9) over the peer's signed octets (8, side 1) with the
    // opened peer credential (12) and certificates (15), and sets parameter 10
    // to 1 when it holds.
    void (*queryVerifyAuth)(IkeSyncQuery& query);
    // Closes a credential an open query gave (the handle is emptied); the
    // engine's default, for a program that opens none, does nothing.
    void (*closeCredential)(CRD_HANDLE& credential);

    // The certificate manager: the secret value of the preshared key of that
    // name, read from the token that holds it, in a holder that wipes it;
    // false when no token holds a key of that name.
    bool (*GetPresharedKeyByName)(const std::string& name, secret::String& value);

    // Frees a datagram buffer the event manager handed over.
    void (*msgFreeData)(void* buffer);

    // ---- policy lookups ----
    bool (*lpGetIkeRuleAsResponder)(IkeVersion version, IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote,
                                    const IkeIdPtr& peer, IKE_RULE_ID& rule, const TLogIdent& ident);
    bool (*lpIkeCfgProvideParams)(const IKE_RULE_ID& rule, const IkeId& peer, const IkeTrSel& selector,
                                  const TLogIdent& ident);
    bool (*lpIkeCfgServerSyncParams)(const IkeId& peer, const IkeIpPort& address, const IKE_RULE_ID& rule,
                                     uint32_t lease, const TLogIdent& ident);
    // Never true: the engine asks for no configuration as a client through it.
    bool (*lpIkeCfgRequestParams)(const FILTER_ID& filter, const IPSEC_RULE_ID& ipsecRule, const IKE_RULE_ID& rule,
                                  const IkeId& peer, const TLogIdent& ident);
    uint32_t (*lpRateIPsecProtoSet)(const IPSEC_RULE_ID& rule, uint32_t protocols, const TLogIdent& ident);
    uint32_t (*lpRateIPsecSaTransform)(const IPSEC_RULE_ID& rule, uint32_t a, uint32_t b, const IkeIPsecSaTransform& t,
                                       bool flag, uint32_t c, const TLogIdent& ident);
    bool (*lpGetIPsecProposal)(const IPSEC_RULE_ID& rule, uint32_t index, IkeIPsecSaProposal& proposal, uint32_t a,
                               const TLogIdent& ident);
    bool (*lpClarifyIke1RuleAsResponder)(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote,
                                         const IkeIdPtr& peer, const Ike1IkeSaTransform& t, IKE_RULE_ID& rule,
                                         const TLogIdent& ident);
    uint32_t (*lpRateIke1Exchange)(const IKE_RULE_ID& rule, IkeExchangeType type);
    uint32_t (*lpRateIke1ProtoSet)(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t protocols,
                                   const TLogIdent& ident);
    // Index all ones (or 0 with the management rule) validates the transform
    // against the rule, index 0 rates it, any other index gives the worst
    // rating. An exchange type other than Main or Aggressive Mode counts as Main Mode.
    bool (*lpRateIke1SaTransform)(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t index, uint32_t count,
                                  const Ike1IkeSaTransform& t, uint32_t& rating, const TLogIdent& ident);
    bool (*lpRateIke2SaTransform)(const IKE_RULE_ID& rule, uint32_t index, uint32_t count, const Ike2IkeSaTransform& t,
                                  uint32_t& rating, const TLogIdent& ident);
    bool (*lpGetIke1Proposal)(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t index,
                              Ike1IkeSaProposal& proposal, const TLogIdent& ident);
    bool (*lpGetIke2Proposal)(const IKE_RULE_ID& rule, uint32_t index, Ike2IkeSaProposal& proposal,
                              const TLogIdent& ident);
    bool (*lpGetIke1IPsecTrSel)(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer,
                                const IkeSimpleTrSel& packet, IkeSimpleTrSel& proposed, bool flag,
                                const TLogIdent& ident);
    bool (*lpGetIke1FilterAndIPsecRule)(const IKE_RULE_ID& rule, const IkeId& peer, uint32_t a,
                                        const IkeSimpleTrSel& sel, FILTER_ID& filter, IPSEC_RULE_ID& ipsecRule,
                                        const TLogIdent& ident);
    bool (*lpCheckIke1IPsecTrSel)(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer,
                                  const IkeSimpleTrSel& sel, bool flag, const TLogIdent& ident);
    bool (*lpClarifyIke2RuleAsResponder)(IkeSaGoal goal, const IkeIpPort& local, const IkeIpPort& remote,
                                         const IkeIdPtr& own, const IkeIdPtr& peer, const Ike2IkeSaTransform& t,
                                         uint32_t credentialType, uint32_t authMethod, IKE_RULE_ID& rule,
                                         const TLogIdent& ident);
    uint32_t (*lpRateIke2ProtoSet)(const IKE_RULE_ID& rule, uint32_t protocols, const TLogIdent& ident);
    bool (*lpGetIke2IPsecTrSel)(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer, bool a, bool b,
                                IkeTrSel& proposed, const TLogIdent& ident);
    // sel: the peer's selectors, rewritten where the policy needs (the client's
    // leased address, the IKE endpoints in transport mode, the filter's traffic
    // for all-address selectors); the narrowing starts from them.
    bool (*lpGetIke2FilterAndIPsecRule)(const IKE_RULE_ID& rule, const IkeId& peer, uint32_t a, uint32_t b,
                                        IkeTrSel& sel, bool& narrowed, bool unused, FILTER_ID& filter,
                                        IPSEC_RULE_ID& ipsecRule, const TLogIdent& ident);
    bool (*lpNarrowIke2IPsecTrSel)(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeTrSel& sel, bool unused,
                                   bool flag, IkeTrSel& narrowed, const TLogIdent& ident);
    bool (*lpIPsecRuleProtoMulticore)(const IPSEC_RULE_ID& rule, uint32_t protocols, IkeProtocol protocol);
    // The log level of a rule (the engine's level for the invalid rule).
    int (*lpGetLogLevel)(const IKE_RULE_ID& rule);
    bool (*lpValidIkeRule)(const IKE_RULE_ID& rule);
    // The IKE rule the IPsec rule names for initiating with that version.
    bool (*lpGetIkeRuleAsInitiator)(IkeVersion version, IkeSaGoal goal, const IPSEC_RULE_ID& ipsecRule,
                                    IKE_RULE_ID& rule);
    // The index-th pair of addresses of the rules; false past the last.
    bool (*lpGetIkeAddrs)(const IPSEC_RULE_ID& ipsecRule, const IKE_RULE_ID& rule, uint32_t index, IkeIpPort& local,
                          IkeIpPort& remote);
    // True when the peer must first receive configuration parameters.
    bool (*lpIkeCfgForceParams)(const IKE_RULE_ID& rule, const IkeId& peer, const IkeSimpleTrSel* selector,
                                const TLogIdent& ident);
    // Releases the configuration-address leases of a peer identity.
    void (*lpIkeCfgReleaseParams)(const IkeId& peer, const TLogIdent& ident);
    // The rule as bytes for the other cluster node (false: no such rule), and
    // the rule of such bytes in the active policy.
    bool (*lpSaveIkeRule)(IkeData<28>& bytes, const IKE_RULE_ID& rule);
    bool (*lpRestoreIkeRule)(const uint8_t* bytes, uint32_t length, IKE_RULE_ID& rule);
    // The rules of a new policy that fit an established SA, best first (empty:
    // none fits), by the IKE version.
    void (*lpRebindIke1SaRule)(const IkeSaInfo& info, const IkeIdPtr& own, const IkeIdPtr& peer,
                               std::vector<IKE_RULE_ID>& rules);
    void (*lpRebindIke2SaRule)(const IkeSaInfo& info, const IkeIdPtr& own, const IkeIdPtr& peer,
                               std::vector<IKE_RULE_ID>& rules);
    // Whether an SA survives a clear of the table.
    bool (*lpSaveIkeSaOnClear)(const uint64_t& ref, IkeSaInfoAccess& access);

    // ---- the SA database ----
    // Whether IPsec SAs are registered under the IKE SA or identity reference.
    bool (*sadbExistsAnySa)(const uint64_t& ref, const TLogIdent& ident);
    // why: what ended the IKE SA (IkeSa::endText), for the deletion's texts.
    void (*sadbDeleteSaGroup)(const uint64_t& ref, IkeDeleteSaReason reason, const TLogIdent& ident,
                              const std::string& why);
    // Moves the IPsec SAs of one reference to another (an IKE SA or an identity).
    void (*sadbUpdateSaRef)(const uint64_t& oldRef, const uint64_t& newRef, const TLogIdent& ident);
    void (*sadbUpdateRemoteIpPort)(const uint64_t& ref, const IkeIpPort& address, const TLogIdent& ident);
    // A requested bundle could not be made; final: no further try follows;
    // why: what failed (IkeExchange::failureText), empty when not known.
    void (*sadbErrorCreateSaBundle)(const FILTER_ID& filter, const IkeSimpleTrSel& selector, bool final,
                                    const TLogIdent& ident, const std::string& why);
    // 0 unknown inbound SA, 1 not current, 2 current.
    unsigned (*sadbInSaStatus)(IkeProtocolNumber protocol, uint32_t spi);
    unsigned (*sadbOutSaStatus)(IkeProtocolNumber protocol, uint32_t spi);
    bool (*sadbCreateSaBundle)(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId& peer,
                               const uint64_t& ref, const IkeIPsecEncap& encap, const IkeTrSel& selector,
                               const std::vector<IkeIPsecSa>& sas, const TLogIdent& ident);
    void (*sadbDeleteOutSa)(const uint64_t& ref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t spi,
                            bool flag, IkeDeleteSaReason reason);
    void (*sadbDeleteInSa)(IkeProtocolNumber protocol, uint32_t spi, bool flag, IkeDeleteSaReason reason);
    bool (*sadbCheckForOutTraffic)(const IkeIpPort& local, const IkeIpPort& remote);
    bool (*sadbPeerAlive)(const uint64_t& ref, const TLogIdent& ident);
    // The IKE SA ref that owns an outbound IPsec SA (0: none).
    uint64_t (*sadbGetSaref)(const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t spi);
    // The partner SPI of a live pair (0: none): the inbound one of an outbound
    // SPI under the peer, the outbound one of an inbound SPI.
    uint32_t (*sadbGetInSa)(const uint64_t& ref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t spi);
    uint32_t (*sadbGetOutSa)(IkeProtocolNumber protocol, uint32_t inSpi);
    // The engine's default, for a program without the SA database's pairs: 0.
    // Adds the stored parameters of the bundle being rekeyed, named by its
    // inbound SPIs (AH, ESP, IPcomp; 0 absent), to the proposal.
    bool (*sadbGetIPsecProposal)(const IPSEC_RULE_ID& rule, const uint32_t* spis, IkeIPsecSaProposal& proposal,
                                 uint32_t a, const TLogIdent& ident);
    // A fresh SPI of the protocol: 32 bits for AH and ESP, a 16-bit CPI
    // widened for IPComp, 0 for any other protocol.
    uint32_t (*sadbReserveSPI)(IkeProtocolNumber protocol);
    // Gives an AH or ESP SPI or an IPcomp CPI back.
    void (*sadbReleaseSPI)(IkeProtocolNumber protocol, uint32_t spi);
    // The inbound SPIs of the IKE SA's IPsec SAs per protocol.
    bool (*sadbGetSaList)(const uint64_t& ref, std::vector<uint32_t>& ah, std::vector<uint32_t>& esp,
                          std::vector<uint32_t>& ipcomp, const TLogIdent& ident);

    // ---- the cluster ----
    // A writer for the SA's full (expiry: its lifetime end) or update record;
    // null when nothing is to be sent.
    IkeSaStorageExport* (*haExportIkeSa)(const uint64_t& ref, uint32_t expiry);
    IkeSaStorageExport* (*haUpdateIkeSa)(const uint64_t& ref);
    void (*haDeleteIkeSa)(const uint64_t& ref);

    // ---- the management side ----
    void (*deletePmpSessionInfo)(void* session, const uint64_t& ref);
    // Ends a management session (error: the failure's text, null on success).
    void (*endPmpSession)(void* session, const uint64_t& ref, const char* error);

    // ---- the policy's part in the sockets ----
    // Appends the local ports the ISAKMP rules name (not 0, each once).
    void (*lpGetLocalIkePorts)(std::vector<uint16_t>& ports);
    // Creates the permanent SAs the rules ask for (after a rebind when
    // PERSISTENT_SA is set).
    void (*lpCreatePermanentSa)();

    // ---- sockets ----
    // The local address toward the peer.
    bool (*getLocalAddr)(const IkeIpPort& remote, IkeIpPort& local);

    // ---- the engine's start and stop ----
    // The policy puts its answers to the versions' questions in place, and
    // takes them back.
    void (*policyStart)();
    void (*policyStop)();
    // The management side starts and stops with the IKE stage.
    void (*managementStart)();
    void (*managementStop)();
    // The SA database gets the engine's request interface, and gives it back.
    void (*sadbStart)(IkeRequestsInterface* requests);
    void (*sadbStop)();

    // ---- names for the bridge's SA reports ----
    // The policy's name of an IKE rule.
    void (*policyIkeRuleName)(const IKE_RULE_ID& rule, std::string& name);
    // The policy's user-level name of an algorithm of a kind (the
    // policy's alg_type_t).
    void (*policyAlgName)(uint32_t id, int kind, std::string& name);

    // ---- the IKEv1 credential queries (phase 1's own query types) ----
    void (*ike1OpenMyCredential)(IkeQueryOpenMyCredential& query);
    void (*ike1OpenPeerCredential)(IkeQueryOpenPeerCredential& query);
    void (*ike1VerifyAuth)(IkeQueryVerifyAuth& query);
};

// The engine's host table, for the calls through it.
const IkeHostOps& ikeHost();
// The table to fill: tunneld assigns the daemon's whole table, a test or
// fuzz target the entries it plays.
IkeHostOps& ikeHostTable();
// The daemon's table: its entries forward to the daemon's parts (the host
// library, which tunneld links, defines it).
extern const IkeHostOps ikeDaemonHost;

// The engine's own callbacks of the bridge listeners.
void infoNewIkeSa(const uint64_t& ref);
void infoGoneIkeSa(const uint64_t& ref);
// Hands an SA's information to the listener (on the SA's own thread).
void infoAccessIkeSa(IkeSaInfoAccess& access, uint32_t unused);
