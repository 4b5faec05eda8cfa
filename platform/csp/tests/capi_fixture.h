// Shared pieces of the CryptoAPI tests of the stand-in: a clean world per
// test, handles that release themselves, and the calls most tests make.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csp/capi.h"
#include "csp/testbed.h"
#include "gost_oracle.h"

namespace csptest {

struct Prov {
    HCRYPTPROV h = 0;
    Prov() = default;
    explicit Prov(HCRYPTPROV v) : h(v) {}
    Prov(const Prov&) = delete;
    Prov& operator=(const Prov&) = delete;
    ~Prov() {
        if (h != 0) CryptReleaseContext(h, 0);
    }
};

struct Key {
    HCRYPTKEY h = 0;
    Key() = default;
    explicit Key(HCRYPTKEY v) : h(v) {}
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (h != 0) CryptDestroyKey(h);
    }
};

struct Hash {
    HCRYPTHASH h = 0;
    Hash() = default;
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    ~Hash() {
        if (h != 0) CryptDestroyHash(h);
    }
};

inline const BYTE* B(const Bytes& b) { return reinterpret_cast<const BYTE*>(b.data()); }
inline BYTE* B(Bytes& b) { return reinterpret_cast<BYTE*>(&b[0]); }

class CapiTest : public ::testing::Test {
protected:
    void SetUp() override { csptestbed::Reset(); }
    void TearDown() override { csptestbed::Reset(); }

    // A verification context of the type.
    static HCRYPTPROV Verify(DWORD type = PROV_GOST_2001_DH) {
        HCRYPTPROV h = 0;
        EXPECT_TRUE(CryptAcquireContextA(&h, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
            << std::hex << GetLastError();
        return h;
    }
    // A context of a container; 0 (and the error in `error`) when it fails.
    static HCRYPTPROV Open(const std::string& name, DWORD flags = 0, DWORD type = PROV_GOST_2001_DH,
                           DWORD* error = nullptr) {
        HCRYPTPROV h = 0;
        const BOOL ok = CryptAcquireContextA(&h, name.c_str(), nullptr, type, flags);
        if (error != nullptr) *error = ok ? 0 : GetLastError();
        return ok ? h : 0;
    }
    // The value of a provider parameter read by the two-call rule.
    static Bytes ProvParam(HCRYPTPROV h, DWORD param, DWORD flags = 0) {
        DWORD n = 0;
        if (!CryptGetProvParam(h, param, nullptr, &n, flags)) return {};
        Bytes out(n, '\0');
        if (!CryptGetProvParam(h, param, B(out), &n, flags)) return {};
        out.resize(n);
        return out;
    }
    static std::string ProvText(HCRYPTPROV h, DWORD param) {
        Bytes b = ProvParam(h, param);
        return b.empty() ? std::string() : std::string(b.c_str());
    }
    static Bytes KeyParam(HCRYPTKEY k, DWORD param) {
        DWORD n = 0;
        if (!CryptGetKeyParam(k, param, nullptr, &n, 0)) return {};
        Bytes out(n, '\0');
        if (!CryptGetKeyParam(k, param, B(out), &n, 0)) return {};
        out.resize(n);
        return out;
    }
    static Bytes Export(HCRYPTKEY k, HCRYPTKEY exp, DWORD type) {
        DWORD n = 0;
        if (!CryptExportKey(k, exp, type, 0, nullptr, &n)) return {};
        Bytes out(n, '\0');
        if (!CryptExportKey(k, exp, type, 0, B(out), &n)) return {};
        out.resize(n);
        return out;
    }
    // A symmetric key holding exactly these 32 bytes: the value of a hash
    // object, derived (as the PKCS#11 module makes its cipher keys).
    static HCRYPTKEY KeyOfBytes(HCRYPTPROV prov, const Bytes& bytes, DWORD flags = CRYPT_EXPORTABLE) {
        Hash h;
        HCRYPTKEY k = 0;
        EXPECT_TRUE(CryptCreateHash(prov, CALG_GR3411, 0, 0, &h.h));
        EXPECT_TRUE(CryptSetHashParam(h.h, HP_HASHVAL, B(bytes), 0));
        EXPECT_TRUE(CryptDeriveKey(prov, CALG_G28147, h.h, flags, &k)) << std::hex << GetLastError();
        return k;
    }
    static void SetDword(HCRYPTKEY k, DWORD param, DWORD v) {
        EXPECT_TRUE(CryptSetKeyParam(k, param, reinterpret_cast<const BYTE*>(&v), 0)) << std::hex << GetLastError();
    }
    // Runs CryptEncrypt or CryptDecrypt over the data in the given pieces, the
    // last one final.
    static Bytes Crypt(HCRYPTKEY k, const Bytes& data, bool encrypt, size_t piece) {
        Bytes out;
        for (size_t at = 0; at < data.size() || (at == 0 && data.empty()); at += piece) {
            const size_t n = std::min(piece, data.size() - at);
            const bool final = at + n >= data.size();
            Bytes part = data.substr(at, n);
            part.resize(n + 16);
            DWORD len = DWORD(n);
            const BOOL ok = encrypt ? CryptEncrypt(k, 0, final, 0, B(part), &len, DWORD(part.size()))
                                    : CryptDecrypt(k, 0, final, 0, B(part), &len);
            EXPECT_TRUE(ok) << std::hex << GetLastError();
            out += part.substr(0, len);
            if (data.empty()) break;
        }
        return out;
    }
};

}  // namespace csptest
