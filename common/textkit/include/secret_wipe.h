// Wiping secrets (PINs, key material) from memory before it is given back, so
// that a freed buffer does not keep them (header-only, part of the text builders).
#pragma once

#include <string.h>

#include <memory>
#include <string>
#include <string_view>

namespace secret {

// Overwrites `length` bytes at `data` with zeros; the compiler may not drop it.
inline void wipe(void* data, size_t length) {
    if (data != nullptr && length != 0) explicit_bzero(data, length);
}

// Zeros the text's bytes, then empties it.
inline void wipe(std::string& text) {
    wipe(text.data(), text.size());
    text.clear();
}

// Wipes a text when the scope ends, on every path out of it.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) : text_(text) {}
    ~WipeOnExit() { wipe(text_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& text_;
};

// An allocator that zeros every block before handing it back to `Base`: a
// buffer left behind when a text grows keeps nothing.
template <class T, class Base = std::allocator<T>>
class WipingAllocator : public Base {
public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other = WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
    };

    WipingAllocator() = default;
    template <class U, class B>
    WipingAllocator(const WipingAllocator<U, B>& other) : Base(static_cast<const B&>(other)) {}

    T* allocate(size_t n) { return std::allocator_traits<Base>::allocate(*this, n); }
    void deallocate(T* p, size_t n) {
        wipe(p, n * sizeof(T));
        std::allocator_traits<Base>::deallocate(*this, p, n);
    }
};

template <class T, class B, class U, class C>
bool operator==(const WipingAllocator<T, B>&, const WipingAllocator<U, C>&) {
    return true;
}
template <class T, class B, class U, class C>
bool operator!=(const WipingAllocator<T, B>&, const WipingAllocator<U, C>&) {
    return false;
}

// A secret held as text (a PIN, a preshared key): its whole buffer is zeroed
// when it is destroyed, assigned anew or cleared, and a buffer it grows out of
// is zeroed by its allocator. It converts to no std::string, which could not
// wipe a copy; callers read it through data()/c_str()/view().
template <class Base = std::allocator<char>>
class BasicString {
public:
    using Text = std::basic_string<char, std::char_traits<char>, WipingAllocator<char, Base>>;

    BasicString() = default;
    explicit BasicString(std::string_view text) { text_.assign(text.data(), text.size()); }
    BasicString(const char* data, size_t length) { text_.assign(data, length); }
    BasicString(const BasicString& other) : text_(other.text_) {}
    // Moving copies and wipes the source: a short text sits in the object itself,
    // which a plain move would leave as it was.
    BasicString(BasicString&& other) : text_(other.text_) { other.clear(); }
    ~BasicString() { wipeBuffer(); }

    BasicString& operator=(const BasicString& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    BasicString& operator=(BasicString&& other) {
        if (this != &other) {
            assign(other.view());
            other.clear();
        }
        return *this;
    }
    BasicString& operator=(std::string_view text) {
        assign(text);
        return *this;
    }

    // The old value is zeroed before the new one is written.
    void assign(std::string_view text) {
        wipeBuffer();
        text_.assign(text.data(), text.size());
    }
    void clear() {
        wipeBuffer();
        text_.clear();
    }

    const char* data() const { return text_.data(); }
    const char* c_str() const { return text_.c_str(); }
    size_t size() const { return text_.size(); }
    size_t capacity() const { return text_.capacity(); }
    bool empty() const { return text_.empty(); }
    std::string_view view() const { return std::string_view(text_.data(), text_.size()); }

    friend bool operator==(const BasicString& a, const BasicString& b) { return a.view() == b.view(); }
    friend bool operator!=(const BasicString& a, const BasicString& b) { return a.view() != b.view(); }
    friend bool operator==(const BasicString& a, std::string_view b) { return a.view() == b; }
    friend bool operator!=(const BasicString& a, std::string_view b) { return a.view() != b; }

private:
    // The bytes past the end count too: a shorter value written over a longer
    // one leaves the tail of the old one there. Growing to the capacity does
    // not reallocate.
    void wipeBuffer() {
        text_.resize(text_.capacity());
        wipe(&text_[0], text_.size());
        text_.resize(0);
    }

    Text text_;
};

using String = BasicString<>;

}  // namespace secret
