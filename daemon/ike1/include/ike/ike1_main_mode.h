// Main Mode (RFC 2409 phase 1 with identity protection, exchange type 2):
// six messages that choose the IKE SA's transform, run Diffie-Hellman with
// nonces, detect NAT and authenticate both ends under encryption by
// preshared key (HASH_I, HASH_R) or by signatures.
#pragma once

#include <stdint.h>

#include "ike/ike1_exchange.h"
#include "ike/ike1_id.h"
#include "ike/ike1_ke_hash.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_cert.h"
#include "ike/ike_query.h"

// The credential and authentication queries of phase 1: the host opens the
// own credential (query parameter 11; for a preshared key the key's name)
// and the peer's (12), and verifies a signature (sets the verified flag,
// parameter 10). An answer given later resumes the asking step.
struct IkeQueryOpenMyCredential : IkeSyncQuery {
    using IkeSyncQuery::IkeSyncQuery;
};
struct IkeQueryOpenPeerCredential : IkeSyncQuery {
    using IkeSyncQuery::IkeSyncQuery;
};
struct IkeQueryVerifyAuth : IkeSyncQuery {
    using IkeSyncQuery::IkeSyncQuery;
};
// The host table asks them through ike1OpenMyCredential,
// ike1OpenPeerCredential and ike1VerifyAuth, and closes an opened
// credential record with closeCredential (an empty one stays as it is).

// Query parameters the phase-1 exchanges answer.
enum : IkeQueryParam {
    IKE1_QP_AUTH_VALUE = 8,  // the computed HASH the signature covers
    IKE1_QP_PEER_AUTH = 9,   // the peer's HASH or SIG data
    IKE1_QP_VERIFIED = 10,   // set: the peer's authentication verified
    IKE1_QP_MY_CREDENTIAL = 11,
    IKE1_QP_PEER_CREDENTIAL = 12,
    IKE1_QP_MY_ID = 13,  // added: the own identity the credential names
};

// What Main and Aggressive Mode share: the members, the payload wrappers,
// the query answers and the end of the exchange.
class Ike1ExchangePh1 : public Ike1Exchange {
public:
    Ike1ExchangePh1(IkeRequest* request, IkeSa* sa);
    // A successful exchange is counted and keeps its last cipher block for
    // phase 2; a failed one marks its SA for deletion.
    ~Ike1ExchangePh1() override;

    uint8_t exchange() const override = 0;
    unsigned exchangeGoal() const override { return 1; }
    void setAlgs() override;
    [[nodiscard]] bool processInvMsg(IkeInMessage* msg) override;
    // Only messages of this exchange type, and before the peer's cookie a
    // lone informational notification.
    bool isConsistent(IkeInMessage* msg) override;
    unsigned numQueryParams(IkeQueryParam kind, uint16_t slot) override;
    void* getQueryParam(IkeQueryParam kind, uint16_t index) override;
    void* getQueryParam(IkeQueryParam kind, uint16_t slot, uint32_t index) override;
    [[nodiscard]] bool setQueryParam(IkeQueryParam kind, uint16_t slot, const uint8_t* data) override;
    // The own identity (parameter 13) becomes the SA's.
    [[nodiscard]] bool addQueryParam(IkeQueryParam kind, uint16_t slot, int item, const uint8_t* data,
                                     uint32_t length) override;
    // Script, encryption bit, SA payload protocols, log level, NAT-T policy.
    void init(IkeSa* sa, IkeRequest* request) override;

    // The peer is authenticated: HASH equal (preshared key) or the
    // verification query's answer (signatures).
    bool verified() const { return peerAuth.verified != 0; }
    // Computes the peer's HASH_I or HASH_R and, with a preshared key,
    // compares it with what the peer sent. False with the result recorded
    // (86/203 computation, 100/24 mismatch, event 96).
    [[nodiscard]] bool checkPeerHash(bool signature, uint16_t resumePeer, uint16_t resumeVerify, uint16_t code);
    // Opens the own credential; false while the query runs or failed.
    [[nodiscard]] bool openMyCredential(uint16_t resume, uint16_t code);
    // The shared secret from the peer's public value, SKEYIDs and the
    // phase-1 IV; 86/208 with the provider's status on failure.
    [[nodiscard]] bool makeKeys();
    // The other SAs of the peer identity go (INITIAL-CONTACT).
    void killStale();
    // The own view of the authentication class (condition byte 1).
    uint8_t authClass() const { return condBytes[1]; }
    uint32_t authMethod() const { return algs[0]; }

    struct PeerAuth {
        uint16_t length = 0;
        uint16_t verified = 0;
        const uint8_t* data = nullptr;
    } peerAuth;
    Ike1IdBody id;
    IkeData<32> peerIdBytes;  // what id.peer points to
    IkeId peerIdentity;       // id.peer as the credential queries read it
    IkeNonces nonces;
    IkeKe1 ke;
    Ike1CryptoAuth auth;
    CRD_HANDLE myCredential, peerCredential;
    Ike1SaInfo info;
    IkeSaParams chosen;
    uint32_t algs[10] = {0};
    IkeData<32u> computed;
    IkeDptrList<4> certs;
    IkeDptrList<4> certRequests;
    bool initialContact = false;
};

class Ike1ExchangeMM : public Ike1ExchangePh1 {
public:
    Ike1ExchangeMM(IkeRequest* request, IkeSa* sa);
    ~Ike1ExchangeMM() override { completed(); }

    static const IkeScript xchgScript[];

    uint8_t exchange() const override { return IKE1_IDENTITY_PROTECTION; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_MAIN; }
    void resetScript() override { script = xchgScript; }

    // Certificate requests of message 3 copied out of it.
    std::vector<uint8_t> certRequestBuffer;
    // Responder: RESPONDER-LIFETIME due in message 6; initiator: the one received.
    uint32_t respLifetimeDue = 0;
    IkePayload respLifetime;
};
