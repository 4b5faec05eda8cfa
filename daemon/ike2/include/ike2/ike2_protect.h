// The Encrypted payload (RFC 7296 3.14): padding, sealing a formed message
// in place, and checking and opening a received one; the form and process
// handlers of its script rows; the SA-level wrappers that count protected
// traffic.
#pragma once

#include <stdint.h>

#include "ike/ike_exchange.h"
#include "ike/ike_in_message.h"
#include "journal/log_ids.h"

class Ike2Crypto;
class IkeSa;

// Message errors of the Encrypted payload.
enum : uint32_t { IKE2_ERR_TAMPERED = 112, IKE2_ERR_PAYLOAD_LENGTH = 128 };
// Exchange results of protection.
constexpr uint32_t IKE2_RESULT_TOO_LONG = 0x520001;  // internal "LP", 1
constexpr uint32_t IKE2_RESULT_ENCRYPT = 0x5600C9;   // internal "CRYPTO", 201
constexpr uint32_t IKE2_RESULT_DECRYPT = 0x5600CA;   // internal "CRYPTO", 202

// Padding bytes for inner payloads of that length: inner payloads, padding
// and the Pad Length byte fill whole cipher blocks.
unsigned ike2EncPad(uint32_t innerLength, unsigned blockLength);

// Seals the Encrypted payload that starts at encOffset of the message (from
// its IKE header; its header and IV field reserved, the inner payloads
// behind it up to length): appends padding 0, 1, ..., the Pad Length byte
// and room for the checksum, sets the payload's and the header's length and
// protects. room: the buffer's size. Returns 0, IKE2_RESULT_TOO_LONG, or a
// provider status; length is the new length.
[[nodiscard]] int ike2SealEncrypted(Ike2Crypto& keys, uint8_t* msg, uint32_t& length, uint32_t room, uint32_t encOffset,
                                    IkeSa* sa = nullptr);
// Its first half: padding, Pad Length, room for the checksum and both
// lengths (0, IKE2_RESULT_TOO_LONG, or CP_BAD_PARAMS without room).
[[nodiscard]] int ike2PadEncrypted(const Ike2Crypto& keys, uint8_t* msg, uint32_t& length, uint32_t room,
                                   uint32_t encOffset);

// What opening a received Encrypted payload found.
struct Ike2Opened {
    uint32_t innerOffset = 0;  // first inner payload, from the IKE header
    uint32_t innerLength = 0;  // the inner chain (without padding)
    uint8_t firstType = 0;
    int status = 0;  // the provider's status when error is 0 but opening failed
};
// Checks and opens the Encrypted payload at encOffset of the message in
// (IKE header; datagram bytes up to end, trailing bytes excluded) into out
// (a copy of the message as long as it; the plain bytes land at their
// places). Returns 0, IKE2_ERR_PAYLOAD_LENGTH, IKE2_ERR_TAMPERED (checksum
// or Pad Length), or -2 with the provider status in opened.status.
[[nodiscard]] int ike2OpenEncrypted(Ike2Crypto& keys, const uint8_t* in, uint8_t* out, uint32_t end, uint32_t encOffset,
                                    Ike2Opened& opened, IkeSa* sa = nullptr);

// The SA's protection of a message: the key set's operation, then on
// success the protected bytes and messages counted and the traffic limits
// checked.
[[nodiscard]] int ike2EncryptMessage(IkeSa* sa, Ike2Crypto& keys, const uint8_t* in, uint8_t* out, unsigned ivOffset,
                                     unsigned icvOffset);
[[nodiscard]] int ike2DecryptMessage(IkeSa* sa, Ike2Crypto& keys, const uint8_t* in, uint8_t* out, unsigned ivOffset,
                                     unsigned icvOffset);

// The IV and checksum of a received Encrypted payload for the message log
// (level above 2), replacing the "{...}" of the first rendering.
void printPldENC(IkePayload pld, IkeLogBuffer& out, const Ike2Crypto* keys, uint32_t icvOffsetInPld);

// Script handlers of the Encrypted payload (type 46): its check, forming
// (first call reserves header and IV, the deferred call seals) and processing.
[[nodiscard]] bool checkPldENC(IkeInMessage* msg, IkePayload pld);
[[nodiscard]] bool formENC(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t param,
                           uint16_t resume);
[[nodiscard]] bool procENC(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t param);
