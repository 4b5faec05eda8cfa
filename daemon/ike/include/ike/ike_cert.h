// CERT, CERTREQ and NONCE payloads, shared by both IKE versions: their
// check, print, process and form handlers, the list of received
// certificates or CA hashes, and the nonce pair of an exchange.
#pragma once

#include <stdint.h>

#include <vector>

#include "ike/ike_log.h"
#include "ike/ike_print.h"
#include "ike/ike_query.h"
#include "ike/ike_wire.h"

class IkeExchange;
class IkeInMessage;
class IkeOutMessage;
class IkeSa;

// Certificate kinds of the queries (0-6) and their wire encodings.
enum : int {
    IKE_CERT_NONE = 0,
    IKE_CERT_PKCS7 = 1,
    IKE_CERT_X509 = 2,
    IKE_CERT_CRL = 3,
    IKE_CERT_HASH_URL = 4,
    IKE_CERT_BUNDLE_HASH_URL = 5,
    IKE_CERT_OCSP = 6,
};
// The encoding of a kind, or -1; the kind of an encoding, or -1.
int ikeCertKindToEncoding(int kind);
int ikeCertEncodingToKind(int encoding);

// Data views taken from received payloads (4 entries inline in the original;
// a vector here).
template <unsigned N>
struct IkeDptrList {
    struct Entry {
        uint16_t length;
        uint16_t kind;
        const uint8_t* data;
    };
    std::vector<Entry> entries;
    unsigned count() const { return (unsigned)entries.size(); }
};

[[nodiscard]] bool checkPldCERT(IkeInMessage* msg, IkePayload pld);
[[nodiscard]] bool checkPldCERTREQ1(IkeInMessage* msg, IkePayload pld);
[[nodiscard]] bool checkPldCERTREQ2(IkeInMessage* msg, IkePayload pld);
void printPldCERT(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
void printPldCERTREQ1(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
void printPldCERTREQ2(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
// "(" encoding name ")" then "{" the data through printer (or the encoding's default) "}".
void printCertPayload(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeValuePrinter printer);
void printDataAsHashAndUrl(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t options);

// Keeps a received CERT (request 0) or the CA hashes of a CERTREQ in list;
// false leaves the payload untaken (a resumed SA).
[[nodiscard]] bool processCertPayload(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t request,
                                      IkeDptrList<4>& list);
// Form the own chain's CERT payloads / the CERTREQ payloads through the
// host's queries; nothing for argument 0 or a resumed SA.
[[nodiscard]] bool formCertPayload(IkeExchange* x, uint16_t arg);
[[nodiscard]] bool formCertRequestPayload(IkeExchange* x, uint16_t arg1, uint16_t arg2);
// The add callback of both certificate queries.
[[nodiscard]] bool addCertPayload(IkeExchange* x, IkeQueryParam kind, uint16_t merge, int certKind, const uint8_t* data,
                                  uint32_t length);

// The two nonces of an exchange in one buffer: the initiator's first.
class IkeNonces {
public:
    void set(int side, const uint8_t* data, uint16_t length);
    // 32 fresh random bytes from the source as that side's nonce; 0 or the provider's error.
    [[nodiscard]] int fresh(uint32_t source, int side);
    uint16_t total() const { return (uint16_t)bytes_.size(); }
    uint16_t initiatorLength() const { return initiator_; }
    const uint8_t* initiator() const { return bytes_.data(); }
    const uint8_t* responder() const { return bytes_.data() + initiator_; }
    uint16_t length(int side) const { return side ? (uint16_t)(bytes_.size() - initiator_) : initiator_; }
    const uint8_t* nonce(int side) const { return side ? responder() : initiator(); }

private:
    std::vector<uint8_t> bytes_;
    uint16_t initiator_ = 0;
};

[[nodiscard]] bool checkPldNONCE(IkeInMessage* msg, IkePayload pld);
void printPldNONCE(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
// Appends the own nonce (side by the exchange's responder flag), drawing a
// fresh one first when empty; a failed draw records 0x5600D2 and forms nothing.
[[nodiscard]] bool formPld_NONCE(IkeExchange* x, IkeOutMessage* out, IkeNonces& nonces, uint32_t source);
