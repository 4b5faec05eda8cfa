// The Delete payload's structure check and dump, apart from the exchange
// that carries it out, so that the payload printers need no SA machinery.
#include <string.h>

#include "ike/ike1_informational.h"
#include "ike/ike1_notify.h"
#include "ike/ike_in_message.h"
#include "ike/ike_log.h"
#include "ike/ike_payloads.h"
#include "ike/ike_print.h"
#include "ike/ike_wire.h"

namespace {
constexpr uint32_t kDeleteHeader = 12;
constexpr uint32_t kDoiNotSupportedClass = 140;
}  // namespace

bool checkPldDEL1(IkeInMessage* msg, IkePayload pld) {
    const uint32_t n = pld.length();
    if (n < kDeleteHeader) return false;
    const uint8_t* p = pld.bytes();
    const uint8_t spiSize = p[9];
    if (spiSize > 16 || n != kDeleteHeader + (uint32_t)spiSize * ikeGet16(p + 10)) return false;
    const uint32_t doi = ikeGet32(p + 4);
    if (doi > 1) {
        if (msg != nullptr) msg->setError(kDoiNotSupportedClass, IKE1_NTF_DOI_NOT_SUPPORTED, doi);
        return false;
    }
    return true;
}

void printPldDEL1(IkePayload pld, IkeLogBuffer& out, uint32_t, IkeSa*) {
    if (!out.on() || !checkPldDEL1(nullptr, pld)) return;
    const uint8_t* p = pld.bytes();
    const uint8_t protocol = p[8], spiSize = p[9];
    const uint16_t count = ikeGet16(p + 10);
    static const char* const kNames[] = {nullptr, "ISAKMP", "AH", "ESP", "IPcomp"};
    out << "(";
    if (protocol >= 1 && protocol <= 4)
        out << kNames[protocol];
    else
        out.format("%u", protocol);
    out.format(":#%u){", count);
    for (unsigned i = 0; i < count; ++i) {
        if (i != 0) out << ", ";
        if (spiSize != 0) printSPI(p + kDeleteHeader + (size_t)spiSize * i, spiSize, out);
    }
    out << "}";
}

void ike1SetDeleteHandlers() { ikeSetPayloadHandlers(1, IKE1_PLD_D, checkPldDEL1, printPldDEL1); }
