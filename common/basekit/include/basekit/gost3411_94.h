// GOST R 34.11-94 with the CryptoPro hash parameters (RFC 4357).
// Every Update pads its own tail to a whole block, so only a message fed in one
// call (or in calls of whole 32-byte blocks but the last) hashes as the standard says.
#pragma once

#include <cstdint>

class HashGOST3411;

class HashGOST3411_Calc {
public:
    HashGOST3411_Calc() { Reset(); }
    void Reset();
    void Update(const void* data, unsigned int length);
    // Takes the length step into H: the calculator is spent afterwards.
    void FinalizeHash(HashGOST3411& out);

private:
    unsigned char H_[32];
    unsigned char sigma_[32];  // control sum, least significant byte first
    uint32_t length_;          // bytes, wrapping
};

class HashGOST3411 {
public:
    static const unsigned int Size = 32;

    HashGOST3411() : bytes_() {}
    HashGOST3411(const void* data, unsigned int length);
    HashGOST3411(HashGOST3411_Calc& calc, bool inPlace);

    void ToCSTR(char* out, bool upperCase) const;  // 65 bytes
    bool Check(const char* text, bool upperCase) const;
    bool operator==(const HashGOST3411& other) const;
    const unsigned char* bytes() const { return bytes_; }

    // Digest of a NUL-terminated text as 64 upper-case digits; texts shorter than
    // 32 characters (and null) are hashed as 32 bytes padded with zeros.
    static char* calc(const char* text, char* out);

private:
    friend class HashGOST3411_Calc;
    unsigned char bytes_[Size];
};
