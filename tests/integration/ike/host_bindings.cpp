// The engine's host bindings of the SA database, the selector lookups and
// the address server over the fixed services, for the host program and the
// in-process tests alike.
#include "host_services.h"
#include "ike/ike_host.h"
#include "ike/ike_ipsec_sa.h"
#include "ike/ike_version.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_init_rows.h"
#include "ike2/ike2_sa_exchange.h"
#include "ike2/ike2_xchg_init.h"
#include "host_credentials.h"
#include "ike_fakes.h"

uint32_t sadbReserveSPI(IkeProtocolNumber protocol) { return khost::sadb().reserve(protocol); }
void sadbReleaseSPI(IkeProtocolNumber protocol, uint32_t spi) { khost::sadb().release(protocol, spi); }
bool sadbCreateSaBundle(const FILTER_ID& filter, const IPSEC_RULE_ID& rule, const IkeId&, const uint64_t& ref,
                        const IkeIPsecEncap& encap, const IkeTrSel& selector, const std::vector<IkeIPsecSa>& sas,
                        const TLogIdent&) {
    return khost::sadb().create(filter, rule, ref, encap, selector, sas);
}
void sadbDeleteInSa(IkeProtocolNumber protocol, uint32_t spi, bool pair, IkeDeleteSaReason reason) {
    khost::sadb().deleteIn(protocol, spi, pair, reason);
}
void sadbDeleteOutSa(const uint64_t& ref, const IkeIpPort&, IkeProtocolNumber protocol, uint32_t spi, bool pair,
                     IkeDeleteSaReason reason) {
    khost::sadb().deleteOut(ref, protocol, spi, pair, reason);
}
void sadbDeleteSaGroup(const uint64_t& ref, IkeDeleteSaReason reason, const TLogIdent&, const std::string&) {
    khost::sadb().deleteGroup(ref, reason);
}
bool sadbExistsAnySa(const uint64_t& ref, const TLogIdent&) { return khost::sadb().exists(ref); }
void sadbUpdateSaRef(const uint64_t& from, const uint64_t& to, const TLogIdent&) { khost::sadb().moveRef(from, to); }
uint64_t sadbGetSaref(const IkeIpPort&, IkeProtocolNumber protocol, uint32_t spi) {
    return khost::sadb().refOfOut(protocol, spi);
}
uint32_t sadbGetOutSa(IkeProtocolNumber protocol, uint32_t inSpi) { return khost::sadb().outOf(protocol, inSpi); }
bool lpIkeCfgProvideParams(const IKE_RULE_ID&, const IkeId& peer, const IkeTrSel&, const TLogIdent&) {
    return khost::pool().serving() && khost::pool().provide(peer.idref()) != 0;
}
// The peer's lease as its IP4.Address.
void queryGetIkeCfgParams(IkeQueryGetIkeCfgParams& q) {
    if (khost::pool().answer) {
        khost::pool().answer(q);
        return;
    }
    const uint32_t address = khost::pool().serving() ? khost::pool().provide(q.getPeerIdRef()) : 0;
    if (address != 0) {
        uint8_t value[4];
        ikePut32(value, address);
        q.addParam(IKE_QP_CFG_ATTRIBUTES, 1, value, 4);
    }
    q.done(0, 0);
}
void lpIkeCfgReleaseParams(const IkeId& peer, const TLogIdent&) { khost::pool().release(peer.idref()); }
uint32_t sadbGetInSa(const uint64_t& ref, const IkeIpPort&, IkeProtocolNumber protocol, uint32_t spi) {
    return khost::sadb().inOf(ref, protocol, spi);
}
// The fixed rule set: every selector belongs to the one filter and IPsec rule, as proposed.
bool lpGetIke2FilterAndIPsecRule(const IKE_RULE_ID&, const IkeId&, uint32_t, uint32_t, IkeTrSel&, bool& transport, bool,
                                 FILTER_ID& filter, IPSEC_RULE_ID& rule, const TLogIdent&) {
    if (khost::policy().refuseTransport) transport = false;
    filter = khost::policy().filter;
    rule = khost::policy().ipsecRule;
    return !khost::policy().refuseSelectors;
}
bool lpNarrowIke2IPsecTrSel(const FILTER_ID&, const IPSEC_RULE_ID&, const IkeTrSel& sel, bool, bool, IkeTrSel& narrowed,
                            const TLogIdent&) {
    narrowed = sel;
    return true;
}
// An installed outbound SA is current, any other unknown.
unsigned sadbOutSaStatus(IkeProtocolNumber protocol, uint32_t spi) { return khost::sadb().outStatus(protocol, spi); }
// The fixed rule names no selectors of its own: an initiator proposes the
// packet's selectors it was asked for.
bool lpGetIke2IPsecTrSel(const FILTER_ID&, const IPSEC_RULE_ID&, const IkeId&, bool, bool, IkeTrSel&,
                         const TLogIdent&) {
    return true;
}

namespace {
// The own SIGNATURE_HASH_ALGORITHMS list: the token's digest mechanisms
// (none while the credentials are closed).
void tokenDigests(std::vector<uint32_t>& out) { out = khost::credentials().digests(); }

// The real IKEv2 of the hosts, in place before any test runs, with the IKE
// tests' fake Quick Crash Detection and the token's digests; a program that
// links the QCD unit or answers received messages itself registers its own
// IKEv2 once it runs.
const IkeVersionOps g_ike2 = ikt::withFakeQcd(ike2Version);
const bool g_ike2Registered = (ike2SetTokenDigests(tokenDigests), ikeRegisterVersion(&g_ike2));
}  // namespace

// The host table's entries these doubles play.
const bool g_hostEntries = [] {
    IkeHostOps& table = ikeHostTable();
    table.sadbReserveSPI = sadbReserveSPI;
    table.sadbReleaseSPI = sadbReleaseSPI;
    table.sadbCreateSaBundle = sadbCreateSaBundle;
    table.sadbDeleteInSa = sadbDeleteInSa;
    table.sadbDeleteOutSa = sadbDeleteOutSa;
    table.sadbDeleteSaGroup = sadbDeleteSaGroup;
    table.sadbExistsAnySa = sadbExistsAnySa;
    table.sadbUpdateSaRef = sadbUpdateSaRef;
    table.sadbGetSaref = sadbGetSaref;
    table.sadbGetOutSa = sadbGetOutSa;
    table.lpIkeCfgProvideParams = lpIkeCfgProvideParams;
    table.queryGetIkeCfgParams = queryGetIkeCfgParams;
    table.lpIkeCfgReleaseParams = lpIkeCfgReleaseParams;
    table.sadbGetInSa = sadbGetInSa;
    table.lpGetIke2FilterAndIPsecRule = lpGetIke2FilterAndIPsecRule;
    table.lpNarrowIke2IPsecTrSel = lpNarrowIke2IPsecTrSel;
    table.sadbOutSaStatus = sadbOutSaStatus;
    table.lpGetIke2IPsecTrSel = lpGetIke2IPsecTrSel;
    return true;
}();
