// Ike2ExchangeAUTH: the IKE_AUTH exchange, made from the finished
// IKE_SA_INIT exchange. It exchanges and checks the identities, verifies
// the peer's AUTH and forms the own, negotiates the first child SA and
// hands it to the SA database; on success the IKE SA is established.
#pragma once

#include <stdint.h>

#include <memory>
#include <vector>

#include "ike/ike_cert.h"
#include "ike/ike_crypto.h"
#include "ike/ike_types.h"
#include "ike2/ike2_cfg_answer.h"
#include "ike2/ike2_create_sa.h"
#include "ike2/ike2_crypto.h"
#include "ike2/ike2_sa_exchange.h"

class Ike2ExchangeINIT;
class IkeRequestCreateIPsecSa;
class Ike2Sa;

// Exchange flag bits of IKE_AUTH.
enum : uint32_t {
    IKE2_XF_CHILD_ERRORS = 0x20000,    // child errors recorded, to be sent
    IKE2_XF_CHILD_WANTED = 0x1000000,  // a child SA is negotiated
};
// Results.
constexpr uint32_t IKE2_CRD_NO_IDENTITY = ikeReason(IKE_DEL_CREDENTIALS) | 501;
constexpr uint32_t IKE2_LP_NO_CLARIFIED_RULE = ikeReason(IKE_DEL_POLICY) | 54;
constexpr uint32_t IKE2_AUTH_FAILED = ikeReason(IKE_DEL_AUTH_FAILED) | 24;
constexpr uint32_t IKE2_AUTH_NO_CREDENTIAL = ikeReason(IKE_DEL_NO_PEER_CREDENTIAL) | 24;
// The IKE SA's INITIAL_CONTACT mark.
constexpr uint32_t IKE2_SA_INITIAL_CONTACT = 0x100000;

class Ike2ExchangeAUTH : public Ike2ExchangeCreateSa {
public:
    // From the IKE_SA_INIT exchange (msg: the first IKE_AUTH request at the responder).
    Ike2ExchangeAUTH(Ike2ExchangeINIT* init, IkeInMessage* msg, IkeCryptoHandle skeyseed);
    ~Ike2ExchangeAUTH() override;

    uint8_t exchange() const override { return 35; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_AUTH; }
    [[nodiscard]] bool processInvMsg(IkeInMessage* msg) override;
    void wndResize() override;
    void resetScript() override;
    IkeInMessage* saveMessage(IkeInMessage* msg) override;
    unsigned numQueryParams(IkeQueryParam kind, uint16_t slot) override;
    void* getQueryParam(IkeQueryParam kind, uint16_t index) override;
    void* getQueryParam(IkeQueryParam kind, uint16_t slot, uint32_t index) override;
    [[nodiscard]] bool setQueryParam(IkeQueryParam kind, uint16_t slot, const uint8_t* data) override;
    [[nodiscard]] bool addQueryParam(IkeQueryParam kind, uint16_t slot, int item, const uint8_t* data,
                                     uint32_t length) override;

    // Records a child error: the IKE SA is established, the child refused with that notify.
    void skipIPsec(uint16_t notify);
    // After a child payload at the responder: a message error becomes a child error.
    void checkChild(IkeInMessage* msg, uint8_t payloadType);
    // INITIAL_CONTACT: the other SAs of the peer's identity go.
    void killStale();
    // Initiator: the child SA the create request asks for.
    void takeCreateRequest();
    // Initiator: the create-IPsec-SA request this exchange serves, or null.
    IkeRequestCreateIPsecSa* childRequest() const;
    Ike2Sa* sa2() const;

    Ike2PadKey padKey;         // before own and peer, which point to it
    Ike2CryptoAuth own, peer;  // [side] pieces of the signed octets
    IkeDataPtr receivedAuth;   // type 1: verified
    std::vector<uint8_t> receivedAuthData;
    IkeId peerIdentity;
    uint32_t peerIdHeader = 0;
    uint32_t ownIdHeader = 0;
    IkeId idr;
    CRD_HANDLE ownCredential, peerCredential;
    IkeDptrList<4> peerCerts, peerCertRequests;
    std::vector<uint8_t> keptRequest;
    std::unique_ptr<Ike2ExchangeINIT> previous;
    std::vector<uint32_t> peerHashes;
    Ike2SaInfo child;
    std::vector<uint8_t> requestSa;                    // the request's SA payload, negotiated after authentication
    std::vector<uint8_t> ownAlgorithm, peerAlgorithm;  // AlgorithmIdentifiers of method 14
    IkeDataPtr peerAlgorithmView, signedPiece;         // answers of the queries
    Ike2CfgAnswer cfg;                                 // the configuration request and its answer
};

// The script of the exchange.
extern const IkeScript ike2AuthScript[];
