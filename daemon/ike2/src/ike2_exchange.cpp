// The IKEv2 exchange base: consistency, timeout, abort and error reporting.
#include "ike2/ike2_exchange.h"

#include "ike/ike_clock.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_requests.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_vid.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_sa.h"
#include "ike2/ike2_units.h"
#include "journal/log_ids.h"
#include "settingstore/server.h"

namespace {

// Reasons the end of a failed exchange gives its IKE SA.
constexpr uint32_t kReasonBadPeer = 0x880010, kReasonAuthFailed = 0x640018, kReasonQcd = 0x420000;

}  // namespace

// Walks the payload chain behind the IKE header and returns the first Notify payload of the wanted
// type, or an empty payload if there is none. The walk is limited to the smaller of the header's
// length and the bytes received. A payload shorter than its own header or longer than what remains
// ends the search without recording an error.
IkePayload ike2FindNotify(IkeInMessage* msg, uint16_t type) {
    const uint32_t room = msg->size() > msg->headerOffset ? msg->size() - msg->headerOffset : 0;
    if (room < IKE_HEADER_SIZE) return IkePayload();
    const IkeHeader h = msg->header();
    uint32_t remain = (h.length() < room ? h.length() : room) - IKE_HEADER_SIZE;
    const uint8_t* p = h.bytes() + IKE_HEADER_SIZE;
    uint8_t next = h.nextPayload();
    while (next != 0 && remain >= IKE_PAYLOAD_HEADER_SIZE) {
        const uint16_t n = ikeGet16(p + 2);
        if (n < IKE_PAYLOAD_HEADER_SIZE || n > remain) break;
        // Notify body: protocol, SPI size, type.
        if (next == IKE2_PLD_N && n >= 8 && ikeGet16(p + 6) == type) return IkePayload(p);
        next = p[0];
        p += n;
        remain -= n;
    }
    return IkePayload();
}

// The outcome of an exchange reaches its IKE SA here. An exchange the stub no longer points to
// leaves the SA alone. Success stamps the liveness time and returns early; a failure destroys the
// SA for certain notify types or result codes, and other failures leave it standing.
Ike2Exchange::~Ike2Exchange() {
    if (stub == nullptr || stub->exchange != this) return;
    auto* s = dynamic_cast<Ike2Sa*>(stub->sa);
    if (s == nullptr) return;
    if (result == 0 && !(flags & IKE_XF_NOTIFY_SENT)) {
        {
            // The lock covers the time stamp alone and is released before the host and window
            // calls below.
            basekit::ObjectLevelLockable::Lock lock(*s);
            s->lastLiveness = ikeNow();
        }
        const uint8_t st = s->getState();
        const bool deleting = ikeSaPhase(st) < IKE_STATE_DELETING;
        // A module record made alive within the last second needs no word
        // (its dead-peer clock counts whole seconds): at a setup that is
        // a device round trip fewer for each IKE SA.
        const bool fresh = freshRecordAt != 0 && ikeNow() - freshRecordAt <= 1;
        if (ikeSaReached(st, IKE_STATE_WITH_IPSEC) && !deleting && !fresh)
            ikeHost().sadbPeerAlive(s->mySpi, s->logIdent());
        s->initiatorWnd.wndSize(peerWndSize);
        return;
    }
    // The upper half of a result is its reason and the lower half a notify type: 0x4E0018 splits
    // into reason 78 and type 24. The newest notify type is looked at before the reason.
    const uint32_t code = result >> 16;
    if (errNotify[0] == IKE_MSG_N_UNSUPPORTED_CRITICAL || errNotify[0] == IKE_MSG_N_INVALID_SYNTAX)
        s->destroy(kReasonBadPeer);
    else if (errNotify[0] == IKE_MSG_N_AUTHENTICATION_FAILED)
        s->destroy(kReasonAuthFailed);
    else if (code >= 78 && code <= 88 && !stub->lastMessage.empty())
        s->destroy(result);
}

// True lets the message go on to normal processing. INVALID_IKE_SPI received by an initiator is
// dealt with here and goes no further, whatever the token check finds. A fragment that was stored
// or ignored ends here too, while the one that completes a set comes back from newFragment with
// msg rebuilt and passes on.
bool Ike2Exchange::preprocess(IkeInMessage* msg) {
    if (!isResponder() && ike2FindNotify(msg, IKE2_N_INVALID_IKE_SPI)) {
        // The peer has no IKE SA of ours: unprotected, so only a valid QCD
        // token makes it believable.
        const IkeHeader h = msg->header();
        const uint32_t room = msg->size() - msg->headerOffset;
        const uint32_t body = (h.length() < room ? h.length() : room) - IKE_HEADER_SIZE;
        IkeSa* s = sa();
        const bool detail = s != nullptr ? s->logLevel() >= 2 : ikeLogger->level >= 2;
        const TLogIdent ident = logIdent();
        if (!msg->checkStructure(h.nextPayload(), msg->firstPayload(), body, (IkeCheckMsgStage)0, nullptr)) {
            if (detail) {
                IkeLogBuffer why(3);
                msg->describeError(why);
                ikeLogger->logEvent(ident, IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8,
                                    LOG_MSG_IKE_RCVD_INVALID_MESSAGE_REASON, msg->addressText, msg->log.c_str(),
                                    why.c_str());
            }
            return false;
        }
        if (detail)
            ikeLogger->logEvent(ident, IKE_ARG_STR | IKE_ARG_STR << 4,
                                LOG_MSG_IKE_RECEIVED_UNPROTECTED_INFORMAIONAL_MESSAGE, msg->addressText,
                                msg->log.c_str());
        auto* s2 = dynamic_cast<Ike2Sa*>(s);
        // Without a valid token the SA is left as it was, and the notify has no effect beyond the
        // log.
        if (s2 != nullptr && ike2Units().verifyQcdToken(s2, msg)) {
            resultLog.clear();
            resultLog << "Peer reported no IKE SA found presenting valid QCD token";
            s2->destroy(kReasonQcd);
        }
        return false;
    }
    if (ike2Units().newFragment(this, msg)) return false;
    return !msg->hasError();
}

// A responder uses the addresses recorded with its request. This method and remoteIpPort both test
// requestRemote, so the two ends come from the same source and a recorded address is never paired
// with one from the base class.
IkeIpPort Ike2Exchange::localIpPort() const {
    return isResponder() && requestRemote.address != 0 ? requestLocal : IkeExchange::localIpPort();
}

IkeIpPort Ike2Exchange::remoteIpPort() const {
    return isResponder() && requestRemote.address != 0 ? requestRemote : IkeExchange::remoteIpPort();
}

unsigned Ike2Exchange::numQueryParams(IkeQueryParam kind, uint16_t slot) {
    switch (kind) {
        case 6: return 4;
        case 7: return 0;
        case 8: return 3;
        case 17: return 2;
        default: return IkeExchange::numQueryParams(kind, slot);
    }
}

bool Ike2Exchange::isConsistent(IkeInMessage* msg) {
    if (msg->header().exchange() != exchange()) {
        msg->setError(121);
        return false;
    }
    return IkeExchange::isConsistent(msg);
}

// An exchange still in the created state is started first, and the timeout is recorded only if the
// result then reads zero. A failure recorded earlier therefore keeps its own code.
void Ike2Exchange::expired() {
    if (result == IKE2_STATUS_CREATED) started();
    if (result == 0) {
        result = IKE2_STATUS_TIMEOUT;
        resultValue = 0;
    }
}

// Results up to IKE2_STATUS_CREATED are no failure, and a script already at its end on the stub's
// current exchange does not count as aborted either. After that the reason decides: 78 to 88
// abort, 89 to 102 do not, and the rest abort unless a notify was flagged, as reportError does.
bool Ike2Exchange::aborted() const {
    if (result <= IKE2_STATUS_CREATED) return false;
    if (script != nullptr && script->isEnd() && stub != nullptr && stub->exchange == this) return false;
    const uint32_t code = result >> 16;
    if (code >= 78 && code <= 88) return true;
    if (code >= 89 && code <= 102) return false;
    return (flags & IKE_XF_NOTIFY_SENT) == 0;
}

// The first error stays in result, while errNotify collects distinct types with the newest in
// front, where the destructor reads it. With 7 in front, adding 14 gives 14, 7; adding 7 again
// changes nothing.
void Ike2Exchange::reportError(uint32_t code, uint32_t detail) {
    if (result == 0 || result == IKE2_STATUS_CREATED) {
        result = code;
        resultValue = detail;
    }
    flags = (flags & 0x0FFFFFFFu) | IKE_XF_NOTIFY_SENT;
    const uint16_t type = (uint16_t)(code & 0xFFFF);
    for (uint16_t n : errNotify)
        if (n == type) return;
    for (int i = 3; i > 0; --i) errNotify[i] = errNotify[i - 1];
    errNotify[0] = type;
}

// Must run while the message is still in plain text: the checksum covers the header, and
// fragmentMessage copies the finished header into each fragment.
bool Ike2Exchange::postform(IkeOutMessage* out) {
    IkeHeader h = out->header();
    // The two role bits are cleared and set afresh because they answer different questions: 0x08
    // says the sender started the IKE SA, 0x20 that this message is a response. A side that
    // started the SA and now answers a request sends both, 0x28.
    uint8_t f = (uint8_t)(h.flags() & ~0x28);
    IkeSa* s = sa();
    if (s != nullptr && !s->isResponder()) f |= 0x08;
    if (isResponder()) f |= 0x20;
    h.setFlags(f);
    h.setLength(out->size() - IKE_NON_ESP_MARKER_SIZE);
    return true;
}

namespace {

// Matches the state that procENC and newFragment set once the integrity check has passed.
constexpr uint32_t kStageAuthenticated = 6;
constexpr unsigned kErrNtfInvalidRequest = 5;

}  // namespace

// True means reportError has recorded a notify for this message. False means that the script was
// run to its end or that the message changed nothing.
bool Ike2Exchange::processInvMsg(IkeInMessage* msg) {
    const uint32_t error = msg->errorReason() << 16 | msg->errorNotify();
    const bool authenticated = msg->state() == kStageAuthenticated;
    const bool hasNotify = msg->errorNotify() != 0;
    // With the script at its end, aborted() reports false as long as the stub still points to this
    // exchange. The error fills the result only if no earlier failure holds it.
    auto toEnd = [this, error] {
        if (script != nullptr)
            while (!script->isEnd()) ++script;
        if (result == 0 || result == IKE2_STATUS_CREATED) {
            result = error;
            resultValue = 0;
        }
    };
    if (!isResponder()) {
        // A response: only an authenticated one with a notify type counts.
        if (!hasNotify || !authenticated) return false;
        toEnd();
        IkeSa* s = sa();
        if (s != nullptr) {
            IkeRequestDeleteIkeSa del(error);
            if (s->dead())
                del.process(s);
            else
                s->processEventNR(&del, false);
        }
        return false;
    }
    if (authenticated) {
        if (hasNotify) {
            reportError(error, 0);
            return true;
        }
        toEnd();
        return false;
    }
    // An unauthenticated request goes on only if the exchange's result already equals this error;
    // otherwise it leaves the exchange untouched.
    if (result != error) return false;
    if (hasNotify &&
        ikeSaList.sendErrNtf(kErrNtfInvalidRequest, (unsigned)LPARAMS::server.IKE.ERRNTF_POLICY.getValue())) {
        reportError(error, 0);
        return true;
    }
    toEnd();
    return false;
}

void Ike2Exchange::offerVids() {
    uint32_t ids = ikeVidBit(IKE_VID_OWN);
    IkeSa* s = sa();
    if (s != nullptr && s->goal == IKE_GOAL_PMPV2) ids |= ikeVidBit(IKE_VID_PMPV2);
    offeredVids |= ids;
}

// The peer's ids are first added to the SA's record, then the ones to send back are chosen,
// ANYCONNECT only if the setting allows it. A message without ids clears the offer and leaves the
// SA as it was.
void Ike2Exchange::selectVids(IkeInMessage* msg) {
    // The selected set is what this exchange sends back in its Vendor ID
    // payloads: the peer learns the private extension is on from it.
    offeredVids = 0;
    const uint32_t has = msg->vids;
    if (has == 0) return;
    IkeSa* s = sa();
    if (s != nullptr) {
        // peerVendors is read, changed and written back under one lock, so bits set by another
        // holder of the lock are not lost.
        basekit::ObjectLevelLockable::Lock lock(*s);
        uint32_t peer = s->peerVendors | has;
        // This product's id implies the MRV one.
        if (has & ikeVidBit(IKE_VID_OWN)) peer &= ~ikeVidBit(IKE_VID_MRV);
        s->peerVendors = peer;
    }
    uint32_t selected = has & ikeVidBit(IKE_VID_OWN);
    if (has & ikeVidBit(IKE_VID_PMPV2)) {
        selected |= ikeVidBit(IKE_VID_PMPV2);
        if (s != nullptr) s->saGoal(IKE_GOAL_PMPV2);
    }
    if ((has & ikeVidBit(IKE_VID_ANYCONNECT)) && LPARAMS::server.IKE.ANYCONNECT.getValue())
        selected |= ikeVidBit(IKE_VID_ANYCONNECT);
    offeredVids = selected;
    // Approved ids add up over the messages, while offeredVids holds just the latest selection.
    approvedVids |= selected;
}
