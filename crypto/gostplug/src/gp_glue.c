/* The CSP glue of both GOST plug-ins (see gp_glue.h). */
#include "gp_glue.h"

#include <string.h>

#include "gostplug/gostplug.h"

void gp_wipe(void* p, size_t n) {
    /* The early return lets a caller pass a null pointer with a zero length. */
    if (n == 0) return;
    memset(p, 0, n);
    /* The compiler must assume the zeroed memory is read: the stores stay. */
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

/* ---- algorithm numbers ---- */

typedef struct gp_hash_row {
    uint32_t id;
    ALG_ID hash, hmac;
    uint32_t block;
} gp_hash_row_t;

/* The HMAC key block is the hash's block: 32 bytes for R 34.11-94, 64 for
 * both R 34.11-2012 hashes (RFC 4357, RFC 7836). */
static const gp_hash_row_t k_hashes[] = {
    {50, CALG_GR3411, CALG_GR3411_HMAC, 32},
    {306, CALG_GR3411_2012_256, CALG_GR3411_2012_256_HMAC, 64},
    {307, CALG_GR3411_2012_512, CALG_GR3411_2012_512_HMAC, 64},
};

/* Linear search by Id. The null for an unknown Id becomes 0 in gp_hash_alg, gp_hmac_alg and
   gp_hmac_block, so their callers test for 0, while gp_hmac_hash tests the row itself. */
static const gp_hash_row_t* hash_row(uint32_t id) {
    for (unsigned i = 0; i < sizeof k_hashes / sizeof k_hashes[0]; i++)
        if (k_hashes[i].id == id) return &k_hashes[i];
    return NULL;
}

ALG_ID gp_hash_alg(uint32_t id) {
    const gp_hash_row_t* r = hash_row(id);
    return r ? r->hash : 0;
}

ALG_ID gp_hmac_alg(uint32_t id) {
    const gp_hash_row_t* r = hash_row(id);
    return r ? r->hmac : 0;
}

/* Gives 32 for Id 50 and 64 for 306 and 307. The 0 of an unknown Id is not a usable length and has
   to be tested for first. */
uint32_t gp_hmac_block(uint32_t id) {
    const gp_hash_row_t* r = hash_row(id);
    return r ? r->block : 0;
}

ALG_ID gp_dh_alg(uint32_t id) {
    switch (id) {
        case 66: return CALG_DH_EL_EPHEM;
        case 322: return CALG_DH_GR3410_12_256_EPHEM;
        case 323: return CALG_DH_GR3410_12_512_EPHEM;
        default: return 0;
    }
}

/* ---- availability ---- */

static CP_ALG_INFO* row_at(const gp_rows_t* rows, unsigned i) {
    /* The stride counts bytes, hence the cast before the addition: with a stride of 48, row 2
       starts 96 bytes after base. The index is not checked here; the caller keeps it below count. */
    return (CP_ALG_INFO*)((uint8_t*)rows->base + rows->stride * i);
}

void gp_set_alg_available(const gp_csp_t* c, const gp_rows_t* rows, uint32_t id, uint32_t type, ALG_ID alg,
                          const char* name) {
    for (unsigned i = 0; i < rows->count; i++) {
        CP_ALG_INFO* e = row_at(rows, i);
        /* An entry already marked is passed over, so a second provider that reports the same
           algorithm changes and logs nothing. The loop goes on after a match because several
           entries may share an Id and Type. */
        if (e->Id != id || e->Type != type || (e->Flags & CP_FLAG_AVAILABLE)) continue;
        c->log(1, "InitPlugin: AlgName: %s(%d:%s) set active", e->Name, (int)alg, name);
        e->Flags |= CP_FLAG_AVAILABLE;
    }
}

typedef struct gp_mark {
    ALG_ID alg;
    uint32_t id, type;
} gp_mark_t;

/* One CSP algorithm can enable several table entries: CALG_GR3411 marks Id 50 both as a hash and
   as a MAC, so the MAC entry depends on the plain hash being reported, not on its HMAC identifier.
   A new algorithm needs a row here, or enumeration never marks it. */
static const gp_mark_t k_marks[] = {
    {CALG_G28147, 64, CP_TYPE_CIPHER},
    {CALG_G28147, 65, CP_TYPE_CIPHER},
    {CALG_GR3411, 50, CP_TYPE_HASH},
    {CALG_GR3411, 50, CP_TYPE_MAC},
    {CALG_G28147_IMIT, 64, CP_TYPE_CIPHER},
    {CALG_G28147_IMIT, 64, CP_TYPE_MAC},
    {CALG_GR3411_2012_256, 306, CP_TYPE_HASH},
    {CALG_GR3411_2012_256, 306, CP_TYPE_MAC},
    {CALG_GR3411_2012_512, 307, CP_TYPE_HASH},
    {CALG_GR3411_2012_512, 307, CP_TYPE_MAC},
    {CALG_DH_EL_EPHEM, 66, CP_TYPE_KEYEXCHANGE},
    {CALG_DH_GR3410_12_512_EPHEM, 323, CP_TYPE_KEYEXCHANGE},
    {CALG_DH_GR3410_12_256_EPHEM, 322, CP_TYPE_KEYEXCHANGE},
};

/* Every row is tried, since an algorithm may occur more than once. An algorithm without a row
   marks nothing and is not an error. */
void gp_set_alg_available_by_algid(const gp_csp_t* c, const gp_rows_t* rows, ALG_ID alg, const char* name) {
    for (unsigned i = 0; i < sizeof k_marks / sizeof k_marks[0]; i++)
        if (k_marks[i].alg == alg) gp_set_alg_available(c, rows, k_marks[i].id, k_marks[i].type, alg, name);
}

/* Reads byte by byte, so neither the alignment of p nor the byte order of the machine matters: 01
   02 00 00 gives 0x201. Each byte is widened before its shift, as shifting a promoted int by 24
   could overflow its sign. */
static uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void put_le32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* PP_ENUMALGS records: u32 algorithm, u32 bits, u32 name length, the name. */
#define ENUM_RECORD 32u
/* Three 4-byte fields come before the name, which leaves 20 of the 32 record bytes for it. */
#define ENUM_NAME_AT 12u

void gp_set_provider_alg_available(const gp_csp_t* c, const gp_rows_t* rows, HCRYPTPROV ctx) {
    /* The first call starts the enumeration and later ones continue it. The step to CRYPT_NEXT
       also runs after a skipped record, so a short one cannot restart the list. */
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        uint8_t rec[ENUM_RECORD] = {0};
        DWORD len = sizeof rec;
        DWORD rc = c->op->get_prov_param(c, ctx, PP_ENUMALGS, rec, &len, flags);
        if (rc != 0) {
            /* Running out of items is the normal end and stays silent. Another error is logged and
               also ends the loop, and the entries marked up to then stay marked. */
            if (rc != ERROR_NO_MORE_ITEMS) c->log(0, "InitPlugin: LCPGetProvParam(PP_ENUMALGS) failed, error %x", rc);
            return;
        }
        /* A record without its three fields is skipped. This also keeps the unsigned subtraction
           below from wrapping round. */
        if (len < ENUM_NAME_AT) continue;
        char name[ENUM_RECORD - ENUM_NAME_AT + 1];
        uint32_t n = le32(rec + 8);
        /* The name length comes from the record and is cut to the bytes that arrived: a claim of
           100 in a 20-byte record becomes 8. A full record gives at most 20, so the terminator
           fits in the 21-byte buffer. */
        if (n > len - ENUM_NAME_AT) n = len - ENUM_NAME_AT;
        memcpy(name, rec + ENUM_NAME_AT, n);
        name[n] = 0;
        gp_set_alg_available_by_algid(c, rows, le32(rec), name);
    }
}

/* ---- contexts and identity ---- */

HCRYPTPROV gp_acquire_context(const gp_csp_t* c, DWORD type, const char* name) {
    HCRYPTPROV ctx = 0;
    DWORD rc = c->op->acquire(c, type, name, &ctx);
    if (rc == 0) return ctx;
    /* Two messages are needed because a null name must not reach %s. */
    if (name)
        c->log(0, "AcquireContext: CPAcquireContext failed, error %x, provider(%d): %s", rc, (int)type, name);
    else
        c->log(0, "AcquireContext: CPAcquireContext failed, error %x, provider: %d", rc, (int)type);
    return 0;
}

/* A context of 0 is ignored, so the result of a failed gp_acquire_context can be passed in. The
   handle comes by value: a caller that keeps it in a structure has to clear it there itself. */
void gp_release_context(const gp_csp_t* c, HCRYPTPROV ctx) {
    if (!ctx) return;
    DWORD rc = c->op->release(c, ctx);
    if (rc != 0) c->log(0, "ReleaseGlobalContext: CPReleaseContext failed, error %x", rc);
}

/* The value is unsigned, so one comparison covers the whole range. count must equal the length of
   the array passed with it. */
static const char* name_of(const char* const* names, unsigned count, DWORD v) {
    return v < count ? names[v] : "UNKNOWN";
}

/* The major version is in bits 8 to 15 and the minor in the low 8: 0x0305 prints as 3.5. Words 2
   to 4 of the record index the name tables, and the number is printed beside each name, so a value
   outside its table can still be read from the log. */
void gp_print_csp_info(const gp_csp_t* c, DWORD version, const DWORD record[5], int software_rng) {
    static const char* const builds[] = {"RELEASE", "DEBUG"};
    static const char* const archs[] = {"IA32", "IA64", "SPARC32", "SPARC64", "AMD64", "ARM", "PPC32", "PPC64"};
    static const char* const systems[] = {"WINDOWS", "SOLARIS", "FREEBSD", "LINUX", "AIX"};
    c->log(1, "CryptoPro info: Ver: %d.%d, PKZI: %d, SKZI: %d, Type: %s(%d), Arch: %s(%d), OS: %s(%d), RNG: %s",
           (int)((version >> 8) & 0xFF), (int)(version & 0xFF), (int)record[0], (int)record[1],
           name_of(builds, 2, record[2]), (int)record[2], name_of(archs, 8, record[3]), (int)record[3],
           name_of(systems, 5, record[4]), (int)record[4], software_rng ? "Software" : "Hardware");
}

/* ---- keys ---- */

int gp_key2bytes(const CP_ATTRIBUTE* tmpl, uint32_t count, const uint8_t** bytes) {
    /* Only the first attribute is looked at. On failure *bytes is left untouched. */
    if (!tmpl || count == 0 || tmpl[0].type != CP_ATTR_KEY || !tmpl[0].value || tmpl[0].len != 32)
        return CP_BAD_TEMPLATE;
    *bytes = tmpl[0].value;
    /* The result points into the template and is no copy, so it is valid only as long as the
       template's value. */
    return CP_OK;
}

/* The handle is copied out with memcpy because the value need not be aligned for it. The key is
   not duplicated: it still belongs to whoever supplied the attribute, and gp_cipher_key makes a
   copy before changing its settings. */
HCRYPTKEY gp_attr_handle(const CP_ATTRIBUTE* a) {
    if (!a || a->type != GOSTPLUG_ATTR_CSP_KEY || !a->value) return 0;
    HCRYPTKEY h;
    memcpy(&h, a->value, sizeof h);
    return h;
}

/* The simple key blob of a 32-byte key: header, magic, wrapping algorithm,
 * UKM (zero), encrypted key, imitation, SEQUENCE { cipher parameter set }. */
#define BLOB_SIZE 75u
#define BLOB_MAGIC 0x374A51FDu
/* Each offset follows from the one before: four 4-byte words reach 16, the UKM 24, the 32 key
   bytes 56, the 4-byte imitation 60, and the 11 parameter bytes end at 75, the blob size. A change
   to one length moves all that follow. */
#define BLOB_KEY_AT 24u
#define BLOB_MAC_AT 56u
#define BLOB_PARAMS_AT 60u
static const uint8_t k_paramset_a[11] = {0x30, 0x09, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x01};

/* Wraps the bytes under a temporary key and has the CSP import the result. The generated key k
   gets two copies, because the two steps need different modes: k1 encrypts the bytes in ECB, k2
   keys the imitation. k itself then unwraps the blob on import. The caller owns the returned key
   and must destroy it. */
HCRYPTKEY gp_create_key(const gp_csp_t* c, const uint8_t bytes[32]) {
    uint8_t blob[BLOB_SIZE] = {0};
    HCRYPTKEY k = 0, k1 = 0, k2 = 0, result = 0;
    HCRYPTHASH imit = 0;
    DWORD rc, word, len;
    int ok = 0;
    if ((rc = c->op->gen_key(c, c->ctx, CALG_G28147, CRYPT_EXPORTABLE, &k)) != 0) {
        c->log(0, "create_key: CPGenKey failed, error %x", rc);
        goto done;
    }
    blob[0] = SIMPLEBLOB;
    blob[1] = BLOB_VERSION;
    put_le32(blob + 4, CALG_G28147);
    put_le32(blob + 8, BLOB_MAGIC);
    put_le32(blob + 12, CALG_SIMPLE_EXPORT);
    /* The bytes lie here in the clear until the encrypt call below overwrites them in place. */
    memcpy(blob + BLOB_KEY_AT, bytes, 32);
    word = ZERO_PADDING;
    /* Set before the duplications, so that both copies take the padding over. */
    if ((rc = c->op->set_key_param(c, k, KP_PADDING, (const BYTE*)&word)) != 0) {
        c->log(0, "create_key: CPSetKeyParam(KP_PADDING):1 failed, error %x", rc);
        goto done;
    }
    if ((rc = c->op->duplicate_key(c, k, &k1)) != 0) {
        c->log(0, "create_key: CPDuplicateKey:1 failed, error %x", rc);
        goto done;
    }
    word = CRYPT_MODE_ECB;
    if ((rc = c->op->set_key_param(c, k1, KP_MODE, (const BYTE*)&word)) != 0) {
        c->log(0, "create_key: CPSetKeyParam(KP_MODE=CRYPT_ECB) failed, error %x", rc);
        goto done;
    }
    /* 32 bytes are four whole 8-byte cipher blocks, so the ciphertext has the same length and fits
       the field exactly. */
    len = 32;
    if ((rc = c->op->encrypt(c, k1, 0, blob + BLOB_KEY_AT, &len, 32)) != 0) {
        c->log(0, "create_key: CPEncrypt(blob) failed, error %x", rc);
        goto done;
    }
    if ((rc = c->op->duplicate_key(c, k, &k2)) != 0) {
        c->log(0, "create_key: CPDuplicateKey:2 failed, error %x", rc);
        goto done;
    }
    word = CRYPT_MODE_CFB;
    if ((rc = c->op->set_key_param(c, k2, KP_MODE, (const BYTE*)&word)) != 0) {
        c->log(0, "create_key: CPSetKeyParam(KP_MODE=CRYPT_CFB) failed, error %x", rc);
        goto done;
    }
    if ((rc = c->op->create_hash(c, c->ctx, CALG_G28147_IMIT, k2, &imit)) != 0) {
        c->log(0, "create_key: CPCreateHash(imit) failed, error %x", rc);
        goto done;
    }
    /* The imitation covers the clear key, so it is fed from the caller's bytes: the blob's key
       field already holds ciphertext. */
    if ((rc = c->op->hash_data(c, imit, bytes, 32)) != 0) {
        c->log(0, "create_key: CPHashData(imit) failed, error %x", rc);
        goto done;
    }
    len = 4;
    if ((rc = c->op->get_hash_param(c, imit, HP_HASHVAL, blob + BLOB_MAC_AT, &len)) != 0) {
        c->log(0, "create_key: CPGetHashParam(imit) failed, error %x", rc);
        goto done;
    }
    memcpy(blob + BLOB_PARAMS_AT, k_paramset_a, sizeof k_paramset_a);
    /* k becomes a wrapping key only now, after both copies were taken from it as a plain cipher
       key. */
    word = CALG_SIMPLE_EXPORT;
    if ((rc = c->op->set_key_param(c, k, KP_ALGID, (const BYTE*)&word)) != 0) {
        c->log(0, "create_key: CPSetKeyParam(KP_ALGID=CALG_SIMPLE_EXPORT) failed, error %x", rc);
        goto done;
    }
    if ((rc = c->op->import_key(c, c->ctx, blob, BLOB_SIZE, k, CRYPT_EXPORTABLE, &result)) != 0) {
        c->log(0, "create_key: CPImportKey(encrypted blob) failed, error %x", rc);
        goto done;
    }
    ok = 1;
done:
    /* Success and failure both pass through here. After an early failure the blob may still hold
       the clear key, hence the wipe. The handles start at 0, so only those that were created are
       destroyed, the imitation hash before the key it was made with. */
    gp_wipe(blob, sizeof blob);
    if (imit && (rc = c->op->destroy_hash(c, imit)) != 0) c->log(0, "create_key: LCPDestroyHash failed, error %x", rc);
    HCRYPTKEY* temps[3] = {&k, &k1, &k2};
    for (int i = 0; i < 3; i++)
        if (*temps[i] && (rc = c->op->destroy_key(c, *temps[i])) != 0)
            c->log(0, "create_key: LCPDestroyKey failed, error %x", rc);
    /* ok decides and not rc, which the clean-up above may have overwritten. A failed destroy is
       only logged and does not cost the caller a good key. */
    if (!ok && result) {
        c->op->destroy_key(c, result);
        result = 0;
    }
    return result;
}

/* Changes the key in place and stops at the first failure, which can leave it partly set. Callers
   therefore destroy a key that could not be tuned. */
int gp_tune_cipher_key(const gp_csp_t* c, HCRYPTKEY key, uint32_t mode) {
    DWORD word = ZERO_PADDING, rc;
    if ((rc = c->op->set_key_param(c, key, KP_PADDING, (const BYTE*)&word)) != 0) {
        c->log(0, "tune_cipher_key: CPSetKeyParam(KP_PADDING):2 failed, error %x", rc);
        return CP_INTERNAL_ERROR;
    }
    /* Every mode other than CP_MODE_CTR selects CBC; an unknown one is not rejected. */
    word = mode == CP_MODE_CTR ? CRYPT_MODE_CNT : CRYPT_MODE_CBC;
    if ((rc = c->op->set_key_param(c, key, KP_MODE, (const BYTE*)&word)) != 0) {
        c->log(0, "tune_cipher_key: CPSetKeyParam(KP_MODE=CRYPT_CBC) failed, error %x", rc);
        return CP_INTERNAL_ERROR;
    }
    word = CRYPT_SIMPLEMIX_MODE;
    if ((rc = c->op->set_key_param(c, key, KP_MIXMODE, (const BYTE*)&word)) != 0) {
        c->log(0, "tune_cipher_key: CPSetKeyParam(KP_MIXMODE=CRYPT_SIMPLEMIX_MODE) failed, error %x", rc);
        return CP_INTERNAL_ERROR;
    }
    return CP_OK;
}

HCRYPTKEY gp_create_cipher_key(const gp_csp_t* c, const uint8_t bytes[32], uint32_t mode) {
    HCRYPTKEY k = gp_create_key(c, bytes);
    if (k && gp_tune_cipher_key(c, k, mode) != CP_OK) {
        DWORD rc = c->op->destroy_key(c, k);
        if (rc != 0) c->log(0, "create_key_diver: LCPDestroyKey failed %x", rc);
        k = 0;
    }
    return k;
}

/* ---- shared algorithm steps ---- */

int gp_cipher_key(const gp_csp_t* c, const CP_ATTRIBUTE* a, uint32_t mode, uint32_t use_count, HCRYPTKEY* key) {
    *key = 0;
    if (a->type == CP_ATTR_KEY) {
        const uint8_t* bytes;
        /* A null value or a length other than 32 leaves as CP_INTERNAL_ERROR, so the caller does
           not see CP_BAD_TEMPLATE from here. */
        if (gp_key2bytes(a, 1, &bytes) != CP_OK) return CP_INTERNAL_ERROR;
        *key = gp_create_cipher_key(c, bytes, mode);
        return *key ? CP_OK : CP_INTERNAL_ERROR;
    }
    if (a->type != GOSTPLUG_ATTR_CSP_KEY) return CP_NOT_SUPPORTED;
    HCRYPTKEY copy = 0;
    /* Tuning alters the key's mode and padding, so it is done on a copy and the supplied key keeps
       its settings. The copy belongs to the caller on success and is destroyed here if tuning
       fails. */
    DWORD rc = c->op->duplicate_key(c, gp_attr_handle(a), &copy);
    if (rc != 0) {
        c->log(0, "gost_cipher_open: CPDuplicateKey failed, error %x, ref_count %d", rc, (int)use_count);
        return CP_INTERNAL_ERROR;
    }
    int st = gp_tune_cipher_key(c, copy, mode);
    if (st != CP_OK) {
        if ((rc = c->op->destroy_key(c, copy)) != 0) c->log(0, "gost_cipher_open: LCPDestroyKey failed, error %x", rc);
        return st;
    }
    *key = copy;
    return CP_OK;
}

int gp_encrypt(const gp_csp_t* c, HCRYPTKEY key, const uint8_t* in, uint32_t len, uint8_t* out, uint8_t* iv) {
    if (len && (!in || !out)) return CP_BAD_PARAMS;
    /* The CSP encrypts in place, so the work is done in out and a separate input stays unchanged.
       memmove allows the two buffers to overlap. */
    if (len && in != out) memmove(out, in, len);
    DWORD rc, n = 8;
    /* Read before the encryption, because the receiver needs the IV this run starts from. iv must
       have room for 8 bytes. */
    if (iv && (rc = c->op->get_key_param(c, key, KP_IV, iv, &n)) != 0) {
        c->log(0, "gost_encrypt: LCPGetKeyParam(KP_IV) failed, CPU %d, error %x", 0, rc);
        return CP_INTERNAL_ERROR;
    }
    /* n held the IV length until here and now carries the data length in and out, while len is the
       capacity. A length of 0 still goes to the CSP, unlike in gp_decrypt. */
    n = len;
    if ((rc = c->op->encrypt(c, key, 0, out, &n, len)) != 0) {
        c->log(0, "gost_encrypt: CPEncrypt failed, CPU %d, error %x", 0, rc);
        return CP_INTERNAL_ERROR;
    }
    return CP_OK;
}

int gp_decrypt(const gp_csp_t* c, HCRYPTKEY key, const uint8_t* in, uint32_t len, uint8_t* out, const uint8_t* iv) {
    DWORD rc;
    /* The IV is set before the length is looked at, so even an empty call changes the key's IV.
       Without an IV the key goes on with the one it has. */
    if (iv && (rc = c->op->set_key_param(c, key, KP_IV, iv)) != 0) {
        c->log(0, "gost_decrypt: CPSetKeyParam(KP_IV) failed, CPU %d, error %x", 0, rc);
        return CP_INTERNAL_ERROR;
    }
    if (len == 0) return CP_OK;
    if (!in || !out) return CP_BAD_PARAMS;
    if (in != out) memmove(out, in, len);
    DWORD n = len;
    if ((rc = c->op->decrypt(c, key, out, &n)) != 0) {
        c->log(0, "gost_decrypt: CPDecrypt failed, CPU %d, error %x", 0, rc);
        return CP_INTERNAL_ERROR;
    }
    return CP_OK;
}

int gp_hmac_hash(const gp_csp_t* c, uint32_t id, const CP_ATTRIBUTE* a, HCRYPTHASH* hash) {
    *hash = 0;
    const gp_hash_row_t* row = hash_row(id);
    if (!row) return CP_INTERNAL_ERROR;
    DWORD rc;
    if (a->type == GOSTPLUG_ATTR_CSP_KEY) {
        /* A CSP key keys the HMAC directly, with none of the key block steps below. */
        if ((rc = c->op->create_hash(c, c->ctx, row->hmac, gp_attr_handle(a), hash)) != 0) {
            c->log(0, "gost_hmac_open: CPCreateHash failed (CPA_HCRYPTKEY), error %x", rc);
            return CP_INTERNAL_ERROR;
        }
        return CP_OK;
    }
    if (a->type != CP_ATTR_KEY) return CP_BAD_TEMPLATE;
    const uint8_t* key = a->value;
    /* A null value counts as an empty key, whatever its length field says. */
    uint32_t len = key ? a->len : 0;
    /* The key block travels as a hash value the CSP derives a key from: the
     * key's hash when it is longer than the block, else the key zero-filled
     * to the block, carried by a hash whose value is as long as the block. */
    int hashed = len > row->block;
    /* For Id 306 the block is 64 bytes but the hash value only 32, so a 40-byte key, filled with
       24 zeros, travels in a 512-bit hash. A 100-byte key is hashed with the Id's own 256-bit hash
       instead. A key of exactly the block length is not hashed. */
    ALG_ID carrier = hashed || row->block == 32 ? row->hash : CALG_GR3411_2012_512;
    HCRYPTHASH h = 0;
    HCRYPTKEY k = 0;
    int st = CP_INTERNAL_ERROR;
    if ((rc = c->op->create_hash(c, c->ctx, carrier, 0, &h)) != 0) {
        c->log(0, "gost_hmac_open: CPCreateHash failed(CPA_DATA1), error %x", rc);
        return CP_INTERNAL_ERROR;
    }
    if (hashed) {
        if ((rc = c->op->hash_data(c, h, key, len)) != 0) {
            c->log(0, "gost_hmac_open: CPHashData failed, error %x", rc);
            goto done;
        }
    } else {
        uint8_t block[64] = {0};
        /* This branch has len at most row->block, which is at most 64, so the copy fits. The test
           keeps a null key away from memcpy. */
        if (len) memcpy(block, key, len);
        rc = c->op->set_hash_param(c, h, HP_HASHVAL, block);
        /* Wiped before rc is examined, so the key bytes leave the stack on both paths. */
        gp_wipe(block, sizeof block);
        if (rc != 0) {
            c->log(0, "gost_hmac_open: LCPDestroyKey failed %x", rc);
            goto done;
        }
    }
    if ((rc = c->op->derive_key(c, c->ctx, CALG_G28147, h, 0, &k)) != 0) {
        c->log(0, "gost_hmac_open: LCPDeriveKey failed, error %x", rc);
        goto done;
    }
    /* The caller gets only this hash. h and k are destroyed below on success too, so the code
       relies on the keyed hash working without its key handle. */
    if ((rc = c->op->create_hash(c, c->ctx, row->hmac, k, hash)) != 0) {
        c->log(0, "gost_hmac_open: CPCreateHash failed(CPA_DATA2), error %x", rc);
        *hash = 0;
        goto done;
    }
    st = CP_OK;
done:
    if ((rc = c->op->destroy_hash(c, h)) != 0) c->log(0, "gost_hmac_open: LCPDestroyHash failed, error %x", rc);
    if (k && (rc = c->op->destroy_key(c, k)) != 0) c->log(0, "gost_hmac_open: LCPDestroyKey failed, error %x", rc);
    return st;
}

/* The error goes back unlogged, for the caller to report. */
DWORD gp_hash_restart(const gp_csp_t* c, HCRYPTHASH hash) {
    DWORD zero = 0;
    return c->op->set_hash_param(c, hash, HP_HASH_RESTART, (const BYTE*)&zero);
}
