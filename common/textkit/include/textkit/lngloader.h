// Readers of .lng dictionary files. A file is a header of 32-bit words in the writer's
// byte order (zero, magic, version, encoding, stamp, count, blob size), count text
// offsets and a blob of NUL-terminated UTF-8 texts. A dictionary is accepted only when
// its stamp and count match the program's record.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <memory>

// Result codes of a load; Loc::errmsgs holds their texts.
enum LocLoadResult {
    LOC_LOADED = 0,
    LOC_NOT_FOUND = 1,  // set by the module, never by a loader
    LOC_INVALID = 2,
    LOC_BAD_VERSION = 3,
    LOC_BAD_ENCODING = 4,
    LOC_BAD_STAMP = 5,
    LOC_READ_ERROR = 6,
    LOC_NO_MEMORY = 7,
};

enum : uint32_t {
    LOC_FILE_MAGIC = 0x524C434C,  // "LCLR" in the file when written on a little-endian machine
    LOC_FILE_VERSION = 1,
    LOC_ENCODING_UTF8 = 8,
};

// Byte-reverses value in place when flag is set; returns it.
uint32_t swapInt(uint32_t& value, bool flag);

class UTF8File;

// A dictionary whose header, offsets and data area passed the checks every reader
// shares (leading zero, byte order, version, width, stamp, count, data size within
// the file). The offsets are in host order, with offsets[count] = data size; how they
// address the texts is each reader's own rule.
struct LngDictionary {
    std::unique_ptr<char[]> data;
    std::unique_ptr<uint32_t[]> offsets;  // count + 1 entries
    int32_t count = 0;
    uint32_t dataSize = 0;
    bool empty = false;  // count 0: nothing was read and nothing is to be replaced
};

// Reads a dictionary from the file's current position for a table of wantCount texts
// with wantStamp; returns a LocLoadResult. On failure out holds nothing usable.
int readLngDictionary(FILE* file, int32_t wantCount, uint32_t wantStamp, LngDictionary& out);

// Points each of a program's text variables at its text.
class CCLocLoader {
public:
    struct Localization {
        int32_t count;
        int32_t encoding;
        uint32_t stamp;
        const char** const* slotTable;  // count addresses of the program's text variables
    };

    CCLocLoader() = default;
    CCLocLoader(const CCLocLoader&) = delete;
    CCLocLoader& operator=(const CCLocLoader&) = delete;
    ~CCLocLoader() { delete[] blob_; }

    // Reads from the file's current position; a failed load keeps the previous texts.
    int load(FILE* file, const Localization& record);
    int load(UTF8File& file, const Localization& record);

private:
    char* blob_ = nullptr;
};

// Keeps a table of text pointers indexed by id.
class IDLocLoader {
public:
    struct Localization {
        int32_t count;
        int32_t encoding;
        uint32_t stamp;
    };

    IDLocLoader() = default;
    IDLocLoader(const IDLocLoader&) = delete;
    IDLocLoader& operator=(const IDLocLoader&) = delete;
    ~IDLocLoader() { release(); }

    int load(FILE* file, const Localization& record);
    int load(UTF8File& file, const Localization& record);

    // The text of id, or null when nothing is loaded or the id is out of range.
    const char* text(int id) const { return id >= 0 && id < count_ ? texts_[id] : nullptr; }
    int count() const { return count_; }
    bool loaded() const { return texts_ != nullptr; }
    void release();

private:
    char* blob_ = nullptr;
    const char** texts_ = nullptr;
    int count_ = 0;
};
