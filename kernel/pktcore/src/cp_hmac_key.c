/* HMAC key preparation (pktcore/cp_hmac_key.h). */
#include "pktcore/cp_hmac_key.h"

#include <stddef.h>

/* Derives both HMAC pads from the key and leaves the hash with the inner pad already taken in,
   ready for message data. On failure, step tells which hash call went wrong, and cp_hmac_step_text
   turns it into log text. */
static int failed(int* step, int which, int rc) {
    if (step) *step = which;
    return rc;
}

int cp_hmac_key(const cp_hmac_hash_t* h, const uint8_t* key, uint32_t key_len, uint32_t b, uint32_t d, uint8_t* ipad,
                uint8_t* opad, uint8_t* digest, int* step) {
    int rc;
    if (!key) key_len = 0;
    /* Only a key longer than a block is hashed first: with b = 64 and d = 20, a 65-byte key
       becomes 20 bytes and a 64-byte key is used as it is. */
    if (key_len > b) {
        uint32_t n = d;
        if ((rc = h->transform(h->inst, key, key_len, NULL, NULL)) != CP_OK)
            return failed(step, CP_HMAC_STEP_HASH_KEY, rc);
        if ((rc = h->transform(h->inst, NULL, 0, digest, &n)) != CP_OK)
            return failed(step, CP_HMAC_STEP_FINISH_KEY, rc);
        if ((rc = h->reopen(h->inst)) != CP_OK) return failed(step, CP_HMAC_STEP_RESTART, rc);
        key = digest;
        key_len = d;
    }
    /* A short key is padded with zeros, so the rest of ipad is 0x36. */
    for (uint32_t i = 0; i < b; i++) {
        uint8_t kb = i < key_len ? key[i] : 0;
        ipad[i] = (uint8_t)(kb ^ 0x36);
        opad[i] = (uint8_t)(kb ^ 0x5C);
    }
    if ((rc = h->transform(h->inst, ipad, b, NULL, NULL)) != CP_OK) return failed(step, CP_HMAC_STEP_INNER_PAD, rc);
    return CP_OK;
}

const char* cp_hmac_step_text(int step) {
    static const char* const texts[] = {
        "", "bad Transform1 (HMAC)", "bad Transform2 (HMAC)", "bad Transform3 (HMAC)", "bad Transform4 (update) (HMAC)",
    };
    return step > 0 && step < (int)(sizeof texts / sizeof texts[0]) ? texts[step] : "";
}
