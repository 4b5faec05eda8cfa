// Owned UTF-8 and UTF-16 texts (ChArr, ChArr16) and the borrowed span ChPair.
#pragma once

#include <stdarg.h>
#include <string.h>

#include "textkit/strutil.h"

// One NUL-terminated UTF-8 text allocated with new[], or null.
class ChArr {
public:
    ChArr() = default;
    ChArr(const char* text) { *this = text; }
    explicit ChArr(const utf16ch_t* text) { *this = text; }
    ChArr(const ChArr& other) { *this = other; }
    ChArr(ChArr&& other) noexcept : text_(other.text_) { other.text_ = nullptr; }
    ~ChArr() { delete[] text_; }

    ChArr& operator=(const ChArr& other);
    ChArr& operator=(ChArr&& other) noexcept;
    ChArr& operator=(const char* text);
    ChArr& operator=(const utf16ch_t* text);
    ChArr& assign(const char* begin, const char* end);
    ChArr& assign(const char* text, int length);
    ChArr& assign(const utf16ch_t* begin, const utf16ch_t* end);
    ChArr& assign(const utf16ch_t* text, int length);
    // Windows-1251 bytes to UTF-8; length 0 gives an empty text, not null.
    ChArr& assign1251(const void* data, int length);

    ChArr& operator+=(const char* text);
    ChArr& operator+=(const ChArr& other) { return *this += other.text_; }
    // Prepends; null or empty changes nothing.
    ChArr& insert(const char* text);
    // Takes other's text and leaves other null.
    void stealFrom(ChArr& other);
    // Formats into 4096 bytes (output cut to 4095) and assigns the result.
    ChArr& format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    ChArr& format_va(const char* fmt, va_list args);

    const char* get() const { return text_; }
    // The text, or "" when null.
    const char* str() const { return text_ != nullptr ? text_ : empty_string; }
    operator const char*() const { return text_; }
    char* data() { return text_; }
    int length() const { return text_ != nullptr ? static_cast<int>(strlen(text_)) : 0; }
    bool isNull() const { return text_ == nullptr; }
    bool empty() const { return text_ == nullptr || *text_ == 0; }
    void clear();
    // Hands the new[] buffer to the caller.
    char* release();
    // Adopts a new[] buffer.
    void adopt(char* text);

private:
    void replace(char* text);
    char* text_ = nullptr;
};

// One NUL-terminated text of UTF-16 units allocated with new[], or null.
class ChArr16 {
public:
    ChArr16() = default;
    ChArr16(const utf16ch_t* text) { *this = text; }
    explicit ChArr16(const char* text) { *this = text; }
    ChArr16(const ChArr16& other) { *this = other; }
    ~ChArr16() { delete[] text_; }

    ChArr16& operator=(const ChArr16& other);
    ChArr16& operator=(const utf16ch_t* text);
    ChArr16& operator=(const char* text);
    ChArr16& assign(const utf16ch_t* begin, const utf16ch_t* end);
    ChArr16& assign(const utf16ch_t* text, int length);

    const utf16ch_t* get() const { return text_; }
    operator const utf16ch_t*() const { return text_; }
    int length() const { return strlen_utf16(text_); }
    bool isNull() const { return text_ == nullptr; }

private:
    void replace(utf16ch_t* text);
    utf16ch_t* text_ = nullptr;
};

// A borrowed span [begin, end) into text owned elsewhere; an empty span may be two nulls.
struct ChPair {
    const char* begin = nullptr;
    const char* end = nullptr;

    ChPair() = default;
    ChPair(const char* b, const char* e) : begin(b), end(e) {}
    ChPair(const char* text) { *this = text; }
    ChPair& operator=(const char* text);
    ChPair& operator=(const ChArr& text) { return *this = text.get(); }

    int length() const { return begin != nullptr && end > begin ? static_cast<int>(end - begin) : 0; }
    bool empty() const { return length() == 0; }
    bool equals(const char* text) const;
    // Removes spaces (0x20 only) from both ends in place.
    ChPair& trimmed();
    // Splits at the first separator; false when there is none.
    bool split(ChPair& left, char separator, ChPair& right) const;
};
