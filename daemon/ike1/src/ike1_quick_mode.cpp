// Quick Mode: its script, its row handlers and steps, and the
// installation of the bundle.
#include "ike/ike1_quick_mode.h"

#include <string.h>

#include "ike/ike1_natt.h"
#include "ike/ike1_notify.h"
#include "ike/ike1_sa.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_requests.h"
#include "ike/ike_clock.h"
#include "ike/ike_sa_list.h"
#include "settingstore/server.h"

namespace {

using Lock = basekit::ObjectLevelLockable::Lock;

// The reason codes are combined with a detail number by OR, as in kCrypto | 206u, so the result
// names both the kind of failure and the place that found it.
constexpr uint32_t kPolicy = ikeReason(IKE_DEL_POLICY), kCrypto = ikeReason(IKE_DEL_CRYPTO),
                   kSadb = ikeReason(IKE_DEL_INTERNAL);
// The variant lives in the exchange flags at the row flags' position shifted left by 16: kVar2 is
// 0x2000, kVariant2 is 0x20000000.
constexpr uint32_t kVariantMask = IKE_XF_VARIANT_MASK, kVariant2 = 0x20000000u;
constexpr uint32_t kHardSecondsDefault = 28800;  // 8 hours when nothing was negotiated
constexpr uint32_t kSaIPsecCreated = 0x20000;
constexpr uint32_t kVidDpd = 0x100000;
constexpr uint8_t kStateDoneWithIPsec = 0xFA;

Ike1ExchangeQM* qm(IkeExchange* x) { return static_cast<Ike1ExchangeQM*>(x); }
// Only code 0 brings a message. With another code the event is something else and must not be
// cast, so callers get null and skip their message checks.
IkeInMessage* messageOf(IkeEvent* event, uint16_t code) {
    return code == 0 ? static_cast<IkeInMessage*>(event) : nullptr;
}
// Without an SA the answer is 0, so no vendor-specific treatment applies. The lock covers just the
// read.
uint32_t peerVendorsOf(IkeSa* s) {
    if (s == nullptr) return 0;
    Lock lock(*s);
    return s->peerVendors;
}

// ---- payload handlers ----

bool formhash(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent*, uint16_t param, uint16_t) {
    // The row's param selects the hash: 1, 2 and 3 for the first three messages, and 1 again for
    // message 4. The nonces go along because HASH(2) and HASH(3) cover them.
    return formPldHASH(qm(x), out, at, &qm(x)->nonces, param);
}
bool prochash(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    return processPldHASH(qm(x), msg, pld, &qm(x)->nonces, param);
}
bool formsa(IkeExchange* x, IkeOutMessage*, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    Ike1ExchangeQM* q = qm(x);
    return formPldSA1(q, q->info, &q->ipsecRule, &q->ipsec);
}
bool procsa(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    Ike1ExchangeQM* q = qm(x);
    return processPldSA1(q, msg, pld, q->info, &q->ipsecRule, &q->ipsec);
}
bool formnonce(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    return formPld_NONCE(x, out, qm(x)->nonces, static_cast<Ike1Sa*>(x->sa())->crypto()->randomSource());
}
bool procnonce(IkeExchange* x, IkeInMessage*, IkePayload pld, uint16_t) {
    // Side 0 holds the initiator's value and side 1 the responder's. A received nonce is the
    // peer's, so a responder stores it at 0 and an initiator at 1; the ke array follows the same
    // rule.
    if (pld) qm(x)->nonces.set(x->isResponder() ? 0 : 1, pld.body(), (uint16_t)pld.bodyLength());
    return true;
}
bool formke(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    return formPld_KE1(x, out, qm(x)->ke, qm(x)->pfsGroup);
}
bool procke(IkeExchange* x, IkeInMessage*, IkePayload pld, uint16_t) {
    if (pld) qm(x)->ke.ke[x->isResponder() ? 0 : 1].assign(pld.body(), (uint16_t)pld.bodyLength());
    return true;
}
bool formidqm(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent*, uint16_t param, uint16_t) {
    Ike1ExchangeQM* q = qm(x);
    return formPldIDQM(x, out, at, param, q->ids, q->filter, q->ipsecRule);
}
bool procidqm(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    Ike1ExchangeQM* q = qm(x);
    // Message 1's first ID row is also called when the payload is absent, so a null pointer is a
    // normal input here and stands for "no ID sent".
    return procPldIDQM(x, msg, pld ? pld.bytes() : nullptr, param, q->ids, q->filter, q->ipsecRule);
}
bool procoa(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    // What is stored in encap here matters later: loadBundle keeps addresses already present when
    // the mode is 18.
    return procPldOA(x, msg, pld, param, qm(x)->encap);
}
// The responder's INITIAL-CONTACT; a Cisco peer is sent none.
bool formicont(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param, uint16_t resume) {
    // True with nothing written counts as success, so the message simply goes out without this
    // notify.
    if (peerVendorsOf(x->sa()) & 0x4) return true;
    return formNTF1(x, out, at, event, param, resume);
}
// RESPONDER-LIFETIME (responder): a protocol whose chosen lifetime is
// longer than the policy's, or has none, takes the policy's and the
// initiator is told, one notify per protocol.
bool formresplt(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    Ike1ExchangeQM* q = qm(x);
    for (int p = 0; p < 3; ++p) {
        if (!(q->info.chosen & (1u << p))) continue;
        const IkeSaParams& policy = q->info.params[p];
        IkeIPsecSa::Slot& e = q->ipsec.slots[p];
        bool shortened = false;
        // Zero in the slot means no limit was negotiated, and zero in the policy means it sets
        // none. With a policy of 3600, a slot of 0 or 28800 becomes 3600 and is announced, while
        // 1800 stays and causes no notify.
        if (policy.respLifeSeconds != 0 && (e.words[6] == 0 || e.words[6] > policy.respLifeSeconds)) {
            e.words[6] = policy.respLifeSeconds;
            shortened = true;
        }
        // The volume limit is 64 bits wide, split over two words with the low half in words[7].
        // Both halves must be written together, or the limit would mix old and new values.
        const uint64_t kbytes = (uint64_t)e.words[8] << 32 | e.words[7];
        if (policy.respLifeKbytes != 0 && (kbytes == 0 || kbytes > policy.respLifeKbytes)) {
            e.words[7] = (uint32_t)policy.respLifeKbytes;
            e.words[8] = (uint32_t)(policy.respLifeKbytes >> 32);
            shortened = true;
        }
        // A failure aborts: checked next.
        if (shortened) (void)formNtf1_QM_RESP_LIFETIME(x, out, (IkeProtocolNumber)p, e);
        if (x->aborted()) return true;
    }
    return true;
}
// RESPONDER-LIFETIME (initiator): may shorten the lifetimes of the slot it
// names; other notify types are not this row's.
bool procresplt(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    // In a notify body the DOI takes 4 bytes, the protocol and SPI size one each, and the type
    // sits at offset 6, hence the minimum of 8. 24576 is 0x6000, the param of this row in the
    // script.
    if (!pld || pld.bodyLength() < 8 || ikeGet16(pld.body() + 6) != 24576) return false;
    procNtf1_QM_RESP_LIFETIME(x, msg, pld, qm(x)->ipsec);
    return true;
}
// CONNECTED for the first negotiated protocol, with the peer's SPI.
bool formconn(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    Ike1ExchangeQM* q = qm(x);
    for (int p = 0; p < 3; ++p) {
        if (!(q->info.chosen & (1u << p))) continue;
        uint32_t spi = q->ipsec.slots[p].spi[0];
        formIke1Ntf(x, out, (IkeProtocolNumber)p, spi, IKE1_NTF_CONNECTED);
        break;
    }
    return true;
}

// ---- steps ----

void init1(IkeExchange* x, IkeEvent*, uint16_t) {
    IkeSa* s = x->sa();
    Lock lock(*s);
    ++s->stats.ipsecInitiated;
}

// The flag was raised for the initiator's own offer. It has to be earned again by the transform
// the responder chose: saParamsInconsistent sets it if the received mode is 18, and only then do
// message 2's NAT-OA rows apply.
void init2(IkeExchange* x, IkeEvent*, uint16_t) { x->flags &= ~Ike1ExchangeQM::kNatOa; }

void init3(IkeExchange* x, IkeEvent* event, uint16_t code) {
    Ike1ExchangeQM* q = qm(x);
    IkeInMessage* msg = messageOf(event, code);
    IkeData<0u>& peer = q->ke.ke[1];
    // Without PFS there is no peer value and this part is skipped. Otherwise dhContext, which held
    // our key pair, is replaced by the shared secret that loadBundle later hands to the key
    // derivation.
    if (peer.size() != 0 && q->ke.dhContext != nullptr) {
        IkeCryptoHandle secret = nullptr;
        const int status = cryptoDhImportPubKey(q->ke.dhContext, peer.data(), peer.size(), secret);
        if (status != 0) {
            x->error(kCrypto | 206u, (uint32_t)status);
            return;
        }
        cryptoClose(q->ke.dhContext);
        q->ke.dhContext = secret;
    }
    // A commit bit in the responder's message moves the exchange to variant 2, whose extra rows
    // wait for message 4. The old variant bits are cleared first so that exactly one variant
    // remains.
    if (msg != nullptr && (msg->header().flags() & Ike1ExchangeQM::kCommit)) {
        x->flags = (x->flags & ~kVariantMask) | kVariant2 | Ike1ExchangeQM::kCommit;
    }
}

void initF(IkeExchange* x, IkeEvent*, uint16_t) {
    if (!x->aborted()) (void)qm(x)->loadBundle();  // a failure is recorded as the exchange's result
}

void resp1(IkeExchange* x, IkeEvent*, uint16_t) {
    IkeSa* s = x->sa();
    Lock lock(*s);
    // An SA whose goal is already 2 or higher keeps it and is not counted here.
    if (s->goal == 0 || s->goal == 1) {
        ++s->stats.ipsecResponded;
        s->goal = 1;
    }
}

void resp2(IkeExchange* x, IkeEvent*, uint16_t code) {
    Ike1ExchangeQM* q = qm(x);
    if (code == 2) {
        // The responder always asks for the commit handshake.
        x->flags |= Ike1ExchangeQM::kCommit;
        return;
    }
    // Everything below belongs to the first call with the received message. It relies on the
    // payload rows having filled the selectors, the PFS group and the initiator's KE value.
    if (code != 0 || x->aborted()) return;
    IkeSa* s = x->sa();
    // The policy's binding answers yes or no; a refusal has no further value.
    if (!ikeHost().lpCheckIke1IPsecTrSel(q->filter, q->ipsecRule, s->peerIdent, q->ids.negotiated, q->ids.transport,
                                         x->logIdent())) {
        x->error(kPolicy | 603u, 0);
        return;
    }
    int status = q->nonces.fresh(static_cast<Ike1Sa*>(s)->crypto()->randomSource(), 1);
    // Group 0 means no PFS, and 0xFFFFFFFF means no AH or ESP parameters have set a group yet.
    // Neither needs a key pair.
    if (status == 0 && q->pfsGroup != 0 && q->pfsGroup != 0xFFFFFFFFu) {
        IkeCryptoHandle pair = nullptr;
        status = cryptoDhOpen(q->pfsGroup, 0, pair);
        uint32_t n = 0;
        if (status == 0) {
            // The first export, without a buffer, only asks for the length. It must be non-zero
            // and at most 65531, because the 16-bit payload length also counts the 4-byte payload
            // header. If the probe itself gave no error, -1 stands in so that a bad length still
            // fails.
            const int probe = cryptoDhExportPubKey(pair, nullptr, n);
            if (n == 0 || n > 0xFFFFu - 4) status = probe != 0 ? probe : -1;
        }
        if (status == 0) {
            IkeData<0u> value;
            value.assign(nullptr, (uint16_t)n);
            status = cryptoDhExportPubKey(pair, value.data(), n);
            if (status == 0) q->ke.ke[1].assign(value.data(), (uint16_t)n);
        }
        if (status == 0) {
            IkeCryptoHandle secret = nullptr;
            // Our public value was exported to ke[1] first, since after this step only the shared
            // secret is kept. The initiator's value is in ke[0].
            status = cryptoDhImportPubKey(pair, q->ke.ke[0].data(), q->ke.ke[0].size(), secret);
            if (status == 0) {
                cryptoClose(q->ke.dhContext);
                q->ke.dhContext = secret;
            }
        }
        // The pair is closed on success and failure alike; on success dhContext owns the separate
        // secret handle.
        cryptoClose(pair);
    }
    if (status != 0) x->error(kCrypto | 206u, (uint32_t)status);
}

void resp3(IkeExchange* x, IkeEvent* event, uint16_t code) {
    IkeInMessage* msg = messageOf(event, code);
    // The handshake needs the commit bit on both sides: in our flags, set when message 2 was
    // formed, and in the header of message 3. Otherwise the variant stays as it is and respF
    // installs the bundle.
    if (msg == nullptr || !(x->flags & Ike1ExchangeQM::kCommit) || !(msg->header().flags() & Ike1ExchangeQM::kCommit))
        return;
    // Message 4 is sent once, not retransmitted.
    x->flags = (x->flags & ~kVariantMask) | kVariant2;
    x->flags &= ~IKE_XF_REQUESTER;
    // The running timer is replaced by one for the time left until the deadline. With the deadline
    // at 100 and the clock at 70, the new timer gets 30. If no time is left, the existing timer
    // stays.
    const time_t left = x->effectiveDeadline() - ikeNow();
    if (left > 0 && x->stub != nullptr) {
        x->stub->delTimer();
        x->stub->addTimer((uint32_t)left);
    }
}

void resp4(IkeExchange* x, IkeEvent* event, uint16_t code) {
    IkeInMessage* msg = messageOf(event, code);
    // A message 3 whose HASH(3) did not verify must not install anything. A resume has no message
    // and passes this test.
    if (msg != nullptr && msg->state() != IKE1_MSG_AUTHENTICATED) return;
    // This step stands ahead of message 4's rows, so the responder's inbound SAs are loaded before
    // CONNECTED tells the initiator to start using them.
    x->flags |= Ike1ExchangeQM::kCommit;
    (void)qm(x)->loadBundle();  // a failure is recorded as the exchange's result
}

// Variant 1 responder: message 3 is in; its HASH(3) has verified.
void respF(IkeExchange* x, IkeEvent* event, uint16_t code) {
    Ike1ExchangeQM* q = qm(x);
    // In variant 2 resp4 has already loaded the bundle, so there is nothing left to do.
    if (q->installed()) return;
    IkeInMessage* msg = messageOf(event, code);
    if (msg != nullptr && msg->state() != IKE1_MSG_AUTHENTICATED) return;
    (void)q->loadBundle();  // a failure is recorded as the exchange's result
}

// These are bit masks: kVar3 is kVar1 | kVar2, so message 3 belongs to both variants, while rows
// marked kVar2 alone run only in the commit handshake.
constexpr uint16_t kVarF = 0xF000, kVar1 = 0x1000, kVar2 = 0x2000, kVar3 = 0x3000;
constexpr uint16_t kEnc = IKE_ROW_PROT_ENCRYPTED;
constexpr uint16_t kOpt = IKE_ROW_OPTIONAL_SETS | IKE_ROW_OPTIONAL_CLEARS;
constexpr uint16_t kHashRow = IKE_ROW_ORDERED | 6;

}  // namespace

// The rows run from top to bottom, and a step row names the initiator's function first, then the
// responder's. Messages 1 to 3 carry the negotiation; message 4 exists only in variant 2, entered
// through init3 and resp3. The final step loads the bundle unless that has already happened. HASH
// and SA are marked as ordered, and the other payloads of messages 1 and 2 follow them. The
// condition flags kPfs, IKE1_XF_QM_IDS and kNatOa decide whether KE, ID and NAT-OA rows apply.
const IkeScript Ike1ExchangeQM::xchgScript[] = {
    // message 1
    ikeStepRow(kVarF | kEnc, init1, resp1),
    ikePldRow(IKE1_PLD_HASH, 0, kVar1 | kHashRow, 0, 1, formhash, prochash),
    ikePldRow(IKE1_PLD_SA, 0, kVar1 | IKE_ROW_ORDERED, 0, 0, formsa, procsa),
    ikePldRow(IKE1_PLD_NONCE, 0, kVar1, 0, 0, formnonce, procnonce),
    ikePldRow(IKE1_PLD_KE, 0, kVar1 | IKE_ROW_OPTIONAL_SETS | 4, kPfs, 0, formke, procke),
    ikePldRow(IKE1_PLD_ID, 0, kVar1 | IKE_ROW_CALL_IF_ABSENT | IKE_ROW_OPTIONAL_SETS | 2, IKE1_XF_QM_IDS, 0, formidqm,
              procidqm),
    ikePldRow(IKE1_PLD_ID, 0, kVar1 | 2, IKE1_XF_QM_IDS, 1, formidqm, procidqm),
    ikePldRow(IKE1_PLD_N, 0, kVar1 | kOpt, 0, 0x6001, form_, procNTF1),
    ikePldRow(IKE1_PLD_N, 0, kVar1 | kOpt, 0, 0x6002, formNTF1, procNTF1),
    ikePldRow(IKE1_PLD_NATOA, 12, kVar1, kNatOa, 0, formOA, procoa),
    ikePldRow(IKE1_PLD_NATOA, 12, kVar1, kNatOa, 1, formOA, procoa),
    ikePldRow(IKE1_PLD_NATOA_DRAFT, 18, kVar1 | kOpt, kNatOa, 2, formOA, procoa),
    ikePldRow(IKE1_PLD_NATOA_DRAFT, 22, kVar1 | kOpt, kNatOa, 2, formOA, procoa),
    ikePldRow(IKE1_PLD_NATOA_DRAFT, 20, kVar1 | kOpt, kNatOa, 2, formOA, procoa),
    // message 2
    ikeStepRow(kVarF | IKE_ROW_POST_FORM | kEnc, init2, resp2),
    ikePldRow(IKE1_PLD_HASH, 0, kVar1 | kHashRow, 0, 2, formhash, prochash),
    ikePldRow(IKE1_PLD_SA, 0, kVar1 | IKE_ROW_ORDERED, 0, 0, formsa, procsa),
    ikePldRow(IKE1_PLD_NONCE, 0, kVar1, 0, 0, formnonce, procnonce),
    ikePldRow(IKE1_PLD_KE, 0, kVar1 | 4, kPfs, 0, formke, procke),
    ikePldRow(IKE1_PLD_ID, 0, kVar1 | 2, IKE1_XF_QM_IDS, 0, formidqm, procidqm),
    ikePldRow(IKE1_PLD_ID, 0, kVar1 | 2, IKE1_XF_QM_IDS, 1, formidqm, procidqm),
    ikePldRow(IKE1_PLD_N, 0, kVar1 | kOpt | IKE_ROW_REPEAT, 0, 0x6000, formresplt, procresplt),
    ikePldRow(IKE1_PLD_N, 0, kVar1 | kOpt, 0, 0x6001, form_, procNTF1),
    ikePldRow(IKE1_PLD_N, 0, kVar1 | kOpt, 0, 0x6002, formicont, procNTF1),
    ikePldRow(IKE1_PLD_NATOA, 12, kVar1, kNatOa, 0, formOA, procoa),
    ikePldRow(IKE1_PLD_NATOA, 12, kVar1, kNatOa, 1, formOA, procoa),
    ikePldRow(IKE1_PLD_NATOA_DRAFT, 18, kVar1 | kOpt, kNatOa, 2, formOA, procoa),
    ikePldRow(IKE1_PLD_NATOA_DRAFT, 22, kVar1 | kOpt, kNatOa, 2, formOA, procoa),
    ikePldRow(IKE1_PLD_NATOA_DRAFT, 20, kVar1 | kOpt, kNatOa, 2, formOA, procoa),
    // message 3
    ikeStepRow(kVarF | kEnc, init3, resp3),
    ikePldRow(IKE1_PLD_HASH, 0, kVar3 | kHashRow, 0, 3, formhash, prochash),
    // message 4 (commit handshake)
    ikeStepRow(kVar2 | kEnc, init_, resp4),
    ikePldRow(IKE1_PLD_HASH, 0, kVar2 | kHashRow, 0, 1, formhash, prochash),
    ikePldRow(IKE1_PLD_N, 0, kVar2 | IKE_ROW_REPEAT, 0, 0x4000, formconn, procNTF1),
    // the end
    ikeStepRow(kVarF | kEnc, initF, respF),
    ikeEndRow(),
};

// Adding or removing a row means changing this count too, which guards against an accidental edit
// of the table.
static_assert(sizeof Ike1ExchangeQM::xchgScript / sizeof(IkeScript) == 36, "Quick Mode has 36 rows");

Ike1ExchangeQM::Ike1ExchangeQM(IkeRequest* request, IkeSa* sa) : Ike1Exchange(sa, 0, request) {}

// A request is present when this side starts the exchange with known traffic; without one, the
// rule, filter and selectors are left for the payload handlers to find.
void Ike1ExchangeQM::init(IkeSa* s, IkeRequest* request) {
    resetScript();
    flags |= 1;
    // Bits 0 to 2 stand for the three protocols, the same numbering that indexes info.params and
    // ipsec.slots. 7 admits all three, and none is chosen yet.
    info.protocols = 7;
    info.chosen = 0;
    if (request != nullptr) {
        flags |= IKE1_XF_QM_IDS;
        // Both requests name the rule, the filter and the traffic.
        const auto take = [this](const auto* r) {
            ipsecRule = r->ipsecRule;
            filter = r->filter;
            ids.requested.side[0] = r->trsel.first[0];
            ids.requested.side[1] = r->trsel.first[1];
        };
        if (request->reqType() == IKE_REQ_CREATE_IPSEC_SA) {
            take(static_cast<IkeRequestCreateIPsecSa*>(request));
        } else if (request->reqType() == IKE_REQ_REKEY_IPSEC_SA) {
            take(static_cast<IkeRequestRekeyIPsecSa*>(request));
            if (stub != nullptr) stub->goal = 6;  // Rekey existing IPsec SA(s)
        }
    }
    auto* sa1 = static_cast<Ike1Sa*>(s);
    // A hash failure leaves an IV the peer does not share: its check then fails the exchange.
    (void)protect.initIV(sa1->keys, MID(), sa1->keys.phase1Block);
    saStatus = kStateDoneWithIPsec;
    flags |= IKE_XF_REQUESTER;
    // Marks the group as undetermined. The first AH or ESP parameters seen by saParamsInconsistent
    // fix it, possibly to 0 for no PFS.
    pfsGroup = 0xFFFFFFFFu;
}

bool Ike1ExchangeQM::isConsistent(IkeInMessage* msg) {
    if (msg->header().exchange() != IKE1_QUICK_MODE) {
        // An error already recorded on the message is kept, since it describes the earlier cause.
        if (!msg->hasError()) msg->setError(120, 7);
        return false;
    }
    return IkeExchange::isConsistent(msg);
}

bool Ike1ExchangeQM::related(IkeProtocolNumber protocol, uint32_t spi, unsigned) {
    // spi[1] is the SPI this side reserved, spi[0] the peer's. The range test comes first because
    // the protocol indexes a three-element array.
    return (unsigned)protocol <= 2 && ipsec.slots[protocol].spi[1] == spi;
}

// Returns null when the parameters agree, otherwise the text of the conflict. A null msg means our
// own offer, whose modes and flags are also adjusted here; with a msg, the peer's parameters are
// checked against the payloads it sent.
const char* Ike1ExchangeQM::saParamsInconsistent(uint16_t protocols, IkeSaParams* params, IkeInMessage* msg) {
    bool first = true;
    uint32_t mode = 0;
    for (int p = 0; p < 3; ++p) {
        if (!(protocols & (1u << p))) continue;
        IkeSaParams& pr = params[p];
        // This copy is taken before the NAT bits are added below, so the comparison between
        // protocols uses the plain modes.
        const uint32_t encapWord = pr.transform[0];
        // IPComp has no keys, so its DH group is not compared; its encapsulation mode still is.
        if (p != IKE_PROTO_IPCOMP) {
            if (pfsGroup == 0xFFFFFFFFu) pfsGroup = pr.transform[5];
            if (pr.transform[5] != pfsGroup) return "Multiple DH Groups";
            // The KE payload and the group must match: a group without KE is refused, and so is KE
            // with group 0.
            if (msg != nullptr && ((pfsGroup == 0) != !(msg->msgFlags & kPfs))) return "Multiple DH Groups";
        }
        if (first) {
            mode = encapWord;
            // A low nibble of 2 is transport mode, the only one a responder accepts when the peer
            // sent no IDs.
            if (msg != nullptr && isResponder() && !(msg->msgFlags & IKE1_XF_QM_IDS) && (encapWord & 0xF) != 2)
                return "Tunnel Mode is not allowed with no ID Payloads";
        } else if (encapWord != mode) {
            return "Contradicting encapsulation Modes";
        }
        first = false;
        if (msg == nullptr) {
            if ((encapWord & 0xF) == 2) ids.transport = true;
            const uint8_t natt = condBytes[3];
            // The NAT state decides which bit marks UDP encapsulation. Transport mode 2 becomes
            // 0x22 for 0x81, and 0x12, which is 18, for 0x82 or 0x83. Only the latter two ask for
            // NAT-OA, and only in transport mode.
            if (natt == 0x81) {
                pr.transform[0] |= 0x20;
            } else if (natt == 0x82 || natt == 0x83) {
                pr.transform[0] |= 0x10;
                if (ids.transport) flags |= kNatOa;
            }
            // Makes the KE rows apply to the message we form, so that the offered group comes with
            // a public value.
            if (pfsGroup != 0 && pfsGroup != 0xFFFFFFFFu) flags |= kPfs;
        } else if (encapWord == 18) {
            // The flag goes on the message and on the exchange, so that the NAT-OA rows apply both
            // to what was received and to our own answer.
            msg->msgFlags |= kNatOa;
            flags |= kNatOa;
        }
    }
    return nullptr;
}

// Turns the negotiated slots into installed SAs: first SPIs and lifetimes, then the encapsulation
// data, the keys and the database entry. Calling it again after success does nothing and returns
// true. On failure the error is set on the exchange and our SPIs stay in the slots for the
// destructor to release.
bool Ike1ExchangeQM::loadBundle() {
    if (installed()) return true;
    IkeSa* s = sa();
    static const IkeProtocolNumber kProtos[3] = {IKE_PROTO_AH, IKE_PROTO_ESP, IKE_PROTO_IPCOMP};
    const uint32_t timeMargin = (uint32_t)LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue();
    const uint64_t traffic = LPARAMS::server.IKE.IPSEC_PROV_TRAFFIC.getValue();
    const uint32_t packetMargin = (uint32_t)(traffic * 1024u) / 100u;
    for (int p = 0; p < 3; ++p) {
        IkeIPsecSa::Slot& e = ipsec.slots[p];
        // No peer SPI means this protocol was not agreed, so the SPI we reserved goes back.
        // Zeroing it afterwards keeps the destructor from releasing it twice.
        if (e.spi[0] == 0) {
            if (e.spi[1] != 0) ikeHost().sadbReleaseSPI(kProtos[p], e.spi[1]);
            e.spi[1] = 0;
            continue;
        }
        if (e.spi[1] == 0) continue;
        encap.mode = (uint8_t)info.params[p].transform[0];
        if (p == IKE_PROTO_IPCOMP) {
            // IPComp gets no limits of its own.
            e.hard = e.soft = IkeIPsecSa::Lifetime();
            continue;
        }
        e.hard.seconds = e.words[6];
        e.hard.bytes = (uint64_t)e.words[7] | (uint64_t)e.words[8] << 32;
        e.hard.packets = e.words[9];
        // The default applies only if neither time nor volume was negotiated; a packet limit alone
        // does not prevent it.
        if (e.hard.seconds == 0 && e.hard.bytes == 0) e.hard.seconds = kHardSecondsDefault;
        // The responder's soft time and volume limits equal the hard ones, while the initiator's
        // normally fall earlier, so the initiator is the side that rekeys first.
        if (isResponder()) {
            e.soft.seconds = e.hard.seconds;
            e.soft.bytes = e.hard.bytes;
        } else {
            const uint32_t sec = e.hard.seconds;
            // The soft limit leaves the margin for a new exchange. With a margin of 60, a lifetime
            // of 3600 gives 3540; 100 is not above 120, so it gives 100 / 2 + 1 = 51. The + 1
            // keeps a lifetime of 1 from yielding 0.
            if (sec != 0) e.soft.seconds = sec > 2 * timeMargin ? sec - timeMargin : sec / 2 + 1;
            const uint64_t kb = e.hard.bytes;
            if (kb != 0) e.soft.bytes = kb > 2 * traffic ? kb - traffic : kb / 2 + 1;
        }
        const uint64_t n = e.hard.packets;
        // The packet limit is reduced for both roles, unlike time and volume.
        if (n != 0) e.soft.packets = n > 2ull * packetMargin ? n - packetMargin : n / 2 + 1;
    }
    uint32_t saFlags = 0, saVids = 0;
    uint8_t natt = condBytes[3];
    IkeIpPort local, remote;
    IkeId peer;
    {
        // Addresses, ports, flags and NAT state are copied under one lock so that they belong to
        // the same moment. The lock is released before the key derivation and the database call.
        Lock lock(*s);
        saFlags = s->flags;
        saVids = s->vids;
        local = s->local;
        remote = s->remote;
        peer = s->peerIdent;
        natt = s->conditions[3];
    }
    encap.flags = 0;
    if (saVids & kVidDpd) encap.flags |= 0x02;
    // The responder's outbound SAs wait for the initiator's first packet on
    // the new inbound ones: the initiator installs only on the commit
    // handshake's message 4, and until then the responder's packets on a
    // rekeyed bundle would reach it under SPIs it does not hold yet.
    encap.flags |= isResponder() ? 0x10 : 0x01;
    // The bits 0x10 and 0x20 are the UDP encapsulation marks from saParamsInconsistent. The flag
    // then tells which side of the NAT we are on.
    if (encap.mode & 0x30) encap.flags |= (saFlags & IKE_SA_BEHIND_NAT) ? 0x08 : 0x04;
    // Ports are passed on only if the NAT state has its top bit set or the SA already uses the
    // NAT-T port. Otherwise both are 0: with state 0 and local port 500, for example, as long as
    // NATT_PORT is another value.
    const bool ports = (natt & 0x80) || local.port == (uint16_t)LPARAMS::server.IKE.NATT_PORT.getValue();
    const uint16_t localPort = ports ? local.port : 0, remotePort = ports ? remote.port : 0;
    // Mode 18 is the NAT-OA case, so addresses already in encap win and only empty ones are filled
    // from the SA. In other modes the SA's addresses replace whatever is there.
    if (encap.mode == 18) {
        if (encap.localAddr == 0) encap.localAddr = local.address, encap.localPort = localPort;
        if (encap.remote.address == 0) encap.remote = IkeIpPort(remote.address, remotePort);
    } else {
        encap.localAddr = local.address;
        encap.localPort = localPort;
        encap.remote = IkeIpPort(remote.address, remotePort);
    }
    // The shared secret is mixed in only with PFS; without it the keys rest on the phase 1 keys
    // and the nonces.
    const int status = static_cast<Ike1Sa*>(s)->keys.openIPsecCrypto(&ipsec, pfsGroup != 0 ? ke.dhContext : nullptr,
                                                                     nonces, ipsecRule);
    bool ok = false;
    if (status != 0) {
        error(kCrypto | 209u, (uint32_t)status);
    } else {
        IkeTrSel sel;
        sel.first[0] = ids.negotiated.side[0];
        sel.first[1] = ids.negotiated.side[1];
        const std::vector<IkeIPsecSa> sas{ipsec};
        ok = ikeHost().sadbCreateSaBundle(filter, ipsecRule, peer, s->mySpi, encap, sel, sas, logIdent());
        if (ok)
            flags |= kInstalled;
        else
            error(kSadb | 904u, 0);
    }
    // Runs on both outcomes, after the database call that still needs the handles.
    closeIPsecCrypto(&ipsec);
    return ok;
}

// Settles who owns the SPIs. After a failure, an installed bundle has its inbound SAs deleted,
// while a bundle that was not installed only gives its reserved SPIs back. After success the SAs
// stay in the database and are counted.
Ike1ExchangeQM::~Ike1ExchangeQM() {
    static const IkeProtocolNumber kProtos[3] = {IKE_PROTO_AH, IKE_PROTO_ESP, IKE_PROTO_IPCOMP};
    IkeSa* s = sa();
    // A result holds the reason in the upper 16 bits and the detail below, so results up to reason
    // 77 with detail 0 are no failure, while 78 with detail 0 is one.
    if (result > (77u << 16)) {
        if (installed()) {
            closeIPsecCrypto(&ipsec);
            for (int p = 0; p < 3; ++p)
                if (ipsec.slots[p].spi[0] != 0 && ipsec.slots[p].spi[1] != 0)
                    ikeHost().sadbDeleteInSa(kProtos[p], ipsec.slots[p].spi[1], true, (IkeDeleteSaReason)6);
        } else {
            for (int p = 0; p < 3; ++p)
                if (ipsec.slots[p].spi[1] != 0) ikeHost().sadbReleaseSPI(kProtos[p], ipsec.slots[p].spi[1]);
        }
    } else if (installed() && s != nullptr) {
        ikeSaList.count(IKE_STAT_IKE1_BUNDLES, 1);
        Lock lock(*s);
        // Marks the parent SA as having produced an IPsec bundle; the lock is needed because the
        // SA outlives this exchange and is shared.
        s->flags |= kSaIPsecCreated;
    }
    // Reported last, once the SPIs and counters are settled.
    completed();
}
