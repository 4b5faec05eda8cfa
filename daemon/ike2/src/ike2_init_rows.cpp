// IKE_SA_INIT rows of the SIGNATURE_HASH_ALGORITHMS notify.
#include "ike2/ike2_init_rows.h"

#include "ike/ike_in_message.h"
#include "ike/ike_out_message.h"
#include "ike2/ike2_id_ke_auth.h"
#include "ike2/ike2_notify.h"
#include "ike2_row_support.h"

using ike2rows::vidsOf;

namespace {

constexpr uint32_t kPayloadTooLong = ikeReason(IKE_DEL_INTERNAL) | 1;
constexpr uint32_t kBadLength = 127;

Ike2TokenDigests gTokenDigests = nullptr;

}  // namespace

void ike2SetTokenDigests(Ike2TokenDigests source) { gTokenDigests = source; }

void ike2OwnTokenDigests(std::vector<uint32_t>& out) {
    out.clear();
    if (gTokenDigests != nullptr) gTokenDigests(out);
}

bool formHashAlgs(IkeExchange* x, IkeOutMessage* out, const std::vector<uint32_t>& digests, IkePayload peerList) {
    if (x->isResponder() && !peerList) return true;
    const uint32_t vids = ike2rows::formVidsOf(x);
    std::vector<uint16_t> numbers;
    numbers.reserve(digests.size());
    for (uint32_t alg : digests) {
        const uint16_t n = ike2HashNumber(alg, vids);
        if (n != 0) numbers.push_back(n);
    }
    if (numbers.empty()) return true;
    const size_t length = 8u + 2u * numbers.size();
    if (length > 65535u) {
        x->error(kPayloadTooLong, 0);
        return false;
    }
    uint8_t* p = ike2rows::appendRaw(out, (uint32_t)length);
    p[0] = 0;
    p[1] = 0;
    ikePut16(p + 2, (uint16_t)length);
    p[4] = 0;  // protocol
    p[5] = 0;  // SPI size
    ikePut16(p + 6, IKE2_SIGNATURE_HASH_ALGORITHMS);
    for (size_t i = 0; i < numbers.size(); ++i) ikePut16(p + 8 + 2 * i, numbers[i]);
    return true;
}

bool procHashAlgs(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t rowType, IkePayload& peerList) {
    (void)x;
    if (!pld || pld.length() < 8) return false;
    const Ike2Notify n(pld);
    if (n.type() != rowType) return false;
    if (!checkIke2Ntf(msg, pld)) return true;
    const uint32_t length = n.dataLength();
    if (length < 2 || length % 2 != 0) {
        msg->setError(kBadLength, 16);
        return true;
    }
    peerList = pld;
    return true;
}
