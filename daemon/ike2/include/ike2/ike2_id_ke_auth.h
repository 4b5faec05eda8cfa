// The IKEv2 ID, KE and AUTH payloads (RFC 7296 sections 3.5, 3.4, 3.8) at
// codec level, with the RFC 7427 digital-signature form of AUTH and its
// SIGNATURE_HASH_ALGORITHMS list: length checks, receipt into identities,
// DH state and authentication views, the ID writer, and log renderings.
#pragma once

#include <stdint.h>

#include <vector>

#include "ike/ike_crypto.h"
#include "ike/ike_log.h"
#include "ike/ike_types.h"
#include "ike/ike_wire.h"
#include "journal/log_ids.h"

class IkeInMessage;
class IkeSa;

// The Diffie-Hellman state of one exchange.
struct IkeKe2 {
    uint16_t receivedLength = 0;
    uint16_t receivedGroup = 0;
    const uint8_t* receivedValue = nullptr;  // into the received message
    uint32_t algorithm = 0;              // engine DH id; 0 none yet; 0xFF000000 | group << 8: a group the engine lacks
    std::vector<uint16_t> candidates;    // group numbers in preference order
    IkeCryptoHandle instance = nullptr;  // the local DH instance, closed with the state

    IkeKe2() = default;
    ~IkeKe2() { cryptoClose(instance); }
    IkeKe2(const IkeKe2&) = delete;
    IkeKe2& operator=(const IkeKe2&) = delete;
};
constexpr uint32_t IKE2_DH_UNSUPPORTED = 0xFF000000u;

[[nodiscard]] bool checkPldID2(IkeInMessage* msg, IkePayload pld);   // length at least 8
[[nodiscard]] bool checkPldKE2(IkeInMessage* msg, IkePayload pld);   // at least 11
[[nodiscard]] bool checkPldAUTH(IkeInMessage* msg, IkePayload pld);  // above 8

// A received ID payload into id; its identity kind, 0 with a message
// error (127 for a payload shorter than its header or an address of the
// wrong length, 146 for an unknown type).
uint16_t ike2ProcId(IkeInMessage* msg, IkePayload pld, IkeId& id);
// The body of an ID payload for an identity (ID type, three zero bytes,
// data) appended to out; 0 or result 82/601 (unknown kind) or 82/602 (an
// address of the wrong length) with the value in *value.
uint32_t ike2FormIdBody(const IkeId& id, std::vector<uint8_t>& out, uint32_t* value);

// A received KE payload into the DH state; false with a message error
// (127 shorter than 11 bytes, 156 group 0, 98/14 an initiator answered
// with another group).
[[nodiscard]] bool ike2ProcKe(IkeInMessage* msg, IkePayload pld, IkeKe2& ke, bool initiator, const TLogIdent& ident,
                              unsigned logLevel);

// A responder's check of the received KE payload against the groups the
// initiator proposed (the DH state's candidates): when a KE came and its
// group is not among them, log 89 with the name of the DH state's
// algorithm ("?" for a group the engine lacks), at log level 1 and above.
void ike2CheckKeGroup(const IkeKe2& ke, uint32_t vids, const TLogIdent& ident, unsigned logLevel);

// The body of the KE payload to send (group, two zero bytes, public value)
// appended to out, nothing when there is nothing to send (a responder that
// chose no group; an initiator without a usable first candidate). Opens the
// DH instance on first use. 0, or result 86/406 (no group number), 86/206
// (the instance did not open) or 86/205 (no public value) with *value.
uint32_t ike2FormKeBody(IkeKe2& ke, bool initiator, uint32_t vids, std::vector<uint8_t>& out, uint32_t* value);

// A received AUTH payload with a classic method: code in (expected, 0 any)
// and out (the method's code); data the authentication data. false with
// message error 157 (method) or 127 (no data behind the header, or a
// shared-key MAC not prfLength long).
[[nodiscard]] bool ike2ProcAuth(IkeInMessage* msg, IkePayload pld, uint32_t& code, const uint8_t*& data,
                                uint32_t& length, uint32_t prfLength);
// A received method-14 AUTH: the peer's hash list must be usable (else
// 157), the AlgorithmIdentifier must leave signature bytes (else 136).
struct Ike2SignedAuth {
    const uint8_t* algorithm = nullptr;  // the DER AlgorithmIdentifier
    uint32_t algorithmLength = 0;
    const uint8_t* signature = nullptr;
    uint32_t signatureLength = 0;
};
[[nodiscard]] bool ike2ProcAuthSign(IkeInMessage* msg, IkePayload pld, uint32_t& code, Ike2SignedAuth& out,
                                    const std::vector<uint32_t>& peerHashes);
// The signature algorithm number of a DER AlgorithmIdentifier: 2 RSA
// (PKCS#1 v1.5 and PSS), 3 DSA, 5 to 8 GOST, 0 unsupported.
unsigned ike2SignatureAlgorithm(const uint8_t* der, uint32_t length);
// The engine code of a wire AUTH method under a vendor-ID set, 0 none.
uint32_t ike2AuthCode(uint8_t method, uint32_t vids);
// The wire method of an engine code (flag bits ignored) under a vendor-ID
// set, 0 none; method 14 has no code of its own.
uint8_t ike2AuthMethod(uint32_t code, uint32_t vids);

// The hash algorithms (pki_alg_t) of a SIGNATURE_HASH_ALGORITHMS notify in
// received order; unknown numbers and, without the private extension, the
// GOST ones skipped; empty for no notify or an odd or empty list.
void convertHashAlgs(IkePayload notify, std::vector<uint32_t>& out, uint32_t vids);
// The wire number of a hash algorithm (pki_alg_t) for that list, 0 when it
// has none (the GOST hashes only with the private extension).
uint16_t ike2HashNumber(uint32_t alg, uint32_t vids);

void printPldID2(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
void printPldKE2(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
void printPldAUTH(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
void printDataAsHashAlgs(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t vids);
