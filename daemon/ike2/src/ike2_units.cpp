// IKEv2's unit table: every entry starts as a default that behaves as for
// an SA or a message that does not use the unit, until a unit's own
// function or a test puts its entries in place.
#include "ike2/ike2_units.h"

namespace {
Ike2Exchange* noAnswer(IkeInMessage*, Ike2Sa*) { return nullptr; }
Ike2Exchange* noStart(IkeRequest*, Ike2Sa*) { return nullptr; }
bool initAllowed(const IkeRequest*, const IkeIpPort&, const IkeIpPort&) { return true; }
bool notNewFragment(Ike2Exchange*, IkeInMessage*) { return false; }
bool notOldFragment(const IkeExchangeStub*, IkeInMessage*) { return false; }
bool notSplit(IkeOutMessage*, IkeSa*, Ike2Exchange*, IkePayload, unsigned int, IkeLogBuffer*) { return false; }
bool qcdOff(std::string&, bool) { return true; }
bool noQcdToken(Ike2Sa*, IkeInMessage*) { return false; }
uint32_t noQcdNotifies(const uint8_t*, const uint8_t*, uint8_t*) { return 0; }
bool formNothing(IkeExchange*, IkeOutMessage*, IkeEvent*) { return true; }
bool formNoSync(IkeExchange*, IkeOutMessage*) { return true; }
void takeNothing(IkeExchange*, IkeInMessage*, IkePayload) {}
bool notSyncMessage(Ike2Sa*, IkeInMessage*) { return false; }

constexpr Ike2UnitOps defaults() {
    Ike2UnitOps ops{};
    ops.answerINIT = noAnswer;
    ops.startINIT = noStart;
    ops.startAUTH = noStart;
    ops.answerCHILD = noAnswer;
    ops.startCHILD = noStart;
    ops.answerINFO = noAnswer;
    ops.startINFO = noStart;
    ops.allowedExchangeINIT = initAllowed;
    ops.newFragment = notNewFragment;
    ops.oldFragment = notOldFragment;
    ops.fragmentMessage = notSplit;
    ops.qcdDisabled = qcdOff;
    ops.verifyQcdToken = noQcdToken;
    ops.fillQcdTokenNtf = noQcdNotifies;
    ops.formNtf2_QCD = formNothing;
    ops.procNtf2_QCD = takeNothing;
    ops.isHaSyncMessage = notSyncMessage;
    ops.formNtf2_MID_SYNC = formNoSync;
    ops.procNtf2_MID_SYNC = takeNothing;
    ops.procNtf2_SN_SYNC = takeNothing;
    return ops;
}

Ike2UnitOps g_units = defaults();
}  // namespace

const Ike2UnitOps& ike2Units() { return g_units; }

Ike2UnitOps& ike2UnitTable() { return g_units; }

void ike2ResetUnits() { g_units = defaults(); }
