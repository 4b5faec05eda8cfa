// Providers, contexts and the provider parameters.
#include <dlfcn.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>

#include "csp/blobs.h"
#include "csp/csp_core.h"
#include "engine.h"

namespace csp {

namespace {

const char* typeName(DWORD type) {
    switch (type) {
        case PROV_GOST_2001_DH: return "GOST R 34.10-2001 Signature with Diffie-Hellman Key Exchange";
        case PROV_GOST_2012_256: return "GOST R 34.10-2012 (256) Signature with Diffie-Hellman Key Exchange";
        case PROV_GOST_2012_512: return "GOST R 34.10-2012 (512) Signature with Diffie-Hellman Key Exchange";
        default: return "";
    }
}

DWORD putName(const std::string& name, char* out, DWORD* length) {
    return putText(name, reinterpret_cast<BYTE*>(out), length);
}

// The algorithms of a provider type for PP_ENUMALGS.
struct AlgRecord {
    ALG_ID alg;
    DWORD bits;
    const char* name;
    DWORD minType;  // from this provider type on
};
const AlgRecord kAlgs[] = {
    {CALG_G28147, 256, "GOST 28147-89", 0},
    {CALG_G28147_IMIT, 32, "GOST 28147-89 MAC", 0},
    {CALG_GR3411, 256, "GOST R 34.11-94", 0},
    {CALG_GR3411_HMAC, 256, "HMAC GOST 34.11-94", 0},
    {CALG_DH_EL_SF, 512, "GOST R 34.10-2001 DH", 0},
    {CALG_DH_EL_EPHEM, 512, "GOST 34.10-2001 EDH", 0},
    {CALG_GR3410EL, 512, "GOST R 34.10-2001", 0},
    {CALG_GR3411_2012_256, 256, "GOST 34.11-2012 256", PROV_GOST_2012_256},
    {CALG_GR3411_2012_256_HMAC, 256, "HMAC 34.11-2012 256", PROV_GOST_2012_256},
    {CALG_DH_GR3410_12_256_SF, 512, "GOST 34.10-12 256 DH", PROV_GOST_2012_256},
    {CALG_DH_GR3410_12_256_EPHEM, 512, "GOST 34.10-12 256 ED", PROV_GOST_2012_256},
    {CALG_GR3410_12_256, 512, "GOST 34.10-2012 256", PROV_GOST_2012_256},
    {CALG_GR3411_2012_512, 512, "GOST 34.11-2012 512", PROV_GOST_2012_512},
    {CALG_GR3411_2012_512_HMAC, 512, "HMAC 34.11-2012 512", PROV_GOST_2012_512},
    {CALG_DH_GR3410_12_512_SF, 1024, "GOST 34.10-12 512 DH", PROV_GOST_2012_512},
    {CALG_DH_GR3410_12_512_EPHEM, 1024, "GOST 34.10-12 512 ED", PROV_GOST_2012_512},
    {CALG_GR3410_12_512, 1024, "GOST 34.10-2012 512", PROV_GOST_2012_512},
};

void putWord(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

enum Cursor { kContainers = 0, kReaders = 1, kAlgorithms = 2, kExtensions = 3 };

// The items one enumeration lists, made at its first call.
std::vector<Bytes> enumerationItems(Context& ctx, int cursor, DWORD flags) {
    std::vector<Bytes> items;
    switch (cursor) {
        case kContainers:
            for (const auto& c : listContainers((ctx.flags & CRYPT_MACHINE_KEYSET) != 0)) {
                const std::string name = (flags & CRYPT_UNIQUE) ? c->uniqueName() : c->name;
                items.emplace_back(name.begin(), name.end());
                items.back().push_back(0);
            }
            break;
        case kReaders:
            for (const std::string& r : listReaders()) {
                static const char* const kinds[] = {"REGISTRY", "HDIMAGE", "SCARD", "FAT12", "FLASH"};
                const std::string item = r + '\0' + r + '\0' + kinds[mediaOfName(r)] + '\0';
                items.emplace_back(item.begin(), item.end());
            }
            break;
        case kAlgorithms:
            for (const AlgRecord& a : kAlgs) {
                if (a.minType > ctx.type) continue;
                Bytes rec;
                putWord(rec, a.alg);
                putWord(rec, a.bits);
                putWord(rec, DWORD(strlen(a.name) + 1));
                rec.insert(rec.end(), a.name, a.name + strlen(a.name));
                rec.resize(32, 0);
                items.push_back(rec);
            }
            break;
        case kExtensions:
            if (ctx.container != nullptr) {
                std::lock_guard<std::mutex> guard(ctx.container->mutex);
                for (const Extension& e : ctx.container->extensions) {
                    Bytes rec;
                    putWord(rec, e.critical ? 1 : 0);
                    putWord(rec, DWORD(e.data.size()));
                    rec.insert(rec.end(), e.data.begin(), e.data.end());
                    rec.insert(rec.end(), e.oid.begin(), e.oid.end());
                    rec.push_back(0);
                    items.push_back(rec);
                }
            }
            break;
    }
    return items;
}

// One step of an enumeration: CRYPT_FIRST starts it again; a null buffer
// asks for the largest item and does not advance.
DWORD enumerate(Context& ctx, int cursor, DWORD flags, BYTE* data, DWORD* length) {
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> guard(ctx.mutex);
    if (flags & CRYPT_FIRST) {
        ctx.enumItems[cursor] = enumerationItems(ctx, cursor, flags);
        ctx.enumAt[cursor] = 0;
    }
    const std::vector<Bytes>& items = ctx.enumItems[cursor];
    if (data == nullptr) {
        size_t most = 0;
        for (const Bytes& b : items) most = std::max(most, b.size());
        if (ctx.enumAt[cursor] >= items.size()) return ERROR_NO_MORE_ITEMS;
        *length = DWORD(most);
        return 0;
    }
    if (ctx.enumAt[cursor] >= items.size()) return ERROR_NO_MORE_ITEMS;
    const Bytes& item = items[ctx.enumAt[cursor]];
    if (DWORD rc = putBytes(item.data(), item.size(), data, length)) return rc;
    ++ctx.enumAt[cursor];
    return 0;
}

DWORD putWordResult(DWORD v, BYTE* data, DWORD* length) { return putBytes(&v, sizeof v, data, length); }

DWORD needContainer(Context& ctx) {
    if (ctx.container == nullptr) return NTE_BAD_KEYSET;
    if (!ctx.container->present()) return SCARD_W_REMOVED_CARD;
    return 0;
}

bool validOidText(const char* oid) {
    if (oid == nullptr || oid[0] == '\0' || strlen(oid) >= CSP_OID_TEXT_MAX) return false;
    for (const char* p = oid; *p != '\0'; ++p) {
        if ((*p < '0' || *p > '9') && *p != '.') return false;
    }
    return true;
}

const ProviderInfo* findProvider(const Settings& s, const char* name, DWORD type) {
    for (const ProviderInfo& p : s.providers) {
        if (p.type == type && (name == nullptr || p.name == name)) return &p;
    }
    return nullptr;
}

}  // namespace

DWORD authenticate(Context& ctx) {
    if (DWORD rc = needContainer(ctx)) return rc;
    Container& c = *ctx.container;
    std::lock_guard<std::mutex> guard(c.mutex);
    if (!c.hasPin) {
        const bool fresh = !c.keys[1].present && !c.keys[2].present;
        return fresh && ctx.pinPresented && !ctx.presentedPin.empty() ? c.changePin(ctx.presentedPin.view()) : 0;
    }
    if (ctx.pinPresented) return c.unlock(ctx.presentedPin.view());
    return c.unlocked ? 0 : NTE_SILENT_CONTEXT;
}

// ---- Seeds ----

DWORD makeSeedBlob(Bytes& out) {
    if (!rngSeeded()) return NTE_FAIL;
    uint8_t seed[32];
    csp_simple_blob_t blob{};
    blob.key_algid = CALG_G28147;
    blob.wrap_algid = CALG_G28147;
    strcpy(blob.cipher_oid, "1.2.643.2.2.31.1");
    if (DWORD rc = randomBytes(seed, sizeof seed)) return rc;
    if (DWORD rc = randomBytes(blob.ukm, sizeof blob.ukm)) return rc;
    gost89_key_wrap(settings()->seedWrap, gost89_sbox(GOST89_PARAMS_CPRO_A), blob.ukm, seed, blob.encrypted, blob.mac);
    gost89_wipe(seed, sizeof seed);
    out.assign(csp_simple_blob_build(&blob, 44, nullptr, 0), 0);
    csp_simple_blob_build(&blob, 44, out.data(), out.size());
    return 0;
}

DWORD acceptSeedBlob(const uint8_t* data, size_t length) {
    csp_simple_blob_t blob;
    if (data == nullptr || csp_simple_blob_parse(data, length, &blob) != 0 || blob.key_algid != CALG_G28147 ||
        blob.wrap_algid != CALG_G28147)
        return NTE_BAD_DATA;
    const gost89_sbox_t* sbox = gost89_sbox(gost89_paramset_by_oid(blob.cipher_oid));
    uint8_t seed[32];
    if (sbox == nullptr || gost89_key_unwrap(settings()->seedWrap, sbox, blob.ukm, blob.encrypted, blob.mac, seed) != 0)
        return NTE_BAD_DATA;
    RAND_seed(seed, sizeof seed);
    gost89_wipe(seed, sizeof seed);
    rngMarkSeeded();
    return 0;
}

}  // namespace csp

using namespace csp;

extern "C" DWORD csp_enum_provider_types(DWORD index, DWORD flags, DWORD* type, char* name, DWORD* length) {
    if (DWORD rc = injectedFault("CryptEnumProviderTypesA", 0)) return rc;
    if (flags != 0 || type == nullptr) return flags != 0 ? NTE_BAD_FLAGS : ERROR_INVALID_PARAMETER;
    std::vector<DWORD> types;
    for (const ProviderInfo& p : settings()->providers) {
        if (std::find(types.begin(), types.end(), p.type) == types.end()) types.push_back(p.type);
    }
    if (index >= types.size()) return ERROR_NO_MORE_ITEMS;
    *type = types[index];
    return putName(typeName(types[index]), name, length);
}

extern "C" DWORD csp_enum_providers(DWORD index, DWORD flags, DWORD* type, char* name, DWORD* length) {
    if (DWORD rc = injectedFault("CryptEnumProvidersA", 0)) return rc;
    if (flags != 0) return NTE_BAD_FLAGS;
    const auto s = settings();
    if (index >= s->providers.size()) return ERROR_NO_MORE_ITEMS;
    if (type != nullptr) *type = s->providers[index].type;
    return putName(s->providers[index].name, name, length);
}

extern "C" DWORD csp_get_default_provider(DWORD type, DWORD flags, char* name, DWORD* length) {
    if (DWORD rc = injectedFault("CryptGetDefaultProvider", type)) return rc;
    if (flags != CRYPT_MACHINE_DEFAULT && flags != CRYPT_USER_DEFAULT) return NTE_BAD_FLAGS;
    const auto s = settings();
    const ProviderInfo* p = findProvider(*s, nullptr, type);
    return p == nullptr ? NTE_PROV_TYPE_NOT_DEF : putName(p->name, name, length);
}

extern "C" DWORD csp_get_provider_dll(DWORD type, const char* name, char* path, DWORD* length) {
    const auto s = settings();
    if (findProvider(*s, name, type) == nullptr) return NTE_PROV_TYPE_NOT_DEF;
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&csp_get_provider_dll), &info) == 0 || info.dli_fname == nullptr)
        return NTE_FAIL;
    return putName(info.dli_fname, path, length);
}

extern "C" DWORD csp_acquire_context(HCRYPTPROV* prov, const char* container, const char* provider, DWORD type,
                                     DWORD flags) {
    // The settings first, so that a fault just written applies to this call.
    const auto s = settings();
    if (DWORD rc = injectedFault("CryptAcquireContextA", type)) return rc;
    const DWORD known =
        CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
    if (flags & ~known) return NTE_BAD_FLAGS;
    if (prov == nullptr) return ERROR_INVALID_PARAMETER;
    *prov = 0;
    if (typeTraits(type) == nullptr) return NTE_BAD_PROV_TYPE;
    const ProviderInfo* p = findProvider(*s, provider, type);
    if (p == nullptr) return provider != nullptr ? NTE_KEYSET_NOT_DEF : NTE_PROV_TYPE_NOT_DEF;
    // Acquisition sets the soft core-dump limit (0 by default, so that no key
    // material reaches a core file); a test may set a value that is higher
    // than the caller's, to see that the caller puts its own back.
    struct rlimit lim;
    if (s->coreLimit >= 0 && getrlimit(RLIMIT_CORE, &lim) == 0) {
        const rlim_t wanted =
            lim.rlim_max != RLIM_INFINITY && rlim_t(s->coreLimit) > lim.rlim_max ? lim.rlim_max : rlim_t(s->coreLimit);
        if (lim.rlim_cur != wanted) {
            lim.rlim_cur = wanted;
            setrlimit(RLIMIT_CORE, &lim);
        }
    }
    auto ctx = std::make_shared<Context>();
    ctx->type = type;
    ctx->providerName = p->name;
    ctx->flags = flags;
    if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
        if (flags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET)) return NTE_BAD_FLAGS;
        *prov = addContext(ctx);
        return 0;
    }
    if ((flags & CRYPT_NEWKEYSET) && (flags & CRYPT_DELETEKEYSET)) return NTE_BAD_FLAGS;
    Location at;
    if (DWORD rc = parseLocation(container, (flags & CRYPT_MACHINE_KEYSET) != 0, at)) return rc;
    if (DWORD rc = openContainer(at, (flags & CRYPT_NEWKEYSET) != 0, type, ctx->container)) return rc;
    if (flags & CRYPT_DELETEKEYSET) return deleteContainer(ctx->container);
    *prov = addContext(ctx);
    return 0;
}

extern "C" DWORD csp_acquire_driver_context(HCRYPTPROV* prov) {
    const auto s = settings();
    if (DWORD rc = injectedFault("CryptAcquireContextA", 0)) return rc;
    if (prov == nullptr) return ERROR_INVALID_PARAMETER;
    auto ctx = std::make_shared<Context>();
    // The widest type lists every algorithm.
    ctx->type = PROV_GOST_2012_512;
    ctx->providerName = "drvcsp";
    ctx->flags = CRYPT_VERIFYCONTEXT;
    *prov = addContext(ctx);
    return 0;
}

extern "C" DWORD csp_release_context(HCRYPTPROV prov, DWORD flags) {
    if (DWORD rc = injectedFault("CryptReleaseContext", 0)) return rc;
    if (flags != 0) return NTE_BAD_FLAGS;
    return removeContext(prov) ? 0 : ERROR_INVALID_HANDLE;
}

extern "C" DWORD csp_get_prov_param(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
    if (DWORD rc = injectedFault("CryptGetProvParam", param)) return rc;
    auto ctx = findContext(prov);
    if (ctx == nullptr) return ERROR_INVALID_HANDLE;
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    const auto s = settings();
    switch (param) {
        case PP_ENUMALGS: return enumerate(*ctx, kAlgorithms, flags, data, length);
        case PP_ENUMCONTAINERS: return enumerate(*ctx, kContainers, flags, data, length);
        case PP_ENUMREADERS: return enumerate(*ctx, kReaders, flags, data, length);
        case PP_ENUM_CONTAINER_EXTENSION:
            if (DWORD rc = needContainer(*ctx)) return rc;
            return enumerate(*ctx, kExtensions, flags, data, length);
        case PP_NAME: return putText(ctx->providerName, data, length);
        case PP_PROVTYPE: return putWordResult(ctx->type, data, length);
        case PP_VERSION: return putWordResult(s->version, data, length);
        case PP_VERSION_EX: {
            const DWORD v[5] = {s->build, s->build, 0 /* release */, 4 /* AMD64 */, 3 /* Linux */};
            return putBytes(v, sizeof v, data, length);
        }
        case PP_CONTAINER:
        case PP_UNIQUE_CONTAINER:
        case PP_FQCN: {
            if (DWORD rc = needContainer(*ctx)) return rc;
            const Container& c = *ctx->container;
            return putText(param == PP_CONTAINER ? c.name : param == PP_FQCN ? c.fqcn() : c.uniqueName(), data, length);
        }
        case PP_PIN_CHECK: {
            if (DWORD rc = authenticate(*ctx)) return rc;
            return putWordResult(0, data, length);
        }
        case PP_RANDOM: {
            Bytes blob;
            if (DWORD rc = makeSeedBlob(blob)) return rc;
            return putBytes(blob.data(), blob.size(), data, length);
        }
        case PP_SELFTEST_PROBE: {
            const ProviderInfo* p = findProvider(*s, ctx->providerName.c_str(), ctx->type);
            return p != nullptr && p->answersProbe ? putWordResult(1, data, length) : NTE_BAD_TYPE;
        }
        default: return NTE_BAD_TYPE;
    }
}

extern "C" DWORD csp_set_prov_param(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags) {
    if (DWORD rc = injectedFault("CryptSetProvParam", param)) return rc;
    auto ctx = findContext(prov);
    if (ctx == nullptr) return ERROR_INVALID_HANDLE;
    (void)flags;
    switch (param) {
        case PP_USE_HARDWARE_RNG:
            if (!settings()->hardwareRng) return NTE_FAIL;
            rngMarkSeeded();
            return 0;
        case PP_RANDOM: {
            const CRYPT_DATA_BLOB* blob = reinterpret_cast<const CRYPT_DATA_BLOB*>(data);
            if (blob == nullptr) return ERROR_INVALID_PARAMETER;
            return acceptSeedBlob(blob->pbData, blob->cbData);
        }
        case PP_KEYEXCHANGE_PIN: {
            if (DWORD rc = needContainer(*ctx)) return rc;
            const char* pin = reinterpret_cast<const char*>(data);
            std::lock_guard<std::mutex> guard(ctx->mutex);
            ctx->presentedPin = pin != nullptr ? pin : "";
            ctx->pinPresented = true;
            return 0;
        }
        case PP_CHANGE_PIN: {
            const CRYPT_PIN_PARAM* p = reinterpret_cast<const CRYPT_PIN_PARAM*>(data);
            if (p == nullptr || p->type != CRYPT_PIN_PASSWD || p->passwd == nullptr) return ERROR_INVALID_PARAMETER;
            if (DWORD rc = authenticate(*ctx)) return rc;
            std::lock_guard<std::mutex> guard(ctx->container->mutex);
            if (DWORD rc = ctx->container->changePin(p->passwd)) return rc;
            std::lock_guard<std::mutex> own(ctx->mutex);
            ctx->presentedPin = p->passwd;
            ctx->pinPresented = true;
            return 0;
        }
        case PP_DELETE_CONTAINER:
            if (DWORD rc = needContainer(*ctx)) return rc;
            return deleteContainer(ctx->container);
        case PP_CONTAINER_EXTENSION: {
            const CONTAINER_EXTENSION* e = reinterpret_cast<const CONTAINER_EXTENSION*>(data);
            if (e == nullptr || !validOidText(e->sOid) || (e->cbExtension != 0 && e->pbExtension == nullptr))
                return ERROR_INVALID_PARAMETER;
            if (DWORD rc = needContainer(*ctx)) return rc;
            Container& c = *ctx->container;
            std::lock_guard<std::mutex> guard(c.mutex);
            Extension ext;
            ext.oid = e->sOid;
            ext.critical = e->bCritical != 0;
            ext.data.assign(e->pbExtension, e->pbExtension + e->cbExtension);
            bool replaced = false;
            for (Extension& old : c.extensions) {
                if (old.oid == ext.oid) {
                    old = ext;
                    replaced = true;
                }
            }
            if (!replaced) c.extensions.push_back(ext);
            return c.save();
        }
        default: return NTE_BAD_TYPE;
    }
}

extern "C" DWORD csp_gen_random(HCRYPTPROV prov, DWORD length, BYTE* buffer) {
    if (DWORD rc = injectedFault("CryptGenRandom", 0)) return rc;
    if (findContext(prov) == nullptr) return ERROR_INVALID_HANDLE;
    if (buffer == nullptr && length > 0) return ERROR_INVALID_PARAMETER;
    return randomBytes(buffer, length);
}
