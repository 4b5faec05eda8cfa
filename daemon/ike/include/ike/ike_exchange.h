// The running exchange, its slot in the IKE SA and the script row. Every
// exchange of both versions runs from a static script: message by message a
// step row (a step function per role) followed by payload rows (a form and a
// process handler each), ending with the end row. The version bases and the
// exchange classes derive from IkeExchange; the SA owns the slots, the slot
// owns the exchange. The walk itself (step, completion) belongs to the
// exchange engine; the codec forms and sends through these members.
#pragma once

#include <stdint.h>
#include <time.h>

#include "ike/ike_log.h"
#include "ike/ike_out_message.h"
#include "ike/ike_sa_state.h"
#include "ike/ike_types.h"
#include "ike/ike_wire.h"

class IkeAsyncQuery;
class IkeEvent;
class IkeInMessage;
class IkeRequest;
class IkeSa;

// Handler signatures. A form handler gets the offset of its place in the
// message (0 in the first pass) and returns false to be called again in its
// deferred pass; a process handler gets the payload (a null view when called
// for an absent one) and returns true when it accepts it.
typedef void (*IkeStepFn)(IkeExchange* x, IkeEvent* event, uint16_t code);
typedef bool (*IkeFormFn)(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                          uint16_t resume);
typedef bool (*IkeProcFn)(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);

// Row flags.
enum : uint16_t {
    IKE_ROW_ORDER_MASK = 0x0007,      // payload rows: deferred pass 0-7
    IKE_ROW_PROT_ENCRYPTED = 0x0001,  // step rows: an encrypted message is accepted
    IKE_ROW_PROT_PLAIN = 0x0002,      // step rows: an unencrypted one is
    IKE_ROW_INVERT = 0x0008,
    IKE_ROW_OPTIONAL_SETS = 0x0010,    // presence rule 1
    IKE_ROW_OPTIONAL_CLEARS = 0x0020,  // presence rule 2 (both bits: rule 3)
    IKE_ROW_CALL_IF_ABSENT = 0x0040,
    IKE_ROW_CRITICAL = 0x0080,  // payload rows: formed critical; step rows: post-form call
    IKE_ROW_POST_FORM = 0x0080,
    IKE_ROW_ORDERED = 0x0100,
    IKE_ROW_REPEAT = 0x0200,
    IKE_ROW_VARIANT_MASK = 0xF000,
};
// Condition word: with bit 15 a condition byte test (number in bits 0-6,
// value in bits 7-14), else the bits that must all be set.
constexpr uint16_t ikeCondByte(unsigned number, unsigned value) {
    return (uint16_t)(0x8000u | (value & 0xFFu) << 7 | (number & 0x7Fu));
}

// One script row. Its fields are read by name; nothing reads a row as bytes.
struct IkeScript {
    uint8_t pld;  // payload type; 0 on step rows and the end row
    uint8_t vid;  // vendor-ID id the row needs (0 none); 0xFF on the end row
    uint16_t flags;
    uint16_t cond;
    uint16_t param;     // handed to both payload handlers (a notify type on notify rows)
    IkeStepFn step[2];  // step rows: the initiator's and the responder's step function
    IkeFormFn form;     // payload rows
    IkeProcFn proc;

    bool isEnd() const { return pld == 0 && vid == 0xFF; }
    bool isStep() const { return pld == 0 && vid != 0xFF; }
    unsigned variant() const { return flags >> 12; }
};

constexpr IkeScript ikeStepRow(uint16_t flags, IkeStepFn init, IkeStepFn resp) {
    return IkeScript{0, 0, flags, 0, 0, {init, resp}, nullptr, nullptr};
}
constexpr IkeScript ikePldRow(uint8_t pld, uint8_t vid, uint16_t flags, uint16_t cond, uint16_t param, IkeFormFn form,
                              IkeProcFn proc) {
    return IkeScript{pld, vid, flags, cond, param, {nullptr, nullptr}, form, proc};
}
constexpr IkeScript ikeEndRow() { return IkeScript{0, 0xFF, 0, 0, 0, {nullptr, nullptr}, nullptr, nullptr}; }

// A payload row's condition against a condition word and the five condition
// bytes, before the row's inversion.
inline bool ikeCondition(uint16_t cond, const uint8_t* condBytes, uint32_t condWord) {
    if (cond & 0x8000) return (cond & 0x7F) < 5 && condBytes[cond & 0x7F] == ((cond >> 7) & 0xFF);
    return (condWord & cond) == cond;
}

// True when a row's variant nibble and the exchange's (flag bits 28-31) match.
inline bool ikeVariantMatch(unsigned rowVariant, unsigned xchgVariant) {
    return (rowVariant & xchgVariant) != 0 || (rowVariant == 0 && xchgVariant == 0) ||
           (rowVariant == 0xF && xchgVariant == 0);
}

// The empty handlers of scripts.
void init_(IkeExchange* x, IkeEvent* event, uint16_t code);
void resp_(IkeExchange* x, IkeEvent* event, uint16_t code);
[[nodiscard]] bool form_(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                         uint16_t resume);
[[nodiscard]] bool proc_(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);

// Log names of exchange classes and goals.
const char* ikeExchangeTypeName(unsigned type);
const char* ikeExchangeGoalName(unsigned goal);

// Exchange flag word bits.
enum : uint32_t {
    IKE_XF_CONDITIONS = 0x0000FFFF,
    IKE_XF_RESPONDER = 0x00010000,  // created without a request: answers the peer
    IKE_XF_NOTIFY_SENT = 0x00020000,
    IKE_XF_REQUESTER = 0x00040000,  // sends requests and retransmits them
    IKE_XF_DEADLINE_TIMER = 0x00080000,
    IKE_XF_RESTART = 0x08000000,
    IKE_XF_VARIANT_MASK = 0xF0000000,
};

// Result word: reason in the high 16 bits, detail in the low 16.
constexpr uint32_t IKE_RESULT_NOT_STARTED = 77u << 16;

// Query parameter kinds (the exchange answers those it knows).
typedef uint32_t IkeQueryParam;

class IkeExchange {
public:
    IkeExchange() = default;
    // A new exchange of the SA (extra flag bits from the factory; no request:
    // the responder): condition word and bytes 0-3 from the SA, variant 1,
    // the SA's vendor ids approved, deadline EXCHANGE_TIMEOUT from now. The
    // derived class sets the script to its first row.
    IkeExchange(IkeSa* sa, uint32_t extra, IkeRequest* request);
    // Continues a negotiation: takes over the previous exchange's request,
    // approved ids, conditions and log level, with a fresh deadline.
    explicit IkeExchange(IkeExchange* previous);
    // Finishes the request it holds and hands its slot back to the SA.
    virtual ~IkeExchange();
    IkeExchange(const IkeExchange&) = delete;
    IkeExchange& operator=(const IkeExchange&) = delete;

    virtual uint8_t exchange() const = 0;  // exchange type byte of the header
    virtual IkeExchangeType exchangeType() const = 0;
    virtual unsigned exchangeGoal() const { return 0; }
    virtual bool aborted() const { return result > IKE_RESULT_NOT_STARTED; }
    virtual uint32_t MID() const;  // the slot's message id, network order
    // Protects an outgoing message: header flags, padding, encryption and
    // the header's total length. False when protection failed (error recorded).
    [[nodiscard]] virtual bool postform(IkeOutMessage* out) {
        (void)out;
        return true;
    }
    virtual IkeIpPort localIpPort() const;
    virtual IkeIpPort remoteIpPort() const;
    // The exchange's query parameter (kind 1 index 1: the message being
    // formed; 24: the address of the IKE SA's management relay session cell).
    virtual void* getQueryParam(IkeQueryParam kind, uint16_t index);
    virtual void* getQueryParam(IkeQueryParam kind, uint16_t slot, uint32_t index) {
        (void)kind;
        (void)slot;
        (void)index;
        return nullptr;
    }
    // Sets a query parameter; 24 stores the pointer as the IKE SA's relay
    // session (false without an SA). False for what the exchange does not take.
    [[nodiscard]] virtual bool setQueryParam(IkeQueryParam kind, uint16_t slot, const uint8_t* data);
    virtual unsigned numQueryParams(IkeQueryParam kind, uint16_t slot) {
        (void)kind;
        (void)slot;
        return 0;
    }
    [[nodiscard]] virtual bool addQueryParam(IkeQueryParam kind, uint16_t slot, int item, const uint8_t* data,
                                             uint32_t length) {
        (void)kind;
        (void)slot;
        (void)item;
        (void)data;
        (void)length;
        return false;
    }
    // Hooks of the start and end logs (the exchange classes write theirs).
    virtual void logStart() {}
    virtual void logFinish() {}
    // Runs the script from the current position with the event (code 0 a
    // received message, 1 the start by a request, 2 the post-form call,
    // 0xE000 + k / 0xF000 + k resume forming, others resume a step function).
    virtual void step(IkeEvent* event, uint16_t code);
    virtual void offerVids() {}
    virtual void selectVids(IkeInMessage* msg) { (void)msg; }
    // Adds ids to the SA's peer vendors and approves those this exchange offered.
    [[nodiscard]] virtual bool approveVids(uint32_t ids);
    // The deadline passed: ends the exchange with "Exchange timeout".
    virtual void expired();
    virtual void checkIn(IkeInMessage* msg) { (void)msg; }
    // A message that broke the script: true goes on, false drops it.
    [[nodiscard]] virtual bool processInvMsg(IkeInMessage* msg) {
        (void)msg;
        return false;
    }
    virtual void wndResize() {}
    // The message's version is the SA's (else the wrong-version error on it).
    virtual bool isConsistent(IkeInMessage* msg);
    virtual uint32_t msgVerdict(IkeInMessage* msg) {
        (void)msg;
        return 0;
    }
    // Makes a received message readable (decryption); false stops it.
    [[nodiscard]] virtual bool preprocess(IkeInMessage* msg) {
        (void)msg;
        return true;
    }
    virtual void setAlgs() {}
    virtual void resetScript() {}
    // Keeps the message's data while a query is pending.
    virtual IkeInMessage* saveMessage(IkeInMessage* msg);
    // Gives the SA the rule (when one is given) and the log level the policy
    // sets for the SA's rule, and the exchange's result log that level.
    int takeRuleLogLevel(IkeSa* s, const IKE_RULE_ID* rule = nullptr);

    // Logs and counts the end of a started exchange (the exchange classes'
    // destructors call it); nothing for one that never started.
    void completed();
    // The common lines of the exchange's log texts.
    void logCommon(IkeLogBuffer& out) const;
    const char* printGoal() const;
    // The effective deadline: a requester of an SA not yet acknowledged by
    // the peer gives up SHORT_EXCHANGE_TIMEOUT after it started.
    time_t effectiveDeadline() const;

    // Marks the exchange running (once: only from the not-started result).
    void started();
    // Records an error result once; an exchange not yet started is started first.
    void error(uint32_t code, uint32_t detail);
    // The first payload row at or after pos (skipping step rows, stopping at the end row).
    const IkeScript* pldScript(const IkeScript* pos) const;
    // The step row for pos whose variant matches; the final step at the end.
    const IkeScript* msgScript(const IkeScript* pos) const;
    // Moves the deadline earlier to t (and the slot's timer with it); a
    // requester's next retransmission then comes after one second. False
    // when the deadline already is at or before t.
    [[nodiscard]] bool shortenTimeout(time_t t);
    // Ended successfully: no result recorded and a variant left.
    bool succeeded() const { return result == 0 && (flags >> 28) != 0; }
    // The first error notify the peer sent in this exchange, 0 when it sent
    // none (or the notifies listed are the ones sent to it).
    uint16_t peerError() const { return (flags & IKE_XF_NOTIFY_SENT) ? 0 : errNotify[0]; }
    // What failed the exchange, for the texts of other services: the
    // reason of its completion log and the error notifies the peer sent
    // ("Peer reported error: AUTHENTICATION_FAILED"); empty without a result.
    std::string failureText() const;
    // The final step has run: no payload row is left before the end row.
    bool scriptDone() const { return script == nullptr || pldScript(script)->isEnd(); }
    bool isResponder() const { return (flags & IKE_XF_RESPONDER) != 0; }
    bool isRequester() const { return (flags & IKE_XF_REQUESTER) != 0; }
    IkeSa* sa() const;
    unsigned variant() const { return flags >> 28; }
    // The log identity of the exchange (SA SPI, message id, level, role).
    TLogIdent logIdent() const;

    IkeRequest* request = nullptr;
    uint8_t saStatus = 0;
    uint8_t condBytes[5] = {0, 0, 0, 0, 0};
    uint16_t errNotify[4] = {0, 0, 0, 0};
    uint32_t flags = 0x10000000u;
    uint32_t result = IKE_RESULT_NOT_STARTED;
    uint32_t resultValue = 0;
    IkeExchangeStub* stub = nullptr;
    const IkeScript* script = nullptr;
    time_t deadline = 0;
    uint32_t approvedVids = 0;
    uint32_t offeredVids = 0;
    uint16_t msgFlagsPreset = 0;  // ORed into a received message's flags
    IkeFormOutMessageHelper formState;
    IkeAsyncQuery* pendingQuery = nullptr;
    std::vector<uint8_t> heldMessage;
    IkeLogBuffer resultLog;
    IkeSa* owner = nullptr;   // the SA before the exchange is bound to a slot
    bool endCounted = false;  // completed() ran: a second call changes nothing
};

// The slot of an IKE SA that binds an exchange to its message id, its
// retransmission timer and its last sent message.
class IkeExchangeStub {
public:
    IkeExchangeStub() = default;
    virtual ~IkeExchangeStub() = default;
    IkeExchangeStub(const IkeExchangeStub&) = delete;
    IkeExchangeStub& operator=(const IkeExchangeStub&) = delete;

    // The slot's timer (set 1 of the engine's timer service, owned by the
    // slot): arm seconds from now, move it, disarm (a timer that already
    // fired has its queued event removed from the SA instead; false then).
    virtual void addTimer(uint32_t seconds) const;
    virtual void adjustTimer(int seconds) const;
    virtual bool delTimer() const;
    // The slot's timer is due (run on the SA's thread): the deadline ends
    // the exchange, else the last message goes again.
    virtual void processTimerEvent() const;
    // Binds the exchange to the slot with its message id (network order) and goal.
    void tieExchange(uint32_t mid, IkeExchange* x, unsigned goal) const;
    // Disarms the timer and keeps only the role bit; with dropExchange a
    // running exchange ends (IKE SA deleted, node passive, or the SA's own
    // reason) and is deleted, and the last message is emptied.
    void clear(bool dropExchange) const;

    bool roleFlag() const { return (typeRole & 1) != 0; }

    mutable uint32_t seq = 0;
    mutable uint32_t mid = 0;    // network order
    mutable uint64_t timer = 0;  // the timer service's key, 0 none
    IkeSa* sa = nullptr;
    mutable IkeExchange* exchange = nullptr;
    mutable IkeOutMessage lastMessage;
    mutable uint8_t typeRole = 0;
    mutable uint8_t goal = 0;
    uint16_t extra = 0;
};
