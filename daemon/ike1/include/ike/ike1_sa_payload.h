// The IKEv1 SA payload (RFC 2408, DOI 1 of RFC 2407): the structure check
// of a received payload, the readers that turn ISAKMP, AH, ESP and IPCOMP
// transforms and their attributes into engine algorithm ids, the texts
// that explain a refused proposal or transform, and the protocol-number
// helpers.
#pragma once

#include <stdint.h>

#include "ike/ike1_neighbours.h"
#include "ike/ike_alg.h"
#include "ike/ike_attributes.h"
#include "ike/ike_log.h"
#include "ike/ike_types.h"
#include "ike/ike_wire.h"

class IkeInMessage;
class IkeSa;

// Vendor-ID bits the SA payload tests (bit id-1 of the vendor-ID table).
enum : uint32_t {
    IKE1_VB_OWN = 1u << 0,
    IKE1_VB_XAUTH = 1u << 1,
    IKE1_VB_HUTT = 1u << 5,
    IKE1_VB_RFC = 1u << 11,
    IKE1_VB_MRV = 1u << 14,
    IKE1_VB_DRAFT = 1u << 17 | 1u << 19 | 1u << 21,
};

// The engine row whose IKEv1 code in column (&IkeAlgRow::v1Ike, v1Ipsec,
// v1Ah or v1AhMrv) is code, among the rows of a class whose codes are for
// a peer of these vendor IDs; null when none.
const IkeAlgRow* ike1AlgByCode(uint16_t IkeAlgRow::*column, uint32_t cls, uint32_t code, uint32_t vids);
// Whether a row's IKEv1 codes are for a peer of these vendor IDs.
bool ike1AlgForPeer(const IkeAlgRow& row, uint32_t vids);
// The Authentication Method value of an engine method id (its low byte
// ignored) for a peer of these vendor IDs; 0 when it has none.
uint16_t ike1MethodCode(uint32_t method, uint32_t vids);

// Attribute bits of CrossDeps: ISAKMP (table 1) and IPsec (table 2).
enum : uint32_t {
    IKE1_AB_AUTH = 0x01,
    IKE1_AB_ENCR = 0x02,
    IKE1_AB_KEYLEN = 0x04,
    IKE1_AB_HASH = 0x08,
    IKE1_AB_GROUP = 0x10,
    IKE1_AB_LIFETYPE = 0x20,
    IKE1_AB_DURATION = 0x40,
    IKE1_AB_PRF = 0x80,
    IPS1_AB_LIFETYPE = 0x01,
    IPS1_AB_DURATION = 0x02,
    IPS1_AB_GROUP = 0x04,
    IPS1_AB_ENCAP = 0x08,
    IPS1_AB_AUTHALG = 0x10,
    IPS1_AB_KEYLEN = 0x20,
    IPS1_AB_ESN = 0x40,
    IKE1_AB_SECONDS = 1u << 30,
    IKE1_AB_KBYTES = 1u << 31,
};

// Parse error codes of CrossDeps.
enum : uint32_t {
    IKE1_PE_PROTOCOL = 1,
    IKE1_PE_DUP_PROTOCOL = 2,
    IKE1_PE_SPI_SIZE = 3,
    IKE1_PE_TRANSFORM_ID = 5,
    IKE1_PE_UNSUPPORTED_ID = 6,
    IKE1_PE_UNEXPECTED_ATTR = 12,
    IKE1_PE_INVALID_ATTR = 13,
    IKE1_PE_DUP_ATTR = 14,
    IKE1_PE_UNSUPPORTED_VALUE = 15,
    IKE1_PE_INVALID_VALUE = 16,
    IKE1_PE_MISSING = 17,
    IKE1_PE_PROHIBITED = 18,
    IKE1_PE_CONFLICT = 19,
};

// A proposal payload inside an SA payload's body.
class Ike1PayloadPROPOSAL {
public:
    explicit Ike1PayloadPROPOSAL(const uint8_t* at) : p_(at) {}
    uint8_t next() const { return p_[0]; }
    uint16_t length() const { return ikeGet16(p_ + 2); }
    uint8_t number() const { return p_[4]; }
    uint8_t protocol() const { return p_[5]; }
    uint8_t spiSize() const { return p_[6]; }
    uint8_t transforms() const { return p_[7]; }
    const uint8_t* spi() const { return p_ + 8; }
    const uint8_t* firstTransform() const { return p_ + 8 + spiSize(); }
    const uint8_t* bytes() const { return p_; }

private:
    const uint8_t* p_;
};

// A transform payload inside a proposal.
class Ike1PayloadTRANSFORM {
public:
    explicit Ike1PayloadTRANSFORM(const uint8_t* at) : p_(at) {}
    uint8_t next() const { return p_[0]; }
    uint16_t length() const { return ikeGet16(p_ + 2); }
    uint8_t number() const { return p_[4]; }
    uint8_t id() const { return p_[5]; }
    const uint8_t* attributes() const { return p_ + 8; }
    uint32_t attributesLength() const { return length() >= 8 ? length() - 8u : 0u; }
    const uint8_t* bytes() const { return p_; }

private:
    const uint8_t* p_;
};

// The structure check every received SA payload passes before a handler
// sees it. False with a message error recorded, or with none (the engine
// then records "Invalid payload length").
[[nodiscard]] bool checkPldSA1(IkeInMessage* msg, IkePayload pld);

// Read one transform into params (words cleared first); false refuses it
// with the reason in deps (or none for a silent refusal).
[[nodiscard]] bool processTransformIKE(const Ike1PayloadTRANSFORM* t, unsigned int vids, CrossDeps& deps,
                                       IkeSaParams* params);
[[nodiscard]] bool processTransformESP(const Ike1PayloadTRANSFORM* t, unsigned int vids, CrossDeps& deps,
                                       IkeSaParams* params);
[[nodiscard]] bool processTransformAH(const Ike1PayloadTRANSFORM* t, unsigned int vids, CrossDeps& deps,
                                      IkeSaParams* params);
[[nodiscard]] bool processTransformIPCOMP(const Ike1PayloadTRANSFORM* t, unsigned int vids, CrossDeps& deps,
                                          IkeSaParams* params);
// Read one attribute (the handlers of processAttributes).
[[nodiscard]] bool processAttrIKE(IkeAttribute attr, uint32_t vids, CrossDeps& deps, IkeSaParams* params);
[[nodiscard]] bool processAttrIPSEC(IkeAttribute attr, uint32_t vids, CrossDeps& deps, IkeSaParams* params);

// Writes the text of the recorded parse error ("Proposal 1 (ESP),
// Transform 2: ...") into out (emptied first) and clears the error; false
// when none was recorded.
[[nodiscard]] bool describeParseError(IkeLogBuffer& out, const Ike1PayloadPROPOSAL* proposal, unsigned int transform,
                                      CrossDeps& deps);
// The name of the lowest attribute bit of a table; "?" for none.
const char* attrBit2Name(unsigned table, uint32_t bits);
// The three parts of an authentication method's name; false when a part
// has no name.
[[nodiscard]] bool algnameAuth(unsigned int method, const char*& name, const char*& suffix, const char*& prefix);
// The engine protocol of a proposal's protocol id and SPI size; 255 with a
// message error (137 protocol, 130 SPI size) when none fits.
uint8_t Ike1getProtoNum(IkeInMessage* msg, uint8_t protocol, uint8_t spiSize);
// The protocol id of an engine protocol number (1 ISAKMP, 0 none).
uint8_t Ike1ProtoNum2Proto(unsigned int number);

class IkeExchange;

// Forming failures of CrossDeps (the writers' codes).
enum : uint32_t {
    IKE1_FE_MISSING = 7,
    IKE1_FE_METHOD = 100,
    IKE1_FE_INTEGRITY = 101,
    IKE1_FE_CIPHER = 102,
    IKE1_FE_COMPRESSION = 103,
    IKE1_FE_PRF = 104,
    IKE1_FE_GROUP = 105,
    IKE1_FE_KEYLEN = 110,
};
// The kind of value a check refused (CrossDeps::table); none for a key length.
enum : uint8_t {
    IKE1_CK_METHOD = 0,
    IKE1_CK_INTEGRITY = 1,
    IKE1_CK_CIPHER = 2,
    IKE1_CK_COMPRESSION = 3,
    IKE1_CK_PRF = 4,
    IKE1_CK_GROUP = 5,
    IKE1_CK_NONE = 0xFF
};
constexpr unsigned IKE1_CHECK_ONLY = 0xFFFFFFFFu;

// Append one transform payload (next payload and length are the caller's)
// with that number to the exchange's message being formed; with number
// IKE1_CHECK_ONLY only test that the params can be offered to this peer.
// False with the failure in deps (error and value; for a check the kind of
// value refused in table).
[[nodiscard]] bool formTransformIKE(IkeExchange* x, IkeSaParams* params, unsigned int number, CrossDeps& deps);
[[nodiscard]] bool formTransformESP(IkeExchange* x, IkeSaParams* params, unsigned int number, CrossDeps& deps);
[[nodiscard]] bool formTransformAH(IkeExchange* x, IkeSaParams* params, unsigned int number, CrossDeps& deps);
[[nodiscard]] bool formTransformIPCOMP(IkeExchange* x, IkeSaParams* params, unsigned int number, CrossDeps& deps);
// The attributes of a transform (after its header).
[[nodiscard]] bool formAttrIKE(IkeExchange* x, CrossDeps& deps, IkeSaParams* params);
[[nodiscard]] bool formAttrIPSEC(IkeExchange* x, CrossDeps& deps, IkeSaParams* params);
// Life Type and Life Duration for the seconds and kilobytes of the words
// (duration attribute type: 12 ISAKMP, 2 IPsec); always long form.
bool formAttrValueDURATION(IkeExchange* x, unsigned short type, CrossDeps& deps, const uint32_t* words);

class Ike1Exchange;

// The SA negotiation of one IKEv1 exchange: which protocols a received
// payload may carry (0x0100 in phase 1, the Quick Mode bundle's bits in
// phase 2), what was offered or chosen, and the transforms per slot (AH
// or ISAKMP 0, ESP 1, IPCOMP 2).
struct Ike1SaInfo {
    uint16_t protocols = 0;
    uint16_t chosen = 0;
    uint8_t proposalNumber = 0;
    // The chosen transform as received, for peers whose transforms are
    // echoed (empty otherwise); the tag holds the chosen transform number.
    IkeData<0u> transform[3];
    // The body of the initiator's SA payload (SAi_b of the phase-1 hashes):
    // tag 1 our own offer, tag 0 a copy of the one received.
    IkeData<0u> saBody;
    IkeSaParams params[3];
};

// Protocol bits of proposals and sets.
enum : uint16_t { IKE1_PB_AH = 0x0001, IKE1_PB_ESP = 0x0002, IKE1_PB_IPCOMP = 0x0004, IKE1_PB_ISAKMP = 0x0100 };

// Responder: chooses a proposal of the received payload by the policy's
// ratings; initiator: checks the reply against what was offered. The
// result goes into info, the IPsec SA record (phase 2) and the IKE SA;
// failures are recorded on the message or the exchange. Always true.
bool processPldSA1(Ike1Exchange* x, IkeInMessage* msg, IkePayload pld, Ike1SaInfo& info, const IPSEC_RULE_ID* rule,
                   IkeIPsecSa* ipsec);
// Appends the SA payload: the policy's proposals (initiator) or the choice
// (responder), reserving inbound SPIs into the IPsec SA record where it
// has none yet. Failures are recorded on the exchange. Always true.
bool formPldSA1(Ike1Exchange* x, Ike1SaInfo& info, const IPSEC_RULE_ID* rule, IkeIPsecSa* ipsec);
// The log dump of an SA payload body; vids decides how private values print.
void printPldSA1(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);

// One SA attribute as the SA payload's dump shows it (flags: 1 ISAKMP, 2 IPsec).
void printIke1Attr(IkeAttribute a, IkeLogBuffer& out, uint32_t flags);

// Fills the engine's payload table with the IKEv1 handlers (the checks and
// dumps of SA, KE, ID, HASH, SIG, N, NAT-D and NAT-OA, and the notify
// names); the daemon's IKE stage
// calls it at start, before any datagram is read.
void ike1SetPayloadHandlers();
