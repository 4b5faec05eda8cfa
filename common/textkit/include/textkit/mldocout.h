// MLDocOut writes markup to a file and/or a Bag; PairTag tables translate between
// words and numbers for flag and enumeration attributes.
#pragma once

#include <stdint.h>
#include <time.h>

#include "textkit/bag.h"
#include "textkit/charr.h"
#include "textkit/utf8file.h"

// Table of {text, value, end of text}, ended by an entry whose text is null.
struct PairTag {
    const char* text;
    int value;
    const char* end;

    // Computes the ends once, when the first entry's end is still null.
    void init();
    // Treat this entry as the start of the table.
    int translate(const ChPair& span);
    int translate(const char* text);
    const char* translate(int value) const;
};

class MLDocOut {
public:
    MLDocOut() = default;
    MLDocOut(const MLDocOut&) = delete;
    MLDocOut& operator=(const MLDocOut&) = delete;

    void begin(const char* path);  // file errors throw TTT
    void begin(Bag& bag);
    void end();

    void write(const void* data, size_t length);
    void write(const char* text);
    void writeLn(const char* text);
    void writef(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void writeIndent();
    // '"', '\'', '&', '<' and '>' as references; an empty span gives a null out.
    static void escapeString(const ChPair& span, ChArr& out);
    void writeEscaped(const char* begin, const char* end);
    void writeEscaped(const char* text);

    void beginItem(const char* name);
    void beginChildren();
    // With a name "</name>", without it "/>".
    void endItem(const char* name = nullptr);

    void writeUIntAttr(const char* name, uint32_t value, bool skipZero);
    void writeIntAttr(const char* name, int32_t value, bool skipZero);
    void writeDoubleAttr(const char* name, double value, bool skipZero);
    void writeDateAttr(const char* name, time_t time, bool skipZero);
    void writeStrAttr(const char* name, const char* text, bool skipEmpty);
    void writePairAttr(const char* name, const ChPair& span);
    void writeFlagsAttr(const char* name, uint32_t flags, PairTag* table);
    void writeEnumAttr(const char* name, int value, PairTag* table);

    void setOneAttributePerLine(bool on) { oneAttributePerLine_ = on; }
    void setLineEnd(const char* lineEnd) { lineEnd_ = lineEnd; }
    // 0: one tab per level; above 0: that many spaces per level.
    void setIndentWidth(int width);
    int depth() const { return depth_; }

private:
    void attributePrefix();
    void attributeEnd();

    int depth_ = 0;
    bool oneAttributePerLine_ = true;
    UTF8File file_{true};
    Bag* out_ = nullptr;
    Bag indentCache_;
    ChArr lineEnd_{"\n"};
    int indentWidth_ = 0;
};
