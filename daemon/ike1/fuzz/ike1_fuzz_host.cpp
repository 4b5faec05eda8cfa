// What the IKEv1 key schedule and policy binding ask of their hosts beyond the
// engine's stand-ins: linked in with those units by every IKEv1 fuzz target,
// never asked by them.
#include "ike/ike1_neighbours.h"
#include "ike/ike_host.h"

bool lpIPsecRuleProtoMulticore(const IPSEC_RULE_ID&, unsigned, IkeProtocol) { return false; }
uint32_t sadbReserveSPI(IkeProtocolNumber) { return 0; }
void sadbDeleteOutSa(const uint64_t&, const IkeIpPort&, IkeProtocolNumber, uint32_t, bool, IkeDeleteSaReason) {}
// Signature forming asks for a signature: there is no credential here.
void queryMakeAuth(IkeQueryMakeAuth& q) { q.done(IKE_QUERY_MAKE_AUTH, -13); }

// The host table's entries these doubles play.
const bool g_hostEntries = [] {
    IkeHostOps& table = ikeHostTable();
    table.lpIPsecRuleProtoMulticore = lpIPsecRuleProtoMulticore;
    table.sadbReserveSPI = sadbReserveSPI;
    table.sadbDeleteOutSa = sadbDeleteOutSa;
    table.queryMakeAuth = queryMakeAuth;
    return true;
}();
