// GOST R 34.11-2012 (RFC 6986), 256- and 512-bit results.
#pragma once

#include <cstdint>

// A 512-bit value, least significant 64-bit word (and byte) first.
struct UInt512 {
    uint64_t w[8];
};

// The core state: full 64-byte blocks, then one final portion of 0..63 bytes.
class GOST34_11_2012 {
public:
    explicit GOST34_11_2012(int bits);  // 512, or 256 for any other value
    // Exactly 64 bytes is a full block; any other length is the final portion.
    void addPortion(const void* data, unsigned int length);
    // Finishes with an empty final portion if none was given; 64 or 32 bytes.
    const unsigned char* getHash();

private:
    UInt512 h_, N_, sigma_, m_;
    int32_t bits_;
    bool final_;
};

class Hash_GOST_34_11_2012;

class Hash_Calc_GOST_34_11_2012 {
public:
    Hash_Calc_GOST_34_11_2012() : core_(256), buffer_(), buffered_(0) {}
    void Update(const void* data, unsigned int length);
    void FinalizeHash(Hash_GOST_34_11_2012& out);

private:
    GOST34_11_2012 core_;
    unsigned char buffer_[64];
    unsigned buffered_;
};

class Hash_GOST_34_11_2012 {
public:
    static const unsigned int Size = 32;

    Hash_GOST_34_11_2012() : bytes_() {}
    Hash_GOST_34_11_2012(const void* data, unsigned int length);
    Hash_GOST_34_11_2012(Hash_Calc_GOST_34_11_2012& calc, bool inPlace);

    void ToCSTR(char* out, bool upperCase) const;  // 65 bytes
    bool Check(const char* text, bool upperCase) const;
    bool operator==(const Hash_GOST_34_11_2012& other) const;
    const unsigned char* bytes() const { return bytes_; }

private:
    friend class Hash_Calc_GOST_34_11_2012;
    unsigned char bytes_[Size];
};

// One-step digest; bits 512 writes 64 bytes, anything else 32 (256 bits).
extern "C" void gost_34_11_2012(const void* data, unsigned int length, void* out, int bits);
