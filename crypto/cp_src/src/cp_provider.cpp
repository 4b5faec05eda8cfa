// The provider core: opening, running and closing instances, key objects,
// random bytes (cp/cryptofront.h).
#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cp/cryptofront.h"
#include "cp_provider.h"
#include "secret_wipe.h"

namespace {

int g_init_count;
std::recursive_mutex g_random_lock;
std::mutex g_init_lock;

// The daemon draws a few random bytes at a time (SPIs, cookies, nonces,
// several per IKE setup), and a system call per draw cost more than the
// bytes: they come from the system's source a block at a time. A byte handed
// out is wiped from the block; a forked child starts with none, so that it
// never hands out what its parent does.
constexpr uint32_t kRandomBlock = 512;
struct RandomPool {
    uint8_t bytes[kRandomBlock];
    uint32_t left;  // the bytes not handed out yet: bytes[0 .. left)
} g_random_pool;

bool systemRandom(uint8_t* p, uint32_t len) {
    uint32_t done = 0;
    while (done < len) {
        ssize_t n = getrandom(p + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            CP_Log(0, "CP_getRandomValue: random source failed, errno %d", errno);
            return false;
        }
        done += static_cast<uint32_t>(n);
    }
    return true;
}

// In the child only the forking thread lives on, so the pool is its alone
// there (the lock is not taken: a recursive lock cannot be released by the
// child, whose thread has another id).
void forgetPoolAtFork() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_atfork(nullptr, nullptr, [] {
            secret::wipe(g_random_pool.bytes, sizeof g_random_pool.bytes);
            g_random_pool.left = 0;
        });
    });
}

bool isKeyObject(const void* h) { return h && *static_cast<const uint32_t*>(h) == 0; }

bool isProviderHmac(const CP_ALG_INSTANCE* inst) { return inst->info.Flags & CP_FLAG_PROVIDER_HMAC; }

// Opens the instance as its flags say (CP_InitAlg).
int initAlg(CP_ALG_INSTANCE* inst, CP_ATTRIBUTE* tmpl, uint32_t count) {
    inst->key = nullptr;
    inst->hmac_pad = nullptr;
    inst->ctx = nullptr;
    if (inst->info.Flags & CP_FLAG_IN_MODULE) return CP_U2K_Open(inst, tmpl, count);
    bool hmac_mode =
        inst->info.Type == CP_TYPE_MAC && inst->info.Mode == CP_MODE_HMAC && !(inst->info.Flags & CP_FLAG_KERNEL);
    if (hmac_mode && isProviderHmac(inst)) {
        if (!tmpl || count == 0) return CP_BAD_TEMPLATE;
        if (tmpl[0].type != CP_ATTR_WRAPPED_KEY) return cpfront::hmacInit(inst, &tmpl[0]);
        CP_KEY* key = nullptr;
        int rc = CP_CreateKey(&key);
        if (rc != CP_OK) return rc;
        key->attr.type = CP_ATTR_KEY;
        key->attr.value = tmpl[0].len ? malloc(tmpl[0].len) : nullptr;
        if (tmpl[0].len && !key->attr.value) {
            CP_DestroyKey(key);
            return CP_NO_MEMORY;
        }
        if (tmpl[0].len) memcpy(key->attr.value, tmpl[0].value, tmpl[0].len);
        key->attr.len = tmpl[0].len;
        key->transform = inst->slots.fn.inverse;
        rc = cpfront::hmacInit(inst, &key->attr);
        if (rc == CP_OK)
            inst->key = key;
        else
            CP_DestroyKey(key);
        return rc;
    }
    if (hmac_mode && tmpl && count > 0 && tmpl[0].type == CP_ATTR_WRAPPED_KEY) {
        CP_KEY* key = nullptr;
        int rc = CP_CreateKey(&key);
        if (rc != CP_OK) return rc;
        rc = inst->slots.fn.inverse(nullptr, tmpl[0].value, tmpl[0].len, &key->attr, nullptr, nullptr);
        key->transform = inst->slots.fn.inverse;
        if (rc == CP_OK) rc = inst->slots.fn.open(inst, &key->attr, 1);
        if (rc == CP_OK)
            inst->key = key;
        else
            CP_DestroyKey(key);
        return rc;
    }
    return inst->slots.fn.open(inst, tmpl, count);
}

}  // namespace

extern "C" {

int CP_Init(const void* key, uint32_t key_len, cp_log_hooks_t hook) {
    std::lock_guard<std::mutex> lock(g_init_lock);
    (void)CP_Conf_InitLog(hook);  // without a log the registry still starts: CP_Log then writes nothing
    CP_Log(3, "CP_Init: counter=%d", g_init_count);
    g_init_count++;
    int rc = CP_Conf_Init(3, 1, key, key_len);
    if (rc != CP_OK) g_init_count--;
    return rc;
}

void CP_Finit(void) {
    std::lock_guard<std::mutex> lock(g_init_lock);
    CP_Log(3, "CP_Finit: counter=%d", g_init_count);
    if (g_init_count == 0) return;
    g_init_count--;
    CP_Conf_Finit();
}

int CP_Open(CP_ALG_INSTANCE** out, CP_ALG_INFO* request, const void* key, uint32_t count) {
    if (!out || !request) return CP_BAD_PARAMS;
    *out = nullptr;
    CP_ALG_INSTANCE* inst = nullptr;
    int rc = CP_Conf_GetAlg(request, nullptr, &inst);
    if (rc == CP_NOT_FOUND) {
        if (request->Type == CP_TYPE_MAC && request->Mode == CP_MODE_HMAC) {
            request->Type = CP_TYPE_HASH;
            request->Mode = CP_MODE_PLAIN;
            rc = CP_Conf_GetAlg(request, nullptr, &inst);
            if (rc == CP_NOT_FOUND) {
                CP_Log(0, "CP_Open: can't find hash alg ID= 0x%X", request->Id);
                return CP_NOT_SUPPORTED;
            }
            if (rc == CP_OK) {
                inst->info.Type = CP_TYPE_MAC;
                inst->info.Mode = CP_MODE_HMAC;
                inst->info.Flags |= CP_FLAG_PROVIDER_HMAC;
                inst->info.Noncelen = inst->info.Outlen;
            }
        } else {
            CP_Log(0, "CP_Open: can't find alg ID= 0x%X", request->Id);
            return CP_NOT_SUPPORTED;
        }
    }
    if (rc != CP_OK) return rc;
    CP_ATTRIBUTE temp;
    memset(&temp, 0, sizeof temp);
    bool temp_used = false;
    if (!key) {
        rc = initAlg(inst, nullptr, 0);
    } else if (count > 0) {
        rc = initAlg(inst, static_cast<CP_ATTRIBUTE*>(const_cast<void*>(key)), count);
    } else {
        CP_KEY* k = static_cast<CP_KEY*>(const_cast<void*>(key));
        if (isProviderHmac(inst) && k->attr.type != CP_ATTR_KEY) {
            rc = Key2Attribute(k, &temp);
            temp_used = rc == CP_OK;
            if (rc == CP_OK) rc = initAlg(inst, &temp, 1);
        } else {
            rc = initAlg(inst, &k->attr, 1);
        }
    }
    if (temp_used) cpfront::freeAttribute(&temp);
    if (rc != CP_OK) {
        CP_Log(0, "CP_Open: bad open. Status=%d", rc);
        CP_Conf_ReturnAlg(inst);
        cpfront::wipeFree(inst->hmac_pad, cpfront::padSize(inst));
        free(inst);
        return rc;
    }
    *out = inst;
    return CP_OK;
}

int CP_ReOpen(CP_ALG_INSTANCE* inst, const void* key, uint32_t count) {
    if (!inst) return CP_BAD_PARAMS;
    if ((inst->info.Flags & CP_FLAG_KERNEL) || (inst->info.Flags & CP_FLAG_IN_MODULE)) return CP_NOT_SUPPORTED;
    if (inst->info.Type != CP_TYPE_HASH && inst->info.Type != CP_TYPE_MAC) return CP_NOT_SUPPORTED;
    if (!isProviderHmac(inst)) {
        if (!key) return inst->slots.fn.reopen(inst, nullptr, 0);
        inst->slots.fn.close(inst);
        inst->ctx = nullptr;
        if (count > 0) return inst->slots.fn.open(inst, static_cast<CP_ATTRIBUTE*>(const_cast<void*>(key)), count);
        return inst->slots.fn.open(inst, &static_cast<CP_KEY*>(const_cast<void*>(key))->attr, 1);
    }
    if (!key) return cpfront::hmacRestart(inst);
    CP_ATTRIBUTE temp;
    memset(&temp, 0, sizeof temp);
    const CP_ATTRIBUTE* attr;
    bool temp_used = false;
    if (count > 0) {
        attr = static_cast<const CP_ATTRIBUTE*>(key);
    } else {
        CP_KEY* k = static_cast<CP_KEY*>(const_cast<void*>(key));
        if (k->attr.type != CP_ATTR_KEY) {
            int rc = Key2Attribute(k, &temp);
            if (rc != CP_OK) return rc;
            temp_used = true;
            attr = &temp;
        } else {
            attr = &k->attr;
        }
    }
    inst->slots.fn.close(inst);
    inst->ctx = nullptr;
    int rc = cpfront::hmacInit(inst, attr);
    if (temp_used) cpfront::freeAttribute(&temp);
    return rc;
}

int CP_Close(CP_ALG_INSTANCE* inst) {
    if (!inst) return CP_OK;
    if (!(inst->info.Flags & CP_FLAG_IN_MODULE))
        inst->slots.fn.close(inst);
    else if (inst->khandle)
        CP_U2K_Close(inst);
    CP_Conf_ReturnAlg(inst);
    cpfront::wipeFree(inst->hmac_pad, cpfront::padSize(inst));
    free(inst);
    return CP_OK;
}

int CP_Transform(CP_ALG_INSTANCE* inst, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    if (!inst) return CP_INVALID_HANDLE;
    if (inst->info.Flags & CP_FLAG_IN_MODULE) return CP_NOT_SUPPORTED;
    if (isProviderHmac(inst) && inst->hmac_pad) return cpfront::hmacTransform(inst, in, in_len, out, out_len);
    return inst->slots.fn.transform(inst, in, in_len, out, out_len, extra);
}

int CP_getRandomValue(void* buf, uint32_t len) {
    forgetPoolAtFork();
    std::lock_guard<std::recursive_mutex> lock(g_random_lock);
    auto* p = static_cast<uint8_t*>(buf);
    if (len >= kRandomBlock) return systemRandom(p, len) ? CP_OK : CP_INTERNAL_ERROR;
    RandomPool& pool = g_random_pool;
    while (len > 0) {
        if (pool.left == 0) {
            if (!systemRandom(pool.bytes, kRandomBlock)) return CP_INTERNAL_ERROR;
            pool.left = kRandomBlock;
        }
        const uint32_t n = len < pool.left ? len : pool.left;
        pool.left -= n;
        memcpy(p, pool.bytes + pool.left, n);
        secret::wipe(pool.bytes + pool.left, n);
        p += n;
        len -= n;
    }
    return CP_OK;
}

int CP_CreateKey(CP_KEY** out) {
    *out = static_cast<CP_KEY*>(calloc(1, sizeof(CP_KEY)));
    return *out ? CP_OK : CP_NO_MEMORY;
}

void CP_DestroyKey(CP_KEY* key) {
    if (!key) return;
    if (key->attr.type == CP_ATTR_KEY || key->attr.type == 0) {
        cpfront::wipeFree(key->attr.value, key->attr.len);
    } else if (key->transform) {
        int rc = key->transform(key, nullptr, 0, nullptr, nullptr, nullptr);
        if (rc != CP_OK) CP_Log(0, "CP_DestroyKey: KeyTransform, error %x", rc);
    }
    free(key);
}

int CP_CalculateKey(CP_ALG_INSTANCE* inst) {
    CP_KEY* key = nullptr;
    int rc = CP_CreateKey(&key);
    if (rc != CP_OK) {
        CP_Log(0, "CP_CalculateKey: CP_CreateKey, error %x", rc);
        return rc;
    }
    rc = CP_Transform(inst, nullptr, 0, &key->attr, nullptr, nullptr);
    if (rc != CP_OK) {
        CP_Log(0, "CP_CalculateKey: CP_Transform, error %x", rc);
        free(key);
        return rc;
    }
    key->transform = inst->slots.fn.inverse;
    inst->key = key;
    return CP_OK;
}

int handle2key(CP_HANDLE handle, CP_KEY** out) {
    if (!handle) return CP_INVALID_HANDLE;
    if (isKeyObject(handle)) {
        *out = static_cast<CP_KEY*>(handle);
        return CP_OK;
    }
    auto* inst = static_cast<CP_ALG_INSTANCE*>(handle);
    if (!inst->key) {
        int rc = CP_CalculateKey(inst);
        if (rc != CP_OK) {
            CP_Log(0, "handle2key: CP_CalculateKey, error %x", rc);
            return rc;
        }
    }
    *out = inst->key;
    return CP_OK;
}

int Key2Attribute(CP_KEY* key, CP_ATTRIBUTE* out) {
    memset(out, 0, sizeof *out);
    if (!key->transform) return CP_BAD_TEMPLATE;
    uint32_t size = 0;
    int rc = key->transform(key, nullptr, 0, nullptr, &size, nullptr);
    if (rc != CP_OK) return rc;
    void* bytes = malloc(size ? size : 1);
    if (!bytes) return CP_NO_MEMORY;
    if ((rc = key->transform(key, nullptr, 0, bytes, &size, nullptr)) != CP_OK) {
        cpfront::wipeFree(bytes, size);
        return rc;
    }
    out->type = CP_ATTR_KEY;
    out->value = bytes;
    out->len = (uint16_t)size;
    return CP_OK;
}

int keymat_append_key(CP_KEY* keymat, CP_KEY* key) {
    bool plugin_key = key->attr.type != CP_ATTR_KEY;
    if (plugin_key) {
        if (keymat->attr.len != 0 || keymat->attr.mark != 0 || keymat->attr.value) {
            CP_Log(0, "keymat_append_key: ASSERT(0 == oldKeyMatHandle && 0 == oldKeyMatLen)");
            return CP_NOT_SUPPORTED;
        }
        if (!key->transform) return CP_BAD_TEMPLATE;
        int rc = key->transform(key, nullptr, 0, &keymat->attr, nullptr, nullptr);
        if (rc != CP_OK) {
            CP_Log(0, "keymat_append_key: KeyTransform, error %x", rc);
            return rc;
        }
        keymat->transform = key->transform;
        return CP_OK;
    }
    if (keymat->attr.type != CP_ATTR_KEY && keymat->attr.value) {
        CP_Log(0, "keymat_append_key: ASSERT(0 == oldKeyMatHandle && 0 == oldKeyMatLen)");
        return CP_NOT_SUPPORTED;
    }
    uint32_t total = (uint32_t)keymat->attr.len + key->attr.len;
    if (total > 0xFFFF) return CP_BAD_PARAMS;
    auto* joined = static_cast<uint8_t*>(malloc(total ? total : 1));
    if (!joined) {
        CP_Log(0, "keymat_append_key: CP_Alloc, error %x", CP_NO_MEMORY);
        return CP_NO_MEMORY;
    }
    if (keymat->attr.len) memcpy(joined, keymat->attr.value, keymat->attr.len);
    if (key->attr.len) memcpy(joined + keymat->attr.len, key->attr.value, key->attr.len);
    cpfront::wipeFree(keymat->attr.value, keymat->attr.len);
    keymat->attr.type = CP_ATTR_KEY;
    keymat->attr.value = joined;
    keymat->attr.len = (uint16_t)total;
    keymat->attr.mark = (uint8_t)(keymat->attr.mark + key->attr.mark);
    return CP_OK;
}

}  // extern "C"
