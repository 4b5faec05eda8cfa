// Reader of the small line-oriented settings files of the token manager and of
// the PKCS#11 module: the whole file is split into lines once, and the caller
// takes them strictly in order, naming the parameter it expects next.
// There is no lookup by name, no comments, no quoting and no trimming.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct StrToIntMap {
    const char* name;  // null ends the table
    uint32_t value;
};

struct CfgLine {
    const char* name = nullptr;   // null: end of the file
    const char* value = nullptr;  // null: the line has no "="
    unsigned line = 0;            // line ends met before the line
};

class CfgReader {
public:
    enum ParamType { optional = 0, required = 1 };

    struct ParseError {
        std::string where;
        unsigned line;
        std::string text;
    };

    // Files above this size are not read at all.
    static constexpr long kMaxFileSize = 1048576;

    explicit CfgReader(const char* path);
    // The same reading of a file's text given in memory.
    struct FromText {};
    CfgReader(FromText, const std::string& text);
    // The file's text may hold masked PINs: it is wiped with the reader.
    ~CfgReader();
    CfgReader(const CfgReader&) = delete;
    CfgReader& operator=(const CfgReader&) = delete;

    // The line at the cursor, which then advances; at the end, a required read throws.
    CfgLine ReadLine(int type);
    // Fills `out` and advances when the line at the cursor is "name=value".
    void ReadStringParam(const char* name, std::string& out, int type);
    // The number of "name=value"; a present but malformed value throws even when optional.
    uint32_t ReadUint32Param(const char* name, int type, uint32_t def, const StrToIntMap* map);
    // Converts the value of the line at the cursor ("0x" hex, decimal, or a map name).
    uint32_t ConvertUint32Value(const StrToIntMap* map);

private:
    // Splits the first `size` bytes of buffer_ (NUL-terminated) into lines.
    void Split(size_t size);
    bool AtEnd() const { return cursor_ >= lines_.size(); }
    bool Matches(const char* name) const;
    [[noreturn]] void ThrowAtCursor(const char* where) const;

    std::vector<char> buffer_;
    std::vector<CfgLine> lines_;
    size_t cursor_ = 0;
};
