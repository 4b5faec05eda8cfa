// Doubles of the host bindings the IKEv1 units declare themselves.
#include "ike1_fakes.h"

#include "ike/ike1_aggressive_mode.h"
#include "ike/ike1_informational.h"
#include "ike/ike1_main_mode.h"
#include "ike/ike1_quick_mode.h"
#include "ike/ike1_sa.h"
#include "ike/ike1_transaction.h"
#include "ike/ike_requests.h"

#include "ike_fakes.h"

namespace {
// The real IKEv1 in place before any test runs (replacing the fake one of
// the IKE tests whichever registers first); IKEv2 stays the fake one.
const bool g_ike1Registered = ikeRegisterVersion(&ike1Version);
}  // namespace

// Assigning a default object clears every switch, hook and recorded call at once, so nothing a
// test sets reaches the next one. The shared IKE host is reset with it, so a test needs only this
// call. The host table entries set below stay in place.
void Ike1Host::reset() {
    *this = Ike1Host();
    ikt::host().reset();
}

// Built on the first call, so it does not depend on the order of static initialisation. reset()
// assigns into the same object, so a reference held across it stays valid but sees the defaults.
Ike1Host& ike1Host() {
    static Ike1Host host;
    return host;
}

// The answer is a bit test of the protocol against the multicore mask. The rule is ignored and the
// protocols argument is only recorded.
bool lpIPsecRuleProtoMulticore(const IPSEC_RULE_ID& rule, unsigned protocols, IkeProtocol protocol) {
    (void)rule;
    ike1Host().multicoreAsked.push_back({protocols, (unsigned)protocol});
    return (ike1Host().multicore & protocol) != 0;
}

namespace {
const IkeScript kRows[] = {ikeStepRow(0x1003, init_, resp_), ikeStepRow(0xF003, init_, resp_), ikeEndRow()};
// With makeExchanges off it returns null before recording, so the list of made letters holds only
// exchanges that exist. A nonzero exchangeResult still yields an exchange, but one already in
// error, which lets a test tell the two failures apart.
Ike1Exchange* make(IkeRequest* request, Ike1Sa* sa, char kind) {
    if (!ike1Host().makeExchanges) return nullptr;
    ike1Host().made.push_back(kind);
    if (request != nullptr && request->reqType() == IKE_REQ_CHECK_LIVENESS)
        ike1Host().livenessSequences.push_back(static_cast<IkeRequestCheckLiveness*>(request)->sequence);
    auto* x = new FakeExchange1(sa, request, kind);
    if (ike1Host().exchangeResult != 0) x->error(ike1Host().exchangeResult, 0);
    return x;
}
}  // namespace

// The letter picks both the exchange type number of the ISAKMP header and the matching class
// value; 'Q', for example, gives 32 and Quick Mode. 'T' falls to the default branch.
FakeExchange1::FakeExchange1(IkeSa* sa, IkeRequest* request, char kind) : Ike1Exchange(sa, 0, request) {
    script = kRows;
    switch (kind) {
        case 'M': type = 2, cls = IKE_XCHG_MAIN; break;
        case 'A': type = 4, cls = IKE_XCHG_AGGRESSIVE; break;
        case 'Q': type = 32, cls = IKE_XCHG_QUICK; break;
        case 'I': type = 5, cls = IKE_XCHG_INFO1; break;
        default: type = 6, cls = IKE_XCHG_TRANSACTION; break;
    }
}

// One switch covers both phase 1 modes. The real exchanges leave no letter in the made list,
// unlike the real ones of the three factories below.
Ike1Exchange* newIke1ExchangeMM(IkeRequest* r, Ike1Sa* sa) {
    if (ike1Host().realPhase1) return new Ike1ExchangeMM(r, sa);
    return make(r, sa, 'M');
}
Ike1Exchange* newIke1ExchangeAM(IkeRequest* r, Ike1Sa* sa) {
    if (ike1Host().realPhase1) return new Ike1ExchangeAM(r, sa);
    return make(r, sa, 'A');
}
Ike1Exchange* newIke1ExchangeQM(IkeRequest* r, Ike1Sa* sa) {
    // The letter is recorded here because make() is bypassed; makeExchanges and exchangeResult
    // therefore have no effect on a real exchange.
    if (ike1Host().realQuickMode) {
        ike1Host().made.push_back('Q');
        return new Ike1ExchangeQM(r, sa);
    }
    return make(r, sa, 'Q');
}
Ike1Exchange* newIke1ExchangeIX(IkeRequest* r, Ike1Sa* sa) {
    if (ike1Host().realInformational) {
        ike1Host().made.push_back('I');
        return new Ike1ExchangeIX(r, sa);
    }
    return make(r, sa, 'I');
}
Ike1Exchange* newIke1ExchangeTX(IkeRequest* r, Ike1Sa* sa) {
    if (ike1Host().realTransaction) {
        ike1Host().made.push_back('T');
        return new Ike1ExchangeTX(r, sa);
    }
    return make(r, sa, 'T');
}
bool allowedIke1ExchangeMM(const IkeRequest*, const IkeIpPort&) { return ike1Host().allowMM; }
bool allowedIke1ExchangeAM(const IkeRequest*, const IkeIpPort&) { return ike1Host().allowAM; }
uint32_t lpRateIke1Exchange(const IKE_RULE_ID&, IkeExchangeType type) {
    return type == IKE_XCHG_MAIN ? ike1Host().rateMM : ike1Host().rateAM;
}
void sadbDeleteOutSa(const uint64_t& ref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t spi, bool flag,
                     IkeDeleteSaReason reason) {
    ike1Host().deletedOut.push_back({ref, peer, protocol, spi, flag, (unsigned)reason});
}
// The SPI comes from the count after the push, so the first call gives 0x5A000001 and the second
// 0x5A000002, whatever the protocols. IPComp identifiers are 16 bits wide, so a third call for
// IPComp gives 0x0003. Releasing an SPI does not shorten the list, so its number is not handed out
// again before reset().
uint32_t sadbReserveSPI(IkeProtocolNumber protocol) {
    ike1Host().reservedSpis.push_back(protocol);
    const uint32_t spi = 0x5A000000u + (uint32_t)ike1Host().reservedSpis.size();
    return protocol == IKE_PROTO_IPCOMP ? (spi & 0xFFFF) : spi;
}
bool sadbCreateSaBundle(const FILTER_ID&, const IPSEC_RULE_ID&, const IkeId&, const uint64_t& ref,
                        const IkeIPsecEncap& encap, const IkeTrSel& selector, const std::vector<IkeIPsecSa>& sas,
                        const TLogIdent&) {
    // Only the first SA is kept, and at() throws on an empty list. The record is made before the
    // hook runs, so the hook can already look up the partner SPIs, and it stays even when
    // bundleTaken reports a refusal.
    ike1Host().bundles.push_back({encap, selector, sas.at(0), ref});
    if (ike1Host().onBundle) ike1Host().onBundle(sas.at(0));
    return ike1Host().bundleTaken;
}
void sadbReleaseSPI(IkeProtocolNumber protocol, uint32_t spi) { ike1Host().releasedSpis.emplace_back(protocol, spi); }
void sadbDeleteInSa(IkeProtocolNumber protocol, uint32_t spi, bool, IkeDeleteSaReason reason) {
    ike1Host().deletedIn.emplace_back(protocol, spi, (unsigned)reason);
}
// The partners within the installed bundles.
uint32_t sadbGetInSa(const uint64_t& ref, const IkeIpPort&, IkeProtocolNumber protocol, uint32_t spi) {
    // In a slot, spi[0] is the outbound SPI and spi[1] the inbound one. The first match in order
    // of installation wins, and 0 means no partner. Deletions are only recorded, so a deleted SA
    // is still found here.
    for (const Ike1Host::Bundle& b : ike1Host().bundles)
        if (b.ref == ref && b.sa.slots[protocol].spi[0] == spi) return b.sa.slots[protocol].spi[1];
    return 0;
}
// The reverse lookup, by protocol and inbound SPI alone, since the caller passes no SA reference.
uint32_t sadbGetOutSa(IkeProtocolNumber protocol, uint32_t inSpi) {
    for (const Ike1Host::Bundle& b : ike1Host().bundles)
        if (b.sa.slots[protocol].spi[1] == inSpi) return b.sa.slots[protocol].spi[0];
    return 0;
}
bool lpCheckIke1IPsecTrSel(const FILTER_ID&, const IPSEC_RULE_ID&, const IkeId&, const IkeSimpleTrSel&, bool,
                           const TLogIdent&) {
    return ike1Host().trSelAccepted;
}

void queryOpenMyCredential(IkeQueryOpenMyCredential& q) {
    Ike1Host& h = ike1Host();
    ++h.opened;
    IkeSa* sa = q.exchange->sa();
    // An identity already set is kept. Otherwise it is the configured name as an FQDN, or the
    // local address as four bytes when no name is configured.
    if (sa != nullptr && sa->myIdent.type() == IKE_ID_NONE) {
        if (h.ownIdentity.empty()) {
            uint8_t a[4];
            ikePut32(a, sa->local.address);
            sa->myIdent.set(IKE_ID_IPV4, a, 4);
        } else {
            sa->myIdent.set(IKE_ID_FQDN, h.ownIdentity.data(), (uint16_t)h.ownIdentity.size());
        }
    }
    // Index 1 is the responder's name, 0 the initiator's. It must stay a reference: the handle
    // below points into this string, and a local copy would leave it dangling after the return.
    const std::string& name = h.pskName[q.exchange->isResponder() ? 1 : 0];
    CRD_HANDLE c;
    // An empty name selects a certificate handle, which is passed on only when the openPeer hook
    // is set. With neither, the query completes without a credential.
    c.kind = name.empty() ? IKE_CRD_CERT : IKE_CRD_PSK;
    c.object = const_cast<char*>(name.c_str());
    // Phase 1 takes every credential handle.
    if (!name.empty() || h.openPeer) (void)q.setParam(IKE1_QP_MY_CREDENTIAL, reinterpret_cast<const uint8_t*>(&c));
    q.done(0, 0);
}
void queryOpenPeerCredential(IkeQueryOpenPeerCredential& q) {
    ++ike1Host().peerOpened;
    // The hook takes over the whole query, including the call to done(), which is why this returns
    // without completing it. The verify hook below works the same way.
    if (ike1Host().openPeer) {
        ike1Host().openPeer(q);
        return;
    }
    q.done(0, 0);
}
void queryVerifyAuth(IkeQueryVerifyAuth& q) {
    ++ike1Host().verifications;
    if (ike1Host().verify) {
        ike1Host().verify(q);
        return;
    }
    q.done(0, 0);
}
// Counts only handles that hold something, then overwrites the caller's handle. The object is not
// freed, because the handles made above point into the host's own strings.
void closeCredential(CRD_HANDLE& c) {
    if (c.kind != IKE_CRD_NONE) ++ike1Host().closed;
    c = CRD_HANDLE();
}

// The host table's entries these doubles play.
const bool g_hostEntries = [] {
    // Runs during static initialisation, so the doubles are in the table before main() starts.
    // Only the entries named here are replaced.
    IkeHostOps& table = ikeHostTable();
    table.lpIPsecRuleProtoMulticore = lpIPsecRuleProtoMulticore;
    table.lpRateIke1Exchange = lpRateIke1Exchange;
    table.sadbDeleteOutSa = sadbDeleteOutSa;
    table.sadbReserveSPI = sadbReserveSPI;
    table.sadbCreateSaBundle = sadbCreateSaBundle;
    table.sadbReleaseSPI = sadbReleaseSPI;
    table.sadbDeleteInSa = sadbDeleteInSa;
    table.sadbGetInSa = sadbGetInSa;
    table.sadbGetOutSa = sadbGetOutSa;
    table.lpCheckIke1IPsecTrSel = lpCheckIke1IPsecTrSel;
    table.ike1OpenMyCredential = queryOpenMyCredential;
    table.ike1OpenPeerCredential = queryOpenPeerCredential;
    table.ike1VerifyAuth = queryVerifyAuth;
    table.closeCredential = closeCredential;
    return true;
}();
