// The Encrypted payload: padding, sealing and opening; the SA-level wrappers.
#include "ike2/ike2_protect.h"

#include <string.h>

#include "cp/cryptofront.h"
#include "ike/ike_print.h"
#include "ike/ike_sa.h"
#include "ike2/ike2_crypto.h"

// Builds and opens the IKEv2 Encrypted payload: generic header, IV, inner payloads, padding, pad
// length byte and ICV. Sealing pads and fixes the lengths, then encrypts; opening checks the
// bounds, decrypts, then strips the padding by its length byte. When an IkeSa is given, both go
// through wrappers that also count the traffic on it. ike2EncPad leaves room for the pad length
// byte: 20 inner bytes in 16-byte blocks need 16 - 4 - 1 = 11, making 20 + 11 + 1 = 32. A block
// length of 0 or 1 needs no padding.
unsigned ike2EncPad(uint32_t innerLength, unsigned blockLength) {
    if (blockLength <= 1) return 0;
    return blockLength - innerLength % blockLength - 1;
}

// length enters as the end of the inner payloads and leaves as the size of the whole message. On
// an error return neither it nor the buffer has changed.
int ike2PadEncrypted(const Ike2Crypto& keys, uint8_t* msg, uint32_t& length, uint32_t room, uint32_t encOffset) {
    const uint32_t head = encOffset + IKE_PAYLOAD_HEADER_SIZE + keys.ivLen;
    if (length < head) return CP_BAD_PARAMS;
    const unsigned pad = ike2EncPad(length - head, keys.blockLen);
    const uint32_t total = length + pad + 1 + keys.icvLen;
    if (total - encOffset > 0xFFFF) return (int)IKE2_RESULT_TOO_LONG;
    if (total > room) return CP_BAD_PARAMS;
    uint8_t* p = msg + length;
    for (unsigned i = 0; i < pad; ++i) p[i] = (uint8_t)i;
    p[pad] = (uint8_t)pad;
    memset(p + pad + 1, 0, keys.icvLen);
    // Both lengths must be final before encryption, because IKEv2's integrity protection covers
    // the headers.
    ikePut16(msg + encOffset + 2, (uint16_t)(total - encOffset));
    IkeHeader(msg).setLength(total);
    length = total;
    return 0;
}

int ike2SealEncrypted(Ike2Crypto& keys, uint8_t* msg, uint32_t& length, uint32_t room, uint32_t encOffset, IkeSa* sa) {
    const int s = ike2PadEncrypted(keys, msg, length, room, encOffset);
    if (s != 0) return s;
    const unsigned ivOffset = encOffset + IKE_PAYLOAD_HEADER_SIZE, icvOffset = length - keys.icvLen;
    return sa != nullptr ? ike2EncryptMessage(sa, keys, msg, msg, ivOffset, icvOffset)
                         : keys.encrypt(msg, msg, ivOffset, icvOffset);
}

int ike2OpenEncrypted(Ike2Crypto& keys, const uint8_t* in, uint8_t* out, uint32_t end, uint32_t encOffset,
                      Ike2Opened& opened, IkeSa* sa) {
    if (encOffset + IKE_PAYLOAD_HEADER_SIZE > end) return IKE2_ERR_PAYLOAD_LENGTH;
    const uint32_t plen = ikeGet16(in + encOffset + 2);
    if (plen <= 3 || encOffset + plen > end) return IKE2_ERR_PAYLOAD_LENGTH;
    const uint32_t data = plen - IKE_PAYLOAD_HEADER_SIZE;
    if (data < (uint32_t)keys.ivLen + 1 + keys.icvLen) return IKE2_ERR_PAYLOAD_LENGTH;
    const uint32_t ivOffset = encOffset + IKE_PAYLOAD_HEADER_SIZE;
    const uint32_t plain = ivOffset + keys.ivLen;
    const uint32_t icvOffset = end - keys.icvLen;
    if (icvOffset < plain + 1) return IKE2_ERR_PAYLOAD_LENGTH;
    // Decryption writes from the first inner byte on, so a separate output buffer needs the
    // headers and the IV copied first.
    if (out != in) memcpy(out, in, plain);
    const int r = sa != nullptr ? ike2DecryptMessage(sa, keys, in, out + plain, ivOffset, icvOffset)
                                : keys.decrypt(in, out + plain, ivOffset, icvOffset);
    if (r == IKE2_TAMPERED) return IKE2_ERR_TAMPERED;
    if (r != 0) {
        opened.status = r;
        return -2;
    }
    const uint8_t padLength = out[icvOffset - 1];
    // With data at 64 and an IV and ICV of 16 bytes each, 32 decrypted bytes remain, so padLength
    // may be at most 31; a padLength of 11 gives an innerLength of 20.
    if ((uint32_t)padLength + keys.ivLen + 1 + keys.icvLen > data) return IKE2_ERR_TAMPERED;
    opened.firstType = in[encOffset];
    opened.innerOffset = plain;
    opened.innerLength = data - keys.ivLen - padLength - 1 - keys.icvLen;
    // The chain now continues into the inner payloads.
    ikePut16(out + encOffset + 2, (uint16_t)(IKE_PAYLOAD_HEADER_SIZE + keys.ivLen));
    return 0;
}

int ike2EncryptMessage(IkeSa* sa, Ike2Crypto& keys, const uint8_t* in, uint8_t* out, unsigned ivOffset,
                       unsigned icvOffset) {
    const int s = keys.encrypt(in, out, ivOffset, icvOffset);
    if (s != 0) return s;
    {
        // The lock covers only the counters and is released before checkTraffic. The bytes counted
        // are ciphertext with its padding, without IV and ICV.
        basekit::ObjectLevelLockable::Lock lock(*sa);
        sa->stats.encBytesSent += icvOffset - ivOffset - keys.ivLen;
        ++sa->stats.encMessagesSent;
    }
    sa->checkTraffic();
    return 0;
}

int ike2DecryptMessage(IkeSa* sa, Ike2Crypto& keys, const uint8_t* in, uint8_t* out, unsigned ivOffset,
                       unsigned icvOffset) {
    const int s = keys.decrypt(in, out, ivOffset, icvOffset);
    if (s != 0) return s;
    {
        basekit::ObjectLevelLockable::Lock lock(*sa);
        sa->stats.encBytesReceived += icvOffset - ivOffset - keys.ivLen;
        ++sa->stats.encMessagesReceived;
    }
    sa->checkTraffic();
    return 0;
}

void printPldENC(IkePayload pld, IkeLogBuffer& out, const Ike2Crypto* keys, uint32_t icvOffsetInPld) {
    if (keys == nullptr) {
        out << "{...}";
        return;
    }
    if (!out.on()) return;
    std::string& t = out.text();
    // A print without keys left {...} as a placeholder; with keys it is taken back, and IV and ICV
    // follow at levels above 2.
    if (t.size() >= 5 && t.compare(t.size() - 5, 5, "{...}") == 0) t.resize(t.size() - 5);
    if (out.level() > 2) {
        out.format("(IV[%u]=", (unsigned)keys->ivLen);
        printHexBuffer(pld.bytes() + IKE_PAYLOAD_HEADER_SIZE, keys->ivLen, out, true);
        out.format(", ICV[%u]=", (unsigned)keys->icvLen);
        printHexBuffer(pld.bytes() + icvOffsetInPld, keys->icvLen, out, true);
        out << ")";
    }
}
