// Public keys and signature values from certificates and peers: every reader
// fails or gives views that lie inside the input.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "derkit.h"

namespace {

struct Bounds {
    const uint8_t* begin;
    const uint8_t* end;
    void check(const blob_t& b) const {
        if (b.length == 0) return;
        if (b.data < begin || b.data + b.length > end) abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input's size, so a read past it is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    if (size != 0) memcpy(copy.get(), data, size);
    const uint8_t* der = copy.get();
    const uint32_t len = static_cast<uint32_t>(size);
    const Bounds in{der, der + size};

    asn_pubkey_t key;
    if (asn_read_pubkey(der, len, key)) {
        in.check(key.alg_oid);
        in.check(key.alg_params);
        in.check(key.key_bits);
        PKI_OID_TO_KEY_ALG(key.alg_oid.data, key.alg_oid.length);
        asn_rsa_pubkey_t rsa;
        if (asn_read_rsa_pubkey(key, rsa)) {
            in.check(rsa.modulus);
            in.check(rsa.exponent);
            if (rsa.modulus.length == 0) abort();
        }
        asn_gost_pubkey_t gost;
        if (asn_read_gost_pubkey(key, gost)) {
            in.check(gost.public_key_param_set);
            in.check(gost.digest_param_set);
            in.check(gost.encryption_param_set);
            in.check(gost.public_key);
        }
    }
    asn_dsa_certsign_t sig;
    if (asn_read_dsa_certsign(der, len, sig)) {
        in.check(sig.r);
        in.check(sig.s);
    }
    return 0;
}
