// libFuzzer target over IKEv1 fragments: the input is a series of
// datagrams (each a two-byte length and its bytes) given to one fragment
// store as the exchange gives them (header and FRAGM checks first); a
// rebuilt message is split again and must come back byte for byte.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ike/ike1_fragment.h"
#include "ike/ike_in_message.h"
#include "ike/ike_payloads.h"
#include "fuzz_datagram1.h"

namespace {

// The rebuilt message split and joined again equals it.
void roundTrip(const uint8_t* m, uint32_t n) {
    std::vector<uint8_t> buffer(IKE_NON_ESP_MARKER_SIZE, 0);
    buffer.insert(buffer.end(), m, m + n);
    IkeOutMessage out;
    out.assign(buffer.data(), (uint32_t)buffer.size());
    if (!fragmentMessage(out, false)) return;
    std::vector<uint8_t> joined(out.data() + IKE_NON_ESP_MARKER_SIZE + 36, out.data() + out.size());
    for (const IkeOutMessage::Fragment& f : out.fragments)
        joined.insert(joined.end(), f.bytes.begin() + IKE_NON_ESP_MARKER_SIZE + 36, f.bytes.end());
    if (joined.size() != n || memcmp(joined.data(), m, n) != 0) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = [] {
        ike1SetFragmentHandlers();
        return true;
    }();
    (void)installed;
    Ike1FragmentStore store;
    for (size_t at = 0; at + 2 <= size;) {
        const size_t n = std::min<size_t>((size_t)(data[at] << 8 | data[at + 1]), size - at - 2);
        // An exact-size copy, so reading past the datagram is caught.
        std::vector<uint8_t> bytes(data + at + 2, data + at + 2 + n);
        at += 2 + n;
        Datagram m(bytes.data(), bytes.size());
        if (!m.checkReceived() || m.hasError() || n < 28 + 8) continue;
        if (m.header().nextPayload() != IKE1_PLD_FRAGM) continue;
        const IkePayload first = m.firstPayload();
        if (!checkPldFRAGM(&m, first)) continue;
        IkeLogBuffer out(3);
        printPldFRAGM(first, out, 0, nullptr);
        if (store.newFragment(&m, first.bytes()[6]) == 1)
            roundTrip(m.bytes() + m.headerOffset, m.size() - m.headerOffset);
    }
    return 0;
}
