// MD5 (RFC 1321): a running calculator and the finished 16-byte digest.
#pragma once

#include <cstdint>

class HashMD5;

class HashMD5_Calc {
public:
    HashMD5_Calc() { Reset(); }
    void Reset();
    void Update(const void* data, unsigned int length);
    // Finishes this calculator; it is spent afterwards.
    void FinalizeHash(HashMD5& out);

private:
    void compress(const unsigned char block[64]);

    unsigned char buffer_[64];
    uint32_t bitCount_[2];  // low word first
    uint32_t state_[4];
};

class HashMD5 {
public:
    static const unsigned int Size = 16;

    HashMD5() : bytes_() {}
    HashMD5(const void* data, unsigned int length);
    // inPlace false finishes a copy, so the calculator can go on.
    HashMD5(HashMD5_Calc& calc, bool inPlace);

    void ToCSTR(char* out, bool upperCase) const;  // 33 bytes
    bool Check(const char* text, bool upperCase) const;
    bool operator==(const HashMD5& other) const;
    const unsigned char* bytes() const { return bytes_; }

private:
    friend class HashMD5_Calc;
    unsigned char bytes_[Size];
};
