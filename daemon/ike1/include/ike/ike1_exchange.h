// The common base of the IKEv1 exchanges: recognising repeated messages by
// traces of those already received, the protection checks and decryption
// of received messages, padding and encryption of outgoing ones, the
// answer to invalid messages, the vendor-ID negotiation of phase 1 and the
// lingering of the exchange's slot after it ends.
#pragma once

#include <stdint.h>

#include <deque>

#include "ike/ike1_crypto.h"
#include "ike/ike_exchange.h"

class IkeInMessage;

// The store of received IKE fragments of an exchange (made by its first
// fragment once the extension is agreed).
class IkeFragmentation {
public:
    virtual ~IkeFragmentation() = default;
    // 0 kept (message not complete), 1 the last one (msg now holds the
    // reassembled message), 2 a repeated fragment, 3 refused: more than
    // the store holds (it is emptied), 4 refused as malformed (the
    // message's error says so).
    [[nodiscard]] virtual int newFragment(IkeInMessage* msg, unsigned number) = 0;
};

// One message the exchange accepted or refused: its Length field and a
// SHA-256 digest of the bytes a later copy is compared on (from the
// header's Length field: 24 bytes of an authenticated message that starts
// with HASH, else all).
struct IkeMsgTrace {
    uint8_t reprocessLeft = 0;  // 5 for a message that carried an error
    uint32_t length = 0;        // the header's Length field
    uint32_t compared = 0;      // bytes compared from header offset 24
    uint8_t digest[32] = {0};

    void set(IkeInMessage* msg);
    bool equal(IkeInMessage* msg) const;
};

// Message errors of the protection checks (notify 8 INVALID-FLAGS).
enum : uint32_t { IKE1_ERR_MUST_ENCRYPT = 122, IKE1_ERR_MUST_NOT_ENCRYPT = 123, IKE1_ERR_UNEXPECTED_ENCRYPTED = 124 };
// Message flags: processed again (no new trace).
enum : uint32_t { IKE_MF_REPROCESSED = 0x40000 };

class Ike1Exchange : public IkeExchange {
public:
    static constexpr unsigned kMaxTraces = 16;

    // Binds the cipher state to the SA's key set.
    Ike1Exchange(IkeSa* sa, uint32_t extra, IkeRequest* request);
    // The slot lingers with its last message (see the source).
    ~Ike1Exchange() override;

    void offerVids() override;
    void selectVids(IkeInMessage* msg) override;
    [[nodiscard]] bool approveVids(uint32_t ids) override;
    void checkIn(IkeInMessage* msg) override;
    [[nodiscard]] bool processInvMsg(IkeInMessage* msg) override;
    // 0 new, 1 a copy of the newest message, 2 of an older one, 3 of the
    // newest that was invalid and may be processed again.
    uint32_t msgVerdict(IkeInMessage* msg) override;
    [[nodiscard]] bool preprocess(IkeInMessage* msg) override;
    [[nodiscard]] bool postform(IkeOutMessage* out) override;
    unsigned numQueryParams(IkeQueryParam kind, uint16_t slot) override;
    // Called once by the IKEv1 SA right after the exchange is made.
    virtual void init(IkeSa* sa, IkeRequest* request) {
        (void)sa;
        (void)request;
    }

    // The reason why the params of the three slots (AH, ESP, IPCOMP; the
    // bits are those of the set) cannot go together, or null; msg is the
    // received message when a choice is checked, null while offering. Quick
    // Mode has its own test; the other exchanges accept every combination.
    virtual const char* saParamsInconsistent(uint16_t protocols, IkeSaParams* params, IkeInMessage* msg) {
        (void)protocols;
        (void)params;
        (void)msg;
        return nullptr;
    }

    // Whether the exchange negotiates the IPsec SA of that protocol and SPI
    // (Quick Mode); none of the others does.
    virtual bool related(IkeProtocolNumber protocol, uint32_t spi, unsigned flags) {
        (void)protocol;
        (void)spi;
        (void)flags;
        return false;
    }

    // 0 or the provider's status.
    [[nodiscard]] int encryptMessage(IkeOutMessage* out);
    [[nodiscard]] int decryptMessage(IkeInMessage* msg);

    uint8_t nattPolicy = 0;                 // 0 off, 1 standard, 2 all, 3 Huttunen only, 4 automatic
    IkeFragmentation* fragments = nullptr;  // owned; made by the first fragment received
    std::deque<IkeMsgTrace> traces;         // newest first, at most kMaxTraces
    Ike1CryptoProtect protect;
};

// The NAT traversal ids the responder tries and their NAT-T kinds.
extern const unsigned ike1NatVids[5];
extern const unsigned ike1NatMods[5];
