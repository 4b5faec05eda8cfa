// The datagram an exchange is forming or has sent: a growable buffer that
// starts with room for the non-ESP marker and the IKE header, followed by the
// payloads the script's form handlers append. `form` runs those handlers
// (deferring some to later passes), protects the message through the
// exchange and `send` writes it (or its fragments), logs, counts and arms
// the retransmission timer by the backoff tables, never past the deadline.
#pragma once

#include <stdint.h>

#include <vector>

#include "ike/ike_log.h"
#include "ike/ike_types.h"
#include "ike/ike_wire.h"

class IkeEvent;
class IkeExchange;
class IkeExchangeStub;

// The form state of one `form` run.
struct IkeFormOutMessageHelper {
    static constexpr unsigned kMaxDeferred = 8;
    struct Deferred {
        uint8_t row = 0;  // index counted from the step row (first payload row 1)
        uint32_t at = 0;  // message length when it was deferred
    };
    uint32_t end = 0;       // current end of the message
    uint32_t lastPld = 20;  // offset of the last payload's header (20: the header's next-payload byte)
    Deferred deferred[kMaxDeferred];
    uint8_t count = 0;

    void clear() { *this = IkeFormOutMessageHelper(); }
    // Records row as deferred at the current end; false when eight are already kept.
    [[nodiscard]] bool save(uint8_t row);
};

class IkeOutMessage {
public:
    IkeOutMessage() = default;
    ~IkeOutMessage() { clear(); }
    IkeOutMessage(const IkeOutMessage&) = delete;
    IkeOutMessage& operator=(const IkeOutMessage&) = delete;
    // Moves: the target takes everything, the source is left cleared.
    IkeOutMessage(IkeOutMessage&& other) noexcept { *this = static_cast<IkeOutMessage&&>(other); }
    IkeOutMessage& operator=(IkeOutMessage&& other) noexcept;

    // Extends the used length by n and returns the new bytes (not cleared).
    // The buffer may move: earlier pointers into it become invalid.
    uint8_t* allocate(uint32_t n);
    // Inserts a payload of n bytes at offset at (it becomes the current
    // payload), writes n as its length and links it into the chain after the
    // payload that pointed to the one at that place. Returns the new payload.
    IkePayload insPld(uint8_t type, uint32_t at, uint32_t n);
    // Writes the current payload's length (message end less its offset);
    // false when that exceeds 65535.
    [[nodiscard]] bool updatePldLen();
    // Replaces the used bytes by n bytes (the buffer may move).
    void assign(const uint8_t* bytes, uint32_t n);
    // Frees buffer, fragments and log text; zeroes every field.
    void clear();

    // Starts the message for the exchange: 32 used bytes (marker and header
    // with SPIs by the SA's role, version, exchange type, flags 0), the peer
    // vendor-ID bits and log level of the exchange.
    void newMessage(IkeExchange* x, IkeFormOutMessageHelper& form);
    // Runs the form rows of the exchange's current step from marker start,
    // then (with an event, or when resuming a deferred pass) the message id,
    // the deferred passes 1-7, protection and sending. False when forming
    // stopped (aborted, waiting for a query, protection failed).
    [[nodiscard]] bool form(IkeExchange* x, IkeEvent* event, uint16_t start, IkeFormOutMessageHelper& form);
    // Sends the message (or each fragment) at most once per second, from
    // the 4-byte marker only on NATT_PORT; logs, counts and, when a reply is
    // expected, re-arms the stub's timer by the backoff tables.
    void send(const IkeExchangeStub* stub, const IkeIpPort& local, const IkeIpPort& remote, uint32_t expectsReply);

    uint8_t* data() { return data_; }
    const uint8_t* data() const { return data_; }
    uint32_t size() const { return used_; }
    uint32_t capacity() const { return capacity_; }
    IkeHeader header() { return IkeHeader(data_ + IKE_NON_ESP_MARKER_SIZE); }
    IkePayload payloadAt(uint32_t offset) { return IkePayload(data_ + offset); }
    bool empty() const { return used_ == 0; }

    // Fragments 2..n; fragment 1 stays in the message buffer.
    struct Fragment {
        std::vector<uint8_t> bytes;
    };

    uint8_t sendCount = 0;       // bits 0-6 sends (saturating at 127); bit 7 next retransmission after 1 s
    uint16_t fragmentCount = 0;  // 0 unfragmented
    uint32_t currentPld = 0;     // offset of the payload being formed or inserted
    uint32_t peerVids = 0;       // the exchange's peer vendor-ID bits at newMessage
    uint32_t ownVids = 0;        // the exchange's offered vendor-ID bits at newMessage
    time_t lastSend = 0;
    std::vector<Fragment> fragments;
    // A protected message that may have to be split later: its unprotected
    // form and where its Encrypted payload starts (both empty while none).
    std::vector<uint8_t> plain;
    uint32_t plainEncOffset = 0;
    uint32_t wholeLength = 0;  // the unsplit protected message's length (marker area excluded)
    IkeLogBuffer log;

private:
    uint8_t* data_ = nullptr;
    uint32_t used_ = 0;
    uint32_t capacity_ = 0;
    uint32_t slack_ = 0;
};

// Retransmission waits in seconds, by the number of previous sends.
struct IkeBackoff {
    unsigned lastIndex;
    uint8_t waits[10];
};
extern const IkeBackoff ikeBackoffInitiator;  // 1,1,1,1,2,2,2,3,3,5
extern const IkeBackoff ikeBackoffResponder;  // 1,2,4,8,16
