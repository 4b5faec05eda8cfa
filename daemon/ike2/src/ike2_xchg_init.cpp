// The IKE_SA_INIT exchange: its script, thin row handlers over the payload
// codecs, the responder's park until IKE_AUTH and the hand-over.
#include "ike2/ike2_xchg_init.h"

#include <string.h>

#include <algorithm>

#include "ike/ike_clock.h"
#include "ike/ike_create.h"
#include "ike/ike_crypto.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_vid.h"
#include "ike2/ike2_exchanges.h"
#include "ike2/ike2_init_rows.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_notify_exchange.h"
#include "ike2/ike2_payload_rows.h"
#include "ike2/ike2_sa.h"
#include "settingstore/server.h"

namespace {

// Runs the first IKEv2 exchange in either role through one row table, in which step rows call the
// init/resp functions and payload rows call thin adapters that pass the exchange's own fields to
// the codecs. A variant in the top bits of the flags steers it: 1 is the normal run, 2 a retry
// after a cookie or a group refusal, and 0 ends the exchange as a failure. The responder finishes
// by parking itself until nextMID sees an IKE_AUTH request, while the initiator goes on from its
// destructor. Both then derive SKEYSEED in createSKEYSEED and pass it to createAuthExchange. The
// nonces, the KE state and the saved message must therefore outlive the script.
typedef basekit::ObjectLevelLockable::Lock Lock;

constexpr uint16_t kNatSource = IKE2_N_NATD_SOURCE, kNatDestination = IKE2_N_NATD_DESTINATION, kCookie = IKE2_N_COOKIE,
                   kHttpCert = IKE2_N_HTTP_CERT_LOOKUP_SUPPORTED, kChildless = IKE2_N_CHILDLESS_IKEV2_SUPPORTED,
                   kFragmentation = IKE2_N_FRAGMENTATION_SUPPORTED,
                   kPrivateFragmentation = IKE2_N_PRIVATE_FRAGMENTATION, kInvalidKe = IKE2_N_INVALID_KE_PAYLOAD;
// The top four bits of a row's flags select the variants the row belongs to. In the table below
// 0x1000 marks rows of the normal answer (variant 1), and 0x3000 marks the INVALID_KE row, which
// serves variants 1 and 2.
constexpr uint16_t kF = 0xF000, kV1 = 0x1000, kV12 = 0x3000;
constexpr uint16_t kOptSets = IKE_ROW_OPTIONAL_SETS, kOptUnder = IKE_ROW_OPTIONAL_CLEARS,
                   kOpt = IKE_ROW_OPTIONAL_SETS | IKE_ROW_OPTIONAL_CLEARS;
constexpr unsigned kPrivateVid = 1;
constexpr uint32_t kNoDh = 0;  // the random source without a DH group
constexpr uint32_t kStageAuthenticated = 6;

Ike2ExchangeINIT* self(IkeExchange* x) { return static_cast<Ike2ExchangeINIT*>(x); }
bool privateExtension(IkeExchange* x) { return (x->approvedVids & 1u) != 0; }
long fragmentationSetting() { return LPARAMS::server.IKE.IKE2_FRAGMENTATION.getValue(); }
// The variant sits in the top four bits of flags, so 2 is stored as 0x20000000 and the condition
// bits below it stay as they were. A value above 15 would lose its high bits in the shift.
void setVariant(IkeExchange* x, unsigned v) { x->flags = (x->flags & ~IKE_XF_VARIANT_MASK) | (uint32_t)v << 28; }

// ---- step functions ----

void init1(IkeExchange* x, IkeEvent*, uint16_t) {
    if (x->result != 0 || x->variant() == 0) return;
    if (x->variant() != 1) {
        setVariant(x, 1);  // a retry keeps its conditions
        return;
    }
    Ike2ExchangeINIT* e = self(x);
    // The condition bits set here are the ones the NAT detection and fragmentation rows of the
    // table name. They must be in place in this first step, before those rows form message 1.
    if (e->nattPolicy != 0) x->flags |= IKE2_XC_NATD;
    if (fragmentationSetting() != 0) {
        x->flags |= IKE2_XC_FRAG;
        // The private notify depends on both the fragmentation setting and an approved private
        // vendor ID; with the setting at 0 neither bit is set.
        if (privateExtension(x)) x->flags |= IKE2_XC_FRAG_PRIVATE;
    }
    x->offerVids();
}

// Picks the responder's rule from the goal and the address pair before any payload row runs.
// Without a matching rule the exchange gets an error and takes no log level. A run that arrives
// with another variant is just set back to 1, so the lookup is not repeated.
void resp1(IkeExchange* x, IkeEvent*, uint16_t) {
    if (x->variant() != 1) {
        setVariant(x, 1);
        return;
    }
    IkeSa* sa = x->sa();
    IkeSaGoal goal;
    IkeIpPort local, remote;
    {
        // Copies the fields under the SA's lock and releases it before the rule lookup, so the
        // host call does not run with this lock held.
        Lock lock(*sa);
        goal = (IkeSaGoal)sa->goal;
        local = sa->local;
        remote = sa->remote;
    }
    IKE_RULE_ID rule = IKE_RULE_ID_INVALID;
    if (!ikeHost().lpGetIkeRuleAsResponder(IKE_VERSION_2, goal, local, remote, IkeIdPtr{}, rule, x->logIdent())) {
        x->error(IKE2_LP_NO_RESPONDER_RULE, 0);
        return;
    }
    x->takeRuleLogLevel(sa, &rule);
}

// Called at several points around message 2, told apart by code: 0 settles what was negotiated
// before the answer is formed, 2 patches the reply already held in the stub, and other values do
// nothing.
void resp2(IkeExchange* x, IkeEvent* event, uint16_t code) {
    if (code == 2) {
        // The retry answer (COOKIE or INVALID_KE_PAYLOAD) names no responder SPI.
        if (x->variant() != 1 && x->stub != nullptr) x->stub->lastMessage.header().setResponderSpi(0);
        return;
    }
    if (code != 0) return;
    x->selectVids(static_cast<IkeInMessage*>(event));
    if (x->variant() != 1) return;
    Ike2ExchangeINIT* e = self(x);
    // Message 1 may have left these conditions set. The own settings can only take them away here,
    // so an extension this side has switched off is not answered even if the peer offered it.
    if (e->nattPolicy == 0) x->flags &= ~IKE2_XC_NATD;
    if (fragmentationSetting() == 0) x->flags &= ~(IKE2_XC_FRAG | IKE2_XC_FRAG_PRIVATE);
    // An offer that left no group candidates skips the check. A negative log level is raised to 0
    // first, because the cast to unsigned would turn it into a huge one.
    if (!e->ke.candidates.empty())
        ike2CheckKeGroup(e->ke, x->approvedVids, x->logIdent(), (unsigned)std::max(0, x->sa()->logLevel()));
}

// Ends the initiator's run over message 2. Variant 2 asks for a restart so that message 1 goes out
// again; variant 1 approves the peer's vendor IDs and, if NAT detection is still agreed, lets the
// SA switch ports from the received message.
void initF(IkeExchange* x, IkeEvent* event, uint16_t) {
    if (x->variant() == 0) return;
    if (x->variant() == 2) {
        x->flags |= IKE_XF_RESTART;
        return;
    }
    IkeInMessage* msg = static_cast<IkeInMessage*>(event);
    if (msg == nullptr) return;
    (void)x->approveVids(msg->vids);  // the IKEv2 approval always succeeds
    if (x->flags & IKE2_XC_NATD) x->sa()->switchPorts(msg);
}

// Ends the responder's run. After a retry answer it rewinds the script under the short timeout;
// after a normal answer it parks the exchange with its nonces and KE state intact, since SKEYSEED
// is computed from them when IKE_AUTH arrives.
void respF(IkeExchange* x, IkeEvent*, uint16_t) {
    Ike2ExchangeINIT* e = self(x);
    IkeSa* sa = x->sa();
    const long shortTimeout = LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.getValue();
    if (x->variant() == 2) {
        // Back to row 0 for the peer's new message 1 (the engine's restart
        // would form the reply again at once).
        e->nonces = IkeNonces();
        e->resetScript();
        sa->delTimer();
        sa->addTimer((unsigned)shortTimeout);
        return;
    }
    if (x->result != 0 || x->variant() == 0) return;
    x->completed();
    x->result = IKE2_END_REPORTED;
    // Parked: the engine leaves it alone until IKE_AUTH or the SA's timer.
    x->pendingQuery = reinterpret_cast<IkeAsyncQuery*>(x);
    if (x->stub != nullptr) x->stub->delTimer();
    sa->delTimer();
    // The wait for IKE_AUTH is bounded by this timer, which is shorter while the SA list is
    // paused.
    sa->addTimer((unsigned)(ikeSaList.paused() ? shortTimeout : LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue()));
}

// ---- payload rows ----

bool formcookie(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    return formCookie(x, out, IkePayload(nullptr), self(x)->cookie);
}
bool proccookie(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    return procCookie(x, msg, pld, self(x)->cookie);
}
bool formsa(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    Ike2ExchangeINIT* e = self(x);
    return formPldSA2(e, out, e->proposal, nullptr, nullptr, &e->ke, nullptr, nullptr);
}
bool procsa(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    Ike2ExchangeINIT* e = self(x);
    IkeLogBuffer log((uint32_t)(x->sa()->logLevel() > 0 ? x->sa()->logLevel() : 0));
    // The message's own vendor IDs count: a responder reads the offer before
    // it selected the initiator's.
    const uint32_t code = processPldSA2(e, pld, e->proposal, nullptr, nullptr, &e->ke, nullptr,
                                        (msg->condVids & 1u) || privateExtension(x) ? 1u : 0u, log);
    // The code packs the reason in the high half and the detail in the low half: 0x0007000E
    // becomes reason 7, detail 14. The handler still returns true, as the failure travels in the
    // message.
    if (code != 0) msg->setError(code >> 16, (uint16_t)code);
    return true;
}
bool formke(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    return formPld_KE2(x, out, self(x)->ke);
}
bool procke(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    return procPld_KE2(x, msg, pld, self(x)->ke);
}
bool forminonce(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    Ike2ExchangeINIT* e = self(x);
    // Uses the negotiated group as the random source only when it is set and below
    // IKE2_DH_UNSUPPORTED; otherwise the source without a group is taken.
    const uint32_t source = e->ke.algorithm != 0 && e->ke.algorithm < IKE2_DH_UNSUPPORTED ? e->ke.algorithm : kNoDh;
    return formPld_NONCE(x, out, e->nonces, source);
}
bool formnonce(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    return formPld_NONCE(x, out, self(x)->nonces, kNoDh);
}
bool procnonce(IkeExchange* x, IkeInMessage*, IkePayload pld, uint16_t) {
    if (!pld) return true;
    // Slot 0 holds the initiator's nonce and slot 1 the responder's, so a responder stores what it
    // receives in 0. The length excludes the generic header: a 36-byte payload carries a 32-byte
    // nonce. Swapping the slots would give the two sides different keys.
    self(x)->nonces.set(x->isResponder() ? 0 : 1, pld.body(), (uint16_t)(pld.length() - IKE_PAYLOAD_HEADER_SIZE));
    return true;
}
bool formcr(IkeExchange* x, IkeOutMessage*, uint32_t, IkeEvent*, uint16_t param, uint16_t resume) {
    return formCertRequestPayload(x, param, resume);
}
bool proccr(IkeExchange* x, IkeInMessage*, IkePayload pld, uint16_t) {
    // Keeps the body without its header, one entry for each request, because the row may repeat. A
    // responder ignores the payload.
    if (pld && !x->isResponder())
        self(x)->peerCertRequests.emplace_back(pld.body(), pld.body() + (pld.length() - IKE_PAYLOAD_HEADER_SIZE));
    return true;
}
bool formntfke(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    Ike2ExchangeINIT* e = self(x);
    return formPld_NTFKE(x, out, e->ke, e->proposal);
}
bool procntfke(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    return procPld_NTFKE(x, msg, pld, self(x)->ke);
}
bool formhashalgs(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    std::vector<uint32_t> digests;
    ike2OwnTokenDigests(digests);
    Ike2ExchangeINIT* e = self(x);
    // Failure: the exchange's result.
    (void)formHashAlgs(x, out, digests, x->isResponder() ? e->peerHashList : IkePayload(out->data()));
    return true;
}
bool prochashalgs(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    Ike2ExchangeINIT* e = self(x);
    const bool claimed = procHashAlgs(x, msg, pld, param, e->peerHashList);
    // Remembers the list as a distance from the IKE header, not from the start of the buffer,
    // because saveMessage drops the bytes before the header. With a header offset of 4 and the
    // list at byte 204, the offset is 200.
    if (claimed && e->peerHashList)
        e->peerHashOffset = (uint32_t)(e->peerHashList.bytes() - msg->bytes()) - msg->headerOffset;
    return claimed;
}

}  // namespace

// Rows 1-10 form message 1, rows 12-26 message 2 (variant 2: the retry answer).
const IkeScript ike2InitScript[] = {
    ikeStepRow(kF, init1, resp1),
    ikePldRow(IKE2_PLD_N, 0, kF | 6 | kOpt, 0, kCookie, formcookie, procNTF2),
    ikePldRow(IKE2_PLD_SA, 0, kF, 0, 0, formsa, procsa),
    ikePldRow(IKE2_PLD_KE, 0, kF, 0, 0, formke, procke),
    ikePldRow(IKE2_PLD_NONCE, 0, kF, 0, 0, forminonce, procnonce),
    ikePldRow(IKE2_PLD_N, 0, kF | kOptSets | IKE_ROW_REPEAT, IKE2_XC_NATD, kNatSource, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kF, IKE2_XC_NATD, kNatDestination, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kF | kOptSets, IKE2_XC_FRAG, kFragmentation, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, kPrivateVid, kF | kOptSets, IKE2_XC_FRAG_PRIVATE, kPrivateFragmentation, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kF | kOpt, 0, IKE2_SIGNATURE_HASH_ALGORITHMS, formhashalgs, prochashalgs),
    ikePldRow(IKE2_PLD_VID, 0, kF | kOpt | IKE_ROW_REPEAT, 0, 0, formVID, proc_),
    ikeStepRow(kF | IKE_ROW_POST_FORM, init_, resp2),
    ikePldRow(IKE2_PLD_N, 0, kV1 | 6 | kOpt, 0, kCookie, form_, proccookie),
    ikePldRow(IKE2_PLD_N, 0, kV12 | 6 | kOpt, 0, kInvalidKe, formntfke, procntfke),
    ikePldRow(IKE2_PLD_N, 0, kF | 6 | kOpt, 0, 0, formNTF2E, procNTF2E),
    ikePldRow(IKE2_PLD_SA, 0, kV1, 0, 0, formsa, procsa),
    ikePldRow(IKE2_PLD_KE, 0, kV1, 0, 0, formke, procke),
    ikePldRow(IKE2_PLD_NONCE, 0, kV1, 0, 0, formnonce, procnonce),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOptUnder | IKE_ROW_REPEAT, IKE2_XC_NATD, kNatSource, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV1, IKE2_XC_NATD, kNatDestination, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_CERTREQ, 0, kV1 | kOpt | IKE_ROW_REPEAT, 0, 1, formcr, proccr),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOpt, 0, kHttpCert, form_, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOpt, 0, kChildless, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOptUnder, IKE2_XC_FRAG, kFragmentation, formNTF2, procNTF2),
    ikePldRow(IKE2_PLD_N, kPrivateVid, kV1 | kOptUnder, IKE2_XC_FRAG_PRIVATE, kPrivateFragmentation, formNTF2,
              procNTF2),
    ikePldRow(IKE2_PLD_N, 0, kV1 | kOpt, 0, IKE2_SIGNATURE_HASH_ALGORITHMS, formhashalgs, prochashalgs),
    ikePldRow(IKE2_PLD_VID, 0, kF | kOpt | IKE_ROW_REPEAT, 0, 0, formVID, proc_),
    ikeStepRow(kF, initF, respF),
    ikeEndRow(),
};

Ike2ExchangeINIT::Ike2ExchangeINIT(Ike2Sa* sa, IkeRequest* request) : Ike2Exchange(sa, 0, request) {}

Ike2Sa* Ike2ExchangeINIT::sa2() const { return static_cast<Ike2Sa*>(sa()); }

// Points back to row 0. respF relies on this to take the peer's repeated message 1 from the start.
void Ike2ExchangeINIT::resetScript() { script = ike2InitScript; }

void Ike2ExchangeINIT::init(Ike2Sa* sa, IkeRequest* r) {
    resetScript();
    if ((script->flags & 3) == IKE_ROW_PROT_ENCRYPTED) flags |= 1;
    peerHashList = IkePayload(nullptr);
    peerHashOffset = 0;
    proposal.protocols = IKE2_PB_IKE;
    // An exchange created from a received message has no request and no rule yet; resp1 takes the
    // log level once it has found one.
    if (r != nullptr) {
        takeRuleLogLevel(sa);
    }
    const unsigned natt = (unsigned)LPARAMS::server.IKE.NATT_POLICY.getValue();
    // The low seven bits are the policy and bit 0x80 forces NAT traversal: 0x82 gives policy 2 and
    // sets the forced flag on the SA.
    nattPolicy = (uint8_t)(natt & 0x7F);
    if (natt & 0x80) sa->setFlags(IKE_SA_FORCED_NATT);
}

// Loads the chosen proposal, the first parameter set, into the SA's keys. The group is read back
// from the keys, so setAlgs has to come first.
void Ike2ExchangeINIT::setAlgs() {
    Ike2Sa* s = sa2();
    s->keys.setAlgs(proposal.params[0].transform);
    s->preferredDh = s->keys.dhGroup;
    messageLimit = proposal.params[0].transform[9];
}

bool Ike2ExchangeINIT::isConsistent(IkeInMessage* msg) {
    // The initiator learns the responder's SPI from this header, and the SA gets it before the
    // base class compares the message with the SA.
    if (!isResponder()) sa()->peerSPI(msg->header().responderSpi64());
    return Ike2Exchange::isConsistent(msg);
}

// Keeps a copy of the message from the IKE header on, and an empty one if nothing follows the
// header offset. The pointers moved below stay valid only while savedMessage is neither reassigned
// nor resized.
IkeInMessage* Ike2ExchangeINIT::saveMessage(IkeInMessage* msg) {
    const uint8_t* from = msg->bytes() + msg->headerOffset;
    const uint32_t n = msg->size() > msg->headerOffset ? msg->size() - msg->headerOffset : 0;
    savedMessage.assign(from, from + n);
    // The peer's KE value and hash list now point into the kept copy.
    if (ke.receivedValue >= from && ke.receivedValue < from + n)
        ke.receivedValue = savedMessage.data() + (ke.receivedValue - from);
    // Offset 0 stands for no list, which cannot clash with a real one because the IKE header lies
    // there.
    peerHashList = peerHashOffset != 0 && peerHashOffset < savedMessage.size()
                       ? IkePayload(savedMessage.data() + peerHashOffset)
                       : IkePayload(nullptr);
    return nullptr;
}

bool Ike2ExchangeINIT::processInvMsg(IkeInMessage* msg) {
    // A responder judges message 1 before its first step has started the
    // exchange: "created" counts as no result yet.
    if (result == 0 || result == IKE2_STATUS_CREATED) {
        // The first error is kept, since a result already recorded skips this block. The low four
        // bits of the error word are dropped: 0x553 yields 0x55.
        result = msg->errorWord >> 4;
        resultValue = msg->errorDetail;
    }
    // IKE_SA_INIT is never protected: a request whose payloads were read
    // counts as authenticated, so that the base answers it with the error
    // (NO_PROPOSAL_CHOSEN and the like) instead of dropping it. An invalid
    // answer at the initiator is not turned: there is nothing to answer, and
    // its error, recorded above, already ends the exchange and the IKE SA.
    if (isResponder() && (msg->state() == IKE_MSG_VERIFIED || msg->state() == IKE_MSG_V2_LOOKED_UP))
        msg->setState(kStageAuthenticated);
    return Ike2Exchange::processInvMsg(msg);
}

// Imports the peer's public value to get the shared secret, then mixes it with both nonces. The
// caller owns the returned handle. On failure it returns null, with the error in result and the
// crypto status in resultValue. The secret is closed on each path.
IkeCryptoHandle Ike2ExchangeINIT::createSKEYSEED() {
    Ike2Sa* s = sa2();
    IkeCryptoHandle secret = nullptr;
    const int imported = cryptoDhImportPubKey(ke.instance, ke.receivedValue, ke.receivedLength, secret);
    if (imported != 0 || secret == nullptr) {
        error(IKE2_CRYPTO_DH_IMPORT, 0);
        resultValue = (uint32_t)imported;
        cryptoClose(secret);
        return nullptr;
    }
    IkeCryptoHandle skeyseed = nullptr;
    const int computed = s->keys.computeSKEYSEED(secret, nonces, skeyseed);
    cryptoClose(secret);
    if (computed != 0) {
        error(IKE2_CRYPTO_SKEYSEED, 0);
        resultValue = (uint32_t)computed;
        cryptoClose(skeyseed);
        return nullptr;
    }
    return skeyseed;
}

// Takes over skeyseed and closes it, so callers must not use the handle afterwards. msg is the
// received IKE_AUTH request at the responder and null at the initiator.
void Ike2ExchangeINIT::createAuthExchange(IkeInMessage* msg, IkeCryptoHandle skeyseed) {
    Ike2Sa* s = sa2();
    s->setSaLifetime(proposal.params[0]);
    createExchangeAUTH(this, msg, skeyseed);
    cryptoClose(skeyseed);
}

// Wakes a parked responder. It returns false, and changes nothing, unless the exchange carries the
// park marker and the message is IKE_AUTH. True means the message was taken, even if the key
// derivation failed; that error stays in result for the destructor.
bool Ike2ExchangeINIT::nextMID(IkeInMessage* msg) {
    if (pendingQuery != reinterpret_cast<IkeAsyncQuery*>(this) || msg->header().exchange() != IKE2_AUTH) return false;
    // The parked value has to be cleared first, because the destructor treats a nonzero result as
    // a failed exchange.
    if (result == IKE2_END_REPORTED) result = 0;
    pendingQuery = nullptr;
    IkeCryptoHandle skeyseed = createSKEYSEED();
    if (skeyseed != nullptr) createAuthExchange(msg, skeyseed);
    return true;
}

// Lets one of several SAs started for the same creation request go on. The first to arrive writes
// its SPI into winner, and asking again with that SPI still succeeds. Exchanges without such a
// request pass unchecked. The request's lock is released before the SA's is taken, so the two are
// not held together here.
bool Ike2ExchangeINIT::claimCreation() {
    IkeSa* s = sa();
    if (s == nullptr || request == nullptr || request->reqType() != IKE_REQ_CREATE_IKE_SA) return true;
    auto* create = static_cast<IkeRequestCreateIkeSa*>(request);
    {
        Lock lock(create->mutex);
        if (create->winner == 0) create->winner = s->mySpi;
        if (create->winner == s->mySpi) return true;
    }
    // Another trial of the creation got here first: this one gives way.
    const uint32_t reason = ikeReason(IKE_DEL_ERRONEOUS);
    Lock lock(*s);
    // The lower reason wins: 0x00050000 is replaced by 0x00030000, while 0x00020000 stays. A word
    // with an empty high half counts as unset.
    if ((s->deleteWord >> 16) == 0 || s->deleteWord > reason) s->deleteWord = reason;
    return false;
}

// Finishes the exchange: a successful initiator moves on to IKE_AUTH, a failure is reported to the
// SA, and a responder that has handed over does neither.
Ike2ExchangeINIT::~Ike2ExchangeINIT() {
    if (pendingQuery == reinterpret_cast<IkeAsyncQuery*>(this)) pendingQuery = nullptr;
    IkeSa* s = sa();
    // claimCreation comes last because it has side effects: it may claim the request or mark the
    // SA for deletion, which is meant for an initiator that succeeded. A losing trial skips both
    // blocks, as its result is still 0.
    if (!isResponder() && result == 0 && variant() != 0 && claimCreation()) {
        // The initiator's hand-over: SKEYSEED, then IKE_AUTH in this
        // exchange's slot, started by the SA once this event is done.
        IkeCryptoHandle skeyseed = createSKEYSEED();
        completed();
        if (result == 0 && skeyseed != nullptr) {
            createAuthExchange(nullptr, skeyseed);
            // Sent only after the IKE_AUTH exchange has been created, since this event is what
            // starts it.
            if (s != nullptr) s->processEventNR(&reqStartNextExchange, false);
        } else {
            cryptoClose(skeyseed);
        }
    }
    if (result != 0 || variant() == 0) {
        completed();
        if (s != nullptr) {
            // A result with a nonzero high half gives the reason, so 0x00550003 becomes
            // 0x00550000. A small result such as 5, variant 0, or a parked exchange that ends
            // without IKE_AUTH counts as a peer error, and then peerError() is passed along.
            const uint32_t reason = (result >> 16) != 0 && result != IKE2_END_REPORTED ? result & 0xFFFF0000u
                                                                                       : ikeReason(IKE_DEL_PEER_ERROR);
            s->takeFailure(reason, reason == ikeReason(IKE_DEL_PEER_ERROR) ? peerError() : 0);
        }
    }
}

// The message itself is not used here. The null request makes init leave the rule's log level to
// resp1.
Ike2Exchange* newIke2ExchangeINIT(IkeInMessage*, Ike2Sa* sa) { return new Ike2ExchangeINIT(sa, nullptr); }
Ike2Exchange* newIke2ExchangeINIT(IkeRequest* request, Ike2Sa* sa) { return new Ike2ExchangeINIT(sa, request); }
