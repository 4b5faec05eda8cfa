// Random replies to the filter record decoder: a first decode, then the same
// bytes again as the short record of a filter already known. Each ends in a
// record or the stream error, and a range set the bytes cannot hold
// allocates nothing.
#include <stddef.h>
#include <stdint.h>

#include "cmdlink/stream.h"
#include "sawatch/filter_record.h"
#include "sawatch/tableview.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The monitor reads replies of the bridge, whose length is 32 bits.
    const uint32_t length = static_cast<uint32_t>(size > UINT32_MAX ? UINT32_MAX : size);
    MON::FiltDB::container_t record;
    for (int pass = 0; pass < 2; ++pass) {
        CommandStreamIn in(data, length, length);
        try {
            MON::FiltDB::container_t::ClientGet(in, record);
        } catch (const CommandStreamError&) {
        }
    }
    // The texts of whatever was decoded.
    unsigned rows = 0;
    MON::FiltDB::ForEachDetailRow(
        record, [](void* sink, const char*, const char*) { ++*static_cast<unsigned*>(sink); }, &rows);
    return 0;
}
