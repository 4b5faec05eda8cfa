/* A user plug-in for the registry's tests: SHA-256 and SHA-1 hashes (and,
 * with TESTPLUG_TWIN, only SHA-256) under the name TESTPLUG_NAME. Built
 * without TESTPLUG_CONF it lacks CP_GetPluginConf. */
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cp/cp_plugin.h"

#define EXPORT __attribute__((visibility("default")))

static PluginIdentCntr g_ident = CP_PLUGIN_IDENT_INIT;
static int g_finits;

static const EVP_MD* md_of(const CP_ALG_INSTANCE* i) { return i->info.Id == CP_ALG_SHA1 ? EVP_sha1() : EVP_sha256(); }

static int h_open(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* t, uint32_t n) {
    (void)t;
    (void)n;
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    if (!c || !EVP_DigestInit_ex(c, md_of(inst), NULL)) return CP_INTERNAL_ERROR;
    inst->ctx = c;
    return CP_OK;
}
static int h_reopen(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* t, uint32_t n) {
    (void)t;
    (void)n;
    return EVP_DigestInit_ex(inst->ctx, md_of(inst), NULL) ? CP_OK : CP_INTERNAL_ERROR;
}
static int h_close(CP_ALG_INSTANCE* inst) {
    EVP_MD_CTX_free(inst->ctx);
    inst->ctx = NULL;
    return CP_OK;
}
static int h_transform(void* h, const void* in, uint32_t len, void* out, uint32_t* out_len, void* extra) {
    (void)extra;
    CP_ALG_INSTANCE* inst = h;
    if (in && len == 0) {
        const CP_ATTRIBUTE* a = in;
        EVP_DigestUpdate(inst->ctx, a->value, a->len);
    } else if (len) {
        EVP_DigestUpdate(inst->ctx, in, len);
    }
    if (!out) return CP_OK;
    unsigned char v[64];
    unsigned n = 0;
    EVP_DigestFinal_ex(inst->ctx, v, &n);
    if (!out_len) {
        CP_ATTRIBUTE* a = out;
        memset(a, 0, sizeof *a);
        a->type = CP_ATTR_KEY;
        a->value = malloc(n);
        memcpy(a->value, v, n);
        a->len = (uint16_t)n;
        return CP_OK;
    }
    if (*out_len < n) n = *out_len;
    memcpy(out, v, n);
    *out_len = n;
    return CP_OK;
}
static int h_none(void* h, const void* in, uint32_t len, void* out, uint32_t* out_len, void* extra) {
    (void)h;
    (void)in;
    (void)len;
    (void)out;
    (void)out_len;
    (void)extra;
    return CP_NOT_SUPPORTED;
}

static void fill(CP_ALG_INSTANCE* a, uint32_t id, uint32_t out, const char* name) {
    memset(a, 0, sizeof *a);
    a->info.Id = id;
    a->info.Type = CP_TYPE_HASH;
    a->info.Mode = CP_MODE_PLAIN;
    a->info.Blocklen = 64;
    a->info.Outlen = out;
    snprintf(a->info.Name, sizeof a->info.Name, "%s", name);
    a->info.Flags = CP_FLAG_USER | CP_FLAG_AVAILABLE;
    a->slots.fn.open = h_open;
    a->slots.fn.reopen = h_reopen;
    a->slots.fn.close = h_close;
    a->slots.fn.transform = h_transform;
    a->slots.fn.inverse = h_none;
    a->slots.fn.owner = &g_ident;
}

#ifdef TESTPLUG_TWIN
#define ALGS 1u
#else
#define ALGS 2u
#endif

#ifdef TESTPLUG_CONF
EXPORT int CP_GetPluginConf(CP_PLUGIN_DESC* desc, CP_ALG_INSTANCE* algs, uint32_t* count) {
    memset(desc, 0, sizeof *desc);
    snprintf(desc->Name, sizeof desc->Name, "%s", TESTPLUG_NAME);
    desc->VersionMajor = 2;
    desc->VersionMinor = 7;
    memcpy(desc->Date, "20130201", 8);
    snprintf(desc->CompanyName, sizeof desc->CompanyName, "Test Co");
    desc->Flags = CP_FLAG_USER;
    desc->Algs = ALGS;
    if (!algs) {
        *count = ALGS;
        return CP_OK;
    }
    if (*count < ALGS) return CP_BUFFER_TOO_SMALL;
    fill(&algs[0], CP_ALG_SHA2_256, 32, "test SHA2-256");
    if (ALGS > 1) fill(&algs[1], CP_ALG_SHA1, 20, "test SHA1");
    *count = ALGS;
    return CP_OK;
}
#endif

EXPORT int CP_FinitPlugin(uint32_t* remaining) {
    g_finits++;
    pthread_mutex_lock(&g_ident.lock);
    *remaining = g_ident.use_count;
    pthread_mutex_unlock(&g_ident.lock);
    return CP_OK;
}

EXPORT int CP_CheckPluginRNG(void) { return CP_NOT_INITIALIZED; }
EXPORT int CP_InitPluginRNG(const void* seed, uint32_t len) {
    (void)seed;
    return len >= 16 ? CP_OK : CP_BAD_PARAMS;
}
