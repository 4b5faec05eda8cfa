// libFuzzer target over received IKEv1 messages with the IKEv1 payload
// handlers installed: the engine's header and chain checks call their
// structure checks and, with logging on, their dumps; then every KE, ID,
// HASH, SIG, N, D, NAT-D and NAT-OA payload of an accepted chain is checked and dumped
// directly as well.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ike/ike1_ke_hash.h"
#include "ike/ike1_natt.h"
#include "ike/ike1_id.h"
#include "ike/ike1_informational.h"
#include "ike/ike1_notify.h"
#include "ike/ike1_neighbours.h"
#include "ike/ike_host.h"
#include "ike/ike1_sa_payload.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "fuzz_datagram1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = [] {
        ike1SetPayloadHandlers();
        return true;
    }();
    (void)installed;
    // An exact-size copy, so reading past the datagram is caught.
    std::vector<uint8_t> bytes(data, data + size);
    Datagram m(bytes.data(), bytes.size());
    if (!m.checkReceived() || m.hasError() || size < 28) return 0;
    uint8_t type = m.header().nextPayload();
    const uint8_t* end = bytes.data() + size;
    IkePayload p = m.firstPayload();
    while (type != 0 && p.bytes() + 4 <= end && p.length() >= 4 && p.bytes() + p.length() <= end) {
        IkeLogBuffer out(3);
        if (type == IKE1_PLD_KE && checkPldKE1(&m, p)) printPldKE1(p, out, 0, nullptr);
        if (type == IKE1_PLD_HASH && checkPldHASH(&m, p)) printPldHASH(p, out, 0, nullptr);
        if (type == IKE1_PLD_SIG && checkPldSIGN(&m, p)) printPldSIGN(p, out, 0, nullptr);
        if (type == IKE1_PLD_ID && checkPldID1(&m, p)) printPldID1(p, out, 0, nullptr);
        if (type == IKE1_PLD_N && checkPldNTF1(&m, p)) {
            printPldNTF1(p, out, 0, nullptr);
            printPldNTF1(p, out, IKE1_VB_DPD, nullptr);
        }
        if (type == IKE1_PLD_D && checkPldDEL1(&m, p)) printPldDEL1(p, out, 0, nullptr);
        if ((type == IKE1_PLD_NATD || type == IKE1_PLD_NATD_DRAFT) && checkPldNATD(&m, p))
            printPldNATD(p, out, 0, nullptr);
        // The dump reads only what the check passed, but must survive any body.
        if (type == IKE1_PLD_NATOA || type == IKE1_PLD_NATOA_DRAFT) {
            (void)checkPldOA(&m, p);  // only a crash counts here
            printPldOA(p, out, 0, nullptr);
        }
        type = p.next();
        p = p.following();
    }
    return 0;
}
