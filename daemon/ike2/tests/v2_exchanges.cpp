/*
 * Doubles for IKEv2's unit table and for the host's policy and SA database calls, all driven by
 * the single record that v2() returns. A test writes the wanted answers into that record, runs the
 * SA code, and reads back what the doubles noted there. Two static initialisers put the functions
 * into the two tables before main runs. The record outlives each test, so answers and notes carry
 * over until reset() is called.
 */
#include "v2_exchanges.h"

#include <string.h>

#include "ike/ike_wire.h"
#include "ike2/ike2_units.h"

#include "ike_fakes.h"

namespace ikt {

// The record is built on first use, so it is ready even if another static initialiser asks for it.
V2Doubles& v2() {
    static V2Doubles d;
    return d;
}

V2Exchange::V2Exchange(Ike2Sa* sa, IkeRequest* request, uint8_t wire, IkeExchangeType cls)
    : Ike2Exchange(sa, 0, request), wire(wire), cls(cls) {
    script = runningRow();
}

}  // namespace ikt

using ikt::v2;

namespace {
// The letter is noted before the switch is consulted, so a refused creation still leaves its
// trace: with make false, startCHILD returns null but made gains a 'C'. The exchange comes from
// new and is not kept here; it belongs to whoever receives it.
Ike2Exchange* make(char kind, Ike2Sa* sa, IkeRequest* r, uint8_t wire, IkeExchangeType cls) {
    v2().made.push_back(kind);
    return v2().make ? new ikt::V2Exchange(sa, r, wire, cls) : nullptr;
}

// The answering factories pass a null request, since a peer's message and not a local request
// starts the exchange. The numbers 34 to 37 are the IKEv2 exchange types that exchange() reports.
Ike2Exchange* answerINIT(IkeInMessage*, Ike2Sa* sa) { return make('i', sa, nullptr, 34, IKE_XCHG_SA_INIT); }
Ike2Exchange* startINIT(IkeRequest* r, Ike2Sa* sa) { return make('I', sa, r, 34, IKE_XCHG_SA_INIT); }
Ike2Exchange* startAUTH(IkeRequest* r, Ike2Sa* sa) { return make('A', sa, r, 35, IKE_XCHG_AUTH); }
Ike2Exchange* answerCHILD(IkeInMessage*, Ike2Sa* sa) { return make('c', sa, nullptr, 36, IKE_XCHG_CHILD); }
Ike2Exchange* startCHILD(IkeRequest* r, Ike2Sa* sa) { return make('C', sa, r, 36, IKE_XCHG_CHILD); }
Ike2Exchange* answerINFO(IkeInMessage*, Ike2Sa* sa) { return make('f', sa, nullptr, 37, IKE_XCHG_INFO2); }
Ike2Exchange* startINFO(IkeRequest* r, Ike2Sa* sa) { return make('F', sa, r, 37, IKE_XCHG_INFO2); }
bool allowedExchangeINIT(const IkeRequest*, const IkeIpPort&, const IkeIpPort&) { return v2().allowInit; }
bool isHaSyncMessage(Ike2Sa*, IkeInMessage*) { return v2().haSync; }
bool newFragment(Ike2Exchange*, IkeInMessage*) { return v2().keepFragment; }
bool oldFragment(const IkeExchangeStub*, IkeInMessage*) { return v2().oldFragment; }
bool verifyQcdToken(Ike2Sa*, IkeInMessage*) { return v2().qcdValid; }
// Each notify takes 28 bytes: 8 of header, the two 8-byte SPIs and a 4-byte index. The caller must
// provide room for all of them; with qcdTokens at 2, 56 bytes are written with indexes 0 and 1.
// With 0 nothing is written and the result is 0.
uint32_t fillQcdTokenNtf(const uint8_t* ownSpi, const uint8_t* peerSpi, uint8_t* out) {
    for (unsigned i = 0; i < v2().qcdTokens; ++i, out += 28) {
        const uint8_t head[8] = {0xEE, 0xEE, 0, 28, 0, 0, 0x40, 0x23};
        memcpy(out, head, 8);
        memcpy(out + 8, ownSpi, 8);
        memcpy(out + 16, peerSpi, 8);
        ikePut32(out + 24, i);
    }
    return 28 * v2().qcdTokens;
}

// The unit table's entries these doubles play; the others keep their defaults.
const bool g_unitEntries = [] {
    // The constant exists only to make this function run during static initialisation. A later
    // ike2ResetUnits() takes the doubles out of the table again.
    Ike2UnitOps& units = ike2UnitTable();
    units.answerINIT = answerINIT;
    units.startINIT = startINIT;
    units.startAUTH = startAUTH;
    units.answerCHILD = answerCHILD;
    units.startCHILD = startCHILD;
    units.answerINFO = answerINFO;
    units.startINFO = startINFO;
    units.allowedExchangeINIT = allowedExchangeINIT;
    units.isHaSyncMessage = isHaSyncMessage;
    units.newFragment = newFragment;
    units.oldFragment = oldFragment;
    units.verifyQcdToken = verifyQcdToken;
    units.fillQcdTokenNtf = fillQcdTokenNtf;
    return true;
}();
}  // namespace

uint32_t sadbGetOutSa(IkeProtocolNumber, uint32_t) { return v2().outSa; }

bool lpGetIke2FilterAndIPsecRule(const IKE_RULE_ID&, const IkeId&, uint32_t, uint32_t, IkeTrSel& sel, bool& transport,
                                 bool ikeConfig, FILTER_ID& filter, IPSEC_RULE_ID& rule, const TLogIdent&) {
    // transport carries the request in and the decision out, so it is noted before it is
    // overwritten below. Asked true with grantTransport false, it leaves as false; asked false, it
    // stays false whatever the grant.
    v2().sawTransport = transport;
    v2().sawIkeConfig = ikeConfig;
    // The rewrite comes before the ruleFound test, so the caller's selectors change even when the
    // lookup then fails. The filter and rule are set only on success.
    if (v2().rewrite) sel = v2().rewriteTo;
    if (!v2().ruleFound) return false;
    transport = transport && v2().grantTransport;
    filter = FILTER_ID(5);
    rule = IPSEC_RULE_ID(6);
    return true;
}
bool lpNarrowIke2IPsecTrSel(const FILTER_ID&, const IPSEC_RULE_ID&, const IkeTrSel& sel, bool, bool, IkeTrSel& narrowed,
                            const TLogIdent&) {
    // The selectors received are noted even when narrowing is refused; in that case narrowed is
    // left as the caller had it.
    v2().sawNarrowing = sel;
    if (!v2().narrows) return false;
    narrowed = v2().narrowTo;
    return true;
}
bool sadbCreateSaBundle(const FILTER_ID&, const IPSEC_RULE_ID&, const IkeId&, const uint64_t& ref,
                        const IkeIPsecEncap& encap, const IkeTrSel& selector, const std::vector<IkeIPsecSa>& sas,
                        const TLogIdent&) {
    // Only the first SA of the list is kept, and at(0) throws on an empty list. The bundle is
    // noted before the answer is given, so a refused one appears in bundles too.
    v2().bundles.push_back({encap, selector, sas.at(0), ref});
    return v2().bundleTaken;
}
void sadbReleaseSPI(IkeProtocolNumber protocol, uint32_t spi) { v2().releasedSpis.emplace_back(protocol, spi); }
void sadbDeleteInSa(IkeProtocolNumber protocol, uint32_t spi, bool, IkeDeleteSaReason) {
    v2().deletedInSas.emplace_back(protocol, spi);
}

// The host table's entries these doubles play.
const bool g_hostEntries = [] {
    IkeHostOps& table = ikeHostTable();
    table.sadbGetOutSa = sadbGetOutSa;
    table.lpGetIke2FilterAndIPsecRule = lpGetIke2FilterAndIPsecRule;
    table.lpNarrowIke2IPsecTrSel = lpNarrowIke2IPsecTrSel;
    table.sadbCreateSaBundle = sadbCreateSaBundle;
    table.sadbReleaseSPI = sadbReleaseSPI;
    table.sadbDeleteInSa = sadbDeleteInSa;
    return true;
}();
