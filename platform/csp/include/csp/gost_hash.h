/* GOST R 34.11-94 (CryptoPro parameters) and GOST R 34.11-2012 (256 and 512
 * bits) as streaming digests over the digests of the foundation library,
 * fed in whole blocks whatever the caller's pieces: the R 34.11-94 digest
 * there pads the tail of every update, so a message given piecewise must
 * reach it in 32-byte blocks with only the last piece short.
 *
 * A context is plain memory of GOST_HASH_CONTEXT_SIZE bytes that the caller
 * owns (stack, heap or a kernel allocator); copying it copies the state. */
#ifndef CSP_GOST_HASH_H
#define CSP_GOST_HASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum gost_hash_alg {
    GOST_HASH_94 = 1,       /* 32 bytes */
    GOST_HASH_2012_256 = 2, /* 32 bytes */
    GOST_HASH_2012_512 = 3  /* 64 bytes */
};

#define GOST_HASH_CONTEXT_SIZE 512

typedef struct gost_hash {
    /* Opaque; aligned for the 64-bit words of the digest state. */
    uint64_t opaque[GOST_HASH_CONTEXT_SIZE / 8];
} gost_hash_t;

/* 0, or -1 for an unknown algorithm. */
int gost_hash_init(gost_hash_t* h, int alg);
void gost_hash_update(gost_hash_t* h, const void* data, size_t length);
/* Writes the digest (gost_hash_size bytes); the context must be initialised
 * again before further use. */
void gost_hash_final(gost_hash_t* h, uint8_t* out);
unsigned gost_hash_size(int alg);
/* One-step digest; 0 or -1. */
int gost_hash_digest(int alg, const void* data, size_t length, uint8_t* out);

#ifdef __cplusplus
}
#endif

#endif
