// The kernel-level driver: a provider over the engine, its records in the
// module's memory and its context list under a section of the module's
// lock callbacks. Every operation checks that the context is one of this
// provider's before the engine sees the call.
#include "csp/drvcsp.h"

#include <string.h>

#include "csp/csp_core.h"

namespace {

struct ContextNode {
    ContextNode* next;
    HCRYPTPROV handle;
};

struct Provider {
    CPC_PROVIDER pub;  // first: what the module sees
    const CPC_MEMORY_FUNCS* memory;
    CPC_LOCK_FUNCS locks;
    DWORD maxHandles;
    char name[64];
    alignas(8) BYTE section[CPC_SECTION_SIZE];
    ContextNode* contexts;
};

Provider* self(CPC_PROVIDER* p) { return reinterpret_cast<Provider*>(p); }

bool validSize(DWORD size) { return size == CPC_CONFIG_SIZE_V3 || size == CPC_CONFIG_SIZE_V4; }

// Whether prov was acquired through this provider (the read section held by the caller).
bool owns(Provider* p, HCRYPTPROV prov) {
    for (ContextNode* n = p->contexts; n != nullptr; n = n->next) {
        if (n->handle == prov) return true;
    }
    return false;
}

// Runs an engine call for a context of this provider under the read section.
template <class F>
DWORD inContext(CPC_PROVIDER* pub, HCRYPTPROV prov, F call) {
    if (pub == nullptr) return ERROR_INVALID_PARAMETER;
    Provider* p = self(pub);
    p->locks.EnterReadSection(p->section);
    const DWORD rc = owns(p, prov) ? call() : ERROR_INVALID_HANDLE;
    p->locks.LeaveSection(p->section);
    return rc;
}

DWORD acquireContext(CPC_PROVIDER* pub, HCRYPTPROV* prov, const char* container, DWORD flags,
                     const CPC_PROVSTRUC* params) {
    if (pub == nullptr || prov == nullptr || params == nullptr) return ERROR_INVALID_PARAMETER;
    *prov = 0;
    if (params->dwVersion != CPC_PROVSTRUC_VERSION) return NTE_BAD_FLAGS;
    for (DWORD w : params->dwReserved) {
        if (w != 0) return NTE_BAD_FLAGS;
    }
    // The driver has no key containers: contexts verify only.
    if (container != nullptr) return NTE_BAD_KEYSET_PARAM;
    if ((flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) != 0 || (flags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT)
        return NTE_BAD_FLAGS;
    Provider* p = self(pub);
    void* block = nullptr;
    if (p->memory->Alloc(nullptr, sizeof(ContextNode), 0, 0, &block) != 0 || block == nullptr) return NTE_NO_MEMORY;
    ContextNode* node = static_cast<ContextNode*>(block);
    if (DWORD rc = csp_acquire_driver_context(&node->handle)) {
        p->memory->Free(nullptr, node);
        return rc;
    }
    p->locks.EnterWriteSection(p->section);
    node->next = p->contexts;
    p->contexts = node;
    p->locks.LeaveSection(p->section);
    *prov = node->handle;
    return 0;
}

DWORD releaseContext(CPC_PROVIDER* pub, HCRYPTPROV prov, DWORD flags) {
    if (pub == nullptr) return ERROR_INVALID_PARAMETER;
    if (flags != 0) return NTE_BAD_FLAGS;
    Provider* p = self(pub);
    ContextNode* gone = nullptr;
    p->locks.EnterWriteSection(p->section);
    for (ContextNode** at = &p->contexts; *at != nullptr; at = &(*at)->next) {
        if ((*at)->handle == prov) {
            gone = *at;
            *at = gone->next;
            break;
        }
    }
    p->locks.LeaveSection(p->section);
    if (gone == nullptr) return ERROR_INVALID_HANDLE;
    const DWORD rc = csp_release_context(prov, 0);
    p->memory->Free(nullptr, gone);
    return rc;
}

DWORD getProvParam(CPC_PROVIDER* p, HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
    return inContext(p, prov, [&] { return csp_get_prov_param(prov, param, data, length, flags); });
}
DWORD setProvParam(CPC_PROVIDER* p, HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags) {
    return inContext(p, prov, [&] { return csp_set_prov_param(prov, param, data, flags); });
}
DWORD genKey(CPC_PROVIDER* p, HCRYPTPROV prov, ALG_ID algid, DWORD flags, HCRYPTKEY* key) {
    return inContext(p, prov, [&] { return csp_gen_key(prov, algid, flags, key); });
}
DWORD deriveKey(CPC_PROVIDER* p, HCRYPTPROV prov, ALG_ID algid, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key) {
    return inContext(p, prov, [&] { return csp_derive_key(prov, algid, hash, flags, key); });
}
DWORD duplicateKey(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTKEY key, DWORD flags, HCRYPTKEY* copy) {
    return inContext(p, prov, [&] { return csp_duplicate_key(key, flags, copy); });
}
DWORD importKey(CPC_PROVIDER* p, HCRYPTPROV prov, const BYTE* data, DWORD length, HCRYPTKEY pub, DWORD flags,
                HCRYPTKEY* key) {
    return inContext(p, prov, [&] { return csp_import_key(prov, data, length, pub, flags, key); });
}
DWORD exportKey(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY exp, DWORD type, DWORD flags, BYTE* data,
                DWORD* length) {
    return inContext(p, prov, [&] { return csp_export_key(key, exp, type, flags, data, length); });
}
DWORD destroyKey(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTKEY key) {
    return inContext(p, prov, [&] { return csp_destroy_key(key); });
}
DWORD getKeyParam(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length,
                  DWORD flags) {
    return inContext(p, prov, [&] { return csp_get_key_param(key, param, data, length, flags); });
}
DWORD setKeyParam(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
    return inContext(p, prov, [&] { return csp_set_key_param(key, param, data, flags); });
}
DWORD createHash(CPC_PROVIDER* p, HCRYPTPROV prov, ALG_ID algid, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
    return inContext(p, prov, [&] { return csp_create_hash(prov, algid, key, flags, hash); });
}
DWORD duplicateHash(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTHASH hash, DWORD flags, HCRYPTHASH* copy) {
    return inContext(p, prov, [&] { return csp_duplicate_hash(hash, flags, copy); });
}
DWORD destroyHash(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTHASH hash) {
    return inContext(p, prov, [&] { return csp_destroy_hash(hash); });
}
DWORD hashData(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
    return inContext(p, prov, [&] { return csp_hash_data(hash, data, length, flags); });
}
DWORD getHashParam(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length,
                   DWORD flags) {
    return inContext(p, prov, [&] { return csp_get_hash_param(hash, param, data, length, flags); });
}
DWORD setHashParam(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
    return inContext(p, prov, [&] { return csp_set_hash_param(hash, param, data, flags); });
}
DWORD encrypt(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
              DWORD* length, DWORD capacity) {
    return inContext(p, prov, [&] { return csp_encrypt(key, hash, final, flags, data, length, capacity); });
}
DWORD decrypt(CPC_PROVIDER* p, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
              DWORD* length) {
    return inContext(p, prov, [&] { return csp_decrypt(key, hash, final, flags, data, length); });
}

DWORD destroyProvider(CPC_PROVIDER* pub) {
    if (pub == nullptr) return ERROR_INVALID_PARAMETER;
    Provider* p = self(pub);
    while (p->contexts != nullptr) {
        ContextNode* n = p->contexts;
        p->contexts = n->next;
        csp_release_context(n->handle, 0);
        p->memory->Free(nullptr, n);
    }
    p->locks.DeleteSection(p->section);
    const CPC_MEMORY_FUNCS* memory = p->memory;
    memset(p, 0, sizeof *p);
    memory->Free(nullptr, p);
    if (memory->Done != nullptr) memory->Done(nullptr);
    return 0;
}

const CPC_FUNCTION_TABLE kTable = {
    acquireContext, releaseContext, getProvParam, setProvParam, genKey,      deriveKey,  duplicateKey,
    importKey,      exportKey,      destroyKey,   getKeyParam,  setKeyParam, createHash, duplicateHash,
    destroyHash,    hashData,       getHashParam, setHashParam, encrypt,     decrypt,    destroyProvider,
};

}  // namespace

extern "C" DWORD CPCGetDefaultConfig(CPC_CONFIG* config, void* reserved) {
    if (config == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
    if (!validSize(config->cbSize)) return NTE_BAD_LEN;
    const DWORD size = config->cbSize;
    memset(config, 0, size);
    config->cbSize = size;
    config->MaxHandles = CPC_DEFAULT_MAX_HANDLES;
    config->TesterPeriod = 600;
    config->TesterTimeout = 60;
    return 0;
}

extern "C" DWORD CPCCreateProvider(CPC_PROVIDER** provider, const CPC_CONFIG* config) {
    if (provider == nullptr || config == nullptr) return ERROR_INVALID_PARAMETER;
    *provider = nullptr;
    if (!validSize(config->cbSize)) return NTE_BAD_LEN;
    const CPC_MEMORY_FUNCS* m = config->pMemoryFuncs;
    const CPC_LOCK_FUNCS& l = config->Locks;
    if (m == nullptr || m->Alloc == nullptr || m->Free == nullptr || l.InitSection == nullptr ||
        l.EnterReadSection == nullptr || l.EnterWriteSection == nullptr || l.LeaveSection == nullptr ||
        l.DeleteSection == nullptr)
        return NTE_BAD_DATA;
    if (config->MaxHandles == 0 || config->MaxHandles > CPC_MAX_HANDLES_LIMIT) return NTE_BAD_DATA;
    void* block = nullptr;
    if (m->Alloc(nullptr, sizeof(Provider), 0, 0, &block) != 0 || block == nullptr) return NTE_NO_MEMORY;
    Provider* p = static_cast<Provider*>(block);
    p->pub.FunctionTable = &kTable;
    p->memory = m;
    p->locks = l;
    p->maxHandles = config->MaxHandles;
    memcpy(p->name, config->szProviderName, sizeof p->name);
    p->name[sizeof p->name - 1] = '\0';
    if (DWORD rc = l.InitSection(p->section, sizeof p->section)) {
        m->Free(nullptr, p);
        return rc;
    }
    if (m->Validate != nullptr && m->Validate(nullptr, p, sizeof *p) != 0) {
        l.DeleteSection(p->section);
        m->Free(nullptr, p);
        return NTE_FAIL;
    }
    *provider = &p->pub;
    return 0;
}
