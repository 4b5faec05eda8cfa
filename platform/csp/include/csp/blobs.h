/* The CSP's key blobs, encoded and decoded field by field at fixed offsets
 * (numbers little-endian):
 *
 * PUBLICKEYBLOB (6): 0 type, 1 version 0x20, 2 u16 0, 4 u32 algorithm,
 *   8 u32 magic "MAG1", 12 u32 key bits (8 x the key bytes), 16 DER SEQUENCE
 *   { signature parameter-set OID, hash parameter-set OID [, cipher OID] }
 *   with a one-byte length, then the raw key x || y, little-endian.
 *
 * SIMPLEBLOB (1), a 32-byte GOST 28147-89 key wrapped under another key:
 *   0 type, 1 version, 2 u16 0, 4 u32 key algorithm, 8 u32 magic 0x374A51FD,
 *   12 u32 wrapping algorithm, 16 UKM[8], 24 encrypted key[32], 56 MAC[4],
 *   60 DER SEQUENCE { cipher parameter-set OID }, then zero bytes: 4 for a
 *   key (75 bytes in all with the CryptoPro sets), 44 for the random-state
 *   (seed) blob of PP_RANDOM (115 bytes).
 *
 * PRIVATEKEYBLOB (7), a GOST R 34.10 private key: 0 type, 1 version, 2 u16 0,
 *   4 u32 algorithm, 8 u32 magic "MAG2", 12 u32 key bits, 16 u32 wrapping
 *   algorithm (0: the key is in the clear), 20 UKM[8], 28 the parameter
 *   SEQUENCE as in PUBLICKEYBLOB, then d (little-endian, encrypted in ECB
 *   under the wrapping key when there is one), then its MAC[4] when wrapped.
 *
 * DIVERSKEYBLOB (0x70), a key derived from a parent key: 0 type, 1 version,
 *   2 u16 0, 4 u32 key algorithm, 8 u32 diversification algorithm, 12 u32
 *   magic 0x31564944, 16 u32 data length, 20 the data (at most 32 bytes).
 *
 * The parse functions point into the caller's buffer and check every length
 * before use; they return 0, or -1 for a malformed blob. */
#ifndef CSP_BLOBS_H
#define CSP_BLOBS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CSP_MAGIC_PUBLIC 0x3147414Du  /* "MAG1" */
#define CSP_MAGIC_PRIVATE 0x3247414Du /* "MAG2" */
#define CSP_MAGIC_SIMPLE 0x374A51FDu
#define CSP_MAGIC_DIVERS 0x31564944u

#define CSP_OID_TEXT_MAX 64

typedef struct csp_key_params {
    char sign_oid[CSP_OID_TEXT_MAX];   /* signature parameter set */
    char hash_oid[CSP_OID_TEXT_MAX];   /* hash parameter set */
    char cipher_oid[CSP_OID_TEXT_MAX]; /* empty when absent */
} csp_key_params_t;

typedef struct csp_public_blob {
    uint32_t algid;
    csp_key_params_t params;
    const uint8_t* key;
    size_t key_length;
} csp_public_blob_t;

typedef struct csp_simple_blob {
    uint32_t key_algid;
    uint32_t wrap_algid;
    uint8_t ukm[8];
    uint8_t encrypted[32];
    uint8_t mac[4];
    char cipher_oid[CSP_OID_TEXT_MAX];
} csp_simple_blob_t;

typedef struct csp_private_blob {
    uint32_t algid;
    uint32_t wrap_algid;
    uint8_t ukm[8];
    csp_key_params_t params;
    const uint8_t* key; /* encrypted when wrap_algid is not 0 */
    size_t key_length;
    uint8_t mac[4];
} csp_private_blob_t;

typedef struct csp_divers_blob {
    uint32_t key_algid;
    uint32_t divers_algid;
    const uint8_t* data;
    size_t data_length;
} csp_divers_blob_t;

/* Each build function writes into out when it holds capacity bytes and
 * returns the blob's length in any case (0 for arguments it cannot encode). */
size_t csp_public_blob_build(const csp_public_blob_t* blob, uint8_t* out, size_t capacity);
int csp_public_blob_parse(const uint8_t* data, size_t length, csp_public_blob_t* blob);

/* zero_tail: 4 for a key blob, 44 for the random-state blob. */
size_t csp_simple_blob_build(const csp_simple_blob_t* blob, size_t zero_tail, uint8_t* out, size_t capacity);
int csp_simple_blob_parse(const uint8_t* data, size_t length, csp_simple_blob_t* blob);

size_t csp_private_blob_build(const csp_private_blob_t* blob, uint8_t* out, size_t capacity);
int csp_private_blob_parse(const uint8_t* data, size_t length, csp_private_blob_t* blob);

int csp_divers_blob_parse(const uint8_t* data, size_t length, csp_divers_blob_t* blob);

/* DER OBJECT IDENTIFIER (whole TLV) to and from dotted text. The encoder
 * returns the TLV length (0 for a malformed text) and writes it when it fits;
 * the decoder returns 0 or -1. */
size_t csp_oid_to_der(const char* text, uint8_t* out, size_t capacity);
int csp_oid_from_der(const uint8_t* der, size_t length, char* text, size_t capacity, size_t* consumed);

#ifdef __cplusplus
}
#endif

#endif
