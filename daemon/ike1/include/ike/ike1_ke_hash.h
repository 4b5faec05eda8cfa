// The IKEv1 payloads that carry an opaque body: Key Exchange (the sender's
// Diffie-Hellman public value), Hash (a keyed hash) and Signature. Their
// structure checks and dumps for the engine's payload table, and the form
// and process handlers the phase-1 and phase-2 exchanges call from their
// script rows. The cryptography is the key schedule's (ike1_crypto.h).
#pragma once

#include <stdint.h>

#include "ike/ike1_crypto.h"
#include "ike/ike1_exchange.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_cert.h"
#include "ike/ike_types.h"

class IkeInMessage;
class IkeLogBuffer;
class IkeOutMessage;
class IkeSa;

// The Diffie-Hellman state of one exchange: the public values by role
// (0 the initiator's, 1 the responder's; empty until known) and the own key
// pair, replaced by the shared-secret context once the peer's value is in.
struct IkeKe1 {
    IkeData<0u> ke[2];
    IkeCryptoHandle dhContext = nullptr;

    IkeKe1() = default;
    ~IkeKe1() { cryptoClose(dhContext); }
    IkeKe1(const IkeKe1&) = delete;
    IkeKe1& operator=(const IkeKe1&) = delete;
    // Views of both values, as the key schedule takes them.
    void views(IkeDataPtr out[2]) const {
        out[0] = ke[0].view();
        out[1] = ke[1].view();
    }
};

// What a phase-1 exchange keeps of the two ID payloads: the peer's
// identification data (a view into the received message), and bytes 4-7
// (type, protocol, port) of the own and of the peer's payload as they
// stand on the wire. The own identification data is the SA's own identity.
struct Ike1IdBody {
    IkeIdPtr peer;
    uint32_t localHeader = 0;
    uint32_t peerHeader = 0;
};

// Message state of a received message whose HASH verified.
enum : uint32_t { IKE1_MSG_AUTHENTICATED = 6 };
// The IKE SA's flag: a protected message of the peer was verified.
enum : uint32_t { IKE1_SA_PEER_VERIFIED = 0x10000 };

// True when the body is not empty.
[[nodiscard]] bool checkPldKE1(IkeInMessage* msg, IkePayload pld);
[[nodiscard]] bool checkPldHASH(IkeInMessage* msg, IkePayload pld);
[[nodiscard]] bool checkPldSIGN(IkeInMessage* msg, IkePayload pld);
// The body as a hex dump.
void printPldKE1(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
void printPldHASH(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
void printPldSIGN(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);

// The cookies by role and the authentication class of the exchange (its
// condition byte 1), as the key schedule takes them.
Ike1KeyContext ike1KeyContext(IkeExchange* x);

// Appends the own public value (the slot of the exchange's role), opening
// the key pair of the group once: a repeated message carries the same
// value. A provider failure records 86/205 and forms nothing. Always true.
bool formPld_KE1(IkeExchange* x, IkeOutMessage* out, IkeKe1& k, uint32_t group);
// Appends HASH_I (initiator) or HASH_R (responder) over the own ID payload
// body. A failure records 86/203 (the payload stays). Always true.
bool formHashPayloadPh1(IkeExchange* x, IkeOutMessage* out, uint32_t at, Ike1CryptoAuth& auth, const IkeKe1& k,
                        const Ike1SaInfo& info, const Ike1IdBody& id);
// Computes the own HASH_I or HASH_R into h and asks the credential service
// (the make-authentication query, which reads h) to sign it; the answer
// appends the SIG payload. Resumed at this row (resume 0) it adds nothing.
// A hash failure records 86/203. Always true.
bool formPld_SIGN(IkeExchange* x, Ike1CryptoAuth& a, const IkeKe1& k, const Ike1SaInfo& s, const Ike1IdBody& b,
                  IkeData<32u>& h, uint16_t resume);
// HASH(1), HASH(2) or HASH(3) by variant. First pass (at 0): places the
// payload and returns false; deferred pass (at: the payload's offset):
// fills it over everything formed after it. A failure records 86/204.
[[nodiscard]] bool formPldHASH(Ike1Exchange* x, IkeOutMessage* out, uint32_t at, IkeNonces* nonces, uint16_t variant);
// Checks a received HASH(variant) over the payloads behind it, padding
// left out: a wrong length is verdict 127/PAYLOAD-MALFORMED, a wrong value
// 111/INVALID-HASH-INFORMATION; a verified one authenticates the message,
// moves the IV chain on, marks the SA and follows the peer's address.
[[nodiscard]] bool processPldHASH(Ike1Exchange* x, IkeInMessage* msg, IkePayload pld, IkeNonces* nonces,
                                  uint16_t variant);

// Installs the three types' checks and dumps into the engine's table.
void ike1SetKeHashHandlers();
