// The stateless cookie of an IKEv2 responder under load (RFC 7296 2.6).
// When too many IKE SAs are half-open, an IKE_SA_INIT request is only taken
// with a cookie the responder made from the request itself: SHA-1 over the
// request's Nonce payload (folded into 64 bytes), the peer's address and
// port, the initiator SPI and a secret. Two secrets rotate lazily; each lives
// SHORT_EXCHANGE_TIMEOUT seconds. No state is kept per request.
#pragma once

#include <stdint.h>

#include "basekit/locks.h"
#include "ike/ike_wire.h"

class IkeInMessage;

constexpr uint16_t IKE2_NOTIFY_COOKIE = 16390;
constexpr unsigned IKE2_COOKIE_LENGTH = 24;  // 4-byte secret id and a 20-byte digest
// The request carried a cookie that verified (message flag).
constexpr uint32_t IKE2_MF_COOKIE_VERIFIED = 0x01000000;

// Results of verify.
enum : int { IKE2_COOKIE_OK = 0, IKE2_COOKIE_BAD = 1, IKE2_COOKIE_NO_NONCE = 3 };

class IkeCookie {
public:
    struct Secret {
        uint32_t expiry = 0;  // absolute second
        uint32_t id = 0;
        uint8_t bytes[20] = {0};
    };

    // A cookie for the request (secret id in network order, then the
    // digest); false when no Nonce, no random bytes or no digest.
    [[nodiscard]] bool generate(IkeInMessage* msg, uint8_t out[IKE2_COOKIE_LENGTH]);
    // 0 the cookie is the request's under a live secret; 1 no live secret
    // of its id or a wrong digest; 3 the request has no Nonce.
    [[nodiscard]] int verify(IkeInMessage* msg, const uint8_t cookie[IKE2_COOKIE_LENGTH]);
    // The digest of the request under a secret; false without a Nonce.
    [[nodiscard]] bool compute(IkeInMessage* msg, const Secret& secret, uint8_t out[20]);
    // The request's first Nonce payload in its unprotected chain (a second
    // one sets the unexpected-payload warning); none: error 142 recorded.
    IkePayload lookupNonce(IkeInMessage* msg);

    // Both secrets zero again (tests).
    void reset();

private:
    basekit::ObjectLevelLockable lock_;
    Secret secrets_[2];
    unsigned current_ = 0;
};

extern IkeCookie ikeCookie;

// The responder's decision for an IKE_SA_INIT request at or above the
// half-open limit (halfOpen: the count the log shows).
enum Ike2CookieVerdict : int {
    IKE2_COOKIE_ACCEPTED = 0,   // a valid cookie came first: build the SA
    IKE2_COOKIE_REQUESTED = 1,  // a COOKIE answer went out: no SA
    IKE2_COOKIE_REFUSED = 2,    // no cookie could be made (no Nonce): no answer, no SA
};
Ike2CookieVerdict ike2CookieCheck(IkeInMessage* msg, uint32_t halfOpen);

// The 60-byte COOKIE answer to a request (64 behind a non-ESP marker) into
// out (room for 64); its length, 0 when no cookie could be made.
uint32_t ike2FormCookieRequest(IkeInMessage* msg, uint8_t* out);
