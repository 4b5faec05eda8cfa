// Random replies to the IKE SA and the IPsec SA bundle decoders: the first
// byte picks the decoder, the rest is the reply. Each gives a record or the
// stream error, and a count the bytes cannot hold allocates nothing.
#include <stddef.h>
#include <stdint.h>

#include "cmdlink/stream.h"
#include "sawatch/ike_sa_record.h"
#include "sawatch/ipsec_sa_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The monitor reads replies of the bridge, whose length is 32 bits.
    const uint32_t length = static_cast<uint32_t>(size - 1 > UINT32_MAX ? UINT32_MAX : size - 1);
    CommandStreamIn in(data + 1, length, length);
    try {
        if (data[0] & 1) {
            MON::IPsec::container_t bundle;
            // A record decoded before: the second reply reuses its pairs.
            MON::IPsec::container_t::ClientGet(in, bundle);
            CommandStreamIn again(data + 1, length, length);
            MON::IPsec::container_t::ClientGet(again, bundle);
        } else {
            MON::IKE::container_t sa;
            MON::IKE::container_t::ClientGet(in, sa);
        }
    } catch (const CommandStreamError&) {
    }
    return 0;
}
