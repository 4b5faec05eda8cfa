// PKCS#12 files from outside, read around a transparent stand-in for the
// password cryptography (every MAC verifies, "decryption" hands the bytes on),
// so that the fuzzer reaches every structure inside. A file that reads is
// written and must read again with the same bags.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pkcs12_helper.h"

namespace {

class PassThrough : public pbe_crypto_t {
public:
    bool verify_mac(const pkcs12_mac_t&, const uint8_t*, uint32_t) override { return true; }
    bool make_mac(const uint8_t*, uint32_t, pkcs12_mac_t& mac) override {
        mac.digest = view(kMac);
        mac.salt = view(kSalt);
        mac.iterations = 1;
        return true;
    }
    bool decrypt(const pkcs5_pbe_gost_t&, const uint8_t* data, uint32_t len, std::string& plain) override {
        // The plaintext is a complete OCTET STRING around the bytes.
        plain.clear();
        plain.push_back(0x04);
        if (len < 128) {
            plain.push_back(static_cast<char>(len));
        } else {
            plain.push_back(static_cast<char>(0x84));
            for (int shift = 24; shift >= 0; shift -= 8) plain.push_back(static_cast<char>(len >> shift));
        }
        plain.append(reinterpret_cast<const char*>(data), len);
        return true;
    }
    bool encrypt(const uint8_t* data, uint32_t len, pkcs5_pbe_gost_t& pbe, std::string& cipher) override {
        uint32_t clen = 0;
        const uint8_t* content = asn1_read_tag(asn_tag_t::OCTET_STRING, data, len, &clen);
        if (content == nullptr) return false;
        pbe.salt = view(kSalt);
        pbe.iv = view(kSalt);
        pbe.iterations = 1;
        cipher.assign(reinterpret_cast<const char*>(content), clen);
        return true;
    }

private:
    static blob_t view(const std::string& s) {
        blob_t b;
        b.length = static_cast<uint32_t>(s.size());
        b.data = reinterpret_cast<const uint8_t*>(s.data());
        return b;
    }
    const std::string kMac = "MAC", kSalt = "SALTSALT";
};

std::string bytes(const blob_t& b) {
    return b.length ? std::string(reinterpret_cast<const char*>(b.data), b.length) : "";
}

bool sameBags(const std::vector<pkcs12_bag_t>& a, const std::vector<pkcs12_bag_t>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].type != b[i].type || bytes(a[i].data) != bytes(b[i].data) ||
            bytes(a[i].friendly_name) != bytes(b[i].friendly_name) ||
            bytes(a[i].local_key_id) != bytes(b[i].local_key_id))
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    if (size != 0) memcpy(copy.get(), data, size);
    PassThrough crypto;
    pkcs12_easy_t p12;
    if (!asn_read_pkcs12_easy(copy.get(), static_cast<uint32_t>(size), crypto, p12)) return 0;
    std::string written;
    if (!asn_write_pkcs12_easy(p12, crypto, written)) return 0;
    pkcs12_easy_t back;
    if (!asn_read_pkcs12_easy(written.data(), static_cast<uint32_t>(written.size()), crypto, back)) abort();
    if (!sameBags(p12.open_bags, back.open_bags) || !sameBags(p12.protected_bags, back.protected_bags)) abort();
    return 0;
}
