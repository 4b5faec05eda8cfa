// The exchange engine: the script walk, the start and the end of an
// exchange with their logs and counters, the deadline and the slot's timer.
#include <string.h>

#include "ike/ike_clock.h"
#include "ike/ike_event.h"
#include "ike/ike_exchange.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_sa.h"
#include "ike/ike_sa_list.h"
#include "ike/ike_timer.h"
#include "ike/ike_vid.h"
#include "settingstore/server.h"

namespace {

typedef basekit::ObjectLevelLockable::Lock Lock;

// Separator between the lines of one log entry: a space, a backslash, a newline and a tab.
const char kLine[] = " \\\n\t";

long exchangeTimeout() { return LPARAMS::server.IKE.EXCHANGE_TIMEOUT.getValue(); }
long shortExchangeTimeout() { return LPARAMS::server.IKE.SHORT_EXCHANGE_TIMEOUT.getValue(); }

bool hasPayloadRows(const IkeScript* row) {
    // A script is a flat array in which a message's payload rows follow its step row. If the next
    // row is a step or the end, there is nothing to form for this one. The read of row + 1 relies
    // on an end row closing each script.
    const IkeScript* next = row + 1;
    return !next->isStep() && !next->isEnd();
}

const char* roleText(const IkeExchange* x) { return x->isResponder() ? "Responder" : "Initiator"; }

// Notify names of the SA's version for the completion text.
void notifyName(const IkeExchange* x, uint16_t type, IkeLogBuffer& out) {
    IkeSa* sa = x->sa();
    // Before an SA exists the names are looked up as for version 2, with only the exchange's
    // approved vendor ids.
    const unsigned major = sa != nullptr ? sa->majorVersion() : 2;
    const uint32_t vids = sa != nullptr ? (sa->vids | x->approvedVids) : x->approvedVids;
    IkeNotifyName(major, type, vids, out);
}

// The reason text of a non-zero result.
void reasonText(uint32_t result, uint32_t value, IkeLogBuffer& out) {
    static const char* const kQueries[] = {
        "CANCEL",         "OPEN_MY_CREDENTIAL", "OPEN_PEER_CREDENTIAL", "MAKE_AUTH",          "VERIFY_AUTH",
        "FORM_CERT_LIST", "FORM_CERTREQ_LIST",  "PROCESS_PMP",          "REQUEST_CFG_PARAMS", "SET_CFG_PARAMS",
        "GET_CFG_PARAMS", "CONFIRM_CFG_PARAMS", "CLIENT_XAUTH",         "SERVER_XAUTH",       "CLIENT_EAP",
        "SERVER_EAP"};
    // A result packs the reason into its high half and a detail into its low half. For example
    // 0x00550004 is reason 85, detail 4, and reads "Internal error (QUERY, MAKE_AUTH, ...)" with
    // the value at the end.
    const unsigned reason = result >> 16, detail = result & 0xFFFF;
    const char* prefix = nullptr;
    // Cases that set a prefix break out to the shared "Internal error" line at the bottom; the
    // others write their whole text and return.
    switch (reason) {
        case 78: out << "IKE SA deleted"; return;
        case 79: out << "Cannot create IKE SA"; return;
        case 80: out << "Node become passive"; return;
        case 81: prefix = ""; break;
        case 82: prefix = "LP, "; break;
        case 83: prefix = "CFG, "; break;
        case 84: prefix = "CRD, "; break;
        case 85:
            // Details count from 1, the table from 0. A detail outside the table, such as 17,
            // falls through to the numeric form, "QUERY, 17" and the value in hex.
            if (detail >= 1 && detail <= 16) {
                out.format("Internal error (%s%s, %d)", "QUERY, ", kQueries[detail - 1], (int)value);
                return;
            }
            prefix = "QUERY, ";
            break;
        case 86: prefix = "CRYPTO, "; break;
        case 87: out << "Cannot create proposal"; return;
        case 88: out << "Exchange timeout"; return;
        case 90: out << "Peer reported error"; return;
        case 91: out << "Cancelled by user"; return;
        case 92: out << "Message ID synchronization"; return;
        case 93: out << "Collision"; return;
        case 94: out << "Assign network parameters to peer"; return;
        case 96: out << "Cannot allocate IP address for peer"; return;
        case 97: out << "Peer incorrectly guessed preferred DH Group"; return;
        case 98:
        case 99: out << "No proposal chosen"; return;
        case 100:
        case 101: out << "Authentication failed"; return;
        default:
            // Every reason from 103 up is a fault found in the peer's message. Numbers with no
            // case below that, such as 89 or 102, are printed as they are.
            if (reason >= 103)
                out << "Invalid message from peer";
            else
                out.format("Exchange error (%u)", reason);
            return;
    }
    out.format("Internal error (%s%u, %08X)", prefix, detail, value);
}

}  // namespace

std::string IkeExchange::failureText() const {
    // Success and an exchange that never ran both give an empty string, so a non-empty text means
    // a failure.
    if (result == 0 || result == IKE_RESULT_NOT_STARTED) return std::string();
    IkeLogBuffer text(1);
    reasonText(result, resultValue, text);
    if (peerError() != 0) {
        text << ": ";
        // errNotify holds up to four types; a zero ends the list early.
        for (unsigned i = 0; i < 4 && errNotify[i] != 0; ++i) {
            if (i != 0) text << ", ";
            notifyName(this, errNotify[i], text);
        }
    }
    return text.text();
}

namespace {

// The table's counter word of the exchange's (type, role) pair.
unsigned pairWord(unsigned base, const IkeExchange* x) {
    // Each exchange type has two neighbouring words, initiator first. Type 8 as responder gives
    // base + 17.
    return base + (unsigned)x->exchangeType() * 2 + (x->isResponder() ? 1 : 0);
}

}  // namespace

const char* ikeExchangeTypeName(unsigned type) {
    // Types 1 to 5 are the IKEv1 exchanges and 7 to 10 those of IKEv2, so "Informational" appears
    // once for each version.
    switch (type) {
        case 1: return "Main Mode";
        case 2: return "Aggressive Mode";
        case 3: return "Quick Mode";
        case 4: return "Informational";
        case 5: return "Transaction";
        case 7: return "IKE SA Init";
        case 8: return "IKE SA Auth";
        case 9: return "Create Child SA";
        case 10: return "Informational";
        default: return "Unknown";
    }
}

const char* ikeExchangeGoalName(unsigned goal) {
    // Indexed by goal number, so the order is fixed. The two "Unknown" entries at 19 and 20 hold
    // places and keep goal 21 on the last text.
    static const char* const kGoals[] = {"Unknown",
                                         "Create new IKE SA",
                                         "Redirect IKE SA",
                                         "Resume existed IKE SA",
                                         "Rekey existing IKE SA",
                                         "Create new IPsec SA(s)",
                                         "Rekey existing IPsec SA(s)",
                                         "Redirect IPsec SA(s)",
                                         "Configure network parameters",
                                         "User authentication",
                                         "Continue user authentication",
                                         "Check liveness",
                                         "Notify",
                                         "Delete IKE SA",
                                         "Delete IPsec SA(s)",
                                         "Get LSP",
                                         "Transfer LSP",
                                         "Set IKE window size",
                                         "Synchronize MID/SeqN after failover",
                                         "Unknown",
                                         "Unknown",
                                         "Renew QCD token"};
    return goal < sizeof kGoals / sizeof kGoals[0] ? kGoals[goal] : "Unknown";
}

// ---- construction ----

IkeExchange::IkeExchange(IkeSa* s, uint32_t extra, IkeRequest* r) : request(r), owner(s) {
    // An exchange made without a request is a responder. Without an SA it starts with no inherited
    // flags or vendor ids and log level 0.
    uint32_t saFlags = 0;
    int level = 0;
    if (s != nullptr) {
        // The SA's conditions, flags and vendor ids are copied under one lock, so they belong to
        // the same moment.
        Lock lock(*s);
        memcpy(condBytes, s->conditions, 4);
        saFlags = s->flags;
        approvedVids = s->vids;
        level = s->logLevel();
    }
    // The mask leaves out bits 2 to 6 of the SA's flags.
    flags = (saFlags & 0xFF83u) | 0x10000000u | extra | (r == nullptr ? (uint32_t)IKE_XF_RESPONDER : 0u);
    // Tests the flag and not r, as extra may also set the responder bit. A responder gets the
    // deadline timer, an initiator the requester flag.
    flags |= (flags & IKE_XF_RESPONDER) ? IKE_XF_DEADLINE_TIMER : IKE_XF_REQUESTER;
    resultLog.setLevel((uint32_t)level);
    deadline = ikeNow() + exchangeTimeout();
}

// Continues from an earlier exchange on the same SA. The request moves over: the initialiser takes
// it and the first statement clears it in previous, so only one exchange refers to it. Conditions,
// approved vendor ids and log level are carried on, while the deadline starts anew.
IkeExchange::IkeExchange(IkeExchange* previous) : request(previous->request), owner(previous->sa()) {
    previous->request = nullptr;
    approvedVids = previous->approvedVids;
    memcpy(condBytes, previous->condBytes, sizeof condBytes);
    // Only the condition bits are inherited. The role is worked out again from whether a request
    // was taken over.
    flags = (previous->flags & IKE_XF_CONDITIONS) | 0x10000000u;
    flags |= request == nullptr ? (uint32_t)(IKE_XF_RESPONDER | IKE_XF_DEADLINE_TIMER) : (uint32_t)IKE_XF_REQUESTER;
    resultLog.setLevel(previous->resultLog.level());
    deadline = ikeNow() + exchangeTimeout();
}

// ---- the walk ----

void IkeExchange::step(IkeEvent* event, uint16_t code) {
    // The event is treated as a message only when code is 0. With other codes msg stays null, and
    // the message checks below are skipped.
    IkeInMessage* msg = code == 0 ? static_cast<IkeInMessage*>(event) : nullptr;
    const unsigned role = isResponder() ? 1 : 0;
    // These codes begin a message row, so the row is selected first. Any other code resumes at the
    // row where the walk stopped.
    if (code == 0 || code == 1 || code == 0xF000) {
        if (msg != nullptr) {
            // The awaited reply has arrived, so the timer that would send the request again is
            // stopped.
            if (isRequester() && stub != nullptr) stub->delTimer();
            // The message's conditions replace the exchange's before msgScript() runs, so the row
            // is chosen with the new ones in place.
            flags = (flags & ~IKE_XF_CONDITIONS) | (msg->msgFlags & IKE_XF_CONDITIONS);
            memcpy(condBytes, msg->condBytes, sizeof condBytes);
        }
        script = msgScript(script);
        if ((script->flags & 3) == IKE_ROW_PROT_ENCRYPTED) flags |= 1;
        started();
    }
    // The loop goes round again only when a step asked for a restart through IKE_XF_RESTART;
    // otherwise one pass ends in a return.
    for (;;) {
        // Kept so that a message processInvMsg() turns down can put the script back on this row
        // and the next message meets the same step.
        const IkeScript* entry = script;
        if (code < 0xE000) {
            // Only an error raised by this step is counted and handled below; one the message
            // already carried isn't taken a second time.
            const bool hadError = msg != nullptr && msg->hasError();
            IkeStepFn fn = script->step[role];
            if (fn != nullptr) fn(this, event, code);
            // With a query pending the walk stops where it is. The script isn't moved, so a later
            // call can go on from here.
            if (aborted() || pendingQuery != nullptr) return;
            if (msg != nullptr && !hadError && msg->hasError()) {
                if (sa() != nullptr) sa()->countInvalid();
                if (!processInvMsg(msg)) {
                    script = entry;
                    return;
                }
            }
        }
        if (!hasPayloadRows(script)) {
            if (!(flags & IKE_XF_RESTART)) return;
            // Cleared before going round, so one request gives one restart. The same event is then
            // offered to the script's first step.
            flags &= ~IKE_XF_RESTART;
            resetScript();
            script = msgScript(script);
            code = 0;
            continue;
        }
        if (stub == nullptr) return;
        // A new message is begun only after a step has run. Codes from 0xE000 up go on with
        // lastMessage as it stands, since clearing it would lose the payloads formed before the
        // wait.
        if (code < 0xE000) {
            wndResize();
            stub->lastMessage.clear();
            stub->lastMessage.newMessage(this, formState);
            code = 0;
        }
        const IkeScript* before = script;
        const bool formed = stub->lastMessage.form(this, event, code, formState);
        // form() moves the script on when the message is finished. An unchanged script means it is
        // not, and the walk waits.
        if (aborted() || pendingQuery != nullptr || !formed || script == before) return;
        script = msgScript(script);
        bool restarted = false;
        if (!hasPayloadRows(script)) {
            // The final step: the exchange completes right after its last message.
            IkeStepFn fn = script->step[role];
            if (fn != nullptr) fn(this, event, code);
            if (!(flags & IKE_XF_RESTART)) return;
            // The notify mark goes too: completed() words its line by it, and the new run hasn't
            // sent one yet.
            flags &= ~(IKE_XF_RESTART | IKE_XF_NOTIFY_SENT);
            resetScript();
            restarted = true;
        }
        // A reply is still expected (or the script starts again): the
        // request that drives the exchange must outlive this event (also
        // when the exchange was made with it: the event may be the caller's
        // own object, gone once it returns).
        if (event != nullptr && event->reqType() > 0x400 &&
            (request != event || !(static_cast<IkeRequest*>(event)->reqFlags & IKE_REQ_HELD))) {
            IkeRequest* r = static_cast<IkeRequest*>(event);
            if (sa() != nullptr) sa()->keepEvent(event);
            // A clone can be kept as it is and is only marked held; for any other request hold()
            // supplies the object to keep. The mark keeps a request that is already held from
            // being held again at its next message.
            if (r->isClone()) {
                r->reqFlags |= IKE_REQ_HELD;
                request = r;
            } else {
                request = r->hold();
            }
        }
        if (!restarted) return;
        script = msgScript(script);
        code = 0;
    }
}

// ---- start and end ----

time_t IkeExchange::effectiveDeadline() const {
    IkeSa* s = sa();
    if (isResponder() || s == nullptr || s->getState() >= IKE_STATE_ACKED) return deadline;
    // An initiator has only the short timeout until its SA is acked. With timeouts of 60 and 20
    // seconds and a start at 1000, the deadline is 1060, cut is 40 and the result 1020. The state
    // is read at each call, so once the SA is acked the same exchange has its full time.
    const long cut = exchangeTimeout() - shortExchangeTimeout();
    return cut > 0 ? deadline - cut : deadline;
}

void IkeExchange::started() {
    // step() calls this for every message row, but only the first call passes; moving result to 0
    // marks the exchange as running.
    if (result != IKE_RESULT_NOT_STARTED) return;
    result = 0;
    IkeSa* s = sa();
    // The timer is needed only if something is still awaited, either a further message or the
    // answer to a query.
    if ((flags & IKE_XF_DEADLINE_TIMER) && stub != nullptr && script != nullptr &&
        (hasPayloadRows(msgScript(script)) || pendingQuery != nullptr)) {
        const time_t now = ikeNow();
        const time_t due = effectiveDeadline();
        stub->delTimer();
        // At least one second: a deadline passed 5 seconds ago would otherwise turn into
        // 4294967291 as an unsigned delay.
        stub->addTimer(due - now >= 1 ? (uint32_t)(due - now) : 1u);
    }
    logStart();
    if (s == nullptr) return;
    if (s->logLevel() > 1) {
        IkeLogBuffer common(3);
        logCommon(common);
        const bool again = request != nullptr && request->attemptCount(s) != 0;
        // Each argument's type takes four bits of the mask, in argument order. Event 74 replaces
        // 73 when the request has been tried on this SA before.
        ikeLogger->logEvent(logIdent(), IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8 | IKE_ARG_STR << 12,
                            again ? 74u : 73u, roleText(this), ikeExchangeTypeName(exchangeType()), printGoal(),
                            common.c_str());
    }
    // Goals up to 3 are those that set up an IKE SA, so only such a responder exchange moves a new
    // SA out of its first state.
    if (isResponder() && s->current(IKE_STATE_NEW) && exchangeGoal() <= 3) s->started(0, false);
    {
        // The running counts raised from here on are taken back in completed(), so an exchange
        // that starts must also come to its end there.
        Lock lock(*s);
        ++s->activeExchanges[isResponder() ? 1 : 0];
        if (isResponder())
            ++s->stats.exchangesResponded;
        else
            ++s->stats.exchangesInitiated;
    }
    ikeSaList.count(pairWord(IKE_STAT_RUNNING, this), 1);
    ikeSaList.count(pairWord(IKE_STAT_STARTED, this), 1);
    ikeSaList.incNegotiations();
}

void IkeExchange::completed() {
    // Only a started exchange is ended, and only once, as the counters below must drop once per
    // start. Reason 76 leaves without a log line or any count.
    if (result == IKE_RESULT_NOT_STARTED || result == (76u << 16) || endCounted) return;
    IkeSa* s = sa();
    if (s == nullptr) return;
    endCounted = true;
    const unsigned role = isResponder() ? 1 : 0;
    const int level = s->logLevel();
    // The completion lines are logged from level 2: below it their texts
    // would be made at every exchange for nothing.
    const uint32_t textLevel = level > 1 ? 3 : 0;
    IkeLogBuffer text(textLevel);
    if (text.on()) logCommon(text);
    if (text.on() && errNotify[0] != 0) {
        text << kLine
             << ((flags & IKE_XF_NOTIFY_SENT) ? "Error notification sent to peer:" : "Error notification(s) from peer:")
             << "\t";
        // A failure names just the first notify; a success lists up to four.
        const unsigned n = result != 0 ? 1 : 4;
        for (unsigned i = 0; i < n && errNotify[i] != 0; ++i) {
            if (i != 0) text << ", ";
            notifyName(this, errNotify[i], text);
        }
    }
    const uint32_t types5 = IKE_ARG_STR | IKE_ARG_STR << 4 | IKE_ARG_STR << 8 | IKE_ARG_STR << 12 | IKE_ARG_STR << 16;
    bool failedEnd = result != 0;
    if (result != 0) {
        IkeLogBuffer reason(textLevel);
        if (reason.on()) reasonText(result, resultValue, reason);
        {
            Lock lock(*s);
            ++(role ? s->stats.failedResponded : s->stats.failedInitiated);
        }
        if (level > 1) {
            const unsigned r = result >> 16;
            // A deleted SA, a collision and reason 94 are logged as event 77, apart from the other
            // failures, which get 78. The failure counters rise for both.
            ikeLogger->logEvent(logIdent(), types5, (r == 78 || r == 93 || r == 94) ? 77u : 78u, roleText(this),
                                ikeExchangeTypeName(exchangeType()), reason.c_str(), printGoal(), text.c_str());
        }
    } else {
        s->updateCnd(this);
        if (saStatus != 0) s->status(saStatus);
        logFinish();
        IkeLogBuffer resultLine(textLevel);
        if (resultLine.on() && resultLog.text().size() != 0) resultLine << kLine << "Result:\t" << resultLog.c_str();
        // A clean result isn't enough for success: if variant() is 0, the exchange is logged as
        // event 76 and counted as failed.
        if (variant() != 0) {
            if (level > 1)
                ikeLogger->logEvent(logIdent(), types5, 75u, roleText(this), ikeExchangeTypeName(exchangeType()),
                                    printGoal(), text.c_str(), resultLine.c_str());
        } else {
            failedEnd = true;
            {
                Lock lock(*s);
                ++(role ? s->stats.failedResponded : s->stats.failedInitiated);
            }
            if (level > 1)
                ikeLogger->logEvent(logIdent(), types5, 76u, roleText(this), ikeExchangeTypeName(exchangeType()),
                                    printGoal(), text.c_str(), resultLine.c_str());
        }
    }
    {
        Lock lock(*s);
        // The test keeps the count from dropping below zero.
        if (s->activeExchanges[role] != 0) --s->activeExchanges[role];
    }
    ikeSaList.count(pairWord(IKE_STAT_RUNNING, this), -1);
    if (failedEnd) ikeSaList.count(pairWord(IKE_STAT_FAILED_EXCHANGES, this), 1);
    ikeSaList.decNegotiations();
}

void IkeExchange::logCommon(IkeLogBuffer& out) const {
    IkeSa* s = sa();
    if (s == nullptr) return;
    IkeIpPort local, remote;
    uint64_t mine, peer;
    {
        // Copied together under the lock, so addresses and SPIs match each other; the printing
        // then runs without holding it.
        Lock lock(*s);
        local = s->local;
        remote = s->remote;
        mine = s->mySpi;
        peer = s->peerSpi;
    }
    const unsigned attempt = request != nullptr ? request->attemptCount(s) : 0;
    // The count is of earlier attempts, so a count of 1 prints "attempt 2" and a first try prints
    // nothing.
    if (attempt != 0) out.format(", attempt %u", attempt + 1);
    out << kLine << "Local Address:\t";
    local.print(out);
    out << kLine << "Peer Address:\t";
    remote.print(out);
    char a[17], b[17];
    // The SPI of the SA's initiator is printed first. The SA's role decides this and not the
    // exchange's, so the order stays the same whichever side began the exchange.
    printIKESPI(s->isResponder() ? peer : mine, a);
    printIKESPI(s->isResponder() ? mine : peer, b);
    out << kLine << "IKE SPIs:\t" << a << ":" << b;
    uint32_t mid = MID();
    // The message id is kept in network order: the bytes 00 00 00 01 load as 0x01000000 on a
    // little-endian machine and print as 00000001.
    out.format("%sMessage-ID:\t%08X", kLine, (unsigned)__builtin_bswap32(mid));
}

const char* IkeExchange::printGoal() const {
    // A goal set on the slot goes before the exchange's own.
    if (stub != nullptr && stub->goal != 0) return ikeExchangeGoalName(stub->goal);
    return ikeExchangeGoalName(exchangeGoal());
}

void IkeExchange::expired() {
    // An exchange that never ran is started first, so that completed() has counts to take back and
    // logs its end. A result already set is not replaced by the timeout.
    if (result == IKE_RESULT_NOT_STARTED) started();
    if (result != 0) return;
    result = ikeReason(IKE_DEL_TIMEOUT);
    resultValue = 0;
}

bool IkeExchange::approveVids(uint32_t ids) {
    IkeSa* s = sa();
    if (s != nullptr) {
        Lock lock(*s);
        // The SA records every vendor id the peer sent, and bit 1 there rules out bit 15. The
        // exchange approves only those it offered: ids 0011 against offered 0110 add 0010.
        s->peerVendors |= ids;
        if (s->peerVendors & ikeVidBit(1)) s->peerVendors &= ~ikeVidBit(15);
    }
    approvedVids |= ids & offeredVids;
    return true;
}

bool IkeExchange::isConsistent(IkeInMessage* msg) {
    IkeSa* s = sa();
    if (s == nullptr || msg->header().version() == s->version) return true;
    // An error the message already has is kept, so the first cause is the one reported.
    if (!msg->hasError()) msg->setError(113, 0, msg->major());
    return false;
}

IkeInMessage* IkeExchange::saveMessage(IkeInMessage* msg) {
    // The bytes are copied only while a query is pending; the copy in heldMessage doesn't depend
    // on how long msg lives.
    if (pendingQuery == nullptr) return msg;
    const uint8_t* b = msg->bytes();
    heldMessage.assign(b, b + msg->size());
    return msg;
}

// ---- the slot ----

void IkeExchangeStub::tieExchange(uint32_t m, IkeExchange* x, unsigned g) const {
    // Same layout as pairWord(): type times two plus the role, so type 9 as responder is 19.
    typeRole = (uint8_t)(x->exchangeType() * 2 + (x->isResponder() ? 1 : 0));
    goal = (uint8_t)(g != 0 ? g : x->exchangeGoal());
    mid = m;
    exchange = x;
    // The links go both ways, and clear() has to undo them together.
    x->stub = const_cast<IkeExchangeStub*>(this);
    if (sa != nullptr) {
        Lock lock(*sa);
        // The SA's total of started exchanges so far, read under its lock, serves as this slot's
        // sequence number.
        seq = sa->stats.exchangesInitiated + sa->stats.exchangesResponded;
    }
}

void IkeExchangeStub::processTimerEvent() const {
    // The due time has to be read before the id is zeroed. The id is dropped because this timer
    // has fired.
    const time_t due = timer != 0 ? timerService.dueTime(timer) : 0;
    timer = 0;
    IkeExchange* x = exchange;
    if (x == nullptr) {
        // A slot without an exchange has only waited to be removed. The SA is stepped only if
        // delExchange() returns false, and the slot isn't touched afterwards.
        if (sa != nullptr && !sa->delExchange(this)) sa->step(nullptr);
        return;
    }
    // Compares the time the timer was set for and not the current time, so a resend timer that is
    // served late still resends instead of ending the exchange.
    if (due >= x->effectiveDeadline()) {
        x->expired();
        sa->step(x);
    } else if ((lastMessage.sendCount & 0x7F) != 0) {
        IkeIpPort local, remote;
        {
            Lock lock(*sa);
            local = sa->local;
            remote = sa->remote;
        }
        lastMessage.send(this, local, remote, x->flags & IKE_XF_REQUESTER);
    }
}

void IkeExchangeStub::clear(bool dropExchange) const {
    if (dropExchange && exchange != nullptr) {
        IkeExchange* x = exchange;
        // An exchange still under way is given a reason before it is deleted, so its end is
        // recorded as a failure. One that has a result or has finished its script keeps what it
        // has.
        if (x->result == 0 && !x->scriptDone()) {
            uint32_t reason = ikeReason(IKE_DEL_SA_DELETED);
            if (sa != nullptr) {
                const uint32_t own = sa->getDeleteWord();
                // The SA's own delete reason is preferred if it is above 74, without its detail:
                // 0x00580003 becomes 0x00580000, "Exchange timeout". Otherwise an HA SA on a
                // passive node gets the passive reason.
                if ((own >> 16) > 74)
                    reason = own & 0xFFFF0000u;
                else if ((sa->constFlags & IKE_SA_HA_ACTIVE) && sa->ikeRule != IKE_RULE_ID_PMP &&
                         ikeSaList.haMode() == IKE_HA_PASSIVE)
                    reason = ikeReason(IKE_DEL_NODE_PASSIVE);
            }
            x->error(reason, 0);
        }
        // Emptied before the delete, so code that reaches the slot while the exchange is destroyed
        // finds none there.
        exchange = nullptr;
        x->stub = const_cast<IkeExchangeStub*>(this);  // the end log still names the slot
        delete x;
        lastMessage.clear();
    }
    delTimer();
    // Drops the type and keeps the role bit: 19 becomes 1.
    typeRole &= 1;
}
