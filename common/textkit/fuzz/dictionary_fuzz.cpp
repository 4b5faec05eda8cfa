// The .lng dictionary reader on arbitrary files. The program's record takes
// its stamp and count from the file's own header (and, for a third of the
// inputs, swapped), so that mismatches are not all the fuzzer ever reaches.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "textkit/lngloader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    IDLocLoader::Localization record = {3, LOC_ENCODING_UTF8, 0};
    if (size >= 24) {
        uint32_t stamp, count;
        memcpy(&stamp, data + 16, 4);
        memcpy(&count, data + 20, 4);
        const bool swapped = data[0] % 3 == 0;
        record.stamp = swapInt(stamp, swapped);
        record.count = static_cast<int32_t>(swapInt(count, swapped));
    }
    FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (file == nullptr) return 0;
    IDLocLoader loader;
    if (loader.load(file, record) == LOC_LOADED) {
        // Every text of a loaded dictionary ends within its blob.
        for (int id = 0; id < loader.count(); ++id) {
            const char* text = loader.text(id);
            if (text != nullptr) (void)strlen(text);
        }
    }
    fclose(file);
    return 0;
}
