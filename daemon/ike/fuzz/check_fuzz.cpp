// libFuzzer target over received-message checking: any datagram on the IKE
// port and on the NAT-traversal port, the header and payload chain checks
// with logging on, the error and warning texts, and a decrypted-contents
// pass over the same bytes.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ike/ike_in_message.h"

namespace {
struct Datagram : IkeInMessage {
    Datagram(const uint8_t* d, size_t n, uint16_t port)
        : IkeInMessage(IkeIpPort(0x0A000002, 500), IkeIpPort(0x0A000001, port), d, (uint32_t)n) {}
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa*) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so reading past the datagram is caught.
    std::vector<uint8_t> bytes(data, data + size);
    for (uint16_t port : {500, 4500}) {
        Datagram m(bytes.data(), bytes.size(), port);
        (void)m.checkReceived();  // only a crash counts here
        IkeLogBuffer out(3);
        m.describeError(out);
        m.describeWarnings(nullptr);
        if (size > 32) {
            Datagram d(bytes.data(), bytes.size(), 500);
            d.setState(IKE_MSG_ENCRYPTED);
            (void)d.checkStructure(bytes[16], IkePayload(bytes.data() + 28), (uint32_t)size - 28, IKE_CHECK_DECRYPTED,
                                   nullptr);
        }
    }
    return 0;
}
