// The engine's shared pieces: provider types, the generator, handle tables.
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>

#include <shared_mutex>
#include <unordered_map>

#include "csp/csp_core.h"
#include "engine.h"

namespace csp {

void wipe(Bytes& b) {
    gost89_wipe(b.data(), b.size());
    b.clear();
}

void wipe(std::string& s) {
    gost89_wipe(&s[0], s.size());
    s.clear();
}

namespace {

const TypeTraits kTypes[] = {
    {PROV_GOST_2001_DH, CALG_DH_EL_SF, CALG_GR3410EL, CALG_DH_EL_EPHEM, CALG_GR3411, CALG_GR3411_HMAC,
     "1.2.643.2.2.36.0", "1.2.643.2.2.35.1", "1.2.643.2.2.30.1", GOST_HASH_94},
    {PROV_GOST_2012_256, CALG_DH_GR3410_12_256_SF, CALG_GR3410_12_256, CALG_DH_GR3410_12_256_EPHEM,
     CALG_GR3411_2012_256, CALG_GR3411_2012_256_HMAC, "1.2.643.2.2.36.0", "1.2.643.2.2.35.1", "1.2.643.7.1.1.2.2",
     GOST_HASH_2012_256},
    {PROV_GOST_2012_512, CALG_DH_GR3410_12_512_SF, CALG_GR3410_12_512, CALG_DH_GR3410_12_512_EPHEM,
     CALG_GR3411_2012_512, CALG_GR3411_2012_512_HMAC, "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.2.1.2.1", "1.2.643.7.1.1.2.3",
     GOST_HASH_2012_256},
};

}  // namespace

const TypeTraits* typeTraits(DWORD type) {
    for (const TypeTraits& t : kTypes) {
        if (t.type == type) return &t;
    }
    return nullptr;
}

const TypeTraits* traitsOfKeyAlg(ALG_ID alg) {
    for (const TypeTraits& t : kTypes) {
        if (t.exchangeAlg == alg || t.signatureAlg == alg || t.ephemeralAlg == alg) return &t;
    }
    return nullptr;
}

int hashOfAlg(ALG_ID alg) {
    switch (alg) {
        case CALG_GR3411:
        case CALG_GR3411_HMAC: return GOST_HASH_94;
        case CALG_GR3411_2012_256:
        case CALG_GR3411_2012_256_HMAC: return GOST_HASH_2012_256;
        case CALG_GR3411_2012_512:
        case CALG_GR3411_2012_512_HMAC: return GOST_HASH_2012_512;
        default: return 0;
    }
}

// ---- The generator ----
//
// Bytes come from OpenSSL's generator; the stand-in only keeps the CSP's
// notion of being seeded, which the random-state blob or the hardware
// generator give, and mixes each imported seed in. A change of csp.ini
// starts that state again as the file says.

namespace {
std::mutex g_seedMutex;
bool g_seeded = false;
unsigned g_seededGeneration = 0;  // the settings the state was taken from
}  // namespace

bool rngSeeded() {
    const auto s = settings();
    std::lock_guard<std::mutex> guard(g_seedMutex);
    if (g_seededGeneration != s->generation) {
        g_seeded = s->rngSeeded;
        g_seededGeneration = s->generation;
    }
    return g_seeded;
}

void rngMarkSeeded() {
    const auto s = settings();
    std::lock_guard<std::mutex> guard(g_seedMutex);
    g_seeded = true;
    g_seededGeneration = s->generation;
}

DWORD randomBytes(uint8_t* out, size_t length) {
    if (!rngSeeded()) return NTE_FAIL;
    if (length == 0) return 0;
    return RAND_priv_bytes(out, int(length)) == 1 ? 0 : NTE_FAIL;
}

// ---- Handle tables ----

namespace {

std::atomic<uint32_t> g_nextHandle{0x1000};

// Handles are one sequence for all three kinds, so a handle of one kind is
// never taken for another.
uint32_t nextHandle() {
    uint32_t h;
    do {
        h = g_nextHandle.fetch_add(1);
    } while (h == 0);
    return h;
}

template <class T>
class Table {
public:
    uint32_t add(std::shared_ptr<T> object) {
        const uint32_t h = nextHandle();
        std::unique_lock<std::shared_mutex> guard(mutex_);
        map_.emplace(h, std::move(object));
        return h;
    }
    std::shared_ptr<T> find(uint32_t h) {
        std::shared_lock<std::shared_mutex> guard(mutex_);
        auto it = map_.find(h);
        return it != map_.end() ? it->second : nullptr;
    }
    bool remove(uint32_t h) {
        std::shared_ptr<T> gone;  // destroyed after the lock is released
        std::unique_lock<std::shared_mutex> guard(mutex_);
        auto it = map_.find(h);
        if (it == map_.end()) return false;
        gone = std::move(it->second);
        map_.erase(it);
        return true;
    }

private:
    std::shared_mutex mutex_;
    std::unordered_map<uint32_t, std::shared_ptr<T>> map_;
};

Table<Context>& contexts() {
    static Table<Context> t;
    return t;
}
Table<KeyObject>& keys() {
    static Table<KeyObject> t;
    return t;
}
Table<HashObject>& hashes() {
    static Table<HashObject> t;
    return t;
}

}  // namespace

HCRYPTPROV addContext(std::shared_ptr<Context> c) { return contexts().add(std::move(c)); }
std::shared_ptr<Context> findContext(HCRYPTPROV h) { return contexts().find(h); }
bool removeContext(HCRYPTPROV h) { return contexts().remove(h); }
HCRYPTKEY addKey(std::shared_ptr<KeyObject> k) { return keys().add(std::move(k)); }
std::shared_ptr<KeyObject> findKey(HCRYPTKEY h) { return keys().find(h); }
bool removeKey(HCRYPTKEY h) { return keys().remove(h); }
HCRYPTHASH addHash(std::shared_ptr<HashObject> h) { return hashes().add(std::move(h)); }
std::shared_ptr<HashObject> findHash(HCRYPTHASH h) { return hashes().find(h); }
bool removeHash(HCRYPTHASH h) { return hashes().remove(h); }

// ---- Results ----

DWORD putBytes(const void* value, size_t size, BYTE* data, DWORD* length) {
    if (length == nullptr) return ERROR_INVALID_PARAMETER;
    if (data == nullptr) {
        *length = DWORD(size);
        return 0;
    }
    if (*length < size) {
        *length = DWORD(size);
        return ERROR_MORE_DATA;
    }
    if (size > 0) memcpy(data, value, size);
    *length = DWORD(size);
    return 0;
}

DWORD putText(const std::string& text, BYTE* data, DWORD* length) {
    return putBytes(text.c_str(), text.size() + 1, data, length);
}

}  // namespace csp
