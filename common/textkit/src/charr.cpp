// ChArr, ChArr16 and ChPair.
#include "textkit/charr.h"

#include <stdio.h>

#include "bounded_format.h"

void ChArr::replace(char* text) {
    delete[] text_;
    text_ = text;
}

ChArr& ChArr::operator=(const ChArr& other) {
    if (this != &other) *this = other.text_;
    return *this;
}

ChArr& ChArr::operator=(ChArr&& other) noexcept {
    if (this != &other) {
        delete[] text_;
        text_ = other.text_;
        other.text_ = nullptr;
    }
    return *this;
}

ChArr& ChArr::operator=(const char* text) {
    if (text != text_) replace(text != nullptr ? strnew(text, static_cast<int>(strlen(text))) : nullptr);
    return *this;
}

ChArr& ChArr::operator=(const utf16ch_t* text) {
    replace(text != nullptr ? strnew(text, text + strlen_utf16(text)) : nullptr);
    return *this;
}

// Each assignment builds the new text first, so a source inside the old text stays readable.
ChArr& ChArr::assign(const char* begin, const char* end) {
    replace(strnew(begin, begin != nullptr && end > begin ? static_cast<int>(end - begin) : 0));
    return *this;
}

ChArr& ChArr::assign(const char* text, int length) {
    replace(strnew(text, length));
    return *this;
}

ChArr& ChArr::assign(const utf16ch_t* begin, const utf16ch_t* end) {
    replace(strnew(begin, end));
    return *this;
}

ChArr& ChArr::assign(const utf16ch_t* text, int length) {
    replace(text != nullptr ? strnew(text, text + (length > 0 ? length : 0)) : nullptr);
    return *this;
}

ChArr& ChArr::assign1251(const void* data, int length) {
    const unsigned char* in = static_cast<const unsigned char*>(data);
    if (in == nullptr || length < 0) length = 0;
    char* text = new char[length * 3 + 1];
    char* out = text;
    for (int i = 0; i < length; ++i) out = putch_utf8(win1251toutf8mapper[in[i]], out, text + length * 3);
    *out = 0;
    replace(text);
    return *this;
}

ChArr& ChArr::operator+=(const char* text) {
    if (text != nullptr) stradd(text_, length(), text, static_cast<int>(strlen(text)));
    return *this;
}

ChArr& ChArr::insert(const char* text) {
    if (text == nullptr || *text == 0) return *this;
    char* joined = strnew(text, static_cast<int>(strlen(text)));
    stradd(joined, static_cast<int>(strlen(joined)), str(), length());
    replace(joined);
    return *this;
}

void ChArr::stealFrom(ChArr& other) {
    if (&other == this) return;
    replace(other.text_);
    other.text_ = nullptr;
}

ChArr& ChArr::format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format_va(fmt, args);
    va_end(args);
    return *this;
}

ChArr& ChArr::format_va(const char* fmt, va_list args) {
    char buffer[textkit_detail::kFormatBufferSize];
    return *this = textkit_detail::formatBounded(buffer, fmt, args);
}

void ChArr::clear() { replace(nullptr); }

char* ChArr::release() {
    char* text = text_;
    text_ = nullptr;
    return text;
}

void ChArr::adopt(char* text) {
    if (text != text_) replace(text);
}

void ChArr16::replace(utf16ch_t* text) {
    delete[] text_;
    text_ = text;
}

ChArr16& ChArr16::operator=(const ChArr16& other) {
    if (this != &other) *this = other.text_;
    return *this;
}

ChArr16& ChArr16::operator=(const utf16ch_t* text) {
    if (text != text_) replace(strnew16(text, strlen_utf16(text)));
    return *this;
}

ChArr16& ChArr16::operator=(const char* text) {
    replace(text != nullptr ? strnew16(text, text + strlen(text)) : nullptr);
    return *this;
}

ChArr16& ChArr16::assign(const utf16ch_t* begin, const utf16ch_t* end) {
    replace(strnew16(begin, begin != nullptr && end > begin ? static_cast<int>(end - begin) : 0));
    return *this;
}

ChArr16& ChArr16::assign(const utf16ch_t* text, int length) {
    replace(strnew16(text, length));
    return *this;
}

ChPair& ChPair::operator=(const char* text) {
    begin = text;
    end = text != nullptr ? text + strlen(text) : nullptr;
    return *this;
}

bool ChPair::equals(const char* text) const {
    return streq(begin, length(), text, text != nullptr ? static_cast<int>(strlen(text)) : 0);
}

ChPair& ChPair::trimmed() {
    if (begin == nullptr || end <= begin) return *this;
    while (begin < end && *begin == ' ') ++begin;
    while (end > begin && end[-1] == ' ') --end;
    return *this;
}

bool ChPair::split(ChPair& left, char separator, ChPair& right) const {
    const char* at = strfind(begin, length(), separator);
    if (at == nullptr) return false;
    ChPair whole = *this;  // left or right may be this span itself
    left = ChPair(whole.begin, at);
    right = ChPair(at + 1, whole.end);
    return true;
}
