// Bag: growable byte buffer with one cursor.
#include "textkit/bag.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "bounded_format.h"
#include "textkit/charr.h"
#include "textkit/vectors.h"

Bag::Bag(const void* data, int length) {
    if (data != nullptr && length > 0) {
        buffer_ = new char[length];
        memcpy(buffer_, data, length);
        capacity_ = size_ = length;
    }
}

Bag::Bag(const Bag& other) { *this = other; }

Bag& Bag::operator=(const Bag& other) {
    if (this == &other) return *this;
    clear();
    if (other.size_ > 0) {
        buffer_ = new char[other.size_];
        memcpy(buffer_, other.buffer_, other.size_);
        capacity_ = size_ = other.size_;
    }
    position_ = other.position_ <= size_ ? other.position_ : size_;
    return *this;
}

void Bag::clear() {
    delete[] buffer_;
    buffer_ = nullptr;
    capacity_ = position_ = size_ = 0;
}

void Bag::setBufferSize(int n) {
    if (n == capacity_) return;
    if (n <= 0) {
        clear();
        return;
    }
    char* buffer = new char[n];
    int keep = size_ < n ? size_ : n;
    if (keep > 0) memcpy(buffer, buffer_, keep);
    delete[] buffer_;
    buffer_ = buffer;
    capacity_ = n;
    if (size_ > n) size_ = n;
}

int Bag::getOptimalSize(int n) {
    if (n <= 256) return (n + 15) & ~15;
    if (n <= 4096) return (n + 255) & ~255;
    return (n + 4095) & ~4095;
}

void Bag::expand(int n) {
    if (capacity_ < n) setBufferSize(getOptimalSize(n));
}

void Bag::setBuffer(char* data, int size, int capacity) {
    if (data == buffer_) buffer_ = nullptr;  // adopting our own buffer must not free it
    clear();
    if (size < 0) size = 0;
    if (capacity < size) capacity = size;
    buffer_ = data;
    size_ = size;
    capacity_ = data != nullptr ? capacity : 0;
    if (data == nullptr) size_ = 0;
}

char* Bag::steal(int& size) {
    size = size_;
    char* data = buffer_;
    if (size_ == 0) {
        delete[] data;
        data = nullptr;
    }
    buffer_ = nullptr;
    capacity_ = position_ = size_ = 0;
    return data;
}

void Bag::stealFrom(Bag& other) {
    if (&other == this) return;
    delete[] buffer_;
    buffer_ = other.buffer_;
    capacity_ = other.capacity_;
    position_ = other.position_;
    size_ = other.size_;
    other.buffer_ = nullptr;
    other.capacity_ = other.position_ = other.size_ = 0;
}

bool Bag::operator==(const Bag& other) const {
    return size_ == other.size_ && (size_ == 0 || memcmp(buffer_, other.buffer_, size_) == 0);
}

void Bag::setPosition(int position) {
    if (position < 0 || position > size_) throw Exception();
    position_ = position;
}

int Bag::alignUp(int position, int align) {
    if (align <= 1) return position;
    return (position + align - 1) / align * align;
}

// Makes room for length bytes at offset at, zero-filling any gap behind the data,
// and ends the data after them.
char* Bag::reserve(int at, int length) {
    if (length < 0) throw Exception();
    expand(at + length);
    if (at > size_) memset(buffer_ + size_, 0, at - size_);
    position_ = size_ = at + length;
    return buffer_ + at;
}

// Copies src into the reserved bytes; src may lie in our own buffer, which reserve can move.
void Bag::copyIn(int at, const void* src, int length) {
    const char* from = static_cast<const char*>(src);
    const bool own = buffer_ != nullptr && from >= buffer_ && from < buffer_ + capacity_;
    const long offset = own ? from - buffer_ : 0;
    char* to = reserve(at, length);
    if (length > 0) memmove(to, own ? buffer_ + offset : from, length);
}

void Bag::putData(const void* src, int length) { copyIn(position_, src, length); }

char* Bag::putDataPtr(int length) { return reserve(position_, length); }

char* Bag::putDataPtrAligned(int length, int align) { return reserve(alignUp(position_, align), length); }

void Bag::putDataAligned(const void* src, int length, int align) { copyIn(alignUp(position_, align), src, length); }

void Bag::putString(const char* text) {
    if (text == nullptr) text = "";
    putData(text, static_cast<int>(strlen(text)) + 1);
}

void Bag::putStringNZ(const char* text) {
    if (text != nullptr) putData(text, static_cast<int>(strlen(text)));
}

void Bag::putFormatStringNZ(const char* fmt, ...) {
    char buffer[textkit_detail::kFormatBufferSize];
    va_list args;
    va_start(args, fmt);
    textkit_detail::formatBounded(buffer, fmt, args);
    va_end(args);
    putStringNZ(buffer);
}

Bag& Bag::operator<<(const Bag& counted) {
    Bag copy;
    const Bag& source = &counted == this ? (copy = counted) : counted;
    putWord(source.size_);
    putData(source.buffer_, source.size_);
    return *this;
}

Bag& Bag::operator<<(const ChPair& span) {
    char* at = putDataPtr(span.length() + 1);
    if (span.length() > 0) memcpy(at, span.begin, span.length());
    at[span.length()] = 0;
    return *this;
}

Bag& Bag::operator<<(const StringVector<char>& strings) {
    putWord(strings.count());
    for (int i = 0; i < strings.count(); ++i) putString(strings[i]);
    return *this;
}

int Bag::markBeginOfBlock() {
    putWord(0);
    return position_;
}

int Bag::markEndOfBlock(int start) {
    if (start < 4 || start > position_) throw Exception();
    int32_t length = position_ - start;
    memcpy(buffer_ + start - 4, &length, 4);
    return length;
}

char* Bag::insSpace(int at, int n) {
    if (at < 0 || at > size_ || n < 0) throw Exception();
    if (n == 0) return buffer_ != nullptr ? buffer_ + at : nullptr;
    expand(size_ + n);
    memmove(buffer_ + at + n, buffer_ + at, size_ - at);
    size_ += n;
    if (position_ >= at) position_ += n;
    return buffer_ + at;
}

void Bag::delSpace(int at, int n) {
    if (at < 0 || n < 0 || at + n > size_) throw Exception();
    memmove(buffer_ + at, buffer_ + at + n, size_ - at - n);
    size_ -= n;
    if (position_ >= at + n)
        position_ -= n;
    else if (position_ > at)
        position_ = at;  // a cursor inside the removed range goes to its start
}

// The offset after a read of length bytes at offset at, or a throw.
int Bag::checkedRead(int at, int length) const {
    if (length < 0 || at < 0 || at > size_ || length > size_ - at) throw Exception();
    return at + length;
}

void Bag::getData(void* dst, int length) {
    const char* src = getDataPtr(length);
    if (length > 0) memcpy(dst, src, length);
}

const char* Bag::getDataPtr(int length) {
    int start = position_;
    position_ = checkedRead(start, length);
    return buffer_ + start;
}

const char* Bag::getDataPtrAligned(int length, int align) {
    int start = alignUp(position_, align);
    position_ = checkedRead(start, length);
    return buffer_ + start;
}

void Bag::getDataAligned(void* dst, int length, int align) {
    const char* src = getDataPtrAligned(length, align);
    if (length > 0) memcpy(dst, src, length);
}

int32_t Bag::getWord() {
    int32_t word;
    getDataAligned(&word, 4, 4);
    return word;
}

const char* Bag::getStringPtr() {
    if (position_ >= size_) throw Exception();
    const void* nul = memchr(buffer_ + position_, 0, size_ - position_);
    if (nul == nullptr) throw Exception();
    const char* text = buffer_ + position_;
    position_ = static_cast<int>(static_cast<const char*>(nul) - buffer_) + 1;
    return text;
}

Bag& Bag::operator>>(Bag& counted) {
    int saved = position_;
    int32_t length = getWord();
    const char* bytes;
    try {
        bytes = getDataPtr(length);
    } catch (...) {
        position_ = saved;
        throw;
    }
    if (&counted == this) return *this;
    counted.clear();
    if (length > 0) {
        counted.buffer_ = new char[length];
        memcpy(counted.buffer_, bytes, length);
        counted.capacity_ = counted.size_ = length;
    }
    return *this;
}

Bag& Bag::operator>>(StringVector<char>& strings) {
    int saved = position_;
    try {
        int32_t n = getWord();
        if (n < 0) throw Exception();
        // Check the whole list first so that a short one appends nothing.
        for (int32_t i = 0; i < n; ++i) getStringPtr();
        position_ = saved;
        getWord();
        for (int32_t i = 0; i < n; ++i) strings.appendCopy(getStringPtr());
    } catch (...) {
        position_ = saved;
        throw;
    }
    return *this;
}

int Bag::beginBlock() {
    int saved = position_;
    int32_t length = getWord();
    if (length < 0 || length > size_ - position_) {
        position_ = saved;
        throw Exception();
    }
    int outer = size_;
    size_ = position_ + length;
    return outer;
}

void Bag::endBlock(int savedSize) {
    if (position_ != size_ || savedSize < size_ || savedSize > capacity_) throw Exception();
    size_ = savedSize;
}

void Bag::passBlock(int savedSize) {
    if (savedSize < size_ || savedSize > capacity_) throw Exception();
    position_ = size_;
    size_ = savedSize;
}
