// One received datagram and its checks. Before any exchange logic runs,
// `checkHeader` checks the datagram against the IKE header and the local
// parameters and `checkStructure` walks the payload chain with the type
// handlers; every failure is recorded once in the message's error word and
// described by `describeError`. Nothing reads past the datagram or the
// enclosing payload.
//
// The event operations (process, clone, duplicate detection) belong to the
// exchange engine, which derives the message it queues on an SA.
#pragma once

#include <stdint.h>

#include "ike/ike_event.h"
#include "ike/ike_log.h"
#include "ike/ike_types.h"
#include "ike/ike_wire.h"

class IkeExchange;
class IkeSa;
struct IkeScript;

// When a chain is checked.
enum IkeCheckMsgStage : uint8_t {
    IKE_CHECK_ARRIVAL = 0,  // first check of a datagram (and of each fragment)
    IKE_CHECK_NORMAL = 1,
    IKE_CHECK_DECRYPTED = 2,  // contents of an IKEv2 Encrypted payload
    IKE_CHECK_REASSEMBLED = 3,
};

// Message states (bits 0-3 of the error word).
enum : uint32_t {
    IKE_MSG_NEW = 0,
    IKE_MSG_REASSEMBLED = 1,
    IKE_MSG_ENCRYPTED = 2,
    IKE_MSG_VERIFIED = 3,
    IKE_MSG_V2_LOOKED_UP = 4,
    IKE_MSG_PEER_ERROR = 5,
};

// Message flags.
enum : uint32_t {
    IKE_MF_ENCRYPTION = 0x00001,
    IKE_MF_COMMIT = 0x00002,
    IKE_MF_DECRYPT_COPY = 0x10000,
    IKE_MF_CLONED = 0x20000,
    IKE_MF_NO_RCVD_LOG = 0x40000,
};

// Warning bits.
enum : uint32_t {
    IKE_WARN_MINOR_VERSION = 1u << 0,
    IKE_WARN_LONGER = 1u << 1,
    IKE_WARN_EXTRA_BYTES = 1u << 2,
    IKE_WARN_RESERVED = 1u << 3,
    IKE_WARN_UNKNOWN_PLD = 1u << 4,
    IKE_WARN_UNEXPECTED_PLD = 1u << 5,
    IKE_WARN_ORDER = 1u << 6,
    IKE_WARN_PADDING = 1u << 7,
};

constexpr unsigned IKE_MAX_PAYLOADS = 69;

// Notify codes of a message error (and of an exchange's error list): what
// the peer is told. IKEv1's numbers; IKE_MSG_N_INVALID_SYNTAX (IKEv1
// PAYLOAD-MALFORMED) goes to an IKEv2 peer as IKE2_N_INVALID_SYNTAX (7), the
// others by the same number.
enum : uint16_t {
    IKE_MSG_N_UNSUPPORTED_CRITICAL = 1,
    IKE_MSG_N_INVALID_IKE_SPI = 4,
    IKE_MSG_N_INVALID_MAJOR_VERSION = 5,
    IKE_MSG_N_INVALID_MESSAGE_ID = 9,
    IKE_MSG_N_INVALID_SPI = 11,
    IKE_MSG_N_NO_PROPOSAL_CHOSEN = 14,
    IKE_MSG_N_INVALID_SYNTAX = 16,
    IKE_MSG_N_AUTHENTICATION_FAILED = 24,
    IKE_MSG_N_TS_UNACCEPTABLE = 38,  // IKEv2's number: IKEv1 has no such type
};

class IkeInMessage : public IkeEvent {
public:
    // Stores the ends and the datagram (not owned by the checks); log level 3.
    IkeInMessage(const IkeIpPort& remote, const IkeIpPort& local, const uint8_t* data, uint32_t size);
    ~IkeInMessage() override;
    IkeInMessage(const IkeInMessage&) = delete;
    IkeInMessage& operator=(const IkeInMessage&) = delete;

    // Header checks; writes the address text and header line; may record an
    // error. True when the message may go on.
    [[nodiscard]] bool checkHeader();
    // Payload chain checks from the first payload (type t) over bytes; sa
    // goes to the print handlers.
    [[nodiscard]] bool checkStructure(uint8_t t, IkePayload first, uint32_t bytes, IkeCheckMsgStage stage, IkeSa* sa);
    // What the receive path runs first: the header checks and, unless the
    // message is encrypted, the payload chain at the arrival stage.
    [[nodiscard]] bool checkReceived(IkeSa* sa = nullptr);
    // Vendor-ID processing of each VID payload of the plain chain.
    void lookupVids(uint8_t vidType);
    // The decrypt copy: the marker and header copied, flag bit 16 set; later
    // reads use it. The decryption code writes the plain payloads behind.
    uint8_t* prepareDecrypt();
    // A new datagram of size bytes that replaces the received one for every
    // later read (a message rebuilt from fragments); null without memory.
    uint8_t* replaceDatagram(uint32_t size);

    // Records an error (reason, notify code, detail) while none is recorded.
    // The notify code is the IKEv1 number (IKE_MSG_N_...); IKEv2 tells the
    // peer the type of the same name.
    void setError(uint32_t reason, uint16_t notify = 0, uint32_t detail = 0);
    bool hasError() const { return errorWord >= 16; }
    uint32_t errorReason() const { return errorWord >> 20; }
    uint16_t errorNotify() const { return (uint16_t)(errorWord >> 4 & 0xFFFF); }
    uint32_t state() const { return errorWord & 0x0F; }
    void setState(uint32_t s) { errorWord = (errorWord & ~0x0Fu) | (s & 0x0F); }

    // The text of the recorded error (appended to out, and returned).
    const char* describeError(IkeLogBuffer& out) const;
    // Fixed texts of the other error numbers ("Error <n>" when none).
    // (shifted is the error word shifted right by 4.)
    static const char* describeMsgError(uint32_t shifted, IkeLogBuffer& out);
    // The warnings as lines into the log text (replacing it); false when
    // nothing was left to describe. The described bits are cleared.
    bool describeWarnings(const IkeExchange* x);

    // The processing on the SA's thread: binds the message to its exchange,
    // checks the SPIs, runs the current step's payload rows over it and
    // advances the exchange; the SA then examines the exchange.
    void receive(IkeSa* sa);
    // The payload rows of the step at stepRow, passes 7 down to the lowest,
    // then the order and leftover checks. False when an error or the
    // exchange's end stopped the processing.
    [[nodiscard]] bool processPayloads(IkeExchange* x, const IkeScript* stepRow);
    // Logs the message as received (once).
    void logReceived(IkeExchange* x);

    // The bytes reads use (the decrypt copy while flag bit 16 is set).
    const uint8_t* bytes() const { return (msgFlags & IKE_MF_DECRYPT_COPY) ? decrypt_ : data_; }
    IkeHeader header() const { return IkeHeader(bytes() + headerOffset); }
    // The first payload behind the header.
    IkePayload firstPayload() const { return IkePayload(bytes() + headerOffset + IKE_HEADER_SIZE); }
    uint32_t size() const { return size_; }
    // The message's length as its header gives it, within the datagram
    // behind the marker; 0 when the datagram holds no whole header.
    uint32_t messageLength() const {
        const uint32_t held = size_ > headerOffset ? size_ - headerOffset : 0;
        if (held < IKE_HEADER_SIZE) return 0;
        const uint32_t claimed = header().length();
        return claimed < held ? claimed : held;
    }
    // The datagram as received (still encrypted when it was).
    const uint8_t* receivedData() const { return data_; }
    unsigned major() const { return header().major(); }

    IkeIpPort local, remote;
    uint32_t msgFlags = 0;
    uint32_t warnings = 0;
    uint32_t errorWord = 0;
    uint32_t errorDetail = 0;
    uint32_t vids = 0;      // vendor ids found in this message
    uint32_t condVids = 0;  // the set conditions test (also the exchange's peer ids)
    uint8_t payloadCount = 0;
    uint8_t headerOffset = 0;
    uint8_t condBytes[5] = {0, 0, 0, 0, 0};
    uint8_t slots[IKE_MAX_PAYLOADS] = {0};
    uint16_t trailing = 0;
    IkeLogBuffer log{3};
    char addressText[136] = {0};

protected:
    const uint8_t* data_;
    uint32_t size_;
    uint8_t* decrypt_ = nullptr;
    uint8_t* rebuilt_ = nullptr;  // owned replacement datagram
};
