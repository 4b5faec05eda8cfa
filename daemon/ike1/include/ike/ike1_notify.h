// The IKEv1 Notification payload: its structure check, dump and type
// names, and the forming of every notify type the daemon sends (errors,
// INVALID-SPI, INITIAL-CONTACT, the dead-peer-detection pair and
// RESPONDER-LIFETIME), from a script row's type or from the request that
// drives the exchange.
#pragma once

#include <stdint.h>

#include "ike/ike_ipsec_sa.h"
#include "ike/ike_requests.h"
#include "ike/ike_types.h"
#include "ike/ike_wire.h"

class IkeEvent;
class IkeExchange;
class IkeInMessage;
class IkeLogBuffer;
class IkeOutMessage;
class IkeSa;
struct CrossDeps;
struct IkeSaParams;

enum : uint16_t {
    IKE1_NTF_DOI_NOT_SUPPORTED = 2,
    IKE1_NTF_SITUATION_NOT_SUPPORTED = 3,
    IKE1_NTF_INVALID_COOKIE = 4,
    IKE1_NTF_INVALID_EXCHANGE_TYPE = 7,
    IKE1_NTF_INVALID_FLAGS = 8,
    IKE1_NTF_INVALID_SPI = 11,
    IKE1_NTF_NO_PROPOSAL_CHOSEN = 14,
    IKE1_NTF_PAYLOAD_MALFORMED = 16,
    IKE1_NTF_INVALID_ID_INFORMATION = 18,
    IKE1_NTF_INVALID_HASH_INFORMATION = 23,
    IKE1_NTF_AUTHENTICATION_FAILED = 24,
    IKE1_NTF_CONNECTED = 0x4000,
    IKE1_NTF_RESPONDER_LIFETIME = 0x6000,
    IKE1_NTF_REPLAY_STATUS = 0x6001,
    IKE1_NTF_INITIAL_CONTACT = 0x6002,
    IKE1_NTF_R_U_THERE = 0x8D28,
    IKE1_NTF_R_U_THERE_ACK = 0x8D29,
    IKE1_NTF_ANY_ERROR = 0x3FFF,  // row filter: any error type
};
// The phase-1 lifetime a responder shortened, told to a peer that takes it
// only in an informational exchange of its own (0: that limit not given).
class IkeRequestResponderLifetime : public IkeRequest {
public:
    IkeRequestResponderLifetime(uint32_t seconds, uint64_t kbytes) : seconds(seconds), kbytes(kbytes) {
        exchangeType = IKE_XCHG_INFO1;
    }
    IkeEvent* clone() override { return isClone() ? this : new IkeRequestResponderLifetime(*this); }
    unsigned reqType() const override { return IKE_REQ_RESPONDER_LIFETIME; }
    unsigned reqBit() const override { return 0x0008; }
    // Once the SA is authenticated.
    bool saReady(const IkeSa* sa) const override;

    uint32_t seconds;
    uint64_t kbytes;

private:
    IkeRequestResponderLifetime(const IkeRequestResponderLifetime&) = default;
};

// Vendor-ID bits (bit n-1 for id n) the notifications test.
enum : uint32_t {
    IKE1_VB_CISCO_UNITY = 1u << 2,
    IKE1_VB_MICROSOFT = 1u << 3,
    IKE1_VB_MRV_PEER = 1u << 14,
    IKE1_VB_DPD = 1u << 20,
};
// The IKE SA's flag: send INITIAL-CONTACT in the next payload that can.
enum : uint32_t { IKE1_SA_SEND_INITIAL_CONTACT = 0x100000 };

// The type's name; the DPD names only with the DPD vendor ID in vids.
const char* Ike1Ntf2Name(uint16_t type, uint32_t vids);

// The protocol's name in notify log texts: "AH", "ESP", "IPcomp", else "?".
const char* ike1NtfProtoName(IkeProtocolNumber p);
// The peer's address as the IPsec SAs towards it carry it: with the peer's
// port when the SA is NAT-traversed or runs on the NAT-T port, else port 0.
IkeIpPort ike1IpsecPeer(IkeSa* s);

// At least 12 bytes, an SPI of at most 16 and room for it.
[[nodiscard]] bool checkPldNTF1(IkeInMessage* msg, IkePayload pld);
// "(" protocol ":" SPI ":" type ")" and, for some types, "{" data "}".
void printPldNTF1(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);

// The head Notification and Delete payloads share, at the end of the
// message: DOI, protocol id, SPI size and a 16-bit word (the notify type or
// the SPI count), the rest of length zeroed; returns the offset after it.
uint32_t ike1AppendDoiPayload(IkeOutMessage* out, uint32_t length, uint32_t doi, uint8_t protocol, uint8_t spiSize,
                              uint16_t word);

// The two builders. ISAKMP form: SPI the message's cookie pair, n data
// bytes after it (the caller fills them); returns the data's offset.
uint32_t formIke1Ntf(IkeExchange* x, IkeOutMessage* out, uint16_t type, uint16_t n);
// IPsec-protocol form: AH and ESP with the 4-byte SPI, IPComp with the
// 2-byte CPI, any other protocol without SPI.
void formIke1Ntf(IkeExchange* x, IkeOutMessage* out, IkeProtocolNumber protocol, uint32_t spi, uint16_t type);

// The row's type (0 or 0x3FFF: the type the driving request asks for),
// formed by its kind. Always true.
bool formNTF1(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t type, uint16_t resume);
// Per kind (the request may be null for the ISAKMP-only forms).
[[nodiscard]] bool formNtf1_(IkeExchange* x, IkeOutMessage* out, uint16_t type);
[[nodiscard]] bool formNtf1_ERR(IkeExchange* x, IkeOutMessage* out, uint16_t type, IkeEvent* request);
[[nodiscard]] bool formNtf1_INV_SPI(IkeExchange* x, IkeOutMessage* out, IkeEvent* request);
[[nodiscard]] bool formNtf1_ICONTACT(IkeExchange* x, IkeOutMessage* out);
[[nodiscard]] bool formNtf1_DPDREQUEST(IkeExchange* x, IkeOutMessage* out);
[[nodiscard]] bool formNtf1_DPDREPLY(IkeExchange* x, IkeOutMessage* out, uint32_t sequence);
// INITIAL-CONTACT, authenticated only: the other keyed SAs of the peer's
// identity go (reason 42); with them, what this SA would otherwise inherit.
void procNtf1_ICONTACT(IkeExchange* x, IkeInMessage* msg);
// The IKE SA lifetime the responder imposes (0: not given).
[[nodiscard]] bool formNtf1_RESP_LIFETIME(IkeExchange* x, IkeOutMessage* out, uint32_t seconds, uint64_t kbytes);
// Quick Mode's RESPONDER-LIFETIME of one protocol: the slot's lifetimes
// (transform words 6-8) as they now stand, under the SPI the peer expects
// (its own for MRV and Microsoft peers, else ours).
[[nodiscard]] bool formNtf1_QM_RESP_LIFETIME(IkeExchange* x, IkeOutMessage* out, IkeProtocolNumber protocol,
                                             const IkeIPsecSa::Slot& slot);

// ---- processing ----
// The process handler of notify rows. filter 0 takes every type, 0x3FFF
// every error type, any other value that type; false: not for this row.
// A DOI above 1 (accepted silently from an MRV peer) and a bad protocol or
// SPI size set the message's error; the payload then counts as taken.
[[nodiscard]] bool procNTF1(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t filter);
// Per kind; each reads the payload as procNTF1 validated it.
void procNtf1_ERR(IkeExchange* x, IkeInMessage* msg, IkePayload pld);
void procNtf1_INV_SPI(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeProtocolNumber protocol);
void procNtf1_DPDREQUEST(IkeExchange* x, IkeInMessage* msg, IkePayload pld);
void procNtf1_DPDREPLY(IkeExchange* x, IkeInMessage* msg, IkePayload pld);
void procNtf1_UnknownNotification(IkeExchange* x, IkeInMessage* msg, IkePayload pld);
// INITIAL-CONTACT, authenticated only: the other keyed SAs of the peer's
// identity go (reason 42); with them, what this SA would otherwise inherit.
void procNtf1_ICONTACT(IkeExchange* x, IkeInMessage* msg);
// The IKE SA lifetime the responder imposes: once per SA, only shorter,
// only to the initiator in a protected message.
void procNtf1_RESP_LIFETIME(IkeExchange* x, IkeInMessage* msg, IkePayload pld);
// Quick Mode's RESPONDER-LIFETIME at the initiator: for a slot of ipsec
// named by either SPI, a shorter lifetime replaces the slot's; a longer or
// zero one is ignored (event 72). Always accepted.
void procNtf1_QM_RESP_LIFETIME(IkeExchange* x, IkeInMessage* msg, IkePayload pld, IkeIPsecSa& ipsec);
// The attributes after the SPI, types 6 and 10 passed over, each given to
// attr; false (event 71 with the reason) on a refused attribute or a bad
// length.
[[nodiscard]] bool procNtfAttributes(IkeExchange* x, IkePayload pld, CrossDeps& deps, IkeSaParams* params,
                                     bool (*attr)(IkeAttribute, uint32_t, CrossDeps&, IkeSaParams*));
// The SA's flag: a responder lifetime was applied.
enum : uint32_t {
    IKE1_SA_IPSEC_SA_CREATED = 0x20000,
    IKE1_SA_RESP_LIFETIME_APPLIED = 0x400000,
    IKE1_SA_CONFIG_ASSIGNED = 0x1000000,
};

// The answer to an authenticated R-U-THERE: an informational exchange with
// R-U-THERE-ACK of that sequence. Unlike the engine's liveness request it
// is sent also while our own check runs or the peer was heard from lately
// (the peer probes on its own schedule and declares us dead otherwise).
class Ike1RequestDpdAnswer : public IkeRequestCheckLiveness {
public:
    explicit Ike1RequestDpdAnswer(uint32_t sequence) : IkeRequestCheckLiveness(0, sequence) {}
    IkeEvent* clone() override;
    void process(IkeSa* sa) override { IkeRequest::process(sa); }
};

// Installs the notify names into the engine's protocol slots and the
// payload's check and dump into its table.
void ike1SetNotifyHandlers();
