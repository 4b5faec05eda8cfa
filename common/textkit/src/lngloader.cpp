// Reading .lng dictionaries.
#include "textkit/lngloader.h"

#include <string.h>

#include <memory>
#include <new>

#include "textkit/utf8file.h"

uint32_t swapInt(uint32_t& value, bool flag) {
    if (flag) value = __builtin_bswap32(value);
    return value;
}

namespace {

bool readWord(FILE* file, uint32_t& word) { return fread(&word, 4, 1, file) == 1; }

// Bytes from the current position to the end; unbounded for a stream that cannot seek.
int64_t bytesLeft(FILE* file) {
    off_t here = ftello(file);
    if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return INT64_MAX;
    off_t end = ftello(file);
    if (fseeko(file, here, SEEK_SET) != 0) return INT64_MAX;
    return end >= here ? end - here : 0;
}

// The C-string readers point text i at data + offsets[i]: every text must start inside
// the data area and end with a NUL inside it, which a text that starts at or before the
// area's last NUL does.
int checkCStringOffsets(const LngDictionary& d) {
    const char* lastNul = static_cast<const char*>(memrchr(d.data.get(), 0, d.dataSize));
    if (lastNul == nullptr) return LOC_INVALID;
    uint32_t limit = static_cast<uint32_t>(lastNul - d.data.get());
    for (int32_t i = 0; i < d.count; ++i)
        if (d.offsets[i] > limit) return LOC_INVALID;
    return LOC_LOADED;
}

int readCStringDictionary(FILE* file, int32_t wantCount, uint32_t wantStamp, LngDictionary& out) {
    int rc = readLngDictionary(file, wantCount, wantStamp, out);
    if (rc != LOC_LOADED || out.empty) return rc;
    return checkCStringOffsets(out);
}

}  // namespace

int readLngDictionary(FILE* file, int32_t wantCount, uint32_t wantStamp, LngDictionary& out) {
    if (file == nullptr) return LOC_READ_ERROR;
    uint32_t word;
    if (!readWord(file, word)) return LOC_READ_ERROR;
    if (word != 0) return LOC_INVALID;
    if (!readWord(file, word)) return LOC_READ_ERROR;
    bool swap;
    if (word == LOC_FILE_MAGIC)
        swap = false;
    else if (word == __builtin_bswap32(LOC_FILE_MAGIC))
        swap = true;
    else
        return LOC_INVALID;
    if (!readWord(file, word)) return LOC_READ_ERROR;
    if (swapInt(word, swap) != LOC_FILE_VERSION) return LOC_BAD_VERSION;
    if (!readWord(file, word)) return LOC_READ_ERROR;
    if (swapInt(word, swap) != LOC_ENCODING_UTF8) return LOC_BAD_ENCODING;
    if (!readWord(file, word)) return LOC_READ_ERROR;
    if (swapInt(word, swap) != wantStamp) return LOC_BAD_STAMP;
    if (!readWord(file, word)) return LOC_READ_ERROR;
    int32_t count = static_cast<int32_t>(swapInt(word, swap));
    if (count != wantCount) return LOC_INVALID;
    if (count <= 0) {
        out.empty = true;
        return LOC_LOADED;
    }
    if (!readWord(file, word)) return LOC_READ_ERROR;
    int32_t dataSize = static_cast<int32_t>(swapInt(word, swap));
    if (dataSize <= 0) return LOC_INVALID;
    // A file shorter than its header claims fails as its reads would, before a large
    // allocation is made for it.
    if (bytesLeft(file) < 4 * static_cast<int64_t>(count) + dataSize) return LOC_READ_ERROR;

    out.offsets.reset(new (std::nothrow) uint32_t[count + 1]);
    if (!out.offsets) return LOC_NO_MEMORY;
    if (fread(out.offsets.get(), 4, count, file) != static_cast<size_t>(count)) return LOC_READ_ERROR;
    out.data.reset(new (std::nothrow) char[dataSize]);
    if (!out.data) return LOC_NO_MEMORY;
    if (fread(out.data.get(), 1, dataSize, file) != static_cast<size_t>(dataSize)) return LOC_READ_ERROR;
    for (int32_t i = 0; i < count; ++i) swapInt(out.offsets[i], swap);
    out.offsets[count] = static_cast<uint32_t>(dataSize);
    out.count = count;
    out.dataSize = static_cast<uint32_t>(dataSize);
    return LOC_LOADED;
}

int CCLocLoader::load(FILE* file, const Localization& record) {
    LngDictionary loaded;
    int rc = readCStringDictionary(file, record.count, record.stamp, loaded);
    if (rc != LOC_LOADED || loaded.empty) return rc;
    if (record.slotTable == nullptr) return LOC_INVALID;
    char* blob = loaded.data.release();
    for (int32_t i = 0; i < loaded.count; ++i)
        if (record.slotTable[i] != nullptr) *record.slotTable[i] = blob + loaded.offsets[i];
    delete[] blob_;
    blob_ = blob;
    return LOC_LOADED;
}

int CCLocLoader::load(UTF8File& file, const Localization& record) { return load(file.handle(), record); }

int IDLocLoader::load(FILE* file, const Localization& record) {
    LngDictionary loaded;
    int rc = readCStringDictionary(file, record.count, record.stamp, loaded);
    if (rc != LOC_LOADED || loaded.empty) return rc;
    const char** texts = new const char*[loaded.count];
    char* blob = loaded.data.release();
    for (int32_t i = 0; i < loaded.count; ++i) texts[i] = blob + loaded.offsets[i];
    release();
    blob_ = blob;
    texts_ = texts;
    count_ = loaded.count;
    return LOC_LOADED;
}

int IDLocLoader::load(UTF8File& file, const Localization& record) { return load(file.handle(), record); }

void IDLocLoader::release() {
    delete[] texts_;
    delete[] blob_;
    texts_ = nullptr;
    blob_ = nullptr;
    count_ = 0;
}
