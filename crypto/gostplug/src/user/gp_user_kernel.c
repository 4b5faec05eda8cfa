/* Kernel instances from user space: the user plug-in's kernel-level entries
 * open the matching algorithm inside the kernel plug-in over /dev/gostplug
 * and keep the handle the packet module knows it by. Session keys cross
 * wrapped under an exchange key agreed with the kernel plug-in, renewed
 * after GOSTPLUG_KEY_USES wrapped keys. */
#include <stdlib.h>
#include <string.h>

#include "cp/cp_conf.h"
#include "gp_user.h"
#include "pktcore/cp_template.h"

#define CSP (&gp_ucsp)

static void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void free_block(uint8_t* block, size_t size) {
    if (!block) return;
    gp_wipe(block, size);
    free(block);
}

int ZIVE_CreateExchKey(int fd, HCRYPTPROV ctx, uint32_t csp_version, uint32_t prov_type, HCRYPTKEY* key) {
    DWORD n = 0, p = 0;
    HCRYPTKEY eph = 0, exch = 0;
    uint8_t* block = NULL;
    size_t size = 0;
    int st = CP_INTERNAL_ERROR;
    if (!gp_capi.GetProvParam(ctx, PP_RANDOM, NULL, &n, 0)) {
        gp_ulog(0, "LCPGetProvParam failed, error %x", gp_last_error());
        return CP_INTERNAL_ERROR;
    }
    if (!gp_capi.GenKey(ctx, CALG_DH_EL_EPHEM, 0, &eph)) {
        gp_ulog(0, "ZIVE_GenDHKey: CPGenKey failed, error %x", gp_last_error());
        return CP_INTERNAL_ERROR;
    }
    if (!gp_capi.ExportKey(eph, 0, PUBLICKEYBLOB, 0, NULL, &p)) {
        gp_ulog(0, "ZIVE_GenDHKey: CPExportKey failed, error %x", gp_last_error());
        goto done;
    }
    size = (size_t)n + p + 20 > (size_t)p + 4 ? (size_t)n + p + 20 : (size_t)p + 4;
    if (!(block = calloc(1, size))) goto done;
    if (!gp_capi.GetProvParam(ctx, PP_RANDOM, block + 20, &n, 0)) {
        gp_ulog(0, "LCPGetProvParam failed, error %x", gp_last_error());
        goto done;
    }
    DWORD q = p;
    if (!gp_capi.ExportKey(eph, 0, PUBLICKEYBLOB, 0, block + 20 + n, &q)) {
        gp_ulog(0, "ZIVE_GenDHKey: CPExportKey failed, error %x", gp_last_error());
        goto done;
    }
    Serialize3(block, n + q + 12, (uint32_t)size - 8, csp_version);
    Serialize2(block + 12, prov_type, n);
    if ((st = CP_AppAskKernel(fd, IOCTL_CP_LOAD_PLUGIN, block)) != CP_OK) goto done;
    st = CP_INTERNAL_ERROR;
    uint32_t reply;
    DeSerialize1(block, &reply);
    if (reply != p) goto done;
    if (!gp_capi.ImportKey(ctx, block + 4, p, eph, 0, &exch)) {
        gp_ulog(0, "CPImportKey failed, error %x", gp_last_error());
        exch = 0;
        goto done;
    }
    DWORD alg = GP_CALG_EXPORT;
    if (!gp_capi.SetKeyParam(exch, KP_ALGID, (const BYTE*)&alg, 0)) {
        gp_ulog(0, "LCPSetKeyParam failed, error %x", gp_last_error());
        goto done;
    }
    *key = exch;
    exch = 0;
    st = CP_OK;
done:
    free_block(block, size);
    if (eph && !gp_capi.DestroyKey(eph)) gp_ulog(0, "LCPDestroyKey failed, error %x", gp_last_error());
    if (exch) gp_capi.DestroyKey(exch);
    return st;
}

/* Opens kernel entry `index` keyed with the CSP key: CP_OK or a failure
 * status; *flags carries the multicore request in and the instance's
 * flags out. */
static int ZIVE_kOpen(unsigned index, HCRYPTKEY key, uint16_t* flags, uint64_t* handle) {
    DWORD size = 0;
    pthread_mutex_lock(&gp_exch_lock);
    int ok = gp_capi.ExportKey(key, gp_uexch_key, SIMPLEBLOB, 0, NULL, &size);
    pthread_mutex_unlock(&gp_exch_lock);
    if (!ok) {
        gp_ulog(0, "ZIVE_kOpen: CPExportKey failed, error %x", gp_last_error());
        return CP_INTERNAL_ERROR;
    }
    size_t total = (size_t)size + 16;
    uint8_t* block = calloc(1, total);
    if (!block) {
        gp_ulog(0, "ZIVE_kOpen: req_alloc failed");
        return CP_INTERNAL_ERROR;
    }
    int st = CP_OK;
    /* Held from the export to the kernel's answer, so that no renewal comes
     * between wrapping the key and the kernel's import of it. */
    pthread_mutex_lock(&gp_exch_lock);
    if (gp_exch_uses >= GOSTPLUG_KEY_USES) {
        gp_ulog(1, "ZIVE Create Exchange Key: Key Used: %u Max Key Usage: %u", gp_exch_uses, GOSTPLUG_KEY_USES);
        HCRYPTKEY fresh = 0;
        st = ZIVE_CreateExchKey(gp_kfd, CSP->ctx, 0, 0, &fresh);
        if (st == CP_OK) {
            if (!gp_capi.DestroyKey(gp_uexch_key)) gp_ulog(0, "LCPDestroyKey failed, error %x", gp_last_error());
            gp_uexch_key = fresh;
            gp_exch_uses = 0;
        }
    }
    DWORD n = size;
    if (st == CP_OK && !gp_capi.ExportKey(key, gp_uexch_key, SIMPLEBLOB, 0, block + 16, &n)) {
        gp_ulog(0, "ZIVE_kOpen: CPExportKey failed, error %x", gp_last_error());
        st = CP_INTERNAL_ERROR;
    }
    if (st == CP_OK) {
        gp_exch_uses++;
        Serialize2(block, n + 8, (uint32_t)size + 8);
        put16(block + 8, (uint16_t)index);
        put16(block + 10, *flags);
        Serialize1(block + 12, n);
        st = CP_AppAskKernel(gp_kfd, IOCTL_CP_ALG_OPEN, block);
        if (st != CP_OK) gp_ulog(0, "ZIVE_kOpen: CP_AppAskKernel failed");
    }
    pthread_mutex_unlock(&gp_exch_lock);
    if (st == CP_OK) {
        uint32_t reply, status, lo, hi;
        DeSerialize2(block, &reply, &status);
        if (reply != GOSTPLUG_ALG_OPEN_REPLY) {
            gp_ulog(0, "ZIVE_kOpen: invalid reply.data_size %d/%d", (int)GOSTPLUG_ALG_OPEN_REPLY, (int)reply);
            st = CP_INTERNAL_ERROR;
        } else {
            *flags = (uint16_t)(block[8] | block[9] << 8);
            DeSerialize2(block + 10, &lo, &hi);
            *handle = lo | (uint64_t)hi << 32;
            st = (int)status;
        }
    }
    free_block(block, total);
    return st;
}

static int gost_kopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count, unsigned index) {
    inst->khandle = 0;
    if (!tmpl || count == 0) return CP_NOT_SUPPORTED;
    HCRYPTKEY key = 0, made = 0;
    if (tmpl[0].type == CP_ATTR_KEY) {
        const uint8_t* bytes;
        int st = gp_key2bytes(tmpl, count, &bytes);
        if (st != CP_OK) return st;
        if (!(made = key = gp_create_key(CSP, bytes))) return CP_INTERNAL_ERROR;
    } else if (tmpl[0].type == GOSTPLUG_ATTR_CSP_KEY) {
        key = gp_attr_handle(&tmpl[0]);
    } else {
        return CP_NOT_SUPPORTED;
    }
    uint16_t flags = tmpl[0].flags;
    uint64_t handle = 0;
    int st = ZIVE_kOpen(index, key, &flags, &handle);
    if (made && !gp_capi.DestroyKey(made)) gp_ulog(0, "gost_kopen: LCPDestroyKey failed, error %x", gp_last_error());
    if (st != CP_OK) return st;
    inst->info.Flags = (inst->info.Flags & ~(uint32_t)CP_FLAG_MULTICORE) | (flags & CP_FLAG_MULTICORE);
    inst->khandle = handle;
    return CP_OK;
}

int gost_cipher_kopen_cipher(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    return gost_kopen(inst, tmpl, count, inst->info.Mode == CP_MODE_CTR ? GOSTPLUG_K_CTR : GOSTPLUG_K_CBC);
}

int gost_cipher_kopen_cipherd(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    return gost_kopen(inst, tmpl, count, inst->info.Mode == CP_MODE_CTR ? GOSTPLUG_K_DIVER_CTR : GOSTPLUG_K_DIVER_CBC);
}

int gost_imit_kopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    return gost_kopen(inst, tmpl, count, GOSTPLUG_K_IMIT);
}

int gost_hmac_kopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    if (inst->info.Id == 50) return gost_kopen(inst, tmpl, count, GOSTPLUG_K_HMAC_94);
    if (inst->info.Id == 306) return gost_kopen(inst, tmpl, count, GOSTPLUG_K_HMAC_2012);
    return CP_INTERNAL_ERROR;
}

int gost_kclose(CP_ALG_INSTANCE* inst) {
    if (!inst->khandle) return CP_OK;
    uint8_t block[16];
    Serialize4(block, 8, 8, (uint32_t)inst->khandle, (uint32_t)(inst->khandle >> 32));
    int st = CP_AppAskKernel(gp_kfd, IOCTL_CP_ALG_CLOSE, block);
    if (st != CP_OK) return st;
    uint32_t status;
    DeSerialize1(block + 4, &status);
    if (status == CP_OK) inst->khandle = 0;
    return (int)status;
}

int gost_dummy_reopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    (void)inst;
    (void)tmpl;
    (void)count;
    return CP_OK;
}

int gost_dummy_transform(void* inst, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    (void)inst;
    (void)in;
    (void)in_len;
    (void)out;
    (void)out_len;
    (void)extra;
    return CP_NOT_SUPPORTED;
}
