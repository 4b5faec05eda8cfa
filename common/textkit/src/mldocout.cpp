// Writing markup; word/number tables for attributes.
#include "textkit/mldocout.h"

#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "bounded_format.h"

namespace {
void useCNumericLocale() {
    const char* numeric = setlocale(LC_NUMERIC, nullptr);
    if (numeric == nullptr || strcmp(numeric, "C") != 0) setlocale(LC_NUMERIC, "C");
}
}  // namespace

void PairTag::init() {
    if (text == nullptr || end != nullptr) return;
    for (PairTag* entry = this; entry->text != nullptr; ++entry) entry->end = entry->text + strlen(entry->text);
}

int PairTag::translate(const ChPair& span) {
    init();
    for (const PairTag* entry = this; entry->text != nullptr; ++entry)
        if (streq_i_ascii(entry->text, static_cast<int>(entry->end - entry->text), span.begin, span.length()))
            return entry->value;
    return -1;
}

int PairTag::translate(const char* wanted) { return translate(ChPair(wanted)); }

const char* PairTag::translate(int wanted) const {
    for (const PairTag* entry = this; entry->text != nullptr; ++entry)
        if (entry->value == wanted) return entry->text;
    return nullptr;
}

void MLDocOut::begin(const char* path) { file_.open(path, UTF8File::WRITE); }

void MLDocOut::begin(Bag& bag) { out_ = &bag; }

void MLDocOut::end() { file_.close(); }

void MLDocOut::write(const void* data, size_t length) {
    if (data == nullptr || length == 0) return;
    if (file_.isOpen()) file_.write(data, length);
    if (out_ != nullptr) out_->putData(data, static_cast<int>(length));
}

void MLDocOut::write(const char* text) {
    if (text != nullptr) write(text, strlen(text));
}

void MLDocOut::writeLn(const char* text) {
    if (text == nullptr) return;
    write(text);
    write(lineEnd_.get());
}

void MLDocOut::writef(const char* fmt, ...) {
    char buffer[textkit_detail::kFormatBufferSize];
    va_list args;
    va_start(args, fmt);
    textkit_detail::formatBounded(buffer, fmt, args);
    va_end(args);
    write(buffer);
}

void MLDocOut::setIndentWidth(int width) {
    indentWidth_ = width > 0 ? width : 0;
    indentCache_.clear();
}

void MLDocOut::writeIndent() {
    if (depth_ <= 0) return;
    const int unit = indentWidth_ > 0 ? indentWidth_ : 1;
    const int needed = depth_ * unit;
    if (indentCache_.size() < needed) {
        const int grow = needed - indentCache_.size();
        indentCache_.setPosition(indentCache_.size());
        memset(indentCache_.putDataPtr(grow), indentWidth_ > 0 ? ' ' : '\t', grow);
    }
    write(indentCache_.data(), needed);
}

void MLDocOut::escapeString(const ChPair& span, ChArr& out) {
    if (span.empty()) {
        out.clear();
        return;
    }
    std::string escaped;
    for (const char* p = span.begin; p < span.end; ++p) {
        switch (*p) {
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            default: escaped += *p; break;
        }
    }
    out = escaped.c_str();
}

void MLDocOut::writeEscaped(const char* begin, const char* end) {
    ChArr escaped;
    escapeString(ChPair(begin, end), escaped);
    write(escaped.get());
}

void MLDocOut::writeEscaped(const char* text) { writeEscaped(text, text != nullptr ? text + strlen(text) : nullptr); }

void MLDocOut::beginItem(const char* name) {
    writeIndent();
    write("<");
    write(name);
    if (oneAttributePerLine_) write(lineEnd_.get());
    ++depth_;
}

void MLDocOut::beginChildren() {
    if (oneAttributePerLine_) writeIndent();
    write(">");
    write(lineEnd_.get());
}

void MLDocOut::endItem(const char* name) {
    --depth_;
    if (name != nullptr) {
        writeIndent();
        writef("</%s>", name);
    } else {
        if (oneAttributePerLine_) writeIndent();
        write("/>");
    }
    write(lineEnd_.get());
}

void MLDocOut::attributePrefix() {
    if (oneAttributePerLine_)
        writeIndent();
    else
        write(" ");
}

void MLDocOut::attributeEnd() {
    if (oneAttributePerLine_) write(lineEnd_.get());
}

void MLDocOut::writeUIntAttr(const char* name, uint32_t value, bool skipZero) {
    if (value == 0 && skipZero) return;
    attributePrefix();
    writef("%s=\"%u\"", name, value);
    attributeEnd();
}

void MLDocOut::writeIntAttr(const char* name, int32_t value, bool skipZero) {
    if (value == 0 && skipZero) return;
    attributePrefix();
    writef("%s=\"%d\"", name, value);
    attributeEnd();
}

void MLDocOut::writeDoubleAttr(const char* name, double value, bool skipZero) {
    if (value == 0 && skipZero) return;
    useCNumericLocale();
    attributePrefix();
    writef("%s=\"%f\"", name, value);
    attributeEnd();
}

void MLDocOut::writeDateAttr(const char* name, time_t time, bool skipZero) {
    if (time == 0 && skipZero) return;
    struct tm t;
    if (gmtime_r(&time, &t) == nullptr) memset(&t, 0, sizeof t);
    attributePrefix();
    writef("%s=\"%04u-%02u-%02uT%02u:%02u:%02u\"", name, static_cast<unsigned>(t.tm_year + 1900),
           static_cast<unsigned>(t.tm_mon + 1), static_cast<unsigned>(t.tm_mday), static_cast<unsigned>(t.tm_hour),
           static_cast<unsigned>(t.tm_min), static_cast<unsigned>(t.tm_sec));
    attributeEnd();
}

void MLDocOut::writeStrAttr(const char* name, const char* text, bool skipEmpty) {
    if ((text == nullptr || *text == 0) && skipEmpty) return;
    attributePrefix();
    writef("%s=\"", name);
    writeEscaped(text);
    write("\"");
    attributeEnd();
}

void MLDocOut::writePairAttr(const char* name, const ChPair& span) {
    attributePrefix();
    writef("%s=\"", name);
    writeEscaped(span.begin, span.end);
    write("\"");
    attributeEnd();
}

void MLDocOut::writeFlagsAttr(const char* name, uint32_t flags, PairTag* table) {
    attributePrefix();
    writef("%s=\"", name);
    bool first = true;
    if (table != nullptr) {
        table->init();
        for (const PairTag* entry = table; entry->text != nullptr; ++entry) {
            uint32_t bits = static_cast<uint32_t>(entry->value);
            if ((bits & flags) == 0) continue;
            if (!first) write(" ");
            write(entry->text);
            first = false;
            flags &= ~bits;
        }
    }
    write("\"");
    attributeEnd();
}

void MLDocOut::writeEnumAttr(const char* name, int value, PairTag* table) {
    const char* text = table != nullptr ? table->translate(value) : nullptr;
    if (text == nullptr) return;
    attributePrefix();
    writef("%s=\"%s\"", name, text);
    attributeEnd();
}
