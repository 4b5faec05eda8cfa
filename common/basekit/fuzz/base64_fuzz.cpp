// Base64 and PEM decoding of arbitrary text into buffers of every size: a
// decode never writes past its buffer, agrees with the counting pass, and
// what it decodes encodes and decodes back to the same bytes.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "basekit/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the room given to the decoders.
    const unsigned room = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* c = text.c_str();  // decoding stops at the first NUL, as for a C text

    const int counted = base64_decode(c, nullptr, 0);
    // Exactly `room` bytes on the heap (a non-null block even for 0), so any
    // write past it is caught.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[room]);
    const int decoded = base64_decode(c, exact.get(), room);
    if (decoded > static_cast<int>(room)) abort();
    if (decoded >= 0) {
        if (decoded != counted) abort();
        std::vector<char> encoded(4 * (static_cast<size_t>(decoded) / 3 + 1) + 1);
        const int n = base64_encode(exact.get(), static_cast<unsigned>(decoded), encoded.data(),
                                    static_cast<unsigned>(encoded.size()));
        if (n < 0) abort();
        std::vector<unsigned char> again(static_cast<size_t>(decoded) + 1);
        if (base64_decode(encoded.data(), again.data(), static_cast<unsigned>(again.size())) != decoded) abort();
        if (memcmp(again.data(), exact.get(), static_cast<size_t>(decoded)) != 0) abort();
    }

    // PEM: the text as given (NULs included, it has a length), into the same room.
    const int length = static_cast<int>(text.size());
    is_base64_encoded_cert(text.data(), length);
    std::unique_ptr<unsigned char[]> der(new unsigned char[room]);
    const int got = base64_decode_cert(text.data(), length, der.get(), room);
    if (got > static_cast<int>(room)) abort();
    base64_decode_cert(text.data(), length, nullptr, 0);
    return 0;
}
