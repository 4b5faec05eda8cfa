// A received body from the input, inflated as an agent inflates replies:
// whatever it accepts must be a zlib stream (bytes after its end ignored)
// that zlib's own one-pass uncompress gives the same bytes for, within the
// limit.
#include <stdlib.h>
#include <zlib.h>

#include <cstdint>
#include <string>

#include "pmp/pmp_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string out = "kept";
    if (!pmp_tools_uncompress_data(body, out)) {
        if (out != "kept") abort();  // a failure changes nothing
        return 0;
    }
    if (out.size() > PMP_TOOLS_MAX_UNCOMPRESSED) abort();
    // One byte more than we gave, so a stream that goes on is seen as such.
    std::string reference(out.size() + 1, '\0');
    uLongf length = reference.size();
    uLong consumed = size;
    if (uncompress2(reinterpret_cast<Bytef*>(&reference[0]), &length, data, &consumed) != Z_OK) abort();
    if (consumed > size || length != out.size() || reference.compare(0, length, out) != 0) abort();
    // What we inflated compresses back to a stream that inflates the same.
    std::string packed, again;
    if (!pmp_tools_compress_data(out, packed)) abort();
    if (!out.empty() && (!pmp_tools_uncompress_data(packed, again) || again != out)) abort();
    return 0;
}
