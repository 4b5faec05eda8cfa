// Opening received cluster datagrams from arbitrary bytes, with and without a
// KEY, in the multicast and the unicast layout. The input is a flags byte
// (bit 0: a KEY, bit 1: unicast) and then records of an operation byte, an
// argument byte, a 16-bit big-endian length and that many bytes:
//   operation 0: the bytes as received from source (argument % 4);
//   operation 1: the bytes sealed by one of four senders (argument % 4, each
//                its own epoch; the first is the peer, the last this node
//                itself) and opened, as from the peer's address;
//   operation 2: an earlier sealed datagram (argument picks it) once more,
//                from the source (argument / 64 % 4).
// Whatever is accepted must lie inside what was received, name a sender
// other than the node, and (unicast) the peer; the replay state never holds
// more senders than its bound.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "clustersync/mcast_transp.h"

namespace {

// 10.1.1.2 first, the peer; 10.1.1.1 last, the node itself.
const uint32_t kSources[4] = {0x0201010A, 0x0301010A, 0x0202010A, 0x0101010A};
const char kKey[] = "fuzzing cluster key";

void openOne(HA::ChannelSeal& seal, bool keyed, uint32_t peer, uint32_t source, const uint8_t* data, size_t length) {
    static uint8_t buffer[HA::HA_MAX_DATAGRAM + HA::HA_SEAL_OVERHEAD];
    if (length > sizeof buffer) length = sizeof buffer;  // the receive room cuts it
    memcpy(buffer, data, length);
    uint32_t offset = 0, inner = 0, sender = 0;
    if (seal.Open(source, buffer, static_cast<uint32_t>(length), &offset, &inner, &sender) !=
        HA::open_result_t::accepted)
        return;
    if (offset > length || inner > length - offset) abort();
    if (keyed && (sender == kSources[3] || (peer != 0 && sender != peer))) abort();
    if (seal.senders() > HA::HA_MAX_SENDERS) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool keyed = data[0] & 1;
    const uint32_t peer = (data[0] & 2) ? kSources[0] : 0;
    HA::ChannelSeal receiver(keyed ? kKey : "", {kSources[3]}, peer, 1);
    std::unique_ptr<HA::ChannelSeal> senders[4];
    for (uint64_t i = 0; i < 4; ++i)
        senders[i].reset(new HA::ChannelSeal(keyed ? kKey : "", {kSources[i]}, 0, (uint64_t(100 + i) << 32) | i));
    std::vector<std::vector<uint8_t>> history;
    size_t at = 1;
    while (at + 4 <= size) {
        const uint8_t operation = data[at] % 3, argument = data[at + 1];
        size_t length = size_t(data[at + 2]) << 8 | data[at + 3];
        at += 4;
        if (length > size - at) length = size - at;
        const uint8_t* bytes = data + at;
        at += length;
        if (operation == 0) {
            openOne(receiver, keyed, peer, kSources[argument % 4], bytes, length);
        } else if (operation == 1) {
            std::vector<uint8_t> wire(HA::HA_MAX_DATAGRAM + HA::HA_SEAL_OVERHEAD);
            const uint32_t n =
                senders[argument % 4]->Seal(kSources[argument % 4], bytes, static_cast<uint32_t>(length), wire.data());
            if (n == 0) continue;
            wire.resize(n);
            openOne(receiver, keyed, peer, kSources[0], wire.data(), wire.size());
            if (history.size() < 64) history.push_back(wire);
        } else if (!history.empty()) {
            const std::vector<uint8_t>& again = history[argument % history.size()];
            openOne(receiver, keyed, peer, kSources[argument / 64 % 4], again.data(), again.size());
        }
    }
    return 0;
}
