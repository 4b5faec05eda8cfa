/* The CSP's key blobs, field by field. */
#include "csp/blobs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "csp/capi.h"
#include "le32.h"

static void header(uint8_t* out, uint8_t type, uint32_t algid) {
    out[0] = type;
    out[1] = BLOB_VERSION;
    out[2] = 0;
    out[3] = 0;
    store32(out + 4, algid);
}

/* ---- OIDs ---- */

size_t csp_oid_to_der(const char* text, uint8_t* out, size_t capacity) {
    uint32_t arcs[32];
    size_t count = 0;
    const char* p = text;
    if (p == NULL || *p == '\0') return 0;
    while (*p != '\0') {
        if (*p < '0' || *p > '9' || count == 32) return 0;
        unsigned long v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (unsigned long)(*p - '0');
            if (v > 0xFFFFFFFFul) return 0;
            ++p;
        }
        arcs[count++] = (uint32_t)v;
        if (*p == '.') {
            ++p;
            if (*p == '\0') return 0;
        } else if (*p != '\0') {
            return 0;
        }
    }
    if (count < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) return 0;
    uint8_t body[160];
    size_t n = 0;
    for (size_t i = 1; i < count; ++i) {
        uint64_t v = i == 1 ? (uint64_t)arcs[0] * 40 + arcs[1] : arcs[i];
        uint8_t tmp[10];
        size_t k = 0;
        do {
            tmp[k++] = (uint8_t)(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (k > 0) {
            --k;
            body[n++] = (uint8_t)(tmp[k] | (k > 0 ? 0x80 : 0));
        }
    }
    if (n > 127) return 0;
    if (n + 2 <= capacity && out != NULL) {
        out[0] = 0x06;
        out[1] = (uint8_t)n;
        memcpy(out + 2, body, n);
    }
    return n + 2;
}

int csp_oid_from_der(const uint8_t* der, size_t length, char* text, size_t capacity, size_t* consumed) {
    if (length < 2 || der[0] != 0x06 || der[1] > 127 || (size_t)der[1] + 2 > length || der[1] == 0) return -1;
    const size_t n = der[1];
    size_t used = 0;
    uint64_t v = 0;
    int first = 1;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = der[2 + i];
        if (v == 0 && b == 0x80) return -1; /* not minimal */
        v = (v << 7) | (b & 0x7F);
        /* Arcs of 32 bits, as the encoder takes them; the first subidentifier
         * holds the first two arcs. */
        if (v > 0xFFFFFFFFull + (first ? 80 : 0)) return -1;
        if (b & 0x80) {
            if (i + 1 == n) return -1;
            continue;
        }
        char part[32];
        int len;
        if (first) {
            const unsigned a = v < 40 ? 0 : v < 80 ? 1 : 2;
            len = snprintf(part, sizeof part, "%u.%llu", a, (unsigned long long)(v - 40ull * a));
            first = 0;
        } else {
            len = snprintf(part, sizeof part, ".%llu", (unsigned long long)v);
        }
        if (len < 0 || used + (size_t)len + 1 > capacity) return -1;
        memcpy(text + used, part, (size_t)len);
        used += (size_t)len;
        v = 0;
    }
    text[used] = '\0';
    if (consumed != NULL) *consumed = n + 2;
    return 0;
}

/* ---- Parameter SEQUENCE ---- */

/* Writes SEQUENCE { sign, hash [, cipher] }; 0 when it cannot be encoded. */
static size_t params_build(const csp_key_params_t* p, uint8_t* out, size_t capacity) {
    uint8_t body[200];
    size_t n = 0;
    const char* oids[3] = {p->sign_oid, p->hash_oid, p->cipher_oid};
    for (int i = 0; i < 3; ++i) {
        if (i == 2 && oids[i][0] == '\0') break;
        const size_t len = csp_oid_to_der(oids[i], body + n, sizeof body - n);
        if (len == 0 || n + len > sizeof body) return 0;
        n += len;
    }
    if (n > 0x78) return 0;
    if (out != NULL && n + 2 <= capacity) {
        out[0] = 0x30;
        out[1] = (uint8_t)n;
        memcpy(out + 2, body, n);
    }
    return n + 2;
}

static int params_parse(const uint8_t* data, size_t length, csp_key_params_t* p, size_t* consumed) {
    memset(p, 0, sizeof *p);
    if (length < 2 || data[0] != 0x30 || data[1] > 0x78 || (size_t)data[1] + 2 > length) return -1;
    const uint8_t* at = data + 2;
    size_t left = data[1];
    char* fields[3] = {p->sign_oid, p->hash_oid, p->cipher_oid};
    for (int i = 0; i < 3 && left > 0; ++i) {
        size_t used = 0;
        if (csp_oid_from_der(at, left, fields[i], CSP_OID_TEXT_MAX, &used) != 0) return -1;
        at += used;
        left -= used;
    }
    if (left != 0 || p->hash_oid[0] == '\0') return -1;
    *consumed = (size_t)data[1] + 2;
    return 0;
}

/* ---- PUBLICKEYBLOB ---- */

size_t csp_public_blob_build(const csp_public_blob_t* blob, uint8_t* out, size_t capacity) {
    const size_t plen = params_build(&blob->params, NULL, 0);
    if (plen == 0 || blob->key_length == 0 || blob->key_length > 128) return 0;
    const size_t total = 16 + plen + blob->key_length;
    if (out != NULL && total <= capacity) {
        header(out, PUBLICKEYBLOB, blob->algid);
        store32(out + 8, CSP_MAGIC_PUBLIC);
        store32(out + 12, (uint32_t)(8 * blob->key_length));
        params_build(&blob->params, out + 16, plen);
        memcpy(out + 16 + plen, blob->key, blob->key_length);
    }
    return total;
}

int csp_public_blob_parse(const uint8_t* data, size_t length, csp_public_blob_t* blob) {
    memset(blob, 0, sizeof *blob);
    if (length < 18 || data[0] != PUBLICKEYBLOB || data[1] != BLOB_VERSION || load32(data + 8) != CSP_MAGIC_PUBLIC)
        return -1;
    size_t plen = 0;
    if (params_parse(data + 16, length - 16, &blob->params, &plen) != 0) return -1;
    const uint32_t bits = load32(data + 12);
    const size_t keylen = length - 16 - plen;
    if (bits % 8 != 0 || bits / 8 != keylen || (keylen != 64 && keylen != 128)) return -1;
    blob->algid = load32(data + 4);
    blob->key = data + 16 + plen;
    blob->key_length = keylen;
    return 0;
}

/* ---- SIMPLEBLOB ---- */

static size_t cipher_params_build(const char* oid, uint8_t* out, size_t capacity) {
    uint8_t der[80];
    const size_t n = csp_oid_to_der(oid, der, sizeof der);
    if (n == 0 || n > 127) return 0;
    if (out != NULL && n + 2 <= capacity) {
        out[0] = 0x30;
        out[1] = (uint8_t)n;
        memcpy(out + 2, der, n);
    }
    return n + 2;
}

size_t csp_simple_blob_build(const csp_simple_blob_t* blob, size_t zero_tail, uint8_t* out, size_t capacity) {
    const size_t plen = cipher_params_build(blob->cipher_oid, NULL, 0);
    if (plen == 0) return 0;
    const size_t total = 60 + plen + zero_tail;
    if (out != NULL && total <= capacity) {
        memset(out, 0, total);
        header(out, SIMPLEBLOB, blob->key_algid);
        store32(out + 8, CSP_MAGIC_SIMPLE);
        store32(out + 12, blob->wrap_algid);
        memcpy(out + 16, blob->ukm, 8);
        memcpy(out + 24, blob->encrypted, 32);
        memcpy(out + 56, blob->mac, 4);
        cipher_params_build(blob->cipher_oid, out + 60, plen);
    }
    return total;
}

int csp_simple_blob_parse(const uint8_t* data, size_t length, csp_simple_blob_t* blob) {
    memset(blob, 0, sizeof *blob);
    if (length < 62 || data[0] != SIMPLEBLOB || data[1] != BLOB_VERSION || load32(data + 8) != CSP_MAGIC_SIMPLE)
        return -1;
    blob->key_algid = load32(data + 4);
    blob->wrap_algid = load32(data + 12);
    memcpy(blob->ukm, data + 16, 8);
    memcpy(blob->encrypted, data + 24, 32);
    memcpy(blob->mac, data + 56, 4);
    const uint8_t* p = data + 60;
    const size_t left = length - 60;
    if (p[0] != 0x30 || (size_t)p[1] + 2 > left) return -1;
    size_t used = 0;
    if (csp_oid_from_der(p + 2, p[1], blob->cipher_oid, sizeof blob->cipher_oid, &used) != 0 || used != p[1]) return -1;
    /* What follows the parameters is zero filling. */
    for (size_t i = (size_t)p[1] + 2; i < left; ++i) {
        if (p[i] != 0) return -1;
    }
    return 0;
}

/* ---- PRIVATEKEYBLOB ---- */

size_t csp_private_blob_build(const csp_private_blob_t* blob, uint8_t* out, size_t capacity) {
    const size_t plen = params_build(&blob->params, NULL, 0);
    if (plen == 0 || (blob->key_length != 32 && blob->key_length != 64)) return 0;
    const size_t maclen = blob->wrap_algid != 0 ? 4 : 0;
    const size_t total = 28 + plen + blob->key_length + maclen;
    if (out != NULL && total <= capacity) {
        header(out, PRIVATEKEYBLOB, blob->algid);
        store32(out + 8, CSP_MAGIC_PRIVATE);
        store32(out + 12, (uint32_t)(8 * blob->key_length));
        store32(out + 16, blob->wrap_algid);
        memcpy(out + 20, blob->ukm, 8);
        params_build(&blob->params, out + 28, plen);
        memcpy(out + 28 + plen, blob->key, blob->key_length);
        if (maclen != 0) memcpy(out + 28 + plen + blob->key_length, blob->mac, 4);
    }
    return total;
}

int csp_private_blob_parse(const uint8_t* data, size_t length, csp_private_blob_t* blob) {
    memset(blob, 0, sizeof *blob);
    if (length < 30 || data[0] != PRIVATEKEYBLOB || data[1] != BLOB_VERSION || load32(data + 8) != CSP_MAGIC_PRIVATE)
        return -1;
    const uint32_t bits = load32(data + 12);
    if (bits != 256 && bits != 512) return -1;
    blob->algid = load32(data + 4);
    blob->wrap_algid = load32(data + 16);
    memcpy(blob->ukm, data + 20, 8);
    size_t plen = 0;
    if (params_parse(data + 28, length - 28, &blob->params, &plen) != 0) return -1;
    const size_t keylen = bits / 8, maclen = blob->wrap_algid != 0 ? 4 : 0;
    if (28 + plen + keylen + maclen != length) return -1;
    blob->key = data + 28 + plen;
    blob->key_length = keylen;
    if (maclen != 0) memcpy(blob->mac, data + 28 + plen + keylen, 4);
    return 0;
}

/* ---- DIVERSKEYBLOB ---- */

int csp_divers_blob_parse(const uint8_t* data, size_t length, csp_divers_blob_t* blob) {
    memset(blob, 0, sizeof *blob);
    if (length < 20 || data[0] != DIVERSKEYBLOB || data[1] != BLOB_VERSION || load32(data + 12) != CSP_MAGIC_DIVERS)
        return -1;
    const uint32_t n = load32(data + 16);
    if (n == 0 || n > 32 || 20 + (size_t)n != length) return -1;
    blob->key_algid = load32(data + 4);
    blob->divers_algid = load32(data + 8);
    blob->data = data + 20;
    blob->data_length = n;
    return 0;
}
