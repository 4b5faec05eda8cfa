// libFuzzer target over the IKEv1 SA payload: the payload's log dump (its
// walks bound themselves, checked or not), the structure check, and for a
// payload that passes it every transform of every proposal through its
// protocol's reader under a few vendor-ID sets, with the refusal texts.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ike/ike1_sa_payload.h"
#include "ike/ike_in_message.h"

namespace {
struct Datagram : IkeInMessage {
    Datagram() : IkeInMessage(IkeIpPort(0x0A000002, 500), IkeIpPort(0x0A000001, 500), nullptr, 0) {}
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa*) override {}
};

typedef bool (*Reader)(const Ike1PayloadTRANSFORM*, unsigned, CrossDeps&, IkeSaParams*);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The payload as the engine hands it over: its length field within the
    // bytes (the message's chain check guarantees that much).
    if (size < 4 || size > 0xFFFF) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    bytes[2] = (uint8_t)(size >> 8);
    bytes[3] = (uint8_t)size;
    Datagram msg;
    IkePayload pld(bytes.data());
    const uint32_t vidSets[] = {
        0, IKE1_VB_OWN | IKE1_VB_XAUTH | IKE1_VB_MRV | IKE1_VB_RFC | IKE1_VB_DRAFT | IKE1_VB_HUTT, IKE1_VB_MRV};
    // The dump's walks bound themselves: they run whether the check passes or not.
    for (uint32_t vids : vidSets) {
        IkeLogBuffer dump(3);
        printPldSA1(pld, dump, vids, nullptr);
    }
    if (!checkPldSA1(&msg, pld)) return 0;
    for (uint32_t at = 12; at < size;) {
        const Ike1PayloadPROPOSAL prop(bytes.data() + at);
        Reader reader = nullptr;
        switch (prop.protocol()) {
            case 1: reader = processTransformIKE; break;
            case 2: reader = processTransformAH; break;
            case 3: reader = processTransformESP; break;
            case 4: reader = processTransformIPCOMP; break;
            default: break;
        }
        const uint8_t* t = prop.firstTransform();
        for (unsigned i = 0; reader != nullptr && i < prop.transforms(); ++i) {
            const Ike1PayloadTRANSFORM tr(t);
            for (uint32_t vids : vidSets) {
                CrossDeps deps;
                IkeSaParams params;
                reader(&tr, vids, deps, &params);
                IkeLogBuffer out(1);
                (void)describeParseError(out, &prop, tr.number(), deps);  // only a crash counts here
            }
            t += tr.length();
        }
        at += prop.length();
        if (prop.next() == 0) break;
    }
    return 0;
}
