// Quick Crash Detection (RFC 6290) tokens: made from the local secret list
// and an IKE SA's SPIs, handed to INVALID_IKE_SPI answers, and the peer's
// stored token checked against an unprotected INVALID_IKE_SPI.
#pragma once

#include <stdint.h>

#include <string>

#include "journal/log_ids.h"

class Ike2Sa;
class IkeInMessage;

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

struct IkeVersionOps;
// The IKEv2 operations of the engine with this unit's Quick Crash Detection
// (ike2Version with qcdDisabled set): what a program that links the unit
// registers as IKEv2.
const IkeVersionOps* ike2VersionWithQcd();
