/* The kernel plug-in's CSP back end: the provider with the module's memory
 * and lock callbacks, the plug-in context, the exchange key agreed with the
 * user plug-in, the glue's operations over the provider's table, and the
 * per-CPU lanes of multicore instances. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "gp_kern.h"
#include "gp_table.h"

CPC_PROVIDER* gp_hcsp;
HCRYPTKEY gp_exch_key;
unsigned long max_handles = CPC_DEFAULT_MAX_HANDLES;

void gp_klog(int level, const char* fmt, ...) {
    if (level > CP_GetLogLevel()) return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    CP_Log_k_(level, "%s\n", text);
}

/* ---- the glue's operations over the provider's table ---- */

#define FT (gp_hcsp->FunctionTable)

static DWORD k_acquire(const gp_csp_t* c, DWORD type, const char* name, HCRYPTPROV* ctx) {
    (void)c;
    (void)type;
    (void)name;
    /* The driver's contexts serve every algorithm; type and name only name it in the log. */
    CPC_PROVSTRUC params;
    memset(&params, 0, sizeof params);
    params.dwVersion = CPC_PROVSTRUC_VERSION;
    return FT->CPAcquireContext(gp_hcsp, ctx, NULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT, &params);
}
static DWORD k_release(const gp_csp_t* c, HCRYPTPROV ctx) {
    (void)c;
    return FT->CPReleaseContext(gp_hcsp, ctx, 0);
}
static DWORD k_get_prov(const gp_csp_t* c, HCRYPTPROV ctx, DWORD p, BYTE* d, DWORD* n, DWORD f) {
    (void)c;
    return FT->CPGetProvParam(gp_hcsp, ctx, p, d, n, f);
}
static DWORD k_set_prov(const gp_csp_t* c, HCRYPTPROV ctx, DWORD p, const BYTE* d) {
    (void)c;
    return FT->CPSetProvParam(gp_hcsp, ctx, p, d, 0);
}
static DWORD k_gen_key(const gp_csp_t* c, HCRYPTPROV ctx, ALG_ID a, DWORD f, HCRYPTKEY* k) {
    (void)c;
    return FT->CPGenKey(gp_hcsp, ctx, a, f, k);
}
static DWORD k_derive_key(const gp_csp_t* c, HCRYPTPROV ctx, ALG_ID a, HCRYPTHASH h, DWORD f, HCRYPTKEY* k) {
    (void)c;
    return FT->CPDeriveKey(gp_hcsp, ctx, a, h, f, k);
}
static DWORD k_dup_key(const gp_csp_t* c, HCRYPTKEY k, HCRYPTKEY* copy) {
    return FT->CPDuplicateKey(gp_hcsp, c->ctx, k, 0, copy);
}
static DWORD k_import(const gp_csp_t* c, HCRYPTPROV ctx, const BYTE* d, DWORD n, HCRYPTKEY w, DWORD f, HCRYPTKEY* k) {
    (void)c;
    return FT->CPImportKey(gp_hcsp, ctx, d, n, w, f, k);
}
static DWORD k_export(const gp_csp_t* c, HCRYPTKEY k, HCRYPTKEY w, DWORD t, BYTE* d, DWORD* n) {
    return FT->CPExportKey(gp_hcsp, c->ctx, k, w, t, 0, d, n);
}
static DWORD k_destroy_key(const gp_csp_t* c, HCRYPTKEY k) { return FT->CPDestroyKey(gp_hcsp, c->ctx, k); }
static DWORD k_get_key(const gp_csp_t* c, HCRYPTKEY k, DWORD p, BYTE* d, DWORD* n) {
    return FT->CPGetKeyParam(gp_hcsp, c->ctx, k, p, d, n, 0);
}
static DWORD k_set_key(const gp_csp_t* c, HCRYPTKEY k, DWORD p, const BYTE* d) {
    return FT->CPSetKeyParam(gp_hcsp, c->ctx, k, p, d, 0);
}
static DWORD k_create_hash(const gp_csp_t* c, HCRYPTPROV ctx, ALG_ID a, HCRYPTKEY k, HCRYPTHASH* h) {
    (void)c;
    return FT->CPCreateHash(gp_hcsp, ctx, a, k, 0, h);
}
static DWORD k_dup_hash(const gp_csp_t* c, HCRYPTHASH h, HCRYPTHASH* copy) {
    return FT->CPDuplicateHash(gp_hcsp, c->ctx, h, 0, copy);
}
static DWORD k_destroy_hash(const gp_csp_t* c, HCRYPTHASH h) { return FT->CPDestroyHash(gp_hcsp, c->ctx, h); }
static DWORD k_hash_data(const gp_csp_t* c, HCRYPTHASH h, const BYTE* d, DWORD n) {
    return FT->CPHashData(gp_hcsp, c->ctx, h, d, n, 0);
}
static DWORD k_get_hash(const gp_csp_t* c, HCRYPTHASH h, DWORD p, BYTE* d, DWORD* n) {
    return FT->CPGetHashParam(gp_hcsp, c->ctx, h, p, d, n, 0);
}
static DWORD k_set_hash(const gp_csp_t* c, HCRYPTHASH h, DWORD p, const BYTE* d) {
    return FT->CPSetHashParam(gp_hcsp, c->ctx, h, p, d, 0);
}
static DWORD k_encrypt(const gp_csp_t* c, HCRYPTKEY k, HCRYPTHASH h, BYTE* d, DWORD* n, DWORD cap) {
    return FT->CPEncrypt(gp_hcsp, c->ctx, k, h, 1, 0, d, n, cap);
}
static DWORD k_decrypt(const gp_csp_t* c, HCRYPTKEY k, BYTE* d, DWORD* n) {
    return FT->CPDecrypt(gp_hcsp, c->ctx, k, 0, 1, 0, d, n);
}

static const gp_csp_ops_t k_ops = {
    k_acquire,      k_release,   k_get_prov,    k_set_prov, k_gen_key, k_derive_key,  k_dup_key,
    k_import,       k_export,    k_destroy_key, k_get_key,  k_set_key, k_create_hash, k_dup_hash,
    k_destroy_hash, k_hash_data, k_get_hash,    k_set_hash, k_encrypt, k_decrypt,
};

gp_csp_t gp_kcsp = {&k_ops, 0, gp_klog};

/* ---- memory and lock callbacks ---- */

#define BLOCK_HEAD 8u

static DWORD stdValidateMemory(void* context, const void* block, size_t size) {
    (void)context;
    (void)block;
    (void)size;
    return 0;
}
static DWORD stdDoneMemory(void* context) {
    (void)context;
    return 0;
}
static DWORD stdStatMemory(void* context, size_t* in_use) {
    (void)context;
    (void)in_use;
    return 0;
}

/* A zeroed block with its size in the 8 bytes in front. */
static DWORD stdAllocMemory(void* context, size_t size, DWORD pool, DWORD tag, void** block) {
    (void)context;
    (void)pool;
    (void)tag;
    *block = NULL;
    uint8_t* p = size <= (size_t)-1 - BLOCK_HEAD ? _ki_kzalloc(size + BLOCK_HEAD, 1) : NULL;
    if (!p) return NTE_NO_MEMORY;
    uint64_t n = size;
    memcpy(p, &n, sizeof n);
    *block = p + BLOCK_HEAD;
    return 0;
}

static DWORD stdFreeMemory(void* context, void* block) {
    (void)context;
    if (!block) return NTE_FAIL;
    uint8_t* p = (uint8_t*)block - BLOCK_HEAD;
    uint64_t n;
    memcpy(&n, p, sizeof n);
    gp_wipe(p, (size_t)n + BLOCK_HEAD);
    _ki_kfree(p);
    return 0;
}

static const CPC_MEMORY_FUNCS k_memory = {stdValidateMemory, stdDoneMemory, stdAllocMemory,
                                          stdFreeMemory,     stdStatMemory, {NULL, NULL}};

DWORD stdInitMemory(const CPC_MEMORY_FUNCS** cell) {
    *cell = &k_memory;
    return 0;
}

/* A section: the semaphore's address, then u32 mode (1 held for writing). */
#define SECTION_MODE_AT sizeof(ki_rwsem_t*)
#define SECTION_MIN (SECTION_MODE_AT + 4u)

static ki_rwsem_t* section_sem(void* section) {
    ki_rwsem_t* s;
    memcpy(&s, section, sizeof s);
    return s;
}
static void section_mode(void* section, uint32_t mode) { memcpy((uint8_t*)section + SECTION_MODE_AT, &mode, 4); }

DWORD gp_init_section(void* section, size_t size) {
    if (size < SECTION_MIN) return NTE_BAD_DATA;
    ki_rwsem_t* s = NULL;
    if (!_ki_rwsem_alloc(&s)) return NTE_NO_MEMORY;
    memcpy(section, &s, sizeof s);
    section_mode(section, 0);
    return 0;
}
static void enter_rdsection(void* section) {
    _ki_read_sem_down(section_sem(section));
    section_mode(section, 0);
}
static void enter_wrsection(void* section) {
    _ki_write_sem_down(section_sem(section));
    section_mode(section, 1);
}
static void leave_section(void* section) {
    uint32_t mode;
    memcpy(&mode, (uint8_t*)section + SECTION_MODE_AT, 4);
    if (mode == 1) {
        section_mode(section, 0);
        _ki_write_sem_up(section_sem(section));
    } else {
        _ki_read_sem_up(section_sem(section));
    }
}
static void delete_section(void* section) {
    ki_rwsem_t* s = section_sem(section);
    if (s) _ki_rwsem_free(s);
    memset(section, 0, SECTION_MIN);
}

/* ---- keys of an open ---- */

static __thread HCRYPTKEY t_open_key;

void gp_set_open_key(HCRYPTKEY key) { t_open_key = key; }

HCRYPTKEY gp_open_key(const CP_ATTRIBUTE* a) {
    HCRYPTKEY h = gp_attr_handle(a);
    return h && h == t_open_key ? h : 0;
}

/* ---- lanes ---- */

int gp_lanes_init(gp_lanes_t* l, unsigned count) {
    l->count = 0;
    l->locks = _ki_kzalloc(count * sizeof *l->locks, 1);
    if (!l->locks) return CP_NO_MEMORY;
    for (; l->count < count; l->count++) {
        if (!_ki_mutex_alloc(&l->locks[l->count])) {
            gp_lanes_free(l);
            return CP_NO_MEMORY;
        }
    }
    return CP_OK;
}

void gp_lanes_free(gp_lanes_t* l) {
    for (unsigned i = 0; l->locks && i < l->count; i++) _ki_mutex_free(l->locks[i]);
    _ki_kfree(l->locks);
    l->locks = NULL;
    l->count = 0;
}

unsigned gp_lane_enter(const gp_lanes_t* l) {
    unsigned cpu = (unsigned)ki_get_cpu();
    unsigned lane = l->count > 1 ? cpu % l->count : 0;
    _ki_mutex_enter(l->locks[lane]);
    return lane;
}

void gp_lane_exit(const gp_lanes_t* l, unsigned lane) {
    _ki_mutex_exit(l->locks[lane]);
    ki_put_cpu();
}

int gp_open_lanes(CP_KALG* alg, const CP_ATTRIBUTE* tmpl, uint32_t count, const char* who, unsigned* lanes) {
    int want = tmpl && count && (tmpl[0].flags & CP_ATTR_FLAG_MULTICORE);
    *lanes = 1;
    if (!want) {
        alg->info.Flags &= ~(uint32_t)CP_FLAG_MULTICORE;
        return CP_OK;
    }
    if (!(alg->info.Flags & CP_FLAG_MULTICORE)) {
        gp_klog(0, "%s: Algorithm %s don't support multicore", who, alg->info.Name);
        return CP_NOT_SUPPORTED;
    }
    int n = ki_online_cpus();
    *lanes = n > 0 ? (unsigned)n : 1;
    return CP_OK;
}

/* ---- the provider and the exchange key ---- */

static uint32_t rd32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static const char* my_name(void) { return GOSTPLUG_KERNEL_NAME; }

static void destroy_logged(HCRYPTKEY* k, const char* text) {
    if (*k) {
        DWORD rc = gp_kcsp.op->destroy_key(&gp_kcsp, *k);
        if (rc != 0) gp_klog(0, text, rc);
    }
    *k = 0;
}

int gp_kfinit_plugin(uint32_t* count) {
    gp_klog(3, "FinitPlugin: %s hCSP=%X, lfmmConfig_Buffer=0x%X", my_name(), gp_hcsp ? 1u : 0u, 0u);
    if (!gp_hcsp) return CP_OK;
    /* Never under open instances: their keys live in this provider. */
    uint32_t used = gp_kuse_count();
    if (count) *count = used;
    if (used != 0) {
        gp_klog(0, "FinitPlugin: %d algorithms used in plugin", (int)used);
        return CP_IN_USE;
    }
    destroy_logged(&gp_exch_key, "FinitPlugin: LCPDestroyKey failed, error %x");
    gp_release_context(&gp_kcsp, gp_kcsp.ctx);
    gp_kcsp.ctx = 0;
    DWORD rc = gp_hcsp->FunctionTable->DestroyProvider(gp_hcsp);
    if (rc != 0) gp_klog(0, "%s: hCSP->DestroyProvider() error=0x%X", my_name(), rc);
    gp_hcsp = NULL;
    return CP_OK;
}

static gp_rows_t kernel_rows(void) {
    gp_rows_t r = {gp_kalgs, sizeof gp_kalgs[0], GOSTPLUG_KERNEL_ALGS};
    return r;
}

/* The provider, its availability marks and the plug-in context. */
static int create_provider(uint32_t version, uint32_t type, DWORD handles) {
    if (version != 3 && version != 4) {
        gp_klog(0, "InitPlugin: unsupported csp version %X", version);
        return GP_CANT_INIT;
    }
    static CPC_CONFIG_RECORD record;
    CPC_CONFIG* cfg = &record.config;
    memset(&record, 0, sizeof record);
    cfg->cbSize = version == 3 ? CPC_CONFIG_SIZE_V3 : CPC_CONFIG_SIZE_V4;
    if (version == 3) gp_klog(3, "InitPlugin %s: CPCGetDefaultConfig() CSPConfig->cbSize = %u", my_name(), cfg->cbSize);
    DWORD rc = CPCGetDefaultConfig(cfg, NULL);
    if (rc != 0) {
        gp_klog(0, "InitPlugin %s: CPCGetDefaultConfig cspVersion:%u error %X", my_name(), version, rc);
        return GP_CANT_INIT;
    }
    gp_klog(
        3, "InitPlugin %s: CPCGetDefaultConfig() ok MaxHandles: %u, TesterPeriod: %u, TesterTimeout: %u, license %s",
        my_name(), cfg->MaxHandles, cfg->TesterPeriod, cfg->TesterTimeout, cfg->szLicense ? cfg->szLicense : "none");
    snprintf(cfg->szProviderName, sizeof cfg->szProviderName, "%s", GOSTPLUG_MODULE);
    cfg->Locks.InitSection = gp_init_section;
    cfg->Locks.EnterReadSection = enter_rdsection;
    cfg->Locks.EnterWriteSection = enter_wrsection;
    cfg->Locks.LeaveSection = leave_section;
    cfg->Locks.DeleteSection = delete_section;
    cfg->dwReserved = 0;
    gp_klog(3, "InitPlugin %s: stdInitMemory()", my_name());
    if ((rc = stdInitMemory(&cfg->pMemoryFuncs)) != 0) {
        gp_klog(0, "InitPlugin %s: InitMemory cspVersion:%u error %X", my_name(), version, rc);
        return GP_CANT_INIT;
    }
    cfg->MaxHandles = handles;
    if ((rc = CPCCreateProvider(&gp_hcsp, cfg)) != 0) {
        gp_klog(0, "InitPlugin %s: CPCCreateProvider cspVersion:%u error 0x%X", my_name(), version, rc);
        gp_hcsp = NULL;
        return GP_CANT_INIT;
    }
    gp_rows_t rows = kernel_rows();
    static const DWORD types[] = {PROV_GOST_2001_DH, PROV_GOST_2012_256, PROV_GOST_2012_512};
    for (unsigned i = 0; i < 3; i++) {
        HCRYPTPROV ctx = gp_acquire_context(&gp_kcsp, types[i], NULL);
        if (!ctx) continue;
        gp_set_provider_alg_available(&gp_kcsp, &rows, ctx);
        gp_release_context(&gp_kcsp, ctx);
    }
    gp_kcsp.ctx = gp_acquire_context(&gp_kcsp, type, NULL);
    if (!gp_kcsp.ctx) {
        gp_kfinit_plugin(NULL);
        return CP_FAILURE;
    }
    gp_klog(1, "InitPlugin: CryptoPro CSP provider: %d successfully loaded.", (int)type);
    DWORD word = 0, n = sizeof word, record5[5] = {0};
    if ((rc = gp_kcsp.op->get_prov_param(&gp_kcsp, gp_kcsp.ctx, PP_VERSION, (BYTE*)&word, &n, 0)) != 0) {
        gp_klog(0, "InitPlugin: LCPGetProvParam failed, error %x", rc);
        gp_kfinit_plugin(NULL);
        return GP_CANT_INIT;
    }
    n = sizeof record5;
    if ((rc = gp_kcsp.op->get_prov_param(&gp_kcsp, gp_kcsp.ctx, PP_VERSION_EX, (BYTE*)record5, &n, 0)) != 0) {
        gp_klog(0, "InitPlugin: LCPGetProvParam(version_ex) failed, error %x", rc);
        gp_kfinit_plugin(NULL);
        return GP_CANT_INIT;
    }
    gp_print_csp_info(&gp_kcsp, word, record5, 1);
    return CP_OK;
}

/* The exchange: the user's generator state, an ephemeral key whose public
 * blob is the reply, and the agreement with the user's public blob. A
 * renewal replaces the old exchange key only once the new one stands. */
static int key_sync(const uint8_t* in, uint32_t inlen, uint8_t* reply, uint32_t capacity, uint32_t* reply_len) {
    uint32_t n = rd32(in + 8);
    if (n > inlen - 12) return CP_FAILURE;
    const uint8_t* pub = in + 12 + n;
    uint32_t pub_len = inlen - 12 - n;
    HCRYPTKEY eph = 0, exch = 0;
    CRYPT_DATA_BLOB state = {n, (BYTE*)(in + 12)};
    DWORD rc = gp_kcsp.op->set_prov_param(&gp_kcsp, gp_kcsp.ctx, PP_RANDOM, (const BYTE*)&state);
    if (rc != 0) {
        gp_klog(0, "CP_ZIVE_KeySync: LCPSetProvParam failed, error %x", rc);
        goto fail;
    }
    if ((rc = gp_kcsp.op->gen_key(&gp_kcsp, gp_kcsp.ctx, CALG_DH_EL_EPHEM, 0, &eph)) != 0) {
        gp_klog(0, "ZIVE_GenDHKey: CPGenKey failed, error %x", rc);
        goto fail;
    }
    DWORD size = 0;
    if ((rc = gp_kcsp.op->export_key(&gp_kcsp, eph, 0, PUBLICKEYBLOB, NULL, &size)) != 0) {
        gp_klog(0, "ZIVE_GenDHKey: CPExportKey failed, error %x", rc);
        goto fail;
    }
    if (size > capacity) goto fail;
    if ((rc = gp_kcsp.op->export_key(&gp_kcsp, eph, 0, PUBLICKEYBLOB, reply, &size)) != 0) {
        gp_klog(0, "ZIVE_GenDHKey: CPExportKey failed, error %x", rc);
        goto fail;
    }
    if ((rc = gp_kcsp.op->import_key(&gp_kcsp, gp_kcsp.ctx, pub, pub_len, eph, 0, &exch)) != 0) {
        gp_klog(0, "CP_ZIVE_KeySync: CPImportKey failed, error %x", rc);
        goto fail;
    }
    destroy_logged(&eph, "LCPDestroyKey failed, error %x");
    DWORD alg = GP_CALG_EXPORT;
    if ((rc = gp_kcsp.op->set_key_param(&gp_kcsp, exch, KP_ALGID, (const BYTE*)&alg)) != 0) {
        gp_klog(0, "CP_ZIVE_KeySync: CPSetKeyParam failed, error %x", rc);
        goto fail;
    }
    destroy_logged(&gp_exch_key, "LCPDestroyKey failed, error %x");
    gp_exch_key = exch;
    *reply_len = size;
    gp_klog(3, "CP_ZIVE_KeySync: ExchKey generation success %x", (unsigned)exch);
    return CP_OK;
fail:
    destroy_logged(&eph, "LCPDestroyKey failed, error %x");
    destroy_logged(&exch, "LCPDestroyKey failed, error %x");
    /* Open instances keep the provider and the exchange key they had. */
    if (gp_kuse_count() == 0) {
        destroy_logged(&gp_exch_key, "LCPDestroyKey failed, error %x");
        gp_kfinit_plugin(NULL);
    }
    return CP_FAILURE;
}

int gp_kinit_plugin(const uint8_t* in, uint32_t inlen, uint8_t* reply, uint32_t capacity, uint32_t* reply_len) {
    *reply_len = 0;
    if (inlen <= 7) return CP_FAILURE;
    DWORD handles = max_handles > CPC_MAX_HANDLES_LIMIT ? CPC_MAX_HANDLES_LIMIT : (DWORD)max_handles;
    if (max_handles > CPC_MAX_HANDLES_LIMIT)
        gp_klog(1, "InitPlugin %s: MaxHandles - erroneous value, max value will be used: %u", my_name(), handles);
    gp_klog(1, "InitPlugin %s: MaxHandles=%u", my_name(), handles);
    if (!gp_hcsp) {
        int st = create_provider(rd32(in), rd32(in + 4), handles);
        if (st != CP_OK) return st;
    }
    if (inlen == 8) return CP_FAILURE;
    if (inlen < 12) {
        if (gp_kuse_count() == 0) gp_kfinit_plugin(NULL);
        return CP_FAILURE;
    }
    return key_sync(in, inlen, reply, capacity, reply_len);
}
