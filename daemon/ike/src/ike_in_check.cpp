// Received message checking: the header against the local parameters, the
// payload chain against the payload table, errors and warnings.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ike/ike_exchange.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "ike/ike_print.h"
#include "ike/ike_vid.h"
#include "settingstore/server.h"

namespace {

uint16_t nattPort() { return LPARAMS::server.IKE.NATT_PORT.getValue(); }

}  // namespace

// The datagram is not copied: data must outlive the message or be replaced by replaceDatagram().
// The destructor frees only the two buffers the message allocated itself.
IkeInMessage::IkeInMessage(const IkeIpPort& r, const IkeIpPort& l, const uint8_t* data, uint32_t size)
    : local(l), remote(r), data_(data), size_(size) {}

IkeInMessage::~IkeInMessage() {
    free(decrypt_);
    free(rebuilt_);
}

uint8_t* IkeInMessage::replaceDatagram(uint32_t size) {
    // Allocating first leaves the old datagram in place on failure. A size of 0 still asks for one
    // byte, because malloc(0) may return null and would look like a failure. The caller must fill
    // the new buffer, and pointers into the earlier rebuilt or decrypt buffers are dead
    // afterwards.
    uint8_t* d = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (d == nullptr) return nullptr;
    free(rebuilt_);
    rebuilt_ = d;
    data_ = d;
    size_ = size;
    // A decrypt copy sized for the old datagram cannot serve the new one.
    free(decrypt_);
    decrypt_ = nullptr;
    msgFlags &= ~IKE_MF_DECRYPT_COPY;
    return d;
}

void IkeInMessage::setError(uint32_t reason, uint16_t notify, uint32_t detail) {
    // The word holds the reason from bit 20, the notify type from bit 4 and four unrelated low
    // bits, which survive. Once a reason or notify is set, later calls change nothing, so the
    // first and most specific error is the one reported.
    if ((errorWord & ~0x0Fu) != 0) return;
    errorWord = reason << 20 | (uint32_t)notify << 4 | (errorWord & 0x0F);
    errorDetail = detail;
}

uint8_t* IkeInMessage::prepareDecrypt() {
    if (decrypt_ == nullptr) decrypt_ = static_cast<uint8_t*>(malloc(size_ ? size_ : 1));
    if (decrypt_ == nullptr) return nullptr;
    const unsigned head = headerOffset + IKE_HEADER_SIZE;
    // Only the marker and header are copied, for example 4 + 28 = 32 bytes, cut to the datagram's
    // size if that is shorter. The body stays unset until the decryption writes it.
    memcpy(decrypt_, data_, head <= size_ ? head : size_);
    msgFlags |= IKE_MF_DECRYPT_COPY;
    return decrypt_;
}

void ikeRefusePayload(IkeInMessage* msg) {
    if (msg != nullptr) msg->setError(127, IKE_MSG_N_INVALID_SYNTAX);
}

bool IkeInMessage::checkHeader() {
    unsigned n = printIpInfo(addressText, local, remote, IKE_RECEIVED);
    if (size_ <= 27) {
        setError(103);
        return false;
    }
    unsigned offset = 0;
    // On the NAT traversal port IKE shares the socket with ESP, so four zero bytes must precede
    // the header. The size test above makes reading them possible; the one below asks for 4 + 28 =
    // 32 bytes.
    if (local.port == nattPort()) {
        if (data_[0] | data_[1] | data_[2] | data_[3]) {
            setError(110);
            return false;
        }
        if (size_ < 32) {
            setError(103);
            return false;
        }
        offset = IKE_NON_ESP_MARKER_SIZE;
    }
    headerOffset = (uint8_t)offset;
    const IkeHeader h = header();
    char line[128];
    const unsigned m = h.print(line, offset, condVids, IKE_RECEIVED, 0);
    // The strict comparison keeps a byte for the terminator; a line that does not fit is left out
    // whole.
    if (n + m < sizeof addressText) {
        memcpy(addressText + n, line, m);
        addressText[n + m] = 0;
    }

    const uint32_t L = h.length();
    const uint32_t A = size_ - offset - trailing;
    if (A < L) {
        setError(105);
        return false;
    }
    if (L <= 27) {
        setError(104);
        return false;
    }
    // With 100 bytes received, offset 4 and trailing 0, A is 96. A header length of 92 gives only
    // a warning, while 97 has already failed with 105.
    if (L < A) warnings |= IKE_WARN_LONGER;

    auto& ike = LPARAMS::server.IKE;
    switch (h.major()) {
        case 1:
            if (ike.IKE1_STATUS.getValue() == 0) {
                setError(114, IKE_MSG_N_INVALID_MAJOR_VERSION);
                return false;
            }
            msgFlags = (msgFlags & ~3u) | (h.flags() & 3u);
            // An encrypted IKEv1 body cannot be walked yet, so its vendor ids are not looked up
            // here.
            if (h.flags() & IKE1_FLAG_ENCRYPTION)
                setState(IKE_MSG_ENCRYPTED);
            else
                lookupVids(IKE1_PLD_VID);
            if (h.flags() & IKE1_FLAGS_RESERVED) warnings |= IKE_WARN_RESERVED;
            return true;
        case 2:
            if (ike.IKE2_STATUS.getValue() == 0) {
                setError(114, IKE_MSG_N_INVALID_MAJOR_VERSION);
                return false;
            }
            if (h.flags() & IKE2_FLAGS_RESERVED) warnings |= IKE_WARN_RESERVED;
            lookupVids(IKE2_PLD_VID);
            return true;
        default:
            // Only a request of version 3 or higher is answered, and only while IKEv2 is enabled.
            // Version 0 and responses are refused without a notification.
            if (h.major() >= 3 && !(h.flags() & IKE2_FLAG_RESPONSE) && ike.IKE2_STATUS.getValue() != 0 &&
                ikeProtocol.notifyPeer != nullptr)
                ikeProtocol.notifyPeer(this, IKE_MSG_N_INVALID_MAJOR_VERSION);
            setError(113, IKE_MSG_N_INVALID_MAJOR_VERSION);
            return false;
    }
}

bool IkeInMessage::checkReceived(IkeSa* sa) {
    if (!checkHeader()) return false;
    // For an encrypted IKEv1 message the header is all that can be checked on arrival. An IKEv2
    // message goes on, since its outer payload chain is in clear.
    if (state() == IKE_MSG_ENCRYPTED) return true;
    const IkeHeader h = header();
    return checkStructure(h.nextPayload(), firstPayload(), h.length() - IKE_HEADER_SIZE, IKE_CHECK_ARRIVAL, sa);
}

void IkeInMessage::lookupVids(uint8_t vidType) {
    const IkeHeader h = header();
    const uint32_t length = messageLength();
    uint8_t type = h.nextPayload();
    if (length < IKE_HEADER_SIZE + 5 || type == 0) return;
    uint32_t left = length - IKE_HEADER_SIZE;
    IkePayload p = firstPayload();
    // This walk runs before the structure check, so it must stop by itself at a length that is too
    // small or exceeds what is left. It reports nothing; checkStructure() names the error.
    while (left >= IKE_PAYLOAD_HEADER_SIZE && p.length() > 4 && p.length() <= left) {
        if (type == vidType) (void)procVID(nullptr, this, p, 0);  // with id 0 it only records the vendor id
        left -= p.length();
        type = p.next();
        if (left <= 4 || type == 0) break;
        p = p.following();
    }
}

bool IkeInMessage::checkStructure(uint8_t t, IkePayload p, uint32_t bytes, IkeCheckMsgStage stage, IkeSa* sa) {
    payloadCount = 0;
    // A walk of the whole chain writes the chain's text afresh: the versions
    // check a message again that its arrival check printed already.
    const uint8_t* whole = this->bytes();
    // A chain that starts elsewhere, such as one nested in another payload, adds its text to what
    // the log already holds.
    if (p && whole != nullptr && p.bytes() == whole + headerOffset + IKE_HEADER_SIZE) {
        log.clear();
        log.indent = 0;
    }
    const unsigned major = this->major();
    auto chainError = [&](uint32_t reason, uint16_t notify, uint32_t detail = 0) {
        setError(reason, notify, detail);
        log << "...";
        return false;
    };

    // The chain is read in place: it may claim no more than the datagram
    // holds behind its first payload.
    if (p && whole != nullptr) {
        // With a 100-byte datagram and the first payload at offset 32, the chain may claim at most
        // 68 bytes. The bound applies when the payload starts inside this buffer.
        const uintptr_t from = (uintptr_t)p.bytes(), begin = (uintptr_t)whole, end = begin + size_;
        if (from >= begin && from <= end && bytes > end - from) return chainError(105, 0);
    }

    if (state() == IKE_MSG_ENCRYPTED && bytes > 3 && t != 0) {
        // A damaged decryption shows as garbage in the chain's fixed bytes.
        uint32_t left = bytes;
        IkePayload q = p;
        while (left > 3) {
            const uint16_t len = q.length();
            if (len > left) {
                // With 60 bytes left, a length of 500 beside a non-zero next type or flags byte is
                // taken for garbage and gives 108. If both are zero, the scan stops and the main
                // walk reports 106 instead.
                if (q.next() != 0 || q.flags() != 0) return chainError(108, 0);
                break;
            }
            if (len < IKE_PAYLOAD_HEADER_SIZE || q.next() == 0) break;
            left -= len;
            q = q.following();
        }
    }

    uint32_t left = bytes;
    const uint8_t* tail = p ? p.bytes() : nullptr;  // the bytes behind the last payload
    // With no first type the walk is skipped, so all the bytes count as left over and are judged
    // at the end.
    if (t != 0 && bytes != 0) {
        if (bytes <= 3 || p.length() > bytes) return chainError(106, 0);
        for (;;) {
            const uint16_t len = p.length();
            // A length below the generic header would never advance the walk.
            if (len < IKE_PAYLOAD_HEADER_SIZE) return chainError(127, IKE_MSG_N_INVALID_SYNTAX);
            bool ends = false;
            if (ikePayloadKnown(major, t, condVids)) {
                const bool encrypted = major == 2 && t == IKE2_PLD_E;
                const bool fragment = major == 2 && (t == IKE2_PLD_EF || t == IKE2_PLD_EF_PRIVATE);
                const bool fragm1 = major == 1 && t == IKE1_PLD_FRAGM;
                if (log.on()) p.printHdr(pldNum2Name(t, major, condVids), log, major);
                if (encrypted && stage == IKE_CHECK_DECRYPTED) return chainError(136, IKE_MSG_N_INVALID_SYNTAX);
                // An IKEv1 fragment must be the last payload and is accepted only at the arrival
                // check.
                if (fragm1 && (p.next() != 0 || stage != IKE_CHECK_ARRIVAL))
                    return chainError(136, IKE_MSG_N_INVALID_SYNTAX);
                const IkePayloadHandlers* h = ikePayloadHandlers(major, t);
                if (fragment && stage == IKE_CHECK_REASSEMBLED) {
                    if (log.on() && ikeProtocol.printEFShort != nullptr) ikeProtocol.printEFShort(p, log);
                } else {
                    if (h->check != nullptr && !h->check(this, p)) return chainError(127, IKE_MSG_N_INVALID_SYNTAX);
                    // A handler may have set its own error and still returned true. That error
                    // stays, because setError() keeps the first.
                    if (hasError()) return chainError(127, IKE_MSG_N_INVALID_SYNTAX);
                    if (fragment && stage != IKE_CHECK_ARRIVAL) return chainError(136, IKE_MSG_N_INVALID_SYNTAX);
                    // IKEv2 defines the critical bit in this byte, so it is masked out; in IKEv1
                    // the whole byte is reserved.
                    if (major >= 2 ? (p.flags() & ~IKE_PAYLOAD_CRITICAL) != 0 : p.flags() != 0)
                        warnings |= IKE_WARN_RESERVED;
                    if (log.on() && h->print != nullptr) h->print(p, log, condVids, sa);
                }
                // The next type in an IKEv2 encrypted or fragment payload names the first payload
                // inside it, not one behind it, so the walk must end here.
                ends = encrypted || fragment || fragm1;
            } else {
                if (log.on()) {
                    char name[8];
                    snprintf(name, sizeof name, "<%u>", t);
                    p.printHdr(name, log, major);
                }
                // An unknown type fails only in IKEv2 with the critical bit set, and the type goes
                // along as the detail. Otherwise it is skipped with a warning.
                if (major == 2 && p.critical()) return chainError(126, IKE_MSG_N_UNSUPPORTED_CRITICAL, t);
                warnings |= IKE_WARN_UNKNOWN_PLD;
            }
            // The low seven bits drop by one but not below 0, and the top bit is set: 0x03 becomes
            // 0x82.
            if (log.on()) log.indent = (uint8_t)(((log.indent & 0x7F) ? (log.indent & 0x7F) - 1 : 0) | 0x80);
            ++payloadCount;
            // This cannot wrap, as each length was compared with left before its payload was
            // entered.
            left -= len;
            tail = p.bytes() + len;
            if (ends) break;
            t = p.next();
            if (t == 0) break;
            if (left == 0) return chainError(106, IKE_MSG_N_INVALID_SYNTAX);
            // Tested only when another payload follows, so a chain of exactly IKE_MAX_PAYLOADS
            // passes.
            if (payloadCount >= IKE_MAX_PAYLOADS) return chainError(109, IKE_MSG_N_INVALID_SYNTAX);
            p = p.following();
            // The order matters: the length field may be read only if at least four bytes are
            // left.
            if (left <= 3 || p.length() > left) return chainError(106, IKE_MSG_N_INVALID_SYNTAX);
        }
    }

    if (left != 0 && tail != nullptr) {
        // Behind a decrypted IKEv1 chain the rest is taken as cipher padding, and non-zero bytes
        // there only raise a warning. In other states leftovers are an error at the decrypted
        // stage and a warning elsewhere.
        if (state() == IKE_MSG_ENCRYPTED) {
            trailing = (uint16_t)left;
            for (uint32_t i = 0; i < left; ++i)
                if (tail[i] != 0) {
                    warnings |= IKE_WARN_PADDING;
                    break;
                }
        } else if (stage == IKE_CHECK_DECRYPTED) {
            return chainError(127, IKE_MSG_N_INVALID_SYNTAX);
        } else {
            warnings |= IKE_WARN_EXTRA_BYTES;
        }
    }
    if (state() == IKE_MSG_NEW) setState(IKE_MSG_VERIFIED);
    return true;
}
