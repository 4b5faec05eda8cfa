// libFuzzer target over IKEv1 Attribute payloads: the first byte picks the
// vendor IDs in force (XAUTH, PMPv2, MRV), the rest is the payload after
// its generic header. A payload that passes the structure check is dumped
// and read into an attribute list; every entry must lie inside it.
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "ike/ike1_attr.h"
#include "ike/ike_log.h"
#include "ike/ike_vid.h"
#include "ike/ike_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 0xFFFF - 4) return 0;
    uint32_t vids = 0;
    if (data[0] & 1) vids |= ikeVidBit(IKE_VID_XAUTH);
    if (data[0] & 2) vids |= ikeVidBit(IKE_VID_PMPV2);
    if (data[0] & 4) vids |= ikeVidBit(IKE_VID_MRV);
    // An exact-size copy, so reading past the payload is caught.
    std::vector<uint8_t> bytes(4 + size - 1);
    ikePut16(bytes.data() + 2, (uint16_t)bytes.size());
    std::copy(data + 1, data + size, bytes.begin() + 4);
    const IkePayload pld(bytes.data());
    if (!checkPldATTR(nullptr, pld)) return 0;
    IkeLogBuffer out(3);
    printPldATTR(pld, out, vids, nullptr);
    IkeAttrList list;
    (void)ike1ReadAttributes(bytes.data() + 8, (uint32_t)bytes.size() - 8, vids, list, Ike1AttrRead());
    const uint8_t* end = bytes.data() + bytes.size();
    for (const IkeAttrList::Entry& e : list.entries)
        if (e.value < bytes.data() + 8 || e.value + e.length > end) abort();
    return 0;
}
