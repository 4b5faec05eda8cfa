// The IKEv2 Notify payload (RFC 7296 section 3.10) at payload level: the
// structure and generic checks, the type names and log rendering, the
// lookup of a notification in a received message, NAT detection hashes
// and their receipt, and the two unprotected error answers the engine
// sends without an exchange.
#pragma once

#include <stdint.h>

#include "ike/ike_log.h"
#include "ike/ike_payloads.h"
#include "ike/ike_types.h"
#include "ike/ike_wire.h"
#include "journal/log_ids.h"

class IkeInMessage;
class IkeSa;

enum : uint16_t {
    IKE2_N_UNSUPPORTED_CRITICAL_PAYLOAD = 1,
    IKE2_N_INVALID_IKE_SPI = 4,
    IKE2_N_INVALID_MAJOR_VERSION = 5,
    IKE2_N_INVALID_SYNTAX = 7,
    IKE2_N_INVALID_MESSAGE_ID = 9,
    IKE2_N_INVALID_SPI = 11,
    IKE2_N_NO_PROPOSAL_CHOSEN = 14,
    IKE2_N_INVALID_KE_PAYLOAD = 17,
    IKE2_N_AUTHENTICATION_FAILED = 24,
    IKE2_N_INTERNAL_ADDRESS_FAILURE = 36,
    IKE2_N_FAILED_CP_REQUIRED = 37,
    IKE2_N_TS_UNACCEPTABLE = 38,
    IKE2_N_INITIAL_CONTACT = 16384,
    IKE2_N_SET_WINDOW_SIZE = 16385,
    IKE2_N_ADDITIONAL_TS_POSSIBLE = 16386,
    IKE2_N_IPCOMP_SUPPORTED = 16387,
    IKE2_N_NATD_SOURCE = 16388,
    IKE2_N_NATD_DESTINATION = 16389,
    IKE2_N_COOKIE = 16390,
    IKE2_N_USE_TRANSPORT_MODE = 16391,
    IKE2_N_HTTP_CERT_LOOKUP_SUPPORTED = 16392,
    IKE2_N_REKEY_SA = 16393,
    IKE2_N_ESP_TFC_PADDING_NOT_SUPPORTED = 16394,
    IKE2_N_NON_FIRST_FRAGMENTS_ALSO = 16395,
    IKE2_N_CHILDLESS_IKEV2_SUPPORTED = 16418,
    IKE2_N_QCD_TOKEN = 16419,
    IKE2_N_MESSAGE_ID_SYNC_SUPPORTED = 16420,
    IKE2_N_REPLAY_COUNTER_SYNC_SUPPORTED = 16421,
    IKE2_N_MESSAGE_ID_SYNC = 16422,
    IKE2_N_REPLAY_COUNTER_SYNC = 16423,
    IKE2_N_FRAGMENTATION_SUPPORTED = 16430,
    // Our own fragmentation, offered to peers that sent our vendor ID.
    IKE2_N_PRIVATE_FRAGMENTATION = 50050,
};
// Notify types from here up are status types; below, error types.
constexpr uint16_t IKE2_N_FIRST_STATUS = 16384;
// Message warning bit: a notification about the IKE SA named another protocol.
constexpr uint32_t IKE2_WARN_NTF_PROTOCOL = 0x100;
// Message condition bit: this host is behind a NAT.
constexpr uint32_t IKE2_MC_BEHIND_NAT = 0x4000;
// Condition byte 3 once a NAT was detected (standard NAT traversal with the detected bit).
constexpr uint8_t IKE2_NATT_DETECTED = 131;

// A Notify payload, read only inside its length: a field the payload is
// too short to hold reads 0 (type 0 is reserved, so no row claims it), the
// data lies within the length or is empty, and the SPI is whole when fits().
class Ike2Notify {
public:
    explicit Ike2Notify(IkePayload p) : p_(p) {}
    uint8_t protocol() const { return p_.length() >= 6 ? p_.body()[0] : 0; }
    uint8_t spiSize() const { return p_.length() >= 6 ? p_.body()[1] : 0; }
    uint16_t type() const { return p_.length() >= 8 ? ikeGet16(p_.body() + 2) : 0; }
    // Whole: the fixed fields and the SPI lie within the length.
    bool fits() const { return p_.length() >= 8u + spiSize(); }
    const uint8_t* spi() const { return p_.body() + 4; }
    const uint8_t* data() const { return p_.body() + 4 + spiSize(); }
    uint32_t dataLength() const {
        const uint32_t head = 8u + spiSize();
        return p_.length() > head ? p_.length() - head : 0u;
    }

private:
    IkePayload p_;
};

// Structure check: length at least 8, SPI size at most 4 and inside it.
[[nodiscard]] bool checkPldNTF2(IkeInMessage* msg, IkePayload pld);
// The check of a notification without an SPI: SPI size 0 (else message
// error 130 with the size); a protocol above 1 sets warning 0x100.
[[nodiscard]] bool checkIke2Ntf(IkeInMessage* msg, IkePayload pld);
// The name of a notify type, null when it has none.
const char* Ike2Ntf2Name(uint16_t type, uint32_t vids);
// Log rendering; data shown by type (NAT detection, COOKIE and QCD_TOKEN
// data only above log level 2).
void printPldNTF2(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
// The first notification of a type with SPI size 0 among the plain
// payloads of the message, after `after` when given; null when none or
// when the chain is broken first.
IkePayload lookupNotification(const IkeInMessage* msg, uint16_t type, IkePayload after = IkePayload());

// SHA-1 over the two SPIs of an IKE header, the IPv4 address and port
// (network order); false when no digest could be computed.
[[nodiscard]] bool computeNatdHash(const uint8_t* header, uint32_t address, uint16_t port, uint8_t out[20]);
// Writes a 28-byte NAT detection notification at `at` (next payload 0)
// over the header of the message being formed; port 0 writes 20 zero bytes.
void formNatdPld(uint8_t* at, const uint8_t* header, uint32_t address, uint16_t port, uint16_t type);
// True when the received hash differs from the one of address and port
// (also when the notification's data is not 20 bytes).
bool isNatPresent(const IkeInMessage* msg, IkePayload pld, uint32_t address, uint16_t port);
// Receipt of NAT_DETECTION_SOURCE_IP (against the sender's address) or
// NAT_DETECTION_DESTINATION_IP (against ours): a length other than 28
// records 127; a mismatch sets condition byte 3 to 131 (and, for the
// destination, condition bit 0x4000) with log 64 or 65 above log level 0.
// False when the notification was refused.
[[nodiscard]] bool ike2ProcNatd(IkeInMessage* msg, IkePayload pld, const TLogIdent& ident, unsigned logLevel);

struct IkeKe2;
// Message warning bit: the peer announced a smaller window than it had.
constexpr uint32_t IKE2_WARN_WINDOW_SHRINK = 0x200;

// SET_WINDOW_SIZE: 4 data bytes (else 127); below the initiator window's
// current size sets warning 0x200, otherwise the largest value announced
// is kept in peerWindow. False when refused.
[[nodiscard]] bool ike2ProcSetWindowSize(IkeInMessage* msg, IkePayload pld, uint32_t currentWindow,
                                         uint32_t& peerWindow);
// INVALID_KE_PAYLOAD at the initiator: only type 17 is claimed (false
// otherwise); the 2-byte group (else 127) must map (else 156) and be one
// this side offered (else 98/14 and log 91); then it becomes the DH
// state's algorithm (a different one closes the instance, log 103) and
// retry is set: message 1 goes again with the new group.
[[nodiscard]] bool ike2ProcInvalidKe(IkeInMessage* msg, IkePayload pld, IkeKe2& ke, bool& retry, const TLogIdent& ident,
                                     unsigned logLevel);
// The responder's INVALID_KE_PAYLOAD body (protocol, SPI size, type, group)
// into out (6 bytes) when the chosen group differs from the received one;
// returns the bytes written (0 nothing to send), or sets *result to LP/406
// for a chosen group without a number. Log 102 above level 1.
uint32_t ike2FormInvalidKe(uint32_t chosen, const IkeKe2& ke, uint32_t vids, uint8_t* out, uint32_t* result,
                           const TLogIdent& ident, unsigned logLevel);

// IPCOMP_SUPPORTED (data: 2-byte CPI, transform id 2 DEFLATE or 3 LZS):
// the CPI (as on the wire) and the engine's compression id of a received
// one; 3 data bytes at least (else 127); another transform id is ignored
// with log 92 above log level 0. False when the notification is not usable.
constexpr uint32_t IKE2_COMP_DEFLATE = 0x1100100, IKE2_COMP_LZS = 0x1100200;
[[nodiscard]] bool ike2ReadIpComp(IkeInMessage* msg, IkePayload pld, uint16_t& cpi, uint32_t& algorithm,
                                  const TLogIdent& ident, unsigned logLevel);
// The body of an IPCOMP_SUPPORTED for a CPI (wire order) and engine
// compression id into out (7 bytes); 0, or LP/359 for another algorithm.
uint32_t ike2FormIpCompBody(uint16_t cpi, uint32_t algorithm, uint8_t* out);

// The unprotected answer to a refused message (UNSUPPORTED_CRITICAL_PAYLOAD,
// INVALID_IKE_SPI, INVALID_MAJOR_VERSION) into out (at least 153 bytes),
// INVALID_IKE_SPI followed by the QCD_TOKEN notifies for the header's SPIs;
// its length, 0 for another type.
uint32_t ike2FormNotifyAnswer(const IkeInMessage* msg, uint16_t type, uint8_t* out);
// Rate-limited by ERRNTF_POLICY, then sent back to where the message came from.
void notifyPeer(IkeInMessage* msg, uint16_t type);
// The unprotected INVALID_SPI for an SPI from a peer without an IKE SA (AH
// and ESP only) into out (at least 44 bytes): a zero non-ESP marker unless
// unencapsulated; its length, 0 for another protocol.
uint32_t ike2FormInvalidSpi(bool marker, IkeProtocolNumber protocol, uint32_t spi, uint8_t* out);
void notifyPeerInvalidSPI(const IkeIpPort& peer, const IkeIpPort& local, IkeProtocolNumber protocol, uint32_t spi);
