// Text builders for log and diagnostic text: a buffer with an inline capacity
// that moves to the heap only when the text outgrows it, and an appending
// writer with typed appends. Texts are never cut.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "hexcodec.h"
#include "ip4text.h"
#include "ip4text.h"

// A text buffer of inline capacity N bytes. length < capacity always holds,
// so there is room for a terminating NUL.
template <unsigned N>
class strbuf_t {
    static_assert(N > 0, "a text buffer needs inline room");

public:
    strbuf_t() = default;
    strbuf_t(const strbuf_t& other) { assign(other); }
    strbuf_t& operator=(const strbuf_t& other) {
        if (this != &other) assign(other);
        return *this;
    }
    ~strbuf_t() {
        if (on_heap()) delete[] storage_;
    }

    // Makes the length n; the storage grows (to n + 32 bytes) when n is not
    // below the capacity, and never shrinks.
    void resize(unsigned n) {
        if (n >= capacity_) {
            if (n > UINT32_MAX - kGrowth) throw std::length_error("strbuf_t: text too long");
            char* grown = new char[n + kGrowth]();
            memcpy(grown, storage_, length_);
            if (on_heap()) delete[] storage_;
            storage_ = grown;
            capacity_ = n + kGrowth;
        }
        length_ = n;
    }

    unsigned size() const { return length_; }
    unsigned length() const { return length_; }
    unsigned capacity() const { return capacity_; }
    char* data() { return storage_; }
    const char* data() const { return storage_; }
    bool on_heap() const { return storage_ != inline_; }

    // The text NUL-terminated.
    char* c_str() {
        storage_[length_] = '\0';
        return storage_;
    }

private:
    static constexpr unsigned kGrowth = 32;

    void assign(const strbuf_t& other) {
        length_ = 0;
        resize(other.length_);
        memcpy(storage_, other.storage_, other.length_);
    }

    char inline_[N];
    uint32_t length_ = 0;
    uint32_t capacity_ = N;
    char* storage_ = inline_;
};

namespace strbuf_detail {

template <unsigned N>
char* terminated(strbuf_t<N>& buffer) {
    return buffer.c_str();
}
inline char* terminated(std::string& buffer) { return buffer.data(); }

template <unsigned N>
size_t storage_size(const strbuf_t<N>& buffer) {
    return buffer.capacity();
}
inline size_t storage_size(const std::string& buffer) { return buffer.capacity() + 1; }

// position + extra, refusing a text longer than a 32-bit length can hold.
inline unsigned end_of(unsigned position, size_t extra) {
    if (extra > UINT32_MAX - position) throw std::length_error("strout_t: text too long");
    return static_cast<unsigned>(position + extra);
}

}  // namespace strbuf_detail

// An appending writer over a buffer B (a strbuf_t or a std::string). The write
// position is the logical length: number appends reserve room first, so the
// buffer's length may stand above it until the next append or c_str().
template <class B>
class strout_t {
public:
    explicit strout_t(B& buffer) : buffer_(&buffer), position_(static_cast<unsigned>(buffer.size())) {}

    strout_t& str(const char* text) { return text != nullptr ? str(text, static_cast<unsigned>(strlen(text))) : *this; }
    strout_t& str(const std::string& text) { return str(text.data(), static_cast<unsigned>(text.size())); }
    strout_t& str(const char* text, unsigned length) {
        if (text == nullptr || length == 0) return *this;
        // The text may lie in this very buffer, which growing can move.
        const char* base = buffer_->data();
        const bool inside = !std::less<const char*>()(text, base) &&
                            std::less<const char*>()(text, base + strbuf_detail::storage_size(*buffer_));
        const size_t offset = static_cast<size_t>(text - base);
        buffer_->resize(strbuf_detail::end_of(position_, length));
        if (inside) text = buffer_->data() + offset;
        const size_t room = buffer_->size() - position_;
        const size_t n = length < room ? length : room;
        memmove(buffer_->data() + position_, text, n);
        return settle(static_cast<unsigned>(n));
    }

    strout_t& u32(unsigned value) { return number(16, "%u", value); }
    strout_t& i32(int value) { return number(16, "%d", value); }
    strout_t& u64(unsigned long long value) { return number(32, "%llu", value); }
    // address in host byte order, most significant byte first.
    strout_t& ip(unsigned address) {
        char text[ip4text::kSize];
        ip4text::formatTo(address, text);
        return number(ip4text::kSize, "%s", text);
    }

    // Two upper-case hexadecimal digits per byte, high nibble first.
    strout_t& hex(const void* data, unsigned length) {
        if (data == nullptr || length == 0) return *this;
        buffer_->resize(strbuf_detail::end_of(position_, 2 * static_cast<size_t>(length)));
        const size_t fit = (buffer_->size() - position_) / 2;
        const size_t n = length < fit ? length : fit;
        hexcodec::encodeTo(data, n, buffer_->data() + position_, hexcodec::Case::Upper);
        return settle(static_cast<unsigned>(2 * n));
    }

    // Ends the text at the position and NUL-terminates it.
    char* c_str() {
        buffer_->resize(position_);
        return strbuf_detail::terminated(*buffer_);
    }

    unsigned position() const { return position_; }

private:
    template <class... Args>
    strout_t& number(unsigned room, const char* format, Args... args) {
        buffer_->resize(strbuf_detail::end_of(position_, room));
        const int written = snprintf(buffer_->data() + position_, room, format, args...);
        if (written <= 0) return *this;
        const unsigned n = static_cast<unsigned>(written) < room ? static_cast<unsigned>(written) : room - 1;
        return settle(n);
    }

    strout_t& settle(unsigned appended) {
        buffer_->resize(position_ + appended);
        position_ = static_cast<unsigned>(buffer_->size());
        return *this;
    }

    B* buffer_;
    unsigned position_;
};

namespace strbuf_detail {
template <unsigned N>
struct owned_buffer {
    strbuf_t<N> owned_;
};
}  // namespace strbuf_detail

// A writer together with the buffer it owns: the usual way to compose a text
// on the stack.
template <unsigned N>
class strbuf_out_t : private strbuf_detail::owned_buffer<N>, public strout_t<strbuf_t<N>> {
public:
    strbuf_out_t() : strout_t<strbuf_t<N>>(this->owned_) {}
    strbuf_out_t(const strbuf_out_t&) = delete;
    strbuf_out_t& operator=(const strbuf_out_t&) = delete;

    strbuf_t<N>& buffer() { return this->owned_; }
    const strbuf_t<N>& buffer() const { return this->owned_; }
};
