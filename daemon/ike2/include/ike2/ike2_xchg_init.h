// Ike2ExchangeINIT: the IKE_SA_INIT exchange of a new IKEv2 SA in both
// roles. It negotiates the IKE SA proposal, exchanges the Diffie-Hellman
// values and nonces, detects NAT, agrees on fragmentation and on the hashes
// of signature authentication, restarts on a COOKIE or INVALID_KE_PAYLOAD
// answer, computes SKEYSEED and hands everything to the IKE_AUTH exchange.
#pragma once

#include <stdint.h>

#include <vector>

#include "ike/ike_cert.h"
#include "ike/ike_types.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_sa_exchange.h"

class Ike2Sa;

// Condition bits of the exchange: NAT detection offered, the private and
// the standard fragmentation notify.
enum : uint32_t { IKE2_XC_NATD = 0x20, IKE2_XC_FRAG_PRIVATE = 0x80, IKE2_XC_FRAG = 0x200 };
// Results of this exchange.
constexpr uint32_t IKE2_LP_NO_RESPONDER_RULE = ikeReason(IKE_DEL_POLICY) | 55;
constexpr uint32_t IKE2_CRYPTO_DH_IMPORT = ikeReason(IKE_DEL_CRYPTO) | 207;
constexpr uint32_t IKE2_CRYPTO_SKEYSEED = ikeReason(IKE_DEL_CRYPTO) | 208;
// The responder's end marker: parked until IKE_AUTH.
constexpr uint32_t IKE2_END_REPORTED = 76u << 16;

class Ike2ExchangeINIT : public Ike2Exchange {
public:
    Ike2ExchangeINIT(Ike2Sa* sa, IkeRequest* request);
    ~Ike2ExchangeINIT() override;

    uint8_t exchange() const override { return 34; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_SA_INIT; }
    unsigned exchangeGoal() const override { return 1; }
    [[nodiscard]] bool processInvMsg(IkeInMessage* msg) override;
    bool isConsistent(IkeInMessage* msg) override;
    void setAlgs() override;
    void resetScript() override;
    IkeInMessage* saveMessage(IkeInMessage* msg) override;
    void init(Ike2Sa* sa, IkeRequest* request) override;
    [[nodiscard]] bool nextMID(IkeInMessage* msg) override;

    // SKEYSEED from the peer's public value and the nonces; null with the
    // result 86/207 or 86/208 recorded. Nothing new when the SA has it.
    IkeCryptoHandle createSKEYSEED();
    // The IKE SA takes the proposal's limits, and the IKE_AUTH exchange is
    // made from this one (msg: its first request, at the responder). The
    // key is closed.
    void createAuthExchange(IkeInMessage* msg, IkeCryptoHandle skeyseed);
    // The initiator's claim on its IKE SA creation request at the end of
    // the exchange: true when this SA is the first of the creation's trials
    // to get here (or runs for no creation); false when another trial was,
    // and this SA is then marked for deletion as redundant (reason 14).
    [[nodiscard]] bool claimCreation();

    Ike2Sa* sa2() const;

    IkeKe2 ke;
    IkeData<32u> cookie;
    IkeNonces nonces;
    Ike2SaInfo proposal;
    uint32_t messageLimit = 0;
    std::vector<std::vector<uint8_t>> peerCertRequests;
    std::vector<uint8_t> savedMessage;  // the peer's IKE_SA_INIT message from its header
    uint8_t nattPolicy = 0;
    IkePayload peerHashList{nullptr};  // into savedMessage once saved
    uint32_t peerHashOffset = 0;       // its place in savedMessage (0 none)
};

// The script of the exchange.
extern const IkeScript ike2InitScript[];

// The IKE_AUTH exchange made from a finished IKE_SA_INIT (the IKE_AUTH unit's).
Ike2Exchange* createExchangeAUTH(Ike2ExchangeINIT* init, IkeInMessage* msg, IkeCryptoHandle skeyseed);
