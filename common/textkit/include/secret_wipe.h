// Wiping secrets (PINs, key material) from memory before it is given back, so
// that a freed buffer does not keep them (header-only, part of the text builders).
#pragma once

#include <string.h>

#include <string>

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

}  // namespace secret
