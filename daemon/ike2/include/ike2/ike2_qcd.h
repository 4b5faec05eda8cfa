// Quick Crash Detection (RFC 6290) tokens: made from the local secret list
// and an IKE SA's SPIs, handed to INVALID_IKE_SPI answers, and the peer's
// stored token checked against an unprotected INVALID_IKE_SPI.
#pragma once

#include <stdint.h>

#include <string>

#include "ike/ike_wire.h"
#include "journal/log_ids.h"

class Ike2Sa;
class IkeEvent;
class IkeExchange;
class IkeInMessage;
class IkeOutMessage;

constexpr uint32_t IKE2_QCD_TOKEN_SIZE = 20;
constexpr uint32_t IKE2_QCD_NOTIFY_SIZE = 28;
constexpr unsigned IKE2_QCD_MAX_SECRETS = 4;

// The token of the secret that starts at position start of the list
// (hexadecimal digits, the first 40 used, ended by ":" or the text's end):
// SHA-1 over the secret's bytes, the own SPI and the peer's SPI (8 bytes
// each, as on the wire). The position after the secret, or 0 when the
// secret is malformed (another character, fewer than 8 digits, an odd count).
size_t makeQcdToken(const std::string& secrets, size_t start, const uint8_t* ownSpi, const uint8_t* peerSpi,
                    uint8_t out[IKE2_QCD_TOKEN_SIZE]);

// Whether Quick Crash Detection is off; fills secret with the current one
// (with create true, makes and saves one when the setting asks for it).
bool qcdDisabled(std::string& secret, bool create);
// The message carries a valid QCD token for the SA.
bool verifyQcdToken(Ike2Sa* sa, IkeInMessage* message);
// The QCD_TOKEN notifies an INVALID_IKE_SPI answer carries: one 28-byte
// notify per usable secret (at most four) for the two 8-byte SPIs as on the
// wire, the caller filling each one's next-payload and critical bytes; the
// bytes written (none while QCD is off).
uint32_t fillQcdTokenNtf(const uint8_t* ownSpi, const uint8_t* peerSpi, uint8_t* out);
// The QCD_TOKEN notify of the exchange's SA, made with the first secret (the
// one a token renewal request carries, else the current setting's); nothing
// when no token can be made. Always true.
bool formNtf2_QCD(IkeExchange* x, IkeOutMessage* out, IkeEvent* request);
// The peer's QCD_TOKEN (16 to 128 bytes, else message error 127/16) replaces
// the one stored in the SA; in an INFORMATIONAL exchange the goal becomes 21.
// The caller ran the generic notify checks.
void procNtf2_QCD(IkeExchange* x, IkeInMessage* msg, IkePayload pld);

// Puts this unit's entries in IKEv2's unit table (ike2_units.h): what a
// program that runs Quick Crash Detection calls once at start.
void ike2SetQcdUnit();
