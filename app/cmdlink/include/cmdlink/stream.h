// Positional encoding of every bridge payload. Fields follow one another with
// no names, tags or padding; writer and reader agree on the order by module and
// command id. Integers are written in host byte order at the width of their C++
// type (use the fixed-width types: int32_t for a 32-bit field, int64_t for a
// 64-bit one), enumerations as 32 bits, bools as one byte, strings and
// containers behind a 32-bit length or count.
//
// Records either provide stream operators or one member template
//     template <class S> void sync(S& s) { s & field1 & field2; }
// that lists their fields once for both directions.
//
// A read past the end of the payload throws CommandStreamError, and so does a
// payload whose decoding would allocate more than its own size plus
// kDecodedOverhead (a frame of empty strings would otherwise make a reader
// build about eight times its size in objects).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "secret_wipe.h"

// The text of the payload error.
#define COMMAND_STREAM_ERROR "CommandStreamError"

// What a payload read throws: the payload ended before the field, or its
// decoding passed the memory one frame may make its reader allocate.
class CommandStreamError : public std::runtime_error {
public:
    CommandStreamError() : std::runtime_error(COMMAND_STREAM_ERROR) {}
};

namespace cmdlink_detail {

template <class T, class = void>
struct HasSync : std::false_type {};

struct SyncProbe {
    template <class U>
    SyncProbe& operator&(U&) {
        return *this;
    }
};
template <class T>
struct HasSync<T, std::void_t<decltype(std::declval<T&>().sync(std::declval<SyncProbe&>()))>> : std::true_type {};

// The fewest bytes one element can take on the wire, so that a count read from
// a payload can be checked against the bytes that remain before anything is
// allocated for it.
template <class T>
struct MinWireSize {
    static constexpr uint32_t value = std::is_enum<T>::value ? 4 : std::is_arithmetic<T>::value ? sizeof(T) : 1;
};
template <>
struct MinWireSize<std::string> {
    static constexpr uint32_t value = 4;
};
template <class T, class A>
struct MinWireSize<std::vector<T, A>> {
    static constexpr uint32_t value = 4;
};
template <class T, class A>
struct MinWireSize<std::list<T, A>> {
    static constexpr uint32_t value = 4;
};
template <class A, class B>
struct MinWireSize<std::pair<A, B>> {
    static constexpr uint32_t value = MinWireSize<A>::value + MinWireSize<B>::value;
};

}  // namespace cmdlink_detail

class CommandStreamOut;
class CommandStreamIn;

// Declared before the streams so that records' sync members find them.
template <class A, class B>
CommandStreamOut& operator<<(CommandStreamOut& out, const std::pair<A, B>& value);
template <class A, class B>
CommandStreamIn& operator>>(CommandStreamIn& in, std::pair<A, B>& value);
template <class T, class Alloc>
CommandStreamOut& operator<<(CommandStreamOut& out, const std::vector<T, Alloc>& items);
template <class T, class Alloc>
CommandStreamIn& operator>>(CommandStreamIn& in, std::vector<T, Alloc>& items);
template <class T, class Alloc>
CommandStreamOut& operator<<(CommandStreamOut& out, const std::list<T, Alloc>& items);
template <class T, class Alloc>
CommandStreamIn& operator>>(CommandStreamIn& in, std::list<T, Alloc>& items);

class CommandStreamOut {
public:
    explicit CommandStreamOut(std::string& destination) : out_(destination) {}

    template <class T, std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value, int> = 0>
    CommandStreamOut& operator<<(T value) {
        out_.append(reinterpret_cast<const char*>(&value), sizeof(T));
        return *this;
    }
    template <class T, std::enable_if_t<std::is_enum<T>::value, int> = 0>
    CommandStreamOut& operator<<(T value) {
        return *this << static_cast<int32_t>(value);
    }
    CommandStreamOut& operator<<(bool value) {
        out_.push_back(value ? '\1' : '\0');
        return *this;
    }
    CommandStreamOut& operator<<(const char* text) { return writeBytes(text, std::strlen(text)); }
    CommandStreamOut& operator<<(const std::string& text) { return writeBytes(text.data(), text.size()); }

    // Appends raw bytes without a length word.
    CommandStreamOut& appendRaw(const void* data, size_t n) {
        out_.append(static_cast<const char*>(data), n);
        return *this;
    }

    // Records with a sync member; containers and pairs have free operators below.
    template <class T, std::enable_if_t<cmdlink_detail::HasSync<T>::value, int> = 0>
    CommandStreamOut& operator<<(const T& record) {
        const_cast<T&>(record).sync(*this);  // writing only reads the fields
        return *this;
    }

    template <class T>
    CommandStreamOut& operator&(const T& value) {
        return *this << value;
    }

private:
    CommandStreamOut& writeBytes(const char* data, size_t n) {
        *this << static_cast<uint32_t>(n);
        out_.append(data, n);
        return *this;
    }

    std::string& out_;
};

class CommandStreamIn {
public:
    // Memory a payload may make its reader allocate beyond its own size.
    static constexpr uint64_t kDecodedOverhead = 64u * 1024 * 1024;

    // `decodedCap`: the bytes that strings and containers decoded from this
    // payload may take in memory together.
    CommandStreamIn(const void* data, uint32_t size, uint64_t decodedCap)
        : size_(size), pos_(0), data_(static_cast<const char*>(data)), decodedCap_(decodedCap) {}
    CommandStreamIn(const void* data, uint32_t size) : CommandStreamIn(data, size, size + kDecodedOverhead) {}
    explicit CommandStreamIn(const std::string& payload)
        : CommandStreamIn(payload.data(), static_cast<uint32_t>(payload.size())) {}

    template <class T, std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value, int> = 0>
    CommandStreamIn& operator>>(T& value) {
        std::memcpy(&value, take(sizeof(T)), sizeof(T));
        return *this;
    }
    template <class T, std::enable_if_t<std::is_enum<T>::value, int> = 0>
    CommandStreamIn& operator>>(T& value) {
        int32_t raw;
        *this >> raw;
        value = static_cast<T>(raw);
        return *this;
    }
    // Only the byte 1 reads as true.
    CommandStreamIn& operator>>(bool& value) {
        value = *take(1) == 1;
        return *this;
    }
    CommandStreamIn& operator>>(std::string& text) {
        const std::string_view bytes = takeText();
        text.assign(bytes.data(), bytes.size());
        return *this;
    }
    // A secret (a PIN) read straight into its wiping holder: no copy of it is
    // made on the way. The payload itself is its owner's to wipe.
    template <class A>
    CommandStreamIn& operator>>(secret::BasicString<A>& text) {
        text.assign(takeText());
        return *this;
    }
    template <class T, std::enable_if_t<cmdlink_detail::HasSync<T>::value, int> = 0>
    CommandStreamIn& operator>>(T& record) {
        record.sync(*this);
        return *this;
    }

    template <class T>
    CommandStreamIn& operator&(T& value) {
        return *this >> value;
    }

    // Reads a container count and refuses one that the remaining bytes cannot
    // hold; `elementSize` bytes of memory per element are charged at once.
    template <class Element>
    uint32_t readCount(size_t elementSize = sizeof(Element)) {
        uint32_t count;
        *this >> count;
        if (count > remaining() / cmdlink_detail::MinWireSize<Element>::value) fail();
        charge(static_cast<uint64_t>(count) * elementSize);
        return count;
    }

    // Accounts for memory the decoding is about to allocate; past the cap the
    // read fails before anything is allocated.
    void charge(uint64_t bytes) {
        if (bytes > decodedCap_ - decoded_) fail();
        decoded_ += bytes;
    }

    uint32_t size() const { return size_; }
    uint32_t position() const { return pos_; }
    uint32_t remaining() const { return pos_ >= size_ ? 0 : size_ - pos_; }
    uint64_t decoded() const { return decoded_; }

private:
    // Advances first, then checks, as every read does; returns the bytes taken.
    const char* take(uint32_t n) {
        uint64_t next = static_cast<uint64_t>(pos_) + n;
        const char* at = data_ + pos_;
        if (next > size_) {
            pos_ = next > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(next);
            fail();
        }
        pos_ = static_cast<uint32_t>(next);
        return at;
    }
    // A text's bytes: its 32-bit length, then that many bytes, charged as decoded.
    std::string_view takeText() {
        uint32_t n;
        *this >> n;
        const char* bytes = take(n);
        charge(n);
        return std::string_view(bytes, n);
    }
    [[noreturn]] static void fail() { throw CommandStreamError(); }

    uint32_t size_;
    uint32_t pos_;
    const char* data_;
    uint64_t decodedCap_;
    uint64_t decoded_ = 0;
};

template <class A, class B>
CommandStreamOut& operator<<(CommandStreamOut& out, const std::pair<A, B>& value) {
    return out << value.first << value.second;
}
template <class A, class B>
CommandStreamIn& operator>>(CommandStreamIn& in, std::pair<A, B>& value) {
    return in >> value.first >> value.second;
}

template <class T, class Alloc>
CommandStreamOut& operator<<(CommandStreamOut& out, const std::vector<T, Alloc>& items) {
    out << static_cast<uint32_t>(items.size());
    for (const T& item : items) out << item;
    return out;
}
template <class T, class Alloc>
CommandStreamIn& operator>>(CommandStreamIn& in, std::vector<T, Alloc>& items) {
    uint32_t count = in.readCount<T>();
    items.clear();
    items.resize(count);
    for (T& item : items) in >> item;
    return in;
}

template <class T, class Alloc>
CommandStreamOut& operator<<(CommandStreamOut& out, const std::list<T, Alloc>& items) {
    out << static_cast<uint32_t>(items.size());
    for (const T& item : items) out << item;
    return out;
}
template <class T, class Alloc>
CommandStreamIn& operator>>(CommandStreamIn& in, std::list<T, Alloc>& items) {
    // A list node holds the element and two links.
    uint32_t count = in.readCount<T>(sizeof(T) + 2 * sizeof(void*));
    items.clear();
    items.resize(count);
    for (T& item : items) in >> item;
    return in;
}
