// The IKEv2 Delete payload (type 42).
#include "ike2/ike2_delete.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "hexcodec.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_out_message.h"
#include "ike/ike_wire.h"
#include "ike2/ike2_sa_payload.h"
#include "ike2_row_support.h"

namespace {
// Checks, prints, reads and writes the payload that tells a peer which SAs are gone. On receipt,
// checkPldDEL2 tests the structure and processPldDEL2 sorts the SPIs into one list per protocol,
// or sets a flag when the IKE SA itself goes. formPldDEL2 takes such lists and writes them out.
// The lists hold each SPI as four packed bytes in a single buffer.
constexpr uint32_t kInvalidLength = 127;
}  // namespace

// Does no range check: i must be below count(), unlike in set, which ignores an index beyond the
// end.
uint32_t IkeIPsecSPIs::at(unsigned i) const {
    uint32_t v;
    memcpy(&v, bytes_.data() + 4 * i, 4);
    return v;
}

void IkeIPsecSPIs::set(unsigned i, uint32_t spi) {
    if (i < count()) memcpy(bytes_.data() + 4 * i, &spi, 4);
}

// Adds at the end without looking for the value, so duplicates stay.
void IkeIPsecSPIs::append(uint32_t spi) {
    const uint16_t n = bytes_.size();
    std::vector<uint8_t> grown(bytes_.data(), bytes_.data() + n);
    grown.resize(n + 4u);
    memcpy(grown.data() + n, &spi, 4);
    bytes_.assign(grown.data(), (uint16_t)grown.size());
}

bool IkeIPsecSPIs::contains(uint32_t spi) const {
    for (unsigned i = 0; i < count(); ++i)
        if (at(i) == spi) return true;
    return false;
}

bool checkPldDEL2(IkeInMessage*, IkePayload pld) {
    const uint32_t length = pld.length();
    if (length < 8) return false;
    const uint8_t* b = pld.body();
    const uint32_t spiSize = b[1];
    // The length must match exactly: two 4-byte SPIs need 8 + 4 * 2 = 16 bytes. An IKE Delete with
    // neither size nor count has just the 8.
    return spiSize <= 4 && length == 8 + spiSize * ikeGet16(b + 2);
}

void printPldDEL2(IkePayload pld, IkeLogBuffer& out, uint32_t, IkeSa*) {
    if (!out.on() || pld.length() < 8) return;
    const uint8_t* b = pld.body();
    const unsigned protocol = b[0], spiSize = b[1], count = ikeGet16(b + 2);
    char text[16];
    out << "(";
    switch (protocol) {
        case 1: out << "IKE"; break;
        case 2: out << "AH"; break;
        case 3: out << "ESP"; break;
        default: snprintf(text, sizeof text, "%u", protocol); out << text;
    }
    if (count != 0) {
        snprintf(text, sizeof text, ":#%u", count);
        out << text;
    }
    out << ")";
    // Without this return, a count with SPI size 0 would print that many empty entries, since the
    // position would not advance.
    if (spiSize == 0) return;
    out << "{";
    const uint8_t* spi = b + 4;
    for (unsigned i = 0; i < count && spi + spiSize <= pld.bytes() + pld.length(); ++i, spi += spiSize) {
        if (i != 0) out << ", ";
        out << hexcodec::encode(spi, spiSize, hexcodec::Case::Lower);
    }
    out << "}";
}

// Returns false only for an absent payload; malformed ones return true with the error set in the
// message, so callers must check there.
bool processPldDEL2(IkeExchange*, IkeInMessage* msg, IkePayload pld, IkeIPsecSPIs lists[3], bool& deleteIkeSa) {
    if (!pld) return false;
    // Refused as the structure check refuses it, whether or not that ran.
    auto tooShort = [&] {
        if (msg != nullptr && !msg->hasError()) msg->setError(kInvalidLength, IKE_MSG_N_INVALID_SYNTAX, pld.length());
        return true;  // the message error stands
    };
    if (pld.length() < 8) return tooShort();
    const uint8_t* b = pld.body();
    const uint8_t protocol = Ike2getProtoNum(msg, b[0], b[1]);
    if (protocol == 255) return true;  // the message error stands
    if (protocol == IKE_PROTO_IKE) {
        deleteIkeSa = true;
        return true;
    }
    if (deleteIkeSa) return true;  // the IKE SA goes, its children with it
    const unsigned spiSize = b[1], count = ikeGet16(b + 2);
    // The subtraction cannot wrap, as shorter payloads were refused above. At length 16, two
    // 4-byte SPIs fit, while three need 12 bytes and are refused.
    if (count * spiSize > pld.length() - 8u) return tooShort();
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* p = b + 4 + i * spiSize;
        const uint32_t spi = spiSize == 2 ? ikeCpiAt(p) : ikeChildSpiAt(p);
        // Zero is skipped, as it names no SA. Lists are added to, so several Delete payloads in
        // one message accumulate.
        if (spi != 0) lists[protocol].append(spi);
    }
    return true;
}

bool formPldDEL2(IkeExchange*, IkeOutMessage* out, uint32_t, const IkeIPsecSPIs* lists) {
    if (lists == nullptr) {
        uint8_t* p = ike2rows::appendRaw(out, 8);
        memset(p, 0, 8);
        ikePut16(p + 2, 8);
        p[4] = 1;  // IKE, no SPI
        return true;
    }
    // Writes one payload per protocol, AH before ESP; the IPComp list is not sent. The result is
    // true even if nothing was written.
    for (unsigned protocol : {IKE_PROTO_AH, IKE_PROTO_ESP}) {
        const IkeIPsecSPIs& list = lists[protocol];
        std::vector<uint32_t> spis;
        for (unsigned i = 0; i < list.count(); ++i)
            if (list.at(i) != 0) spis.push_back(list.at(i));
        if (spis.empty()) continue;
        // Counts only the non-zero SPIs: three of them give 20 bytes.
        const uint32_t length = 8 + 4 * (uint32_t)spis.size();
        uint8_t* p = ike2rows::appendRaw(out, length);
        memset(p, 0, 8);
        ikePut16(p + 2, (uint16_t)length);
        p[4] = protocol == IKE_PROTO_AH ? 2 : 3;
        p[5] = 4;
        ikePut16(p + 6, (uint16_t)spis.size());
        for (size_t i = 0; i < spis.size(); ++i) ikePutChildSpi(p + 8 + 4 * i, spis[i]);
    }
    return true;
}
