// The daemon's host bindings: the forwarders pass arguments and results
// unchanged, the deciding ones decide as they must, and the socket, random
// and name bindings reach the real services.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ike/ike1_main_mode.h"
#include "ike/ike_host.h"
#include "ike/ike_neighbours.h"
#include "ike/ike_socket.h"
#include "ike/ike_version.h"
#include "policy/lp_cfg_credentials.h"
#include "policy/lp_cfg_permanent_sa.h"
#include "policy/lp_cfg_queries.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_services.h"
#include "reactor.h"
#include "settingstore/server.h"

// The records the bindings carry unchanged are opaque to them: any type does.
struct Ike1IkeSaTransform {
    int tag = 1;
};
struct Ike2IkeSaTransform {
    int tag = 2;
};
struct Ike1IkeSaProposal {};
struct Ike2IkeSaProposal {};
struct IkeIPsecSaTransform {};
struct IkeIPsecSaProposal {};
struct IkeIPsecEncap {};
// IkeIPsecSa comes with the IKEv1 query types.

namespace {

// What the stand-ins saw: one line per call, and the answer they give.
struct Calls {
    // Kept in call order. Several tests compare the whole vector, so an extra, missing or
    // reordered call fails them as surely as a wrong argument.
    std::vector<std::string> lines;
    bool answer = true;
    uint32_t number = 0;
    // Assigning a fresh object clears the lines and restores the defaults, answer true and number
    // 0. A test must therefore set answer or number after the reset, or the reset wipes them.
    void reset() { *this = Calls(); }
};
Calls& calls() {
    static Calls c;
    return c;
}
// The line is stored before the answer is returned, so a refused call leaves the same trace as a
// granted one. The forwarder test relies on this when it runs its rows with answer false.
bool seen(const std::string& line) {
    calls().lines.push_back(line);
    return calls().answer;
}
// Everything printed goes through uint64_t, so flags come out as 0 or 1, enumerators as their
// numbers and hex arguments in decimal: 0x77 appears as 119 and 0x99 as 153 in the expected lines.
std::string str(uint64_t v) { return std::to_string(v); }

}  // namespace

// ---- stand-ins of the parts the bindings forward to ----

namespace LPCFG {
int lpGetLogLevel(const IKE_RULE_ID& id) {
    seen("lpGetLogLevel " + str(id));
    return (int)calls().number;
}
bool lpValidIkeRule(const IKE_RULE_ID& id) { return seen("lpValidIkeRule " + str(id)); }
void lpLogIkeRuleName(const IKE_RULE_ID& id, TLogMessage&) { seen("lpLogIkeRuleName " + str(id)); }
void lpLogIPsecRuleName(const IPSEC_RULE_ID& id, TLogMessage&) { seen("lpLogIPsecRuleName " + str(id)); }
void lpLogFilterName(const FILTER_ID& id, TLogMessage&) { seen("lpLogFilterName " + str(id)); }
// Builds the name from the id, so rule 12 is "rule-12", and records no line. The variant below
// yields the same name but is recorded and can answer false.
void lpGetIkeRuleName(const IKE_RULE_ID& id, std::string& name) { name = "rule-" + str(id); }
bool lpGetIkeRuleNameIfExists(const IKE_RULE_ID& id, std::string& name) {
    name = "rule-" + str(id);
    return seen("lpGetIkeRuleNameIfExists " + str(id));
}
// The id comes from the preset number, not from the text, so a test that wants rule 12 back must
// set number to 12 first. The string is built from pointer and length because the bytes need not
// end in a zero. The id is written even when the answer is false.
bool lpRestoreIkeRule(const void* name, size_t length, IKE_RULE_ID& id) {
    id = IKE_RULE_ID(calls().number);
    return seen("lpRestoreIkeRule " + std::string((const char*)name, length));
}
bool lpIPsecRuleProtoMulticore(const IPSEC_RULE_ID& id, uint32_t set, uint32_t protocol) {
    return seen("lpIPsecRuleProtoMulticore " + str(id) + " " + str(set) + " " + str(protocol));
}
// Appends to the caller's vector without clearing it. The test starts with an empty one and
// expects exactly {4501}, so the binding may add no port of its own.
void get_local_ports_from_all_isakmp_rules(std::vector<uint16_t>& ports) {
    seen("ports");
    ports.push_back(4501);
}
void create_permanent_sa() { seen("create_permanent_sa"); }
void getAlgName(uint32_t, alg_type_t, alg_level_t, std::string&) {}
// Prints the two ports and the identity's length rather than the addresses. Given different ports,
// as in "32 2 500 4500 4", the line shows at once if a binding swapped the local and the remote
// end.
bool lpGetIkeRuleAsResponder(IkeVersion v, IkeSaGoal g, const IkeIpPort& l, const IkeIpPort& r, const IkeIdPtr& p,
                             IKE_RULE_ID& rule, const TLogIdent&) {
    rule = IKE_RULE_ID(calls().number);
    return seen("lpGetIkeRuleAsResponder " + str(v) + " " + str(g) + " " + str(l.port) + " " + str(r.port) + " " +
                str(p.length));
}
bool lpGetIkeRuleAsInitiator(IkeVersion v, IkeSaGoal g, const IPSEC_RULE_ID& ipsec, IKE_RULE_ID& rule) {
    rule = IKE_RULE_ID(calls().number);
    return seen("lpGetIkeRuleAsInitiator " + str(v) + " " + str(g) + " " + str(ipsec));
}
bool lpGetIkeAddrs(const IPSEC_RULE_ID& ipsec, const IKE_RULE_ID& rule, uint32_t index, IkeIpPort& local,
                   IkeIpPort& remote) {
    local = IkeIpPort(1, 2);
    remote = IkeIpPort(3, 4);
    return seen("lpGetIkeAddrs " + str(ipsec) + " " + str(rule) + " " + str(index));
}
// The binding also takes a traffic selector, for which there is no parameter here. Only the rule
// and the peer's reference can therefore be checked in the line.
bool lpIkeCfgProvideParams(const IKE_RULE_ID& rule, const IkeId& peer, const TLogIdent&) {
    return seen("lpIkeCfgProvideParams " + str(rule) + " " + str(peer.idref()));
}
// The selector is optional, so the line tells only whether a pointer arrived: " sel" for one, "
// none" for null.
bool lpIkeCfgForceParams(const IKE_RULE_ID& rule, const IkeId&, const IkeSimpleTrSel* sel, const TLogIdent&) {
    return seen("lpIkeCfgForceParams " + str(rule) + (sel != nullptr ? " sel" : " none"));
}
bool lpIkeCfgServerSyncParams(const IkeId&, const IkeIpPort& a, const IKE_RULE_ID& rule, uint32_t lease,
                              const TLogIdent&) {
    return seen("lpIkeCfgServerSyncParams " + str(a.address) + " " + str(rule) + " " + str(lease));
}
// The reason is appended as a C string and so must not be null. It arrives from the binding, which
// takes no reason from its own caller: the expected text is "IKE SA removed".
void lpIkeCfgServerReleaseParams(uint64_t ref, const char* reason, const TLogIdent&) {
    seen("lpIkeCfgServerReleaseParams " + str(ref) + " " + reason);
}
uint32_t lpRateIPsecProtoSet(const IPSEC_RULE_ID& rule, uint32_t set, const TLogIdent&) {
    seen("lpRateIPsecProtoSet " + str(rule) + " " + str(set));
    return calls().number;
}
uint32_t lpRateIPsecSaTransform(const IPSEC_RULE_ID& rule, uint32_t a, uint32_t b, const IkeIPsecSaTransform&,
                                bool flag, uint32_t c, const TLogIdent&) {
    seen("lpRateIPsecSaTransform " + str(rule) + " " + str(a) + " " + str(b) + " " + str(flag) + " " + str(c));
    return calls().number;
}
bool lpGetIPsecProposal(const IPSEC_RULE_ID& rule, uint32_t index, IkeIPsecSaProposal&, uint32_t a, const TLogIdent&) {
    return seen("lpGetIPsecProposal " + str(rule) + " " + str(index) + " " + str(a));
}
// The rule is passed by reference and printed as it arrives. The test hands in 44 and expects 44
// at the end of the line, which shows that the rule chosen so far reaches the policy. It is not
// changed here.
bool lpClarifyIke1RuleAsResponder(IkeSaGoal g, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr&,
                                  const Ike1IkeSaTransform& t, IKE_RULE_ID& rule, const TLogIdent&) {
    return seen("lpClarifyIke1RuleAsResponder " + str(g) + " " + str(t.tag) + " " + str(rule));
}
uint32_t lpRateIke1Exchange(const IKE_RULE_ID& rule, IkeExchangeType type) {
    seen("lpRateIke1Exchange " + str(rule) + " " + str(type));
    return calls().number;
}
// Has no log identity parameter although the binding takes one, so that argument ends in the
// binding.
uint32_t lpRateIke1ProtoSet(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t set) {
    seen("lpRateIke1ProtoSet " + str(rule) + " " + str(type) + " " + str(set));
    return calls().number;
}
bool lpValidateIke1SaTransform(const IKE_RULE_ID& rule, const Ike1IkeSaTransform& t, uint32_t& rating,
                               const TLogIdent&) {
    rating = 7;
    return seen("validate1 " + str(rule) + " " + str(t.tag));
}
bool lpRateIke1SaTransform(const IKE_RULE_ID& rule, IkeExchangeType type, const Ike1IkeSaTransform& t, uint32_t& rating,
                           const TLogIdent&) {
    rating = 9;
    return seen("rate1 " + str(rule) + " " + str(type) + " " + str(t.tag));
}
bool lpValidateIke2SaTransform(const IKE_RULE_ID& rule, const Ike2IkeSaTransform& t, uint32_t& rating,
                               const TLogIdent&) {
    rating = 17;
    return seen("validate2 " + str(rule) + " " + str(t.tag));
}
bool lpRateIke2SaTransform(const IKE_RULE_ID& rule, const Ike2IkeSaTransform& t, uint32_t& rating, const TLogIdent&) {
    rating = 19;
    return seen("rate2 " + str(rule) + " " + str(t.tag));
}
bool lpGetIke1Proposal(const IKE_RULE_ID& rule, IkeExchangeType type, uint32_t index, Ike1IkeSaProposal&,
                       const TLogIdent&) {
    return seen("lpGetIke1Proposal " + str(rule) + " " + str(type) + " " + str(index));
}
bool lpGetIke2Proposal(const IKE_RULE_ID& rule, uint32_t index, Ike2IkeSaProposal&, const TLogIdent&) {
    return seen("lpGetIke2Proposal " + str(rule) + " " + str(index));
}
// The peer arrives as a 64-bit reference here while the binding is given a whole IkeId. The row
// expects the value of idref(), so the binding has to make that conversion.
bool lpGetIke1IPsecTrSel(const FILTER_ID& f, const IPSEC_RULE_ID& r, uint64_t peer, const IkeSimpleTrSel&,
                         IkeSimpleTrSel&, bool flag, const TLogIdent&) {
    return seen("lpGetIke1IPsecTrSel " + str(f) + " " + str(r) + " " + str(peer) + " " + str(flag));
}
// Both ids are outputs and are written whatever the answer. The later rows build their own ids, so
// they do not depend on this row having run.
bool lpGetIke1FilterAndIPsecRule(const IKE_RULE_ID& rule, const IkeId&, uint32_t a, const IkeSimpleTrSel&, FILTER_ID& f,
                                 IPSEC_RULE_ID& r, const TLogIdent&) {
    f = FILTER_ID(5);
    r = IPSEC_RULE_ID(6);
    return seen("lpGetIke1FilterAndIPsecRule " + str(rule) + " " + str(a));
}
// Like the query above it takes the peer by reference number, but it has no log identity
// parameter.
bool lpCheckIke1IPsecTrSel(const FILTER_ID& f, const IPSEC_RULE_ID& r, uint64_t peer, const IkeSimpleTrSel&,
                           bool flag) {
    return seen("lpCheckIke1IPsecTrSel " + str(f) + " " + str(r) + " " + str(peer) + " " + str(flag));
}
bool lpClarifyIke2RuleAsResponder(IkeSaGoal g, const IkeIpPort&, const IkeIpPort&, const IkeIdPtr&, const IkeIdPtr&,
                                  const Ike2IkeSaTransform& t, uint32_t cred, uint32_t method, IKE_RULE_ID& rule,
                                  const TLogIdent&) {
    return seen("lpClarifyIke2RuleAsResponder " + str(g) + " " + str(t.tag) + " " + str(cred) + " " + str(method) +
                " " + str(rule));
}
uint32_t lpRateIke2ProtoSet(const IKE_RULE_ID& rule, uint32_t set, const TLogIdent&) {
    seen("lpRateIke2ProtoSet " + str(rule) + " " + str(set));
    return calls().number;
}
bool lpGetIke2IPsecTrSel(const FILTER_ID& f, const IPSEC_RULE_ID& r, const IkeId&, bool a, bool b, IkeTrSel&,
                         const TLogIdent&) {
    return seen("lpGetIke2IPsecTrSel " + str(f) + " " + str(r) + " " + str(a) + " " + str(b));
}
// Answers 4 for true and 1 for false, both nonzero. The row expects the binding's result to equal
// the answer, so the binding must turn 1 into false; a plain conversion to bool would make both
// true. The narrowed flag is raised in either case, and the test checks it after the rows.
uint32_t lpGetIke2FilterAndIPsecRule(const IKE_RULE_ID& rule, const IkeId&, uint32_t a, uint32_t b, IkeTrSel&,
                                     bool& narrowed, FILTER_ID&, IPSEC_RULE_ID&, const TLogIdent&) {
    narrowed = true;
    return seen("lpGetIke2FilterAndIPsecRule " + str(rule) + " " + str(a) + " " + str(b)) ? 4 : 1;
}
// One flag arrives here while the binding is called with two, false and then true. The row expects
// 1.
bool lpNarrowIke2IPsecTrSel(const FILTER_ID& f, const IPSEC_RULE_ID& r, const IkeTrSel&, bool flag, IkeTrSel&,
                            const TLogIdent&) {
    return seen("lpNarrowIke2IPsecTrSel " + str(f) + " " + str(r) + " " + str(flag));
}
void lpRebindIke1SaRule(const IkeSaInfo&, const IkeIdPtr&, const IkeIdPtr&, std::vector<IKE_RULE_ID>& rules) {
    seen("lpRebindIke1SaRule");
    rules.push_back(IKE_RULE_ID(1));
}
void lpRebindIke2SaRule(const IkeSaInfo&, const IkeIdPtr&, const IkeIdPtr&, std::vector<IKE_RULE_ID>& rules) {
    seen("lpRebindIke2SaRule");
    rules.push_back(IKE_RULE_ID(2));
}
void queryFormCertList(IkeQueryFormCertList&) { seen("queryFormCertList"); }
void queryFormCertRequestList(IkeQueryFormCertRequestList&) { seen("queryFormCertRequestList"); }
// The policy's credential queries take any query: the line names the query
// object, so a test sees the binding passed the engine's own.
void queryOpenMyCredential(IkeQuery& q) { seen("queryOpenMyCredential " + str((uintptr_t)&q)); }
void queryOpenPeerCredential(IkeQuery& q) { seen("queryOpenPeerCredential " + str((uintptr_t)&q)); }
void queryMakeAuth(IkeQuery& q) { seen("queryMakeAuth " + str((uintptr_t)&q)); }
void queryVerifyAuth(IkeQuery& q) { seen("queryVerifyAuth " + str((uintptr_t)&q)); }
void closeCredential(CRD_HANDLE& c) { seen("closeCredential " + str((uintptr_t)&c)); }
void ike_init() {}
void ike_finit() {}
void queryConfirmIkeCfgParams(IkeQueryConfirmIkeCfgParams&) { seen("queryConfirmIkeCfgParams"); }
void queryGetIkeCfgParams(IkeQueryGetIkeCfgParams& q) { seen("queryGetIkeCfgParams " + str((uintptr_t)&q)); }
}  // namespace LPCFG

namespace LPSADB {
void ike_init(IkeRequestsInterface*) {}
void ike_finit() {}
// Of the SA list only the size is printed: the test passes two default SAs and expects the line to
// end in 2.
bool sadbCreateSaBundle(const FILTER_ID& f, const IPSEC_RULE_ID& r, const IkeId&, const uint64_t& ref,
                        const IkeIPsecEncap&, const IkeTrSel&, const std::vector<IkeIPsecSa>& sas, const TLogIdent&) {
    return seen("sadbCreateSaBundle " + str(f) + " " + str(r) + " " + str(ref) + " " + str(sas.size()));
}
// The reason text closes the line and may hold spaces, since lines are compared whole and never
// split.
void sadbErrorCreateSaBundle(const FILTER_ID& f, const IkeSimpleTrSel&, bool final, const TLogIdent&,
                             const std::string& why) {
    seen("sadbErrorCreateSaBundle " + str(f) + " " + str(final) + " " + why);
}
void sadbUpdateSaRef(const uint64_t& a, const uint64_t& b, const TLogIdent&) {
    seen("sadbUpdateSaRef " + str(a) + " " + str(b));
}
// The longest line of this group. The row's "119 500 1 153 1 12" is the reference 0x77, the peer's
// port, ESP, the SPI 0x99, the flag and the reason, in parameter order.
void sadbDeleteOutSa(const uint64_t& ref, const IkeIpPort& peer, IkeProtocolNumber p, uint32_t spi, bool flag,
                     IkeDeleteSaReason reason) {
    seen("sadbDeleteOutSa " + str(ref) + " " + str(peer.port) + " " + str(p) + " " + str(spi) + " " + str(flag) + " " +
         str(reason));
}
void sadbDeleteInSa(IkeProtocolNumber p, uint32_t spi, bool flag, IkeDeleteSaReason reason) {
    seen("sadbDeleteInSa " + str(p) + " " + str(spi) + " " + str(flag) + " " + str(reason));
}
void sadbDeleteSaGroup(const uint64_t& ref, IkeDeleteSaReason reason, const TLogIdent&, const std::string& why) {
    seen("sadbDeleteSaGroup " + str(ref) + " " + str(reason) + " " + why);
}
unsigned sadbOutSaStatus(IkeProtocolNumber p, uint32_t spi) {
    seen("sadbOutSaStatus " + str(p) + " " + str(spi));
    return calls().number;
}
unsigned sadbInSaStatus(IkeProtocolNumber p, uint32_t spi) {
    seen("sadbInSaStatus " + str(p) + " " + str(spi));
    return calls().number;
}
bool sadbExistsAnySa(const uint64_t& ref, const TLogIdent&) { return seen("sadbExistsAnySa " + str(ref)); }
bool sadbCheckForOutTraffic(const IkeIpPort& l, const IkeIpPort& r) {
    return seen("sadbCheckForOutTraffic " + str(l.port) + " " + str(r.port));
}
bool sadbPeerAlive(const uint64_t& ref, const TLogIdent&) { return seen("sadbPeerAlive " + str(ref)); }
void sadbUpdateRemoteIpPort(const uint64_t& ref, const IkeIpPort& a, const TLogIdent&) {
    seen("sadbUpdateRemoteIpPort " + str(ref) + " " + str(a.port));
}
// Adds one entry to the first vector and never clears it, so the caller's vector grows by one per
// call. The other two lists stay untouched.
bool sadbGetSaList(const uint64_t& ref, std::vector<uint32_t>& ah, std::vector<uint32_t>&, std::vector<uint32_t>&,
                   const TLogIdent&) {
    ah.push_back(0xAA);
    return seen("sadbGetSaList " + str(ref));
}
// Wider than 32 bits on purpose of the check: a binding that cut the reference to 32 bits would
// return 0x34567890 and fail the comparison.
uint64_t sadbGetSaref(const IkeIpPort& peer, IkeProtocolNumber p, uint32_t spi) {
    seen("sadbGetSaref " + str(peer.port) + " " + str(p) + " " + str(spi));
    return 0x1234567890ull;
}
uint32_t sadbGetInSa(uint64_t ref, const IkeIpPort& peer, IkeProtocolNumber p, uint32_t spi) {
    seen("sadbGetInSa " + str(ref) + " " + str(peer.port) + " " + str(p) + " " + str(spi));
    return calls().number;
}
uint32_t sadbGetOutSa(IkeProtocolNumber p, uint32_t spi) {
    seen("sadbGetOutSa " + str(p) + " " + str(spi));
    return calls().number;
}
// Reads three SPIs through a bare pointer, so the caller's array must hold at least three.
bool sadbGetIPsecProposal(const IPSEC_RULE_ID& rule, const uint32_t* spis, IkeIPsecSaProposal&, uint32_t a,
                          const TLogIdent&) {
    return seen("sadbGetIPsecProposal " + str(rule) + " " + str(spis[0]) + " " + str(spis[1]) + " " + str(spis[2]) +
                " " + str(a));
}
// The three generators return different constants, so the value that comes back tells which one
// was asked. The last is 16 bits wide and the binding returns it in a wider type.
uint32_t generateNewSPI_AH() {
    seen("generateNewSPI_AH");
    return 0xA1A2A3A4;
}
uint32_t generateNewSPI_ESP() {
    seen("generateNewSPI_ESP");
    return 0xE1E2E3E4;
}
uint16_t generateNewSPI_PCP() {
    seen("generateNewSPI_PCP");
    return 0xBEEF;
}
void deleteSPI_AH(uint32_t spi) { seen("deleteSPI_AH " + str(spi)); }
void deleteSPI_ESP(uint32_t spi) { seen("deleteSPI_ESP " + str(spi)); }
void deleteCPI(uint16_t cpi) { seen("deleteCPI " + str(cpi)); }
}  // namespace LPSADB

namespace HA {
// Records the call and returns null, so no export object has to be built or freed. The rows check
// for that null.
IkeSaStorageExport* haExportIkeSa(const uint64_t& ref, uint32_t expiry) {
    seen("haExportIkeSa " + str(ref) + " " + str(expiry));
    return nullptr;
}
IkeSaStorageExport* haUpdateIkeSa(const uint64_t& ref) {
    seen("haUpdateIkeSa " + str(ref));
    return nullptr;
}
void haDeleteIkeSa(const uint64_t& ref) { seen("haDeleteIkeSa " + str(ref)); }
}  // namespace HA

namespace PMP {
void init() {}
void finit() {}
// The session is opaque, so only whether it is null is printed. A null error becomes "(none)",
// because adding a null C string to a std::string is undefined.
void endPmpSession(void* s, const uint64_t& ref, const char* error) {
    seen("endPmpSession " + str(s != nullptr) + " " + str(ref) + " " + (error != nullptr ? error : "(none)"));
}
void deletePmpSessionInfo(void* s, const uint64_t& ref) {
    seen("deletePmpSessionInfo " + str(s != nullptr) + " " + str(ref));
}
void queryProcessPMP(IkeQueryProcessPmp& q) { seen("queryProcessPMP " + str((uintptr_t)&q)); }
}  // namespace PMP

namespace CM {
// The value is written only on a true answer, so on false the caller's string stays as it was.
bool GetPresharedKeyByName(const std::string& name, secret::String& value) {
    seen("GetPresharedKeyByName " + name);
    if (calls().answer) value = "value of " + name;
    return calls().answer;
}
}  // namespace CM

namespace {

// Gives each test an empty record with default answers and a host table freshly filled from the
// daemon's bindings. Both are shared state that outlives a test, so without SetUp one test's calls
// or table changes would show in the next.
struct HostBindings : ::testing::Test {
    void SetUp() override {
        calls().reset();
        ikeHostTable() = ikeDaemonHost;
    }
};

TEST_F(HostBindings, ForwardersPassArgumentsAndResultsUnchanged) {
    const TLogIdent ident{};
    IkeId peer;
    // Four bytes long, which is the final 4 in the lpGetIkeRuleAsResponder line.
    peer.set((IkeIdentityType)2, "peer", 4);
    // The reference is read from the identity at run time, and the expected lines are built with
    // it instead of a fixed number.
    const std::string peerRef = str(peer.idref());
    IkeSimpleTrSel simple;
    IkeTrSel sel;
    Ike1IkeSaTransform t1;
    Ike2IkeSaTransform t2;
    Ike1IkeSaProposal p1;
    Ike2IkeSaProposal p2;
    IkeIPsecSaTransform ipsecT;
    IkeIPsecSaProposal ipsecP;
    IkeIPsecEncap encap;
    const std::vector<IkeIPsecSa> sas(2);
    IKE_RULE_ID rule;
    FILTER_ID filter;
    IPSEC_RULE_ID ipsec;
    IkeIpPort l, r;
    bool narrowed = false;
    TLogMessage message((log_msg_id)1, ident);
    // Declared outside the rows, whose lambdas capture by reference, so what the rows append is
    // still there after both rounds.
    std::vector<uint32_t> ah, esp, pcp;
    const IkeIdPtr view = peer.view();

    // Each binding, the line its stand-in must see, whether its result is the stand-in's.
    struct Row {
        std::function<bool()> call;
        std::string line;
        // False where the result does not follow the answer: void bindings, whose lambda just
        // returns true, and the two export calls, whose null comparison holds in both rounds.
        bool passesResult;
    };
    const std::vector<Row> rows = {
        {[&] { return ikeDaemonHost.lpValidIkeRule(IKE_RULE_ID(3)); }, "lpValidIkeRule 3", true},
        {[&] {
             return ikeDaemonHost.lpGetIkeRuleAsResponder(IKE_VERSION_2, IKE_GOAL_PMP, IkeIpPort(0, 500),
                                                          IkeIpPort(0, 4500), view, rule, ident);
         },
         "lpGetIkeRuleAsResponder 32 2 500 4500 4", true},
        {[&] { return ikeDaemonHost.lpGetIkeRuleAsInitiator(IKE_VERSION_1, IKE_GOAL_IPSEC, IPSEC_RULE_ID(8), rule); },
         "lpGetIkeRuleAsInitiator 16 1 8", true},
        {[&] { return ikeDaemonHost.lpGetIkeAddrs(IPSEC_RULE_ID(8), IKE_RULE_ID(9), 2, l, r); }, "lpGetIkeAddrs 8 9 2",
         true},
        {[&] { return ikeDaemonHost.lpIkeCfgProvideParams(IKE_RULE_ID(9), peer, sel, ident); },
         "lpIkeCfgProvideParams 9 " + peerRef, true},
        {[&] { return ikeDaemonHost.lpIkeCfgForceParams(IKE_RULE_ID(9), peer, &simple, ident); },
         "lpIkeCfgForceParams 9 sel", true},
        {[&] { return ikeDaemonHost.lpIkeCfgServerSyncParams(peer, IkeIpPort(77, 0), IKE_RULE_ID(9), 600, ident); },
         "lpIkeCfgServerSyncParams 77 9 600", true},
        {[&] { return ikeDaemonHost.lpGetIPsecProposal(IPSEC_RULE_ID(8), 3, ipsecP, 5, ident); },
         "lpGetIPsecProposal 8 3 5", true},
        {[&] {
             // Declared inside the lambda so that each round starts from 44 again, even if the
             // callee were to write to it.
             IKE_RULE_ID refined(44);
             return ikeDaemonHost.lpClarifyIke1RuleAsResponder(IKE_GOAL_IPSEC, l, r, view, t1, refined, ident);
         },
         "lpClarifyIke1RuleAsResponder 1 1 44", true},
        {[&] { return ikeDaemonHost.lpGetIke1Proposal(IKE_RULE_ID(9), IKE_XCHG_MAIN, 4, p1, ident); },
         "lpGetIke1Proposal 9 1 4", true},
        {[&] { return ikeDaemonHost.lpGetIke2Proposal(IKE_RULE_ID(9), 4, p2, ident); }, "lpGetIke2Proposal 9 4", true},
        {[&] {
             return ikeDaemonHost.lpGetIke1IPsecTrSel(FILTER_ID(5), IPSEC_RULE_ID(6), peer, simple, simple, true,
                                                      ident);
         },
         "lpGetIke1IPsecTrSel 5 6 " + peerRef + " 1", true},
        {[&] {
             return ikeDaemonHost.lpGetIke1FilterAndIPsecRule(IKE_RULE_ID(9), peer, 3, simple, filter, ipsec, ident);
         },
         "lpGetIke1FilterAndIPsecRule 9 3", true},
        {[&] {
             return ikeDaemonHost.lpCheckIke1IPsecTrSel(FILTER_ID(5), IPSEC_RULE_ID(6), peer, simple, false, ident);
         },
         "lpCheckIke1IPsecTrSel 5 6 " + peerRef + " 0", true},
        {[&] {
             IKE_RULE_ID refined(44);
             return ikeDaemonHost.lpClarifyIke2RuleAsResponder(IKE_GOAL_IPSEC, l, r, view, view, t2, 3, 2, refined,
                                                               ident);
         },
         "lpClarifyIke2RuleAsResponder 1 2 3 2 44", true},
        {[&] {
             return ikeDaemonHost.lpGetIke2IPsecTrSel(FILTER_ID(5), IPSEC_RULE_ID(6), peer, true, false, sel, ident);
         },
         "lpGetIke2IPsecTrSel 5 6 1 0", true},
        {[&] {
             // The boolean after narrowed has no counterpart in the policy function, so the line
             // shows just the rule and the two numbers.
             return ikeDaemonHost.lpGetIke2FilterAndIPsecRule(IKE_RULE_ID(9), peer, 1, 2, sel, narrowed, true, filter,
                                                              ipsec, ident);
         },
         "lpGetIke2FilterAndIPsecRule 9 1 2", true},
        {[&] {
             return ikeDaemonHost.lpNarrowIke2IPsecTrSel(FILTER_ID(5), IPSEC_RULE_ID(6), sel, false, true, sel, ident);
         },
         "lpNarrowIke2IPsecTrSel 5 6 1", true},
        {[&] { return ikeDaemonHost.lpIPsecRuleProtoMulticore(IPSEC_RULE_ID(6), 6, IKE_PROTOCOL_ESP); },
         "lpIPsecRuleProtoMulticore 6 6 4", true},
        {[&] {
             return ikeDaemonHost.sadbCreateSaBundle(FILTER_ID(5), IPSEC_RULE_ID(6), peer, 0x77, encap, sel, sas,
                                                     ident);
         },
         "sadbCreateSaBundle 5 6 119 2", true},
        {[&] { return ikeDaemonHost.sadbExistsAnySa(0x77, ident); }, "sadbExistsAnySa 119", true},
        {[&] {
             const uint32_t spis[3] = {1, 2, 3};
             return ikeDaemonHost.sadbGetIPsecProposal(IPSEC_RULE_ID(6), spis, ipsecP, 4, ident);
         },
         "sadbGetIPsecProposal 6 1 2 3 4", true},
        {[&] { return ikeDaemonHost.sadbCheckForOutTraffic(IkeIpPort(0, 4500), IkeIpPort(0, 4501)); },
         "sadbCheckForOutTraffic 4500 4501", true},
        {[&] { return ikeDaemonHost.sadbPeerAlive(0x77, ident); }, "sadbPeerAlive 119", true},
        {[&] { return ikeDaemonHost.sadbGetSaList(0x77, ah, esp, pcp, ident); }, "sadbGetSaList 119", true},
        {[&] {
             ikeDaemonHost.sadbErrorCreateSaBundle(FILTER_ID(5), simple, true, ident, "Exchange timeout");
             return true;
         },
         "sadbErrorCreateSaBundle 5 1 Exchange timeout", false},
        {[&] {
             ikeDaemonHost.sadbUpdateSaRef(1, 2, ident);
             return true;
         },
         "sadbUpdateSaRef 1 2", false},
        {[&] {
             ikeDaemonHost.sadbDeleteOutSa(0x77, IkeIpPort(0, 500), IKE_PROTO_ESP, 0x99, true, IKE_DELSA_REKEYED);
             return true;
         },
         "sadbDeleteOutSa 119 500 1 153 1 12", false},
        {[&] {
             ikeDaemonHost.sadbDeleteInSa(IKE_PROTO_AH, 0x99, false, IKE_DELSA_BY_PEER);
             return true;
         },
         "sadbDeleteInSa 0 153 0 8", false},
        {[&] {
             ikeDaemonHost.sadbDeleteSaGroup(0x77, IKE_DELSA_IKE_SA_DELETED, ident, "Dead peer");
             return true;
         },
         "sadbDeleteSaGroup 119 7 Dead peer", false},
        {[&] {
             ikeDaemonHost.sadbUpdateRemoteIpPort(0x77, IkeIpPort(0, 4600), ident);
             return true;
         },
         "sadbUpdateRemoteIpPort 119 4600", false},
        {[&] { return ikeDaemonHost.haExportIkeSa(0x77, 1234) == nullptr; }, "haExportIkeSa 119 1234", false},
        {[&] { return ikeDaemonHost.haUpdateIkeSa(0x77) == nullptr; }, "haUpdateIkeSa 119", false},
        {[&] {
             ikeDaemonHost.haDeleteIkeSa(0x77);
             return true;
         },
         "haDeleteIkeSa 119", false},
        {[&] {
             ikeDaemonHost.endPmpSession(&calls(), 0x77, "refused");
             return true;
         },
         "endPmpSession 1 119 refused", false},
        {[&] {
             ikeDaemonHost.deletePmpSessionInfo(&calls(), 0x77);
             return true;
         },
         "deletePmpSessionInfo 1 119", false},
        {[&] {
             ikeDaemonHost.lpLogIkeRuleName(IKE_RULE_ID(9), message);
             return true;
         },
         "lpLogIkeRuleName 9", false},
        {[&] {
             ikeDaemonHost.lpLogIPsecRuleName(IPSEC_RULE_ID(8), message);
             return true;
         },
         "lpLogIPsecRuleName 8", false},
        {[&] {
             ikeDaemonHost.lpLogFilterName(FILTER_ID(5), message);
             return true;
         },
         "lpLogFilterName 5", false},
        {[&] {
             ikeDaemonHost.lpCreatePermanentSa();
             return true;
         },
         "create_permanent_sa", false},
        {[&] {
             // With a false answer the && stops at the binding's result and the value is not
             // looked at, so this row passes the answer through like the others.
             secret::String value;
             return ikeDaemonHost.GetPresharedKeyByName("office", value) && value == "value of office";
         },
         "GetPresharedKeyByName office", true},
    };
    for (bool answer : {true, false}) {
        for (const Row& row : rows) {
            // The reset must come before the answer is set, since it puts the answer back to true.
            // It also drops the previous row's line, so that the count below is this row's alone.
            calls().reset();
            calls().answer = answer;
            const bool result = row.call();
            ASSERT_EQ(1u, calls().lines.size()) << row.line;
            EXPECT_EQ(row.line, calls().lines[0]);
            if (row.passesResult) {
                EXPECT_EQ(answer, result) << row.line;
            }
        }
    }

    // Results that are numbers and out values come back as they are.
    calls().reset();
    calls().number = 0xC0DE;
    EXPECT_EQ(0xC0DE, ikeDaemonHost.lpGetLogLevel(IKE_RULE_ID(3)));
    EXPECT_EQ(0xC0DEu, ikeDaemonHost.lpRateIPsecProtoSet(IPSEC_RULE_ID(8), 6, ident));
    EXPECT_EQ(0xC0DEu, ikeDaemonHost.lpRateIPsecSaTransform(IPSEC_RULE_ID(8), 1, 2, ipsecT, true, 3, ident));
    EXPECT_EQ(0xC0DEu, ikeDaemonHost.lpRateIke1Exchange(IKE_RULE_ID(9), IKE_XCHG_AGGRESSIVE));
    EXPECT_EQ(0xC0DEu, ikeDaemonHost.lpRateIke1ProtoSet(IKE_RULE_ID(9), IKE_XCHG_QUICK, 6, ident));
    EXPECT_EQ(0xC0DEu, ikeDaemonHost.lpRateIke2ProtoSet(IKE_RULE_ID(9), 4, ident));
    EXPECT_EQ(0xC0DEu, ikeDaemonHost.sadbInSaStatus(IKE_PROTO_ESP, 5));
    EXPECT_EQ(0xC0DEu, ikeDaemonHost.sadbOutSaStatus(IKE_PROTO_AH, 6));
    EXPECT_EQ(0x1234567890ull, ikeDaemonHost.sadbGetSaref(IkeIpPort(0, 500), IKE_PROTO_ESP, 7));
    EXPECT_EQ(0xC0DEu, ikeDaemonHost.sadbGetInSa(0x77, IkeIpPort(0, 4500), IKE_PROTO_IPCOMP, 8));
    EXPECT_EQ(0xC0DEu, ikeDaemonHost.sadbGetOutSa(IKE_PROTO_ESP, 9));
    // Compared as one list, so the order of the eleven calls above and of these strings must
    // match. The lines also pin the enumerators: aggressive prints as 2, quick as 3.
    EXPECT_EQ((std::vector<std::string>{
                  "lpGetLogLevel 3", "lpRateIPsecProtoSet 8 6", "lpRateIPsecSaTransform 8 1 2 1 3",
                  "lpRateIke1Exchange 9 2", "lpRateIke1ProtoSet 9 3 6", "lpRateIke2ProtoSet 9 4", "sadbInSaStatus 1 5",
                  "sadbOutSaStatus 0 6", "sadbGetSaref 500 1 7", "sadbGetInSa 119 4500 2 8", "sadbGetOutSa 1 9"}),
              calls().lines);
    // Resetting the record does not touch this vector, so the rounds with answer true and false
    // left one 0xAA each.
    EXPECT_EQ((std::vector<uint32_t>{0xAA, 0xAA}), ah) << "the out vectors are the caller's, once per round";
    EXPECT_TRUE(narrowed);
    std::vector<uint16_t> ports;
    ikeDaemonHost.lpGetLocalIkePorts(ports);
    EXPECT_EQ(std::vector<uint16_t>{4501}, ports);
}

// Checks how the binding picks a policy call from the index. Index 0 asks for a rating, ~0u for
// validation, and any other index tried here gets 4095 without the policy being asked. With rule
// 0xFFFFFFFF, index 0 validates instead of rating.
TEST_F(HostBindings, TransformRatingsByIndexRuleAndExchangeType) {
    const TLogIdent ident{};
    Ike1IkeSaTransform t1;
    Ike2IkeSaTransform t2;
    struct Case {
        uint32_t rule;
        IkeExchangeType type;
        uint32_t index;
        const char* line;  // null: the policy is not asked
        uint32_t rating;
    };
    const Case cases[] = {
        {9, IKE_XCHG_MAIN, 1, nullptr, 4095},
        {9, IKE_XCHG_MAIN, 7, nullptr, 4095},
        {9, IKE_XCHG_MAIN, 0, "rate1 9 1 1", 9},
        {9, IKE_XCHG_AGGRESSIVE, 0, "rate1 9 2 1", 9},
        {9, IKE_XCHG_INFO1, 0, "rate1 9 1 1", 9},  // any other type rates as Main Mode
        {9, IKE_XCHG_QUICK, 0, "rate1 9 1 1", 9},
        {9, IKE_XCHG_MAIN, ~0u, "validate1 9 1", 7},
        {0xFFFFFFFFu, IKE_XCHG_MAIN, 0, "validate1 4294967295 1", 7},  // the management rule validates
        {0xFFFFFFFFu, IKE_XCHG_MAIN, 2, nullptr, 4095},
    };
    for (const Case& c : cases) {
        calls().reset();
        // Starts at 0, which no case expects, so a binding that succeeds without writing the
        // rating fails.
        uint32_t rating = 0;
        EXPECT_TRUE(ikeDaemonHost.lpRateIke1SaTransform(IKE_RULE_ID(c.rule), c.type, c.index, 3, t1, rating, ident));
        EXPECT_EQ(c.rating, rating) << c.index;
        // Here the 4095 has to come from the binding itself, so an empty record is part of the
        // check.
        if (c.line == nullptr) {
            EXPECT_TRUE(calls().lines.empty()) << c.index;
        } else {
            EXPECT_EQ(std::vector<std::string>{c.line}, calls().lines);
        }
    }
    // Set after the loop, whose resets would have put it back to true. Rule 9 with index 0 is a
    // case that does ask the policy, so its refusal must come back as the result.
    calls().answer = false;
    uint32_t rating = 0;
    EXPECT_FALSE(ikeDaemonHost.lpRateIke1SaTransform(IKE_RULE_ID(9), IKE_XCHG_MAIN, 0, 3, t1, rating, ident))
        << "refused";

    // The IKEv2 call has no exchange type, so the rule and the index alone decide. The same rule 9
    // gives 19 from rating at index 0 and 17 from validation at ~0u.
    const struct {
        uint32_t rule, index;
        const char* line;
        uint32_t rating;
    } v2[] = {{9, 1, nullptr, 4095},
              {9, 0, "rate2 9 2", 19},
              {9, ~0u, "validate2 9 2", 17},
              {0xFFFFFFFFu, 0, "validate2 4294967295 2", 17}};
    for (const auto& c : v2) {
        calls().reset();
        rating = 0;
        EXPECT_TRUE(ikeDaemonHost.lpRateIke2SaTransform(IKE_RULE_ID(c.rule), c.index, 3, t2, rating, ident));
        EXPECT_EQ(c.rating, rating);
        // Both arms are spelled as vectors because the conditional operator needs a common type. A
        // null line is tested first, as building a std::string from null is undefined.
        EXPECT_EQ(c.line == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.line}, calls().lines);
    }
}

// Both versions' credential queries end in the same policy functions: own2 and own1 each produce a
// "queryOpenMyCredential" line, and just the address tells them apart. All the objects live to the
// end of the test, so no two share an address.
TEST_F(HostBindings, CredentialQueriesOfBothVersionsReachThePolicyWithTheEnginesQuery) {
    const TLogIdent ident{};
    IkeSyncQuery own2(nullptr, 0, 0, ident), peer2(nullptr, 0, 0, ident);
    IkeQueryOpenMyCredential own1(nullptr, 0, 0, ident);
    IkeQueryOpenPeerCredential peer1(nullptr, 0, 0, ident);
    IkeQueryVerifyAuth verify(nullptr, 0, 0, ident);
    IkeQueryMakeAuth make(nullptr, 0, ident, nullptr, 0, 0);
    IkeQueryFormCertList certs(nullptr, 0, 0, ident);
    IkeQueryFormCertRequestList requests(nullptr, 0, 0, ident);
    IkeQueryGetIkeCfgParams cfg(nullptr, 1, 0, ident);
    IkeQueryProcessPmp pmp(nullptr, 3, 0, ident, nullptr);
    CRD_HANDLE credential{};
    ikeDaemonHost.queryOpenMyCredential(own2);
    ikeDaemonHost.queryOpenPeerCredential(peer2);
    ikeDaemonHost.ike1OpenMyCredential(own1);
    ikeDaemonHost.ike1OpenPeerCredential(peer1);
    ikeDaemonHost.ike1VerifyAuth(verify);
    ikeDaemonHost.queryMakeAuth(make);
    ikeDaemonHost.queryFormCertList(certs);
    ikeDaemonHost.queryFormCertRequestList(requests);
    ikeDaemonHost.queryGetIkeCfgParams(cfg);
    ikeDaemonHost.queryProcessPMP(pmp);
    ikeDaemonHost.closeCredential(credential);
    auto at = [](const void* p) { return str((uintptr_t)p); };
    EXPECT_EQ(
        (std::vector<std::string>{"queryOpenMyCredential " + at(&own2), "queryOpenPeerCredential " + at(&peer2),
                                  "queryOpenMyCredential " + at(&own1), "queryOpenPeerCredential " + at(&peer1),
                                  "queryVerifyAuth " + at(&verify), "queryMakeAuth " + at(&make), "queryFormCertList",
                                  "queryFormCertRequestList", "queryGetIkeCfgParams " + at(&cfg),
                                  "queryProcessPMP " + at(&pmp), "closeCredential " + at(&credential)}),
        calls().lines);
}

// Covers the bindings that choose a function by protocol, the lease release with its fixed reason,
// and the parameter request that is refused without asking the policy.
TEST_F(HostBindings, SpisLeasesAndWhatNeverHappens) {
    EXPECT_EQ(0xA1A2A3A4u, ikeDaemonHost.sadbReserveSPI(IKE_PROTO_AH));
    EXPECT_EQ(0xE1E2E3E4u, ikeDaemonHost.sadbReserveSPI(IKE_PROTO_ESP));
    EXPECT_EQ(0xBEEFu, ikeDaemonHost.sadbReserveSPI(IKE_PROTO_IPCOMP)) << "a CPI, widened";
    // Protocol 3 and IKE have no generator here: the result is 0, and the list below holds just
    // three generator lines, so nothing was called for them.
    EXPECT_EQ(0u, ikeDaemonHost.sadbReserveSPI((IkeProtocolNumber)3));
    EXPECT_EQ(0u, ikeDaemonHost.sadbReserveSPI(IKE_PROTO_IKE));
    ikeDaemonHost.sadbReleaseSPI(IKE_PROTO_AH, 5);
    ikeDaemonHost.sadbReleaseSPI(IKE_PROTO_ESP, 6);
    ikeDaemonHost.sadbReleaseSPI(IKE_PROTO_IPCOMP, 7);
    // Releasing for such a protocol does nothing. The expected list ends with the CPI of 7, and no
    // line carries the 8.
    ikeDaemonHost.sadbReleaseSPI((IkeProtocolNumber)3, 8);
    EXPECT_EQ((std::vector<std::string>{"generateNewSPI_AH", "generateNewSPI_ESP", "generateNewSPI_PCP",
                                        "deleteSPI_AH 5", "deleteSPI_ESP 6", "deleteCPI 7"}),
              calls().lines);

    calls().reset();
    IkeId peer;
    // The length is given because the bytes contain zeros; measured as a C string the identity
    // would end after its first byte.
    peer.set((IkeIdentityType)1, "\x0A\0\0\x01", 4);
    ikeDaemonHost.lpIkeCfgReleaseParams(peer, TLogIdent{});
    EXPECT_EQ(std::vector<std::string>{"lpIkeCfgServerReleaseParams " + str(peer.idref()) + " IKE SA removed"},
              calls().lines);

    calls().reset();
    EXPECT_FALSE(
        ikeDaemonHost.lpIkeCfgRequestParams(FILTER_ID(1), IPSEC_RULE_ID(2), IKE_RULE_ID(3), peer, TLogIdent{}));
    EXPECT_TRUE(calls().lines.empty());
}

TEST_F(HostBindings, RandomBytesNamesAndRuleBytes) {
    uint8_t a[32] = {0}, b[32] = {0};
    ASSERT_TRUE(ikeDaemonHost.getRandomData(a, sizeof a));
    ASSERT_TRUE(ikeDaemonHost.getRandomData(b, sizeof b));
    EXPECT_NE(0, memcmp(a, b, sizeof a)) << "two draws of 256 bits differ";

    // SEQUENCE { SET { SEQUENCE { OID 2.5.4.3, UTF8String "gw" } } }
    const uint8_t der[] = {0x30, 0x0D, 0x31, 0x0B, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04, 0x03, 0x0C, 0x02, 0x67, 0x77};
    std::string name;
    EXPECT_TRUE(ikeDaemonHost.printDN(der, sizeof der, name));
    EXPECT_NE(std::string::npos, name.find("gw")) << name;
    std::string broken;
    // Cut to five bytes, the outer SEQUENCE still announces 13 bytes of content but only three
    // follow its header, so parsing must fail and not read on.
    EXPECT_FALSE(ikeDaemonHost.printDN(der, 5, broken));

    IkeData<28> bytes;
    EXPECT_TRUE(ikeDaemonHost.lpSaveIkeRule(bytes, IKE_RULE_ID(12)));
    // The saved form is the rule's name. The string is built with the explicit size, so the check
    // does not need a terminating zero and would notice one that was counted.
    EXPECT_EQ("rule-12", std::string((const char*)bytes.data(), bytes.size()));
    calls().reset();
    calls().number = 12;
    IKE_RULE_ID rule;
    EXPECT_TRUE(ikeDaemonHost.lpRestoreIkeRule(bytes.data(), bytes.size(), rule));
    EXPECT_EQ(12u, rule.value);
    EXPECT_EQ(std::vector<std::string>{"lpRestoreIkeRule rule-12"}, calls().lines);
}

// An interface manager that knows the loopback address alone, so the socket manager works the same
// on every host, whatever its real interfaces. The lookup answers names.size(), one past the last
// index, for any address.
struct OneAddress : VNetworkInterfacesManager {
    unsigned FindInterfaceByAddr(const std::vector<std::string>& names, uint32_t) override { return names.size(); }
    void GetAllLocalAddresses(std::vector<uint32_t>& out) override { out = {0x7F000001}; }
    uint32_t GetAnyLocalIP() override { return 0x7F000001; }
};

// Sends to a real UDP socket on loopback, first without a socket manager and then with one. The
// reactor is started before the manager is created and freed after it is deleted.
TEST_F(HostBindings, DatagramsLeaveThroughTheSocketManager) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(0x7F000001);
    // The port is still 0, so the system picks a free one; getsockname below reads it back for the
    // peer address.
    ASSERT_EQ(0, bind(fd, (sockaddr*)&at, sizeof at));
    socklen_t n = sizeof at;
    getsockname(fd, (sockaddr*)&at, &n);
    // With this limit a datagram that never arrives makes recvfrom return -1 after ten seconds and
    // the test fails instead of hanging.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // IkeIpPort holds the port in host order, as the literal ports elsewhere show, so the socket's
    // network-order value is converted.
    const IkeIpPort peer(0x7F000001, ntohs(at.sin_port));
    const uint8_t bytes[] = {1, 2, 3};

    IkeIpPort local(0x7F000001, 0);
    EXPECT_EQ(-1, ikeDaemonHost.sendOutMessage(local, peer, bytes, sizeof bytes)) << "no sockets while IKE is off";
    EXPECT_FALSE(ikeDaemonHost.getLocalAddr(peer, local));

    ASSERT_EQ(0, InitReactor());
    auto& ike = LPARAMS::server.IKE;
    // The settings are global to the process, so the old ports are kept and put back at the end
    // for the tests that follow.
    const uint16_t savedPorts[2] = {ike.IKE_PORT.getValue(), ike.NATT_PORT.getValue()};
    // Derived from the process id so that test processes running side by side rarely meet. Each id
    // gets a block of four: 12345 gives 20000 + 2345 * 4 + 3 = 29383, with 29384 for NAT-T. The
    // highest pair is 59999 and 60000, which still fits 16 bits.
    const uint16_t port = (uint16_t)(20000 + (getpid() % 10000) * 4 + 3);
    // Both ports are set before the manager is created, so it finds them whenever it reads them.
    ike.IKE_PORT.setValue(port);
    ike.NATT_PORT.setValue((uint16_t)(port + 1));
    OneAddress interfaces;
    ikeSocketManager = new IkeSocketManager(&interfaces);

    local = IkeIpPort(0x7F000001, port);
    EXPECT_EQ(0, ikeDaemonHost.sendOutMessage(local, peer, bytes, sizeof bytes));
    uint8_t got[16];
    sockaddr_in from{};
    // An in and out argument: it must hold the size of the buffer on entry, or the sender's
    // address would not be filled in.
    socklen_t fn = sizeof from;
    EXPECT_EQ(3, recvfrom(fd, got, sizeof got, 0, (sockaddr*)&from, &fn));
    EXPECT_EQ(port, ntohs(from.sin_port)) << "from the IKE socket of that address";
    IkeIpPort toward(0, port);
    EXPECT_TRUE(ikeDaemonHost.getLocalAddr(peer, toward));
    EXPECT_EQ(0x7F000001u, toward.address);

    // The manager goes before the reactor and also before the local interfaces object it was given
    // a pointer to. Clearing the global pointer keeps later calls from using the deleted object.
    delete ikeSocketManager;
    ikeSocketManager = nullptr;
    FreeReactor();
    ike.IKE_PORT.setValue(savedPorts[0]);
    ike.NATT_PORT.setValue(savedPorts[1]);
    close(fd);
}

}  // namespace
