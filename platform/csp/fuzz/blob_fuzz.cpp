// The key-blob parsers on any bytes: each either refuses or gives fields that
// build again into a blob that parses to the same fields.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "csp/blobs.h"

namespace {

bool SameParams(const csp_key_params_t& a, const csp_key_params_t& b) {
    return strcmp(a.sign_oid, b.sign_oid) == 0 && strcmp(a.hash_oid, b.hash_oid) == 0 &&
           strcmp(a.cipher_oid, b.cipher_oid) == 0;
}

void Check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t out[4096];
    csp_public_blob_t pub;
    if (csp_public_blob_parse(data, size, &pub) == 0) {
        Check(pub.key + pub.key_length <= data + size);
        const size_t n = csp_public_blob_build(&pub, out, sizeof out);
        csp_public_blob_t again;
        Check(n != 0 && n <= sizeof out && csp_public_blob_parse(out, n, &again) == 0);
        Check(again.algid == pub.algid && SameParams(again.params, pub.params) && again.key_length == pub.key_length &&
              memcmp(again.key, pub.key, pub.key_length) == 0);
    }
    csp_simple_blob_t simple;
    if (csp_simple_blob_parse(data, size, &simple) == 0) {
        const size_t n = csp_simple_blob_build(&simple, 4, out, sizeof out);
        csp_simple_blob_t again;
        Check(n != 0 && n <= sizeof out && csp_simple_blob_parse(out, n, &again) == 0);
        Check(memcmp(again.encrypted, simple.encrypted, 32) == 0 && memcmp(again.ukm, simple.ukm, 8) == 0 &&
              memcmp(again.mac, simple.mac, 4) == 0 && strcmp(again.cipher_oid, simple.cipher_oid) == 0);
    }
    csp_private_blob_t priv;
    if (csp_private_blob_parse(data, size, &priv) == 0) {
        Check(priv.key + priv.key_length <= data + size);
        const size_t n = csp_private_blob_build(&priv, out, sizeof out);
        csp_private_blob_t again;
        Check(n != 0 && n <= sizeof out && csp_private_blob_parse(out, n, &again) == 0);
        Check(again.algid == priv.algid && again.wrap_algid == priv.wrap_algid &&
              SameParams(again.params, priv.params) && again.key_length == priv.key_length &&
              memcmp(again.key, priv.key, priv.key_length) == 0);
    }
    csp_divers_blob_t divers;
    if (csp_divers_blob_parse(data, size, &divers) == 0) Check(divers.data + divers.data_length <= data + size);
    char text[CSP_OID_TEXT_MAX];
    size_t consumed = 0;
    if (csp_oid_from_der(data, size, text, sizeof text, &consumed) == 0) {
        Check(consumed <= size && strlen(text) < sizeof text);
        const size_t n = csp_oid_to_der(text, out, sizeof out);
        Check(n == consumed && memcmp(out, data, n) == 0);
    }
    return 0;
}
