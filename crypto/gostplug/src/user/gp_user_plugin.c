/* gostplug_user: the user-level GOST plug-in. Its entry points, its start
 * (the CSP library, a provider context, the kernel plug-in for the CSP's
 * build, the exchange key and the kernel algorithms merged into the table)
 * and stop, and the seeding of the CSP's random generator. */
#include <ctype.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "cp/cp_conf.h"
#include "csp/csp_core.h"
#include "gp_table.h"
#include "gp_user.h"
#include "pktcore/cp_template.h"
#include "prodinfo.h"

/* Binds the user-level algorithms to the CSP through functions looked up at run time. InitPlugin
   loads gp_capi, fills gp_ualgs, acquires the provider context, and only then opens the kernel
   driver and makes the exchange key. A stop takes these down starting from the kernel side,
   because destroying keys and contexts still goes through gp_capi. The shared glue reaches the CSP
   by way of gp_ucsp, whose operations return 0 or an error code where the CryptoAPI returns a
   truth value. Calls that need a running plug-in test g_started first. */
#define EXPORT GP_EXPORT

gp_capi_t gp_capi;
/* InitPlugin rebuilds this table from gp_user_descs at each start, so marks and limits from an
   earlier start do not carry over. */
gp_uentry_t gp_ualgs[GOSTPLUG_USER_ALGS];
PluginIdentCntr gp_ident = CP_PLUGIN_IDENT_INIT;
int gp_kfd = -1;
pthread_mutex_t gp_exch_lock;
/* Zero means that no exchange key exists. The key is made in gp_ucsp.ctx and is destroyed before
   that context is released. */
HCRYPTKEY gp_uexch_key;
uint32_t gp_exch_uses;
pthread_mutex_t gp_cluster_lock;
HCRYPTHASH gp_cluster_hash;
HCRYPTKEY gp_cluster_key;
uint32_t gp_cluster_uses;

static void* g_lib;
static int g_started;
static cp_log_hooks_t g_hook;
/* Messages of a higher level are dropped: at 1, levels 0 and 1 reach the hook and the level 3
   traces do not. */
static int g_level = 1;

/* Does nothing until CP_InitPlugin has stored a hook. A text longer than 1023 characters is cut. */
void gp_ulog(int level, const char* fmt, ...) {
    if (!g_hook || level > g_level) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    g_hook(GOSTPLUG_USER_NAME, g_level, level, text);
}

int gp_started(void) { return g_started; }

uint32_t gp_use_count(void) {
    pthread_mutex_lock(&gp_ident.lock);
    uint32_t n = gp_ident.use_count;
    pthread_mutex_unlock(&gp_ident.lock);
    return n;
}

/* ---- the CSP library ---- */

#define CSP_LIBRARY "libcapi10.so"

/* Pairs an exported name with the place of its pointer in gp_capi, so that one loop fills the
   table. A new CSP function needs a member there and a row here. */
static const struct {
    const char* name;
    size_t offset;
} k_functions[] = {
    {"CryptEnumProviderTypesA", offsetof(gp_capi_t, EnumProviderTypes)},
    {"CryptEnumProvidersA", offsetof(gp_capi_t, EnumProviders)},
    {"CryptGetDefaultProvider", offsetof(gp_capi_t, GetDefaultProvider)},
    {"CryptAcquireContextA", offsetof(gp_capi_t, AcquireContext)},
    {"CryptGetUserKey", offsetof(gp_capi_t, GetUserKey)},
    {"CryptGenKey", offsetof(gp_capi_t, GenKey)},
    {"CryptDeriveKey", offsetof(gp_capi_t, DeriveKey)},
    {"CryptExportKey", offsetof(gp_capi_t, ExportKey)},
    {"CryptImportKey", offsetof(gp_capi_t, ImportKey)},
    {"CryptGetKeyParam", offsetof(gp_capi_t, GetKeyParam)},
    {"CryptSetKeyParam", offsetof(gp_capi_t, SetKeyParam)},
    {"CryptCreateHash", offsetof(gp_capi_t, CreateHash)},
    {"CryptDuplicateHash", offsetof(gp_capi_t, DuplicateHash)},
    {"CryptGetHashParam", offsetof(gp_capi_t, GetHashParam)},
    {"CryptSetHashParam", offsetof(gp_capi_t, SetHashParam)},
    {"CryptDestroyHash", offsetof(gp_capi_t, DestroyHash)},
    {"CryptHashData", offsetof(gp_capi_t, HashData)},
    {"CryptHashSessionKey", offsetof(gp_capi_t, HashSessionKey)},
    {"CryptSignHashA", offsetof(gp_capi_t, SignHash)},
    {"CryptVerifySignatureA", offsetof(gp_capi_t, VerifySignature)},
    {"CryptDestroyKey", offsetof(gp_capi_t, DestroyKey)},
    {"CryptDuplicateKey", offsetof(gp_capi_t, DuplicateKey)},
    {"CryptEncrypt", offsetof(gp_capi_t, Encrypt)},
    {"CryptDecrypt", offsetof(gp_capi_t, Decrypt)},
    {"CryptGenRandom", offsetof(gp_capi_t, GenRandom)},
    {"CryptGetProvParam", offsetof(gp_capi_t, GetProvParam)},
    {"CryptSetProvParam", offsetof(gp_capi_t, SetProvParam)},
    {"CryptReleaseContext", offsetof(gp_capi_t, ReleaseContext)},
};

/* May be called with no library open. Zeroing the table keeps pointers into the unmapped library
   from being used, and clearing g_lib lets load_library run again. */
static void unload_library(void) {
    if (g_lib) dlclose(g_lib);
    g_lib = NULL;
    memset(&gp_capi, 0, sizeof gp_capi);
}

/* Returns 1 with all pointers set, or 0. A missing function closes the library again, so no
   half-filled table is left. */
static int load_library(void) {
    gp_ulog(3, "InitFuncTable");
    if (g_lib) {
        gp_ulog(0, "InitFuncTable: Can't init CryptoPro plugin: FuncTable already initialized.");
        return 0;
    }
    /* RTLD_NOW makes unresolved symbols fail here rather than at a first call; RTLD_LOCAL keeps
       the CSP's names from resolving symbols in libraries loaded later. */
    g_lib = dlopen(CSP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!g_lib) {
        gp_ulog(0, "InitFuncTable: Can't load CryptoPro CSP library [%s]. Error: %s", CSP_LIBRARY, dlerror());
        return 0;
    }
    for (unsigned i = 0; i < sizeof k_functions / sizeof k_functions[0]; i++) {
        void* f = dlsym(g_lib, k_functions[i].name);
        if (!f) {
            gp_ulog(0, "InitFuncTable: Can't load CSP function [%s]. Error: %s", k_functions[i].name, dlerror());
            unload_library();
            return 0;
        }
        /* ISO C defines no conversion from an object pointer to a function pointer, so the bytes
           are copied instead. */
        memcpy((uint8_t*)&gp_capi + k_functions[i].offset, &f, sizeof f);
    }
    void* f = dlsym(g_lib, "GetLastError");
    if (!f) {
        gp_ulog(0, "InitFuncTable: Can't load CSP function [GetLastError]");
        unload_library();
        return 0;
    }
    memcpy(&gp_capi.GetLastError, &f, sizeof f);
    return 1;
}

/* ---- the glue's operations over the CryptoAPI ---- */

DWORD gp_last_error(void) {
    /* Callers have already seen a failure, so a last error of 0 must not pass as success; it
       becomes NTE_FAIL. */
    DWORD e = gp_capi.GetLastError();
    return e ? e : NTE_FAIL;
}

#define CALL(x) ((x) ? 0 : gp_last_error())

/* Acquisition may lower the core-dump limit (no key material in a core
 * file); a limit the CSP raised goes back to the caller's, a lower one stays. */
static DWORD u_acquire(const gp_csp_t* c, DWORD type, const char* name, HCRYPTPROV* ctx) {
    (void)c;
    struct rlimit before, after;
    int saved = getrlimit(RLIMIT_CORE, &before) == 0;
    /* The result, error code included, is fixed before the limit calls below run. */
    DWORD rc = CALL(gp_capi.AcquireContext(ctx, NULL, name, type, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
    /* Only the soft limit is compared. With 0 before and 4096 after, it goes back to 0; with 4096
       before and 0 after, it stays 0. The restored value lies below the hard limit just read, so
       setrlimit needs no privilege. */
    if (saved && getrlimit(RLIMIT_CORE, &after) == 0 && after.rlim_cur > before.rlim_cur) {
        after.rlim_cur = before.rlim_cur;
        setrlimit(RLIMIT_CORE, &after);
    }
    return rc;
}
static DWORD u_release(const gp_csp_t* c, HCRYPTPROV ctx) {
    (void)c;
    return CALL(gp_capi.ReleaseContext(ctx, 0));
}
static DWORD u_get_prov(const gp_csp_t* c, HCRYPTPROV ctx, DWORD p, BYTE* d, DWORD* n, DWORD f) {
    (void)c;
    return CALL(gp_capi.GetProvParam(ctx, p, d, n, f));
}
static DWORD u_set_prov(const gp_csp_t* c, HCRYPTPROV ctx, DWORD p, const BYTE* d) {
    (void)c;
    /* No length goes with the data, so the caller must pass a buffer of the size the parameter
       takes. The key and hash setters below work the same way. */
    return CALL(gp_capi.SetProvParam(ctx, p, d, 0));
}
static DWORD u_gen_key(const gp_csp_t* c, HCRYPTPROV ctx, ALG_ID a, DWORD f, HCRYPTKEY* k) {
    (void)c;
    return CALL(gp_capi.GenKey(ctx, a, f, k));
}
static DWORD u_derive_key(const gp_csp_t* c, HCRYPTPROV ctx, ALG_ID a, HCRYPTHASH h, DWORD f, HCRYPTKEY* k) {
    (void)c;
    return CALL(gp_capi.DeriveKey(ctx, a, h, f, k));
}
static DWORD u_dup_key(const gp_csp_t* c, HCRYPTKEY k, HCRYPTKEY* copy) {
    (void)c;
    return CALL(gp_capi.DuplicateKey(k, NULL, 0, copy));
}
static DWORD u_import(const gp_csp_t* c, HCRYPTPROV ctx, const BYTE* d, DWORD n, HCRYPTKEY w, DWORD f, HCRYPTKEY* k) {
    (void)c;
    return CALL(gp_capi.ImportKey(ctx, d, n, w, f, k));
}
static DWORD u_export(const gp_csp_t* c, HCRYPTKEY k, HCRYPTKEY w, DWORD t, BYTE* d, DWORD* n) {
    (void)c;
    return CALL(gp_capi.ExportKey(k, w, t, 0, d, n));
}
static DWORD u_destroy_key(const gp_csp_t* c, HCRYPTKEY k) {
    (void)c;
    return CALL(gp_capi.DestroyKey(k));
}
static DWORD u_get_key(const gp_csp_t* c, HCRYPTKEY k, DWORD p, BYTE* d, DWORD* n) {
    (void)c;
    return CALL(gp_capi.GetKeyParam(k, p, d, n, 0));
}
static DWORD u_set_key(const gp_csp_t* c, HCRYPTKEY k, DWORD p, const BYTE* d) {
    (void)c;
    return CALL(gp_capi.SetKeyParam(k, p, d, 0));
}
static DWORD u_create_hash(const gp_csp_t* c, HCRYPTPROV ctx, ALG_ID a, HCRYPTKEY k, HCRYPTHASH* h) {
    (void)c;
    return CALL(gp_capi.CreateHash(ctx, a, k, 0, h));
}
static DWORD u_dup_hash(const gp_csp_t* c, HCRYPTHASH h, HCRYPTHASH* copy) {
    (void)c;
    return CALL(gp_capi.DuplicateHash(h, NULL, 0, copy));
}
static DWORD u_destroy_hash(const gp_csp_t* c, HCRYPTHASH h) {
    (void)c;
    return CALL(gp_capi.DestroyHash(h));
}
static DWORD u_hash_data(const gp_csp_t* c, HCRYPTHASH h, const BYTE* d, DWORD n) {
    (void)c;
    return CALL(gp_capi.HashData(h, d, n, 0));
}
static DWORD u_get_hash(const gp_csp_t* c, HCRYPTHASH h, DWORD p, BYTE* d, DWORD* n) {
    (void)c;
    return CALL(gp_capi.GetHashParam(h, p, d, n, 0));
}
static DWORD u_set_hash(const gp_csp_t* c, HCRYPTHASH h, DWORD p, const BYTE* d) {
    (void)c;
    return CALL(gp_capi.SetHashParam(h, p, d, 0));
}
static DWORD u_encrypt(const gp_csp_t* c, HCRYPTKEY k, HCRYPTHASH h, BYTE* d, DWORD* n, DWORD cap) {
    (void)c;
    /* The fixed 1 marks the data as final, so each call is a whole message. The cipher text
       replaces the plain text in the buffer, whose full size is cap. */
    return CALL(gp_capi.Encrypt(k, h, 1, 0, d, n, cap));
}
static DWORD u_decrypt(const gp_csp_t* c, HCRYPTKEY k, BYTE* d, DWORD* n) {
    (void)c;
    return CALL(gp_capi.Decrypt(k, 0, 1, 0, d, n));
}

/* Members are matched by position. Some operations share their parameter types, such as the key
   and hash parameter readers, so two swapped entries could compile and call the wrong function. */
static const gp_csp_ops_t k_ops = {
    u_acquire,      u_release,   u_get_prov,    u_set_prov, u_gen_key, u_derive_key,  u_dup_key,
    u_import,       u_export,    u_destroy_key, u_get_key,  u_set_key, u_create_hash, u_dup_hash,
    u_destroy_hash, u_hash_data, u_get_hash,    u_set_hash, u_encrypt, u_decrypt,
};

gp_csp_t gp_ucsp = {&k_ops, 0, gp_ulog};

/* ---- the table ---- */

static void fill_slots(unsigned i, CP_ALG_SLOTS* s) {
    memset(s, 0, sizeof *s);
    const CP_ALG_INFO* d = &gp_user_descs[i];
    /* Kernel-level entries have cipher and MAC types too, so this test must come before the type
       tests, or they would get the user-level functions. Their reopen and both transforms are
       dummies. */
    if (i >= GP_USER_FIRST_KERNEL) {
        s->fn.open = d->Type == CP_TYPE_CIPHER ? (d->Id == 65 ? gost_cipher_kopen_cipherd : gost_cipher_kopen_cipher)
                     : d->Mode == CP_MODE_IMIT ? gost_imit_kopen
                                               : gost_hmac_kopen;
        s->fn.reopen = gost_dummy_reopen;
        s->fn.close = gost_kclose;
        s->fn.transform = s->fn.inverse = gost_dummy_transform;
    } else if (d->Type == CP_TYPE_CIPHER) {
        s->fn.open = gost_cipher_open;
        s->fn.reopen = gost_reopen_not_offered;
        s->fn.close = gost_cipher_close;
        s->fn.transform = gost_encrypt;
        s->fn.inverse = gost_decrypt;
    } else if (d->Type == CP_TYPE_HASH) {
        s->fn.open = gost_hash_open;
        s->fn.reopen = gost_hash_reopen;
        s->fn.close = gost_hash_close;
        s->fn.transform = gost_hash_transform;
        s->fn.inverse = gost_dummy_transform;
    } else if (d->Type == CP_TYPE_MAC) {
        s->fn.open = gost_hmac_open;
        s->fn.reopen = gost_hmac_reopen;
        s->fn.close = gost_hmac_close;
        s->fn.transform = gost_hmac_transform;
        s->fn.inverse = gost_hmac_keytransform;
    } else {
        /* Whatever is neither cipher, hash nor MAC lands here; its forward slot generates a key
           and its inverse slot is the key transform. */
        s->fn.open = gost_dh_open;
        s->fn.reopen = gost_reopen_not_offered;
        s->fn.close = gost_dh_close;
        s->fn.transform = gost_dh_genkey;
        s->fn.inverse = gost_dh_keytransform;
    }
    s->fn.owner = &gp_ident;
}

/* The glue walks the rows by this stride and marks the CP_ALG_INFO inside these wider entries in
   place, which works only while info lies at the start of gp_uentry_t. */
static gp_rows_t user_rows(void) {
    gp_rows_t r = {gp_ualgs, sizeof gp_ualgs[0], GOSTPLUG_USER_ALGS};
    return r;
}

/* ---- start and stop ---- */

static const char* module_suffix(uint32_t build) {
    /* Exact builds come first, then the range: 7777 gives 36r3, 8001 and 9999 give 40, while 8000
       and 10000 give the empty suffix. */
    if (build == 6497) return "36r2";
    if (build == 7491 || build == 7777) return "36r3";
    if (build >= 8001 && build <= 9999) return "40";
    return "";
}

/* Run by a failed start as well as by a stop, so it resets what it releases. It must come before
   gp_release_context and unload_library, since DestroyKey needs both. */
static void finit_kernel_part(void) {
    _CP_CloseKernelDriver(gp_kfd);
    gp_kfd = -1;
    if (gp_uexch_key && !gp_capi.DestroyKey(gp_uexch_key))
        gp_ulog(0, "finitKernelPart: LCPDestroyKey failed, error %x", gp_last_error());
    gp_uexch_key = 0;
    gp_exch_uses = 0;
}

static void destroy_locks(void) {
    pthread_mutex_destroy(&gp_exch_lock);
    pthread_mutex_destroy(&gp_cluster_lock);
}

/* Makes both locks or neither: if the second cannot be created, the first is destroyed before 0 is
   returned. Being recursive, a lock can be taken again by the thread that holds it. */
static int make_locks(void) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return 0;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    int ok = pthread_mutex_init(&gp_exch_lock, &attr) == 0;
    if (ok && pthread_mutex_init(&gp_cluster_lock, &attr) != 0) {
        pthread_mutex_destroy(&gp_exch_lock);
        ok = 0;
    }
    pthread_mutexattr_destroy(&attr);
    return ok;
}

/* The kernel plug-in's descriptor and records: its multicore bits and
 * limits go to the table's kernel-level entries. */
static int merge_kernel_algs(void) {
    /* The answer comes back in the request's buffer, with the descriptor at offset 8. Serialize3
       writes 12 bytes, so the request reaches into the space the descriptor later fills. */
    uint8_t head[8 + 4 + CP_PLUGIN_DESC_SIZE] = {0};
    /* The last word selects the answer: 0 asks for the descriptor alone, 1 in the second request
       for the descriptor followed by the records. */
    Serialize3(head, 4, CP_PLUGIN_DESC_SIZE, 0);
    int rc = CP_AppAskKernel(gp_kfd, IOCTL_CP_GETPLUGINCONF, head);
    if (rc != CP_OK) {
        gp_ulog(0, "ZIVE_U2K_GetPluginConf: CP_AppAskKernel call.");
        return rc;
    }
    CP_PLUGIN_DESC d;
    cp_plugin_desc_decode(&d, head + 8);
    if (d.Algs != GOSTPLUG_KERNEL_ALGS) {
        gp_ulog(1, "ZIVE_U2K_GetPluginConf: CntAlg from plugin driver: %u", d.Algs);
        return CP_INTERNAL_ERROR;
    }
    /* Counts the 4 bytes between the length word and the descriptor, the descriptor, and one
       record per algorithm. The answer's length word must equal this, while the request states the
       size without those 4 bytes. */
    enum { WANT = 4 + CP_PLUGIN_DESC_SIZE + GOSTPLUG_KERNEL_ALGS * CP_KALG_RECORD_SIZE };
    uint8_t all[8 + WANT] = {0};
    Serialize3(all, 4, WANT - 4, 1);
    if ((rc = CP_AppAskKernel(gp_kfd, IOCTL_CP_GETPLUGINCONF, all)) != CP_OK) {
        gp_ulog(0, "ZIVE_U2K_GetPluginConf: CP_AppAskKernel call.");
        return rc;
    }
    uint32_t bytes;
    DeSerialize1(all, &bytes);
    if (bytes != WANT) {
        gp_ulog(0, "ZIVE_U2K_GetPluginConf: bytes (%d) != oLen (%d)", (int)bytes, (int)WANT);
        return CP_INTERNAL_ERROR;
    }
    cp_plugin_desc_decode(&d, all + 8);
    /* The second answer carries its own count, and the loop runs by that one; this check keeps the
       record reads inside the buffer. */
    if (d.Algs > GOSTPLUG_KERNEL_ALGS) {
        gp_ulog(0, "ZIVE_U2K_GetPluginConf: ZIVE_MAX_IDX_KRNL (%u) < plgIdent.CntAlg (%u)", GOSTPLUG_KERNEL_ALGS,
                d.Algs);
        return CP_INTERNAL_ERROR;
    }
    for (uint32_t k = 0; k < d.Algs; k++) {
        ALGCFG rec;
        cp_kalg_record_decode(&rec, all + 8 + CP_PLUGIN_DESC_SIZE + k * CP_KALG_RECORD_SIZE);
        for (unsigned i = GP_USER_FIRST_KERNEL; i < GOSTPLUG_USER_ALGS; i++) {
            CP_ALG_INFO* e = &gp_ualgs[i].info;
            /* There is no break after a match, so all entries with the same Id and Type take the
               values; a record without a match is passed over. */
            if (e->Id != rec.info.Id || e->Type != rec.info.Type) continue;
            /* Only the multicore bit is taken over, and by OR, so the availability marks set by
               find_provider_type survive. */
            e->Flags |= rec.info.Flags & CP_FLAG_MULTICORE;
            e->ModeSize = rec.info.ModeSize;
            e->PacketLimit = rec.info.PacketLimit;
        }
    }
    return CP_OK;
}

/* The first of the types 75, 80, 81 with an installed provider whose
 * default provider's context can be acquired, each such provider marking
 * what it can run. 0 when none; -1 when a lookup failed. */
static int find_provider_type(char* name, size_t size) {
    /* The order is the preference. If 80 and 81 are installed, 80 and its provider's name are
       returned, but both providers mark entries in the table. */
    static const DWORD types[] = {PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512};
    gp_rows_t rows = user_rows();
    int found = 0;
    for (unsigned t = 0; t < 3; t++) {
        int listed = 0;
        for (DWORD i = 0; !listed; i++) {
            DWORD type = 0, len = 0;
            /* Asking without buffers gives the type and the name's length. A false answer ends the
               search, whether it means the end of the list or another error. */
            if (!gp_capi.EnumProviders(i, NULL, 0, &type, NULL, &len)) break;
            char pname[128];
            if (type != types[t] || len > sizeof pname) continue;
            if (gp_capi.EnumProviders(i, NULL, 0, &type, pname, &len)) listed = 1;
        }
        if (!listed) continue;
        char def[256];
        DWORD len = sizeof def;
        /* A listed type whose default provider cannot be found ends the whole search with -1, even
           when an earlier type was already accepted. */
        if (!gp_capi.GetDefaultProvider(types[t], NULL, CRYPT_MACHINE_DEFAULT, def, &len)) {
            gp_ulog(0, "InitPlugin: LCPGetDefaultProvider failed, error %x", gp_last_error());
            return -1;
        }
        HCRYPTPROV ctx = gp_acquire_context(&gp_ucsp, types[t], def);
        if (!ctx) return -1;
        if (!found) {
            found = (int)types[t];
            snprintf(name, size, "%s", def);
        }
        gp_set_provider_alg_available(&gp_ucsp, &rows, ctx);
        /* This context served only for the marking; InitPlugin acquires the one that stays open. */
        gp_release_context(&gp_ucsp, ctx);
    }
    return found;
}

static int InitPlugin(void) {
    if (!load_library()) {
        gp_ulog(0, "InitPlugin: Can't init crypto function table.");
        return GP_CANT_INIT;
    }
    /* The table must be complete before find_provider_type sets marks in it; copying the
       descriptors later would wipe those marks. */
    for (unsigned i = 0; i < GOSTPLUG_USER_ALGS; i++) {
        gp_ualgs[i].info = gp_user_descs[i];
        fill_slots(i, &gp_ualgs[i].slots);
    }
    char name[256];
    /* A jump to fail that sets no status returns this internal error. The locks flag tells the
       clean-up whether the kernel part and the locks have to be undone. */
    int st = CP_INTERNAL_ERROR, locks = 0;
    int type = find_provider_type(name, sizeof name);
    if (type == 0) gp_ulog(0, "InitPlugin: There are no providers supported by plugin in the system");
    if (type <= 0) goto fail;
    gp_ulog(1, "InitPlugin: Found system provider type: %d [%s]", type, name);
    DWORD len = sizeof name;
    if (!gp_capi.GetDefaultProvider((DWORD)type, NULL, CRYPT_MACHINE_DEFAULT, name, &len)) {
        gp_ulog(0, "InitPlugin: LCPGetDefaultProvider failed, error %x", gp_last_error());
        goto fail;
    }
    if (!(gp_ucsp.ctx = gp_acquire_context(&gp_ucsp, (DWORD)type, name))) goto fail;
    gp_ulog(1, "InitPlugin: CryptoPro CSP provider: %d [%s] successfully loaded.", type, name);
    DWORD version = 0, record[5] = {0};
    len = sizeof version;
    if (!gp_capi.GetProvParam(gp_ucsp.ctx, PP_VERSION, (BYTE*)&version, &len, 0)) {
        gp_ulog(0, "InitPlugin: LCPGetProvParam(PP_VERSION) failed, error %x", gp_last_error());
        goto fail;
    }
    len = sizeof record;
    if (!gp_capi.GetProvParam(gp_ucsp.ctx, PP_VERSION_EX, (BYTE*)record, &len, 0)) {
        gp_ulog(0, "InitPlugin: LCPGetProvParam(PP_VERSION_EX) failed, error %x", gp_last_error());
        goto fail;
    }
    DWORD on = 1;
    /* A CSP that refuses the hardware generator does not stop the start; the flag only goes into
       the printed information. */
    int software = !gp_capi.SetProvParam(gp_ucsp.ctx, PP_USE_HARDWARE_RNG, (const BYTE*)&on, 0);
    if (software) gp_ulog(1, "InitPlugin: LCPSetProvParam(PP_USE_HARDWARE_RNG) failed, error %x", gp_last_error());
    gp_print_csp_info(&gp_ucsp, version, record, software);
    /* The first word of PP_VERSION_EX picks the module variant, so the version has to be read
       before the module is loaded. */
    if ((st = LoadKernelDriver(GOSTPLUG_MODULE, module_suffix(record[0]), "/dev/" GOSTPLUG_MODULE)) != CP_OK) {
        gp_ulog(0, "LoadUnixDriver: can't start driver %s. Status=%d", GOSTPLUG_MODULE, st);
        goto fail;
    }
    if (!make_locks()) {
        gp_ulog(0, "InitPlugin: CP_MUTEX_INIT failed");
        st = CP_INTERNAL_ERROR;
        goto fail;
    }
    locks = 1;
    if ((st = _CP_OpenKernelDriver(&gp_kfd, GOSTPLUG_MODULE)) != CP_OK) {
        gp_ulog(0, "InitPlugin: can't open driver %s. Status=%d", GOSTPLUG_MODULE, st);
        goto fail;
    }
    /* The version's second-lowest byte is passed on, so 0x0400 arrives as 4. */
    if ((st = ZIVE_CreateExchKey(gp_kfd, gp_ucsp.ctx, (version >> 8) & 0xFF, (uint32_t)type, &gp_uexch_key)) != CP_OK)
        goto fail;
    gp_exch_uses = 0;
    if ((st = merge_kernel_algs()) != CP_OK) goto fail;
    return CP_OK;
fail:
    if (locks) {
        /* The exchange key goes first, then the context it was made in, then the library whose
           functions do the destroying. The kernel module stays loaded until CP_UninstallPlugin. */
        finit_kernel_part();
        destroy_locks();
    }
    gp_release_context(&gp_ucsp, gp_ucsp.ctx);
    gp_ucsp.ctx = 0;
    unload_library();
    return st;
}

EXPORT int CP_InstallPlugin(PLGCFG* record) {
    (void)record;
    return g_started ? CP_ALREADY_EXISTS : CP_OK;
}

EXPORT int CP_UninstallPlugin(void) {
    UnLoadKernelDriver(GOSTPLUG_MODULE);
    return CP_OK;
}

EXPORT int CP_InitPlugin(uint32_t level_mask, cp_log_hooks_t hook, int log_level) {
    (void)level_mask;
    if (g_started) return CP_ALREADY_EXISTS;
    g_hook = hook;
    g_level = log_level;
    pthread_mutex_lock(&gp_ident.lock);
    gp_ident.use_count = 0;
    pthread_mutex_unlock(&gp_ident.lock);
    int st = InitPlugin();
    if (st == CP_OK) g_started = 1;
    return st;
}

EXPORT int CP_FinitPlugin(uint32_t* count) {
    if (!g_started) return CP_INTERNAL_ERROR;
    gp_ulog(3, "FinitPlugin");
    /* Users at both levels are counted before anything here is torn down, so after CP_IN_USE the
       stop can be tried again. */
    uint32_t used = gp_use_count();
    if (used != 0) {
        if (count) *count = used;
        gp_ulog(0, "FinitPlugin: %d user level algorithms used in plugin", (int)used);
        return CP_IN_USE;
    }
    uint8_t block[12] = {0};
    int rc = CP_AppAskKernel(gp_kfd, IOCTL_CP_REMOVE_PLUGIN, block);
    uint32_t kernel = 0;
    /* The second word of the answer is the number of kernel algorithms in use. It is read only
       when the request succeeded. */
    if (rc == CP_OK) DeSerialize1(block + 4, &kernel);
    if (rc == CP_OK && kernel != 0) {
        if (count) *count = kernel;
        gp_ulog(0, "FinitPlugin: %d kernel level algorithms used in plugin", (int)kernel);
        return CP_IN_USE;
    }
    finit_kernel_part();
    /* The cluster objects are dropped while their lock, the context and gp_capi still exist; the
       calls after this remove those in turn. */
    gp_cluster_drop();
    destroy_locks();
    gp_release_context(&gp_ucsp, gp_ucsp.ctx);
    gp_ucsp.ctx = 0;
    unload_library();
    g_started = 0;
    if (count) *count = 0;
    return CP_OK;
}

/* Works in two calls: with algs null it gives only the number of entries, with an array it copies
   them. The optional descriptor is filled first, even when CP_BUFFER_TOO_SMALL follows. */
EXPORT int CP_GetPluginConf(CP_PLUGIN_DESC* desc, CP_ALG_INSTANCE* algs, uint32_t* count) {
    if (!g_started) return CP_INTERNAL_ERROR;
    if (desc) {
        memset(desc, 0, sizeof *desc);
        strcpy(desc->Name, GOSTPLUG_USER_NAME);
        desc->VersionMajor = 2;
        desc->VersionMinor = 1;
        memcpy(desc->Date, "20101001", 8);
        strcpy(desc->CompanyName, "DUNRO+");
        desc->Flags = CP_FLAG_USER | 8u;
        desc->Algs = GOSTPLUG_USER_ALGS;
    }
    if (!algs) {
        *count = GOSTPLUG_USER_ALGS;
        return CP_OK;
    }
    if (*count < GOSTPLUG_USER_ALGS) return CP_BUFFER_TOO_SMALL;
    *count = GOSTPLUG_USER_ALGS;
    for (unsigned i = 0; i < GOSTPLUG_USER_ALGS; i++) {
        algs[i].info = gp_ualgs[i].info;
        algs[i].slots = gp_ualgs[i].slots;
    }
    return CP_OK;
}

/* ---- the random generator ---- */

/* The key the CSP's random-state import expects, from the plug-in's
 * settings (gostplug.cfg: seed_wrap_key = 64 hex digits), else the CSP's
 * default. */
static void seed_wrap_key(uint8_t out[32]) {
    memcpy(out, CSP_SEED_WRAP_DEFAULT, 32);
    char path[4096];
    snprintf(path, sizeof path, "%sgostplug.cfg", systemEtcDir());
    FILE* f = fopen(path, "r");
    if (!f) return;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        char* p = line;
        while (isspace((unsigned char)*p)) p++;
        if (strncmp(p, "seed_wrap_key", 13) != 0) continue;
        p += 13;
        while (isspace((unsigned char)*p) || *p == '=') p++;
        uint8_t key[32];
        int ok = 1;
        for (int i = 0; i < 32 && ok; i++) {
            unsigned v = 0; /* read below also when a digit is missing */
            /* The tests stop at the first character that is not a hex digit, so a short line ends
               at its terminator and is not read past it. The pair a7 gives 0xA7. */
            ok = isxdigit((unsigned char)p[2 * i]) && isxdigit((unsigned char)p[2 * i + 1]) &&
                 sscanf(p + 2 * i, "%2x", &v) == 1;
            key[i] = (uint8_t)v;
        }
        /* A 65th hex digit makes the line invalid, so an overlong value is refused rather than
           cut. Reading goes on, and a later good line replaces an earlier one. */
        if (ok && !isxdigit((unsigned char)p[64]))
            memcpy(out, key, 32);
        else
            gp_ulog(0, "InitPluginRNG: %s: seed_wrap_key is not 64 hex digits; the default is used", path);
        gp_wipe(key, sizeof key);
    }
    fclose(f);
}

/* The fixed start vector of the random-state blob's imitation. */
static const uint8_t k_seed_start[8] = {0x5b, 0x3e, 0x12, 0xa7, 0x90, 0x4c, 0xd1, 0x68};

/* Wraps the seed in a key blob and hands it to the CSP as PP_RANDOM. The layout is 0 to 3 header,
   4 to 15 three words, 16 to 23 start vector, 24 to 55 encrypted seed, 56 to 59 imitation, 60 to
   70 parameter set; the remaining 44 bytes stay zero. */
EXPORT int CP_InitPluginRNG(const void* seed, uint32_t len) {
    if (!g_started) return CP_INTERNAL_ERROR;
    /* Exactly 32 bytes are used: a length of 31 is refused, and of 48 bytes the last 16 are
       ignored. */
    if (!seed || len < 32) return CP_BAD_PARAMS;
    enum { SEED_BLOB = 115 };
    uint8_t blob[SEED_BLOB] = {SIMPLEBLOB, BLOB_VERSION, 0, 0};
    uint8_t wrap[32];
    HCRYPTHASH h = 0, imit = 0;
    HCRYPTKEY key = 0;
    int st = GP_CANT_INIT;
    DWORD word, n;
    seed_wrap_key(wrap);
    if (!gp_capi.CreateHash(gp_ucsp.ctx, CALG_GR3411, 0, 0, &h)) {
        gp_ulog(0, "InitPluginRNG: failed to create hash CALG_GR3411 (CPCreateHash returns %x)", gp_last_error());
        goto done;
    }
    /* Setting the hash value directly puts the wrapping key where a computed hash would be, so
       DeriveKey works from those 32 bytes with no data hashed. */
    if (!gp_capi.SetHashParam(h, HP_HASHVAL, wrap, 0)) {
        gp_ulog(0, "InitPluginRNG: failed to set hash param HP_HASHVAL (CPSetHashParam returns %x)", gp_last_error());
        goto done;
    }
    if (!gp_capi.DeriveKey(gp_ucsp.ctx, CALG_G28147, h, 0, &key)) {
        gp_ulog(0, "InitPluginRNG: failed to derive key (CPDeriveKey returns %x)", gp_last_error());
        goto done;
    }
    /* The handle is cleared before the destroy, so that a failed destroy does not make the
       clean-up destroy it a second time. */
    HCRYPTHASH gone = h;
    h = 0;
    if (!gp_capi.DestroyHash(gone)) {
        gp_ulog(0, "InitPluginRNG: failed to destroy hash (CPDestroyHash returns %x)", gp_last_error());
        goto done;
    }
    if (!gp_capi.SetKeyParam(key, KP_CIPHEROID, (const BYTE*)"1.2.643.2.2.31.1", 0)) {
        gp_ulog(0, "InitPluginRNG: failed to set key param KP_CIPHEROID (CPSetKeyParam returns %x)", gp_last_error());
        goto done;
    }
    if (!gp_capi.CreateHash(gp_ucsp.ctx, CALG_G28147_IMIT, key, 0, &imit)) {
        gp_ulog(0, "InitPluginRNG: failed to create hash CALG_G28147_IMIT (CPCreateHash returns %x)", gp_last_error());
        goto done;
    }
    word = CRYPT_MODE_ECB;
    if (!gp_capi.SetKeyParam(key, KP_MODE, (const BYTE*)&word, 0)) {
        gp_ulog(0, "InitPluginRNG: failed to set key param KP_MODE (CPSetKeyParam returns %x)", gp_last_error());
        goto done;
    }
    word = ZERO_PADDING;
    if (!gp_capi.SetKeyParam(key, KP_PADDING, (const BYTE*)&word, 0)) {
        gp_ulog(0, "InitPluginRNG: failed to set key param KP_PADDING (CPSetKeyParam returns %x)", gp_last_error());
        goto done;
    }
    if (!gp_capi.SetHashParam(imit, HP_HASHSTARTVECT, k_seed_start, 0)) {
        gp_ulog(0, "InitPluginRNG: failed to set hash param HP_HASHSTARTVECT (CPSetHashParam returns %x)",
                gp_last_error());
        goto done;
    }
    Serialize3(blob + 4, CALG_G28147, 0x374A51FDu, CALG_G28147);
    memcpy(blob + 16, k_seed_start, 8);
    memcpy(blob + 24, seed, 32);
    n = 32;
    /* Encrypts in place and feeds the plain seed into imit in the same call. The start vector
       therefore has to be set before this, and the imitation can be read only after it. */
    if (!gp_capi.Encrypt(key, imit, 1, 0, blob + 24, &n, 32)) {
        gp_ulog(0, "InitPluginRNG: failed to encrypt seed (CPEncrypt returns 0x%x)", gp_last_error());
        goto done;
    }
    n = 4;
    if (!gp_capi.GetHashParam(imit, HP_HASHVAL, blob + 56, &n, 0)) {
        gp_ulog(0, "InitPluginRNG: failed to get hash param (CPGetHashParam returns 0x%x)", gp_last_error());
        goto done;
    }
    static const uint8_t paramset[11] = {0x30, 0x09, 0x06, 0x07, 0x2a, 0x85, 0x03, 0x02, 0x02, 0x1f, 0x01};
    memcpy(blob + 60, paramset, sizeof paramset);
    /* SetProvParam has no length argument, so this pair of size and pointer tells the CSP how much
       to read. */
    CRYPT_DATA_BLOB data = {SEED_BLOB, blob};
    if (!gp_capi.SetProvParam(gp_ucsp.ctx, PP_RANDOM, (const BYTE*)&data, 0)) {
        gp_ulog(0, "InitPluginRNG: failed to set prov param PP_RANDOM (CPSetProvParam returns %x)", gp_last_error());
        goto done;
    }
    st = CP_OK;
done:
    /* Success and failure both pass here; after an early failure wrap holds the key, and the blob
       may still hold the plain seed. */
    gp_wipe(blob, sizeof blob);
    gp_wipe(wrap, sizeof wrap);
    /* The imitation was created with the key and is destroyed before it. Zero handles were never
       made or are already gone. */
    if (imit) gp_capi.DestroyHash(imit);
    if (h) gp_capi.DestroyHash(h);
    if (key) gp_capi.DestroyKey(key);
    return st;
}

EXPORT int CP_CheckPluginRNG(void) {
    if (!g_started) return CP_NOT_INITIALIZED;
    uint8_t state[256];
    DWORD n = sizeof state;
    /* The generator counts as seeded when the CSP hands out its state. The content is not looked
       at and is wiped at once. */
    int seeded = gp_capi.GetProvParam(gp_ucsp.ctx, PP_RANDOM, state, &n, 0);
    gp_wipe(state, sizeof state);
    return seeded ? CP_OK : CP_NOT_INITIALIZED;
}
