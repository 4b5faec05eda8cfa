// What Main and Aggressive Mode share: the payload wrappers, the first
// initiator steps, the query answers, the key computation, the check of
// the peer's HASH or signature and the end of the exchange.
#include <string.h>

#include "ike1_phase1_rows.h"
#include "ike/ike1_natt.h"
#include "ike/ike1_notify.h"
#include "ike/ike_create.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike/ike_print.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_vid.h"
#include "settingstore/server.h"

namespace ike1ph1 {

// Supplies the phase 1 steps that Main and Aggressive Mode share: small functions of one common
// form that build or read a payload, and the Ike1ExchangePh1 base holding their working data. Peer
// values land in ke, nonces, id and peerAuth; makeKeys derives the keys from them, checkPeerHash
// then tests the peer's HASH or signature, and applyPeer transfers the result to the SA. Queries
// to the host may stay pending, in which case a step returns false without an error and is entered
// again with its resume code. Contradicting vendor IDs fail the message here, while a null message
// passes.
bool approve(IkeExchange* x, IkeInMessage* msg) {
    if (msg == nullptr || x->approveVids(msg->vids)) return true;
    msg->setError(136, IKE1_NTF_PAYLOAD_MALFORMED);
    if (logs(x))
        ikeLogger->logEvent(x->logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_PAYLOAD_MALFORMED, "V",
                            "Contradicting NAT-T VendorID received");
    return false;
}

bool formsa(IkeExchange* x, IkeOutMessage*, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    return formPldSA1(ph1(x), ph1(x)->info, nullptr, nullptr);
}
bool procsa(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    return processPldSA1(ph1(x), msg, pld, ph1(x)->info, nullptr, nullptr);
}
bool formke(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    IkeSa* s = x->sa();
    return formPld_KE1(x, out, ph1(x)->ke, s != nullptr ? s->crypto()->dhGroup : 0);
}
bool procke(IkeExchange* x, IkeInMessage*, IkePayload pld, uint16_t) {
    // An absent payload is no error at this point; the other proc functions for payloads with peer
    // data do the same.
    if (!pld) return true;
    // The peer's slot: the responder's value on the initiator and back.
    IkeData<0u>& slot = ph1(x)->ke.ke[x->isResponder() ? 0 : 1];
    slot.assign(pld.body(), (uint16_t)pld.bodyLength());
    return true;
}
bool formnonce(IkeExchange* x, IkeOutMessage* out, uint32_t, IkeEvent*, uint16_t, uint16_t) {
    IkeSa* s = x->sa();
    return formPld_NONCE(x, out, ph1(x)->nonces, s != nullptr ? s->crypto()->randomSource() : 0);
}
bool procnonce(IkeExchange* x, IkeInMessage*, IkePayload pld, uint16_t) {
    // Slot 0 is the initiator's nonce and slot 1 the responder's, so a responder stores the peer's
    // value in 0, as with the key exchange above.
    if (pld) ph1(x)->nonces.set(x->isResponder() ? 0 : 1, pld.body(), (uint16_t)pld.bodyLength());
    return true;
}
bool formcr(IkeExchange* x, IkeOutMessage*, uint32_t, IkeEvent*, uint16_t param, uint16_t resume) {
    return formCertRequestPayload(x, param, resume);
}
bool proccr(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    // The fourth argument separates the two uses of processCertPayload: 1 for requests here, 0 for
    // certificates in proccrt.
    return !pld || processCertPayload(x, msg, pld, 1, ph1(x)->certRequests);
}
bool formcrt(IkeExchange* x, IkeOutMessage*, uint32_t, IkeEvent*, uint16_t, uint16_t resume) {
    return formCertPayload(x, resume);
}
bool proccrt(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    return !pld || processCertPayload(x, msg, pld, 0, ph1(x)->certs);
}
bool formid1(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent*, uint16_t, uint16_t) {
    return formPldID1(x, out, at, ph1(x)->id);
}
// The peer's ID is kept as a copy: in Aggressive Mode the HASH that covers
// it comes in a later message.
bool procid1(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    if (!pld) return true;
    Ike1ExchangePh1* p = ph1(x);
    const bool done = procPldID1(x, msg, pld, p->id, p->info.params[0]);
    // Skipped when the pointer already leads to the own copy, which must not be assigned from
    // itself. After this the ID no longer depends on the message buffer.
    if (p->id.peer.data != nullptr && p->id.peer.data != p->peerIdBytes.data()) {
        p->peerIdBytes.assign(p->id.peer.data, p->id.peer.length);
        p->id.peer.data = p->peerIdBytes.data();
    }
    return done;
}
bool formhash1(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent*, uint16_t, uint16_t) {
    Ike1ExchangePh1* p = ph1(x);
    return formHashPayloadPh1(x, out, at, p->auth, p->ke, p->info, p->id);
}
bool formsign(IkeExchange* x, IkeOutMessage*, uint32_t, IkeEvent*, uint16_t, uint16_t resume) {
    Ike1ExchangePh1* p = ph1(x);
    return formPld_SIGN(x, p->auth, p->ke, p->info, p->id, p->computed, resume);
}
// Only notes where the peer's HASH or signature lies. It is judged later in checkPeerHash, once
// the keys and the ID it covers are there; data is a view, so the message must still exist then.
bool procauth(IkeExchange* x, IkeInMessage*, IkePayload pld, uint16_t) {
    if (!pld) return true;
    Ike1ExchangePh1::PeerAuth& a = ph1(x)->peerAuth;
    a.length = (uint16_t)pld.bodyLength();
    a.data = pld.body();
    // Cleared so that the result for an earlier payload cannot count for this one.
    a.verified = 0;
    return true;
}
bool procerrntf(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t) {
    // procNTF1 has side effects, so it comes last and runs only for a notify in an informational
    // message.
    if (!pld || msg->header().exchange() != IKE1_INFORMATIONAL || !procNTF1(x, msg, pld, 0)) return false;
    msg->setState(5);
    x->flags &= ~IKE_XF_VARIANT_MASK;
    return true;
}
bool procicont(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param) {
    if (!pld || !procNTF1(x, msg, pld, param)) return false;
    // Just a note for applyPeer, which removes older SAs once the exchange has got that far.
    ph1(x)->initialContact = true;
    return true;
}
// Runs or continues the check of the peer and tells whether the script may go on. Code 0 starts
// it, with the authentication class choosing HASH or signature; r1 and r2 continue a signature
// check after a host query.
bool peerChecked(Ike1ExchangePh1* p, uint16_t r1, uint16_t r2, uint16_t code) {
    if (code == 0) {
        if (!p->checkPeerHash(p->authClass() == kSigClass, r1, r2, code)) return false;
    } else if (code == r1 || code == r2) {
        if (!p->checkPeerHash(true, r1, r2, code)) return false;
    }
    if (!p->verified()) {
        // An error set earlier is more precise and is kept.
        if (p->result == 0) p->error(kAuthFailed, 0);
        return false;
    }
    return true;
}

void checkTwinsOfGoal(IkeSa* s) {
    uint8_t goal;
    {
        Lock lock(*s);
        goal = s->goal;
    }
    if (goal >= 2) ikeSaList.checkTwins(s);
}

void init1(IkeExchange* x, IkeEvent*, uint16_t) { x->offerVids(); }

// Several SAs may be negotiated for one create request. The first to get here claims it by writing
// its SPI as winner; one that finds a different SPI there ends itself.
void init2(IkeExchange* x, IkeEvent*, uint16_t) {
    IkeRequest* r = x->request;
    IkeSa* s = x->sa();
    if (r == nullptr || s == nullptr || r->reqType() != IKE_REQ_CREATE_IKE_SA) return;
    auto* create = static_cast<IkeRequestCreateIkeSa*>(r);
    bool other;
    {
        Lock lock(create->mutex);
        // Test and claim happen under the request's mutex, so two SAs cannot both win.
        if (create->winner == 0) create->winner = s->mySpi;
        other = create->winner != s->mySpi;
    }
    if (!other) return;
    {
        Lock lock(*s);
        // The smallest nonzero reason is kept, the same rule as in the destructor; 0 means that
        // none is set.
        if (s->deleteWord == 0 || s->deleteWord > 0xE0000u) s->deleteWord = 0xE0000u;
    }
    // With the script moved to its end row, no further message of the losing exchange is built.
    const IkeScript* end = x->script;
    while (!end->isEnd()) ++end;
    x->script = end;
    x->error(ikeReason(IKE_DEL_SA_DELETED), 0);
}

void applyPeer(Ike1ExchangePh1* p) {
    IkeSa* s = p->sa();
    s->setSaLifetime(p->chosen);
    s->peerId(p->id.peer.type, p->id.peer.data, p->id.peer.length);
    // Last, because killStale finds the older SAs by the peer identity stored in the SA.
    if (p->initialContact) p->killStale();
}

}  // namespace ike1ph1

using namespace ike1ph1;

// ---- the shared phase-1 base ----

Ike1ExchangePh1::Ike1ExchangePh1(IkeRequest* request, IkeSa* sa) : Ike1Exchange(sa, 0, request) {}

Ike1ExchangePh1::~Ike1ExchangePh1() {
    IkeSa* s = sa();
    if (s != nullptr) {
        // After success the last cipher block is kept in the SA, since the IVs of later exchanges
        // are derived from it. After a failure the reason is left there instead.
        if (result <= IKE_RESULT_NOT_STARTED) {
            static_cast<Ike1Sa*>(s)->keys.saveLastBlock(protect);
        } else {
            Lock lock(*s);
            // The upper half is the reason, the lower half the notify. If 0xE0000 is stored and
            // 0x880000 comes, 0xE0000 stays.
            const uint32_t word = result & 0xFFFF0000u;
            if (s->deleteWord == 0 || s->deleteWord > word) s->deleteWord = word;
        }
    }
    ikeHost().closeCredential(myCredential);
    ikeHost().closeCredential(peerCredential);
    // The key schedule's copy of the own credential is the record just closed.
    auth.own = CRD_HANDLE();
}

void Ike1ExchangePh1::init(IkeSa* s, IkeRequest* r) {
    // The script must point at its first row before the flags of that row are read.
    resetScript();
    if ((script->flags & 3) == IKE_ROW_PROT_ENCRYPTED) flags |= 1;
    info.protocols = IKE1_PB_ISAKMP;
    uint8_t policy;
    // A request brings its own NAT traversal policy and log level. Without one, the server's
    // setting applies.
    if (r != nullptr) {
        takeRuleLogLevel(s);
        const auto* get = dynamic_cast<const IkeRequestGetIkeSa*>(r);
        policy = get != nullptr ? get->nattPolicy(s) : 0;
    } else {
        policy = (uint8_t)(LPARAMS::server.IKE.NATT_POLICY.getValue() & 0xFF);
    }
    // The top bit is a separate switch passed on to the SA, the lower seven are the policy: 0x82
    // sets the flag and leaves 2.
    if (policy & 0x80) {
        policy &= 0x7F;
        s->setFlags(0x800000u, 0);
    }
    nattPolicy = policy;
    saStatus = 0xF5;
}

// Fixes the negotiated transform in three places: algs, the SA's key schedule, and chosen, from
// which applyPeer later takes the lifetime. It has to run before makeKeys, which works with that
// key schedule.
void Ike1ExchangePh1::setAlgs() {
    memcpy(algs, info.params[0].transform, sizeof algs);
    chosen = info.params[0];
    if (IkeSa* s = sa()) static_cast<Ike1Sa*>(s)->keys.setAlgs(algs);
}

bool Ike1ExchangePh1::processInvMsg(IkeInMessage* msg) {
    // Not yet past the first row: the message's error is the exchange's.
    const IkeScript* now = script;
    // resetScript is the way to learn the first row, so the script is reset, compared and put
    // back; the exchange's position does not change.
    resetScript();
    const bool atStart = now == script;
    script = now;
    // Reason and notify share one word: reason 136 with notify 16 becomes 0x880010.
    if (atStart && msg->hasError()) error(msg->errorReason() << 16 | msg->errorNotify(), 0);
    return Ike1Exchange::processInvMsg(msg);
}

unsigned Ike1ExchangePh1::numQueryParams(IkeQueryParam kind, uint16_t slot) {
    // The method word holds the method number in bits 8 to 23 and its class in bits 24 to 28:
    // 0x3000D00 is method 13 of class 3.
    const uint32_t method = authMethod();
    switch (kind) {
        case 2:
        case 3: return (method >> 8) & 0xFFFF;
        case 4:
        case 5: return (method >> 24) & 0x1F;
        // The exact method is tested before the class, so it gives 1 whatever its class would
        // give.
        case 6: return method == 0x3000D00u ? 1u : (((method >> 24) & 0x1F) == kSigClass ? 3u : 0u);
        case 7: return ((method >> 8) & 0xFFFF) == 12 ? 1u : 0u;
        case 15: return certs.count();
        case 16: return certRequests.count();
        case IKE1_QP_PEER_AUTH: return peerAuth.data != nullptr ? 1u : 0u;
        default: return Ike1Exchange::numQueryParams(kind, slot);
    }
}

// The pointers lead to members of the exchange, not to copies, and are valid no longer than the
// exchange.
void* Ike1ExchangePh1::getQueryParam(IkeQueryParam kind, uint16_t index) {
    switch (kind) {
        case IKE1_QP_MY_CREDENTIAL: return &myCredential;
        case IKE1_QP_PEER_CREDENTIAL: return &peerCredential;
        case 14:
            // The queries read an identity record, not the payload's view.
            if (id.peer.type == IKE_ID_NONE) return nullptr;
            // The record is rebuilt on each call, so a pointer from an earlier call shows the
            // newest identity.
            peerIdentity.set((IkeIdentityType)id.peer.type, id.peer.data, id.peer.length);
            return &peerIdentity;
        case 18: return nullptr;
        default: return Ike1Exchange::getQueryParam(kind, index);
    }
}

void* Ike1ExchangePh1::getQueryParam(IkeQueryParam kind, uint16_t slot, uint32_t index) {
    switch (kind) {
        case IKE1_QP_AUTH_VALUE: return index == 0 ? &computed : nullptr;
        case IKE1_QP_PEER_AUTH: return &peerAuth;
        // An index past the end gives null, so a caller may also count up until nothing comes
        // back.
        case 15: return index < certs.count() ? &certs.entries[index] : nullptr;
        case 16: return index < certRequests.count() ? &certRequests.entries[index] : nullptr;
        default: return Ike1Exchange::getQueryParam(kind, slot, index);
    }
}

bool Ike1ExchangePh1::setQueryParam(IkeQueryParam kind, uint16_t slot, const uint8_t* data) {
    switch (kind) {
        // Missing data counts as not verified.
        case IKE1_QP_VERIFIED: peerAuth.verified = data != nullptr ? data[0] : 0; return true;
        case IKE1_QP_MY_CREDENTIAL:
        case IKE1_QP_PEER_CREDENTIAL: {
            CRD_HANDLE& c = kind == IKE1_QP_MY_CREDENTIAL ? myCredential : peerCredential;
            // A second opening replaces the first.
            if (kind == IKE1_QP_MY_CREDENTIAL) auth.own = CRD_HANDLE();
            // The old handle is closed before it is overwritten, or it would be lost. Null data
            // therefore just closes the credential.
            ikeHost().closeCredential(c);
            if (data != nullptr) memcpy(&c, data, sizeof c);
            return true;
        }
        case 33:
        case 34: {
            if (data == nullptr) return false;
            uint32_t v;
            memcpy(&v, data, 4);
            // These two kinds store nothing: they ask whether the value equals the method without
            // its low byte, so 0x3000D00 matches a method word of 0x3000D05.
            return v == (authMethod() & ~0xFFu);
        }
        default: return Ike1Exchange::setQueryParam(kind, slot, data);
    }
}

bool Ike1ExchangePh1::addQueryParam(IkeQueryParam kind, uint16_t slot, int item, const uint8_t* data, uint32_t length) {
    if (kind != IKE1_QP_MY_ID) return Ike1Exchange::addQueryParam(kind, slot, item, data, length);
    // The length is stored in 16 bits; 65536 would turn into 0.
    if (data == nullptr || length > 0xFFFF) return false;
    IkeSa* s = sa();
    Lock lock(*s);
    s->myIdent.set((IkeIdentityType)item, data, (uint16_t)length);
    return true;
}

bool Ike1ExchangePh1::openMyCredential(uint16_t resume, uint16_t code) {
    (void)code;
    IkeQueryOpenMyCredential q(this, 0, resume, logIdent());
    ikeHost().ike1OpenMyCredential(q);
    // False also means that the answer is still to come; the step is then repeated with the resume
    // code.
    return pendingQuery == nullptr && !aborted();
}

// Derives the phase 1 keys and the first IV. Each step runs only while status is 0, so the first
// failure is the one reported. The responder makes its nonce and key pair here; the initiator must
// already have its own, because it has sent them.
bool Ike1ExchangePh1::makeKeys() {
    Ike1Crypto& keys = static_cast<Ike1Sa*>(sa())->keys;
    int status = 0;
    const int responder = isResponder() ? 1 : 0;
    if (responder) {
        // A repeated message 3 finds the nonce and key pair already made.
        if (nonces.length(1) == 0) status = nonces.fresh(keys.randomSource(), 1);
        if (status == 0 && ke.dhContext == nullptr) status = cryptoDhOpen(keys.dhGroup, 0, ke.dhContext);
        if (status == 0) {
            // Room for a public value of 8192 bits; length goes in as the capacity and comes back
            // as the size used.
            uint8_t buffer[1024];
            uint32_t length = sizeof buffer;
            status = cryptoDhExportPubKey(ke.dhContext, buffer, length);
            if (status == 0) ke.ke[1].assign(buffer, (uint16_t)length);
        }
    }
    IkeCryptoHandle secret = nullptr;
    // The peer's value lies in slot 0 for the responder and in slot 1 for the initiator.
    const IkeData<0u>& peer = ke.ke[responder ? 0 : 1];
    if (status == 0) status = cryptoDhImportPubKey(ke.dhContext, peer.data(), peer.size(), secret);
    if (status == 0) {
        Ike1KeyContext c = ike1KeyContext(this);
        c.exportKeys = true;
        status = keys.computeSKEYIDs(c, auth, secret, nonces);
    }
    if (status == 0) {
        IkeDataPtr views[2];
        ke.views(views);
        // The IV is a hash over both public values, the initiator's first, so both sides must be
        // in ke by now.
        status = protect.initIV(keys, views);
    }
    // Outside the status chain, so the shared secret is released after a failure too.
    cryptoClose(secret);
    if (status != 0) error(kCrypto | 208u, (uint32_t)status);
    return status == 0;
}

// Computes the hash the peer should have used and compares it, or has the host verify the
// signature over it. Code 0 starts from the top, resumePeer goes on once the peer's credential is
// open, and resumeVerify goes straight to the verdict. False with no error set means that a query
// is pending.
bool Ike1ExchangePh1::checkPeerHash(bool signature, uint16_t resumePeer, uint16_t resumeVerify, uint16_t code) {
    IkeSa* s = sa();
    if (code == 0) {
        IkeDataPtr views[2];
        ke.views(views);
        computed.assign(nullptr, auth.outLen);
        const int side = isResponder() ? 0 : 1;  // the peer's side
        const int status = auth.computePh1Hash(ike1KeyContext(this), side, views, info.saBody.view(), id.peerHeader,
                                               id.peer, computed);
        if (status != 0) {
            error(kCrypto | 203u, (uint32_t)status);
            return false;
        }
        if (!signature) {
            // The lengths are compared first, so memcmp never reads past the peer's value.
            peerAuth.verified = peerAuth.length == computed.size() && peerAuth.data != nullptr &&
                                        memcmp(peerAuth.data, computed.data(), computed.size()) == 0
                                    ? 1
                                    : 0;
        } else {
            IkeQueryOpenPeerCredential q(this, 0, resumePeer, logIdent());
            ikeHost().ike1OpenPeerCredential(q);
            if (pendingQuery != nullptr || aborted()) return false;
            // The host answered at once, so the flow goes on as if it had been resumed with this
            // code.
            code = resumePeer;
        }
    }
    if (signature && code == resumePeer) {
        if (peerCredential.kind == IKE_CRD_NONE) {
            error(kNoPeerCredential, 0);
            if (logs(this)) {
                // A level of at least 1 makes the buffer accept the text even when the result log
                // is off.
                IkeLogBuffer who(resultLog.level() > 0 ? resultLog.level() : 1);
                id.peer.print(who);
                char address[24];
                printIp(s->getRemote().address, address);
                ikeLogger->logEvent(logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4, LOG_MSG_IKE_PEER_IP_ADDRESS_NOT,
                                    who.text().c_str(), address);
            }
            return false;
        }
        IkeQueryVerifyAuth q(this, 0, resumeVerify, logIdent());
        ikeHost().ike1VerifyAuth(q);
        if (pendingQuery != nullptr || aborted()) return false;
    }
    // The HASH comparison and the host's signature check meet here; both leave their result in
    // peerAuth.verified.
    if (!verified()) {
        error(kAuthFailed, 0);
        if (logs(this)) ikeLogger->logEvent(logIdent(), 0, LOG_MSG_IKE_AUTHENTICATION_FAILED);
        return false;
    }
    s->setFlags(IKE1_SA_PEER_VERIFIED, 0);
    return true;
}

// Removes the peer's older SAs after it announced a restart. The identity is copied under the
// lock, which is released before the SA list is searched.
void Ike1ExchangePh1::killStale() {
    IkeSa* s = sa();
    uint64_t key;
    IkeId peer;
    {
        Lock lock(*s);
        key = s->peerIdNode;
        peer = s->peerIdent;
    }
    if (key == 0) return;
    bool twins = false;
    // The peer's configuration is released only if an SA was really removed; otherwise nobody held
    // it from before.
    if (ikeSaList.killById(s, key, ikeReason(IKE_DEL_INITIAL_CONTACT), &twins) != 0)
        ikeHost().lpIkeCfgReleaseParams(peer, s->logIdent());
    if (twins) ikeSaList.checkTwins(s);
}

bool Ike1ExchangePh1::isConsistent(IkeInMessage* msg) {
    const IkeHeader h = msg->header();
    if (h.exchange() == exchange()) return Ike1Exchange::isConsistent(msg);
    IkeSa* s = sa();
    // Until the responder's cookie is known, a refusal can come only as a plain informational
    // message, such as NO-PROPOSAL-CHOSEN. This case alone lets a different exchange type through.
    const bool noCookie = !isResponder() && s != nullptr && s->getPeerSpi() == 0;
    // A lone notify: its next-payload byte is read only when the message holds it.
    const bool holdsPayload = msg->messageLength() > IKE_HEADER_SIZE;
    // Payload type 11 is the Notification, and next() of 0 means that nothing follows it.
    if (noCookie && h.exchange() == IKE1_INFORMATIONAL && h.nextPayload() == 11 && holdsPayload &&
        msg->firstPayload().next() == 0)
        return Ike1Exchange::isConsistent(msg);
    // An error already set on the message is kept, as it came first.
    if (!msg->hasError()) msg->setError(120, IKE1_NTF_INVALID_EXCHANGE_TYPE);
    return false;
}
