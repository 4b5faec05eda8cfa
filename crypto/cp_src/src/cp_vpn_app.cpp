// The IKE application interface (cp_vpn_app_, cp/cryptofront.h).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cp/cp_keynote.h"
#include "cp_groups.h"
#include "cp_provider.h"

namespace {

struct NameId {
    const char* name;
    uint32_t id;
};

// The built-in algorithm names, searched in this order.
const NameId AprioriTblName[] = {
    {"DES", 1},        {"DES2", 2},        {"DES3", 3},        {"IDEA", 4},        {"RC2", 5},
    {"RC4", 6},        {"RC5", 7},         {"RC6", 8},         {"SAFER", 9},       {"BLOWFISH", 10},
    {"TWOFISH", 11},   {"DSA", 12},        {"RSA", 13},        {"MD2", 16},        {"MD4", 17},
    {"MD5", 18},       {"SHA", 19},        {"SHA1", 20},       {"SHA2_256", 80},   {"SHA2_384", 81},
    {"SHA2_512", 82},  {"CAST", 21},       {"SKIPJACK", 22},   {"BSA4", 23},       {"BSA5", 24},
    {"VESTA", 25},     {"NULL", 26},       {"SNEFRU", 27},     {"NHASH", 28},      {"HAVAL", 29},
    {"RIPEMD", 30},    {"LOKI89", 31},     {"LOKI91", 32},     {"KHUFU", 33},      {"MDC", 34},
    {"SEAL", 35},      {"WAKE", 36},       {"CAST256", 37},    {"CRYPTON", 38},    {"DEAL", 39},
    {"DFC", 40},       {"E2", 41},         {"FROG", 42},       {"HPC", 43},        {"LOKI97", 44},
    {"MAGENTA", 45},   {"MARS", 46},       {"RIJNDAEL", 47},   {"SAFERPLUS", 48},  {"SAFER+", 48},
    {"SERPENT", 49},   {"AES", 47},        {"CAMELLIA", 79},   {"OUI", 4096},      {"DEFLATE", 4097},
    {"LZS", 4098},     {"LZJH", 4099},     {"MODP_768", 96},   {"MODP_1024", 97},  {"MODP_1536", 98},
    {"MODP_2048", 99}, {"MODP_3072", 100}, {"MODP_4096", 101}, {"MODP_6144", 102}, {"MODP_8192", 103},
    {"EC2N_155", 112}, {"EC2N_185", 113},  {"ECP_192", 114},   {"ECP_224", 115},   {"ECP_256", 116},
    {"ECP_384", 117},  {"ECP_521", 118},
};

const NameId modenames[] = {{"CBC", 2}, {"CTR", 11}, {"GCM", 10}, {"HMAC", 6}, {"GMAC", 12}, {"CCM", 9},
                            {"OCB", 8}, {"ECB", 3},  {"CFB", 4},  {"OFB", 5},  {"IMIT", 20}};

bool isKeyObject(CP_HANDLE h) { return h && *static_cast<const uint32_t*>(h) == 0; }
CP_ALG_INSTANCE* asInstance(CP_HANDLE h) { return static_cast<CP_ALG_INSTANCE*>(h); }
CP_KEY* asKey(CP_HANDLE h) { return static_cast<CP_KEY*>(h); }

void dropCachedKey(CP_ALG_INSTANCE* inst) {
    if (inst->key) CP_DestroyKey(inst->key);
    inst->key = nullptr;
}

// Takes n bytes from the front of key material into attr (see cp_vpn_app_open_h).
int extractFromKeymat(CP_KEY* keymat, uint32_t n, uint32_t flags, CP_ATTRIBUTE* attr, bool* moved_plugin_key) {
    *moved_plugin_key = false;
    memset(attr, 0, sizeof *attr);
    if (n > keymat->attr.len) return CP_NOT_SUPPORTED;
    attr->flags = (flags & CP_VPN_APP_MULTICORE) ? CP_ATTR_FLAG_MULTICORE : 0;
    if (keymat->attr.type != CP_ATTR_KEY && keymat->attr.value) {
        if (n != keymat->attr.len) {
            CP_Log(0, "extract_key_from_keymat: ASSERT(pKeyMat->attribute.Data.Len.Key(%d) == KeyLen(%d))",
                   (int)keymat->attr.len, (int)n);
            return CP_NOT_SUPPORTED;
        }
        if (flags & CP_VPN_APP_KEYMAT_REUSE) {
            CP_Log(0, "extract_key_from_keymat: ASSERT(0 == (CP_VPN_APP_KEYMAT_REUSE & nFlags))");
            return CP_NOT_SUPPORTED;
        }
        uint16_t f = attr->flags;
        *attr = keymat->attr;
        attr->flags = f;
        memset(&keymat->attr, 0, sizeof keymat->attr);
        keymat->attr.type = CP_ATTR_KEY;
        *moved_plugin_key = true;
        return CP_OK;
    }
    attr->type = CP_ATTR_KEY;
    attr->len = (uint16_t)n;
    if (n == 0) return CP_OK;
    attr->value = malloc(n);
    if (!attr->value) {
        CP_Log(0, "extract_key_from_keymat: CP_Alloc, error %x", CP_NO_MEMORY);
        return CP_NO_MEMORY;
    }
    auto* bytes = static_cast<uint8_t*>(keymat->attr.value);
    memcpy(attr->value, bytes, n);
    if (!(flags & CP_VPN_APP_KEYMAT_REUSE)) {
        memmove(bytes, bytes + n, keymat->attr.len - n);
        memset(bytes + keymat->attr.len - n, 0, n);
        keymat->attr.len = (uint16_t)(keymat->attr.len - n);
    }
    return CP_OK;
}

}  // namespace

extern "C" {

int cp_vpn_app_open_s(CP_ALG_INFO* request, const void* key, uint32_t key_len, uint32_t flags, CP_HANDLE* out) {
    CP_ATTRIBUTE a{};
    a.type = (flags & CP_VPN_APP_WRAPPED) ? CP_ATTR_WRAPPED_KEY : CP_ATTR_KEY;
    a.flags = (flags & CP_VPN_APP_MULTICORE) ? CP_ATTR_FLAG_MULTICORE : 0;
    a.value = const_cast<void*>(key);
    a.len = (uint16_t)key_len;
    CP_ALG_INSTANCE* inst = nullptr;
    int rc = CP_Open(&inst, request, &a, 1);
    if (rc != CP_OK) CP_Log(0, "cp_vpn_app_open_s: CP_Open, error %x", rc);
    *out = inst;
    return rc;
}

int cp_vpn_app_open_h(CP_ALG_INFO* request, CP_HANDLE key, uint32_t flags, CP_HANDLE* out) {
    *out = nullptr;
    CP_ALG_INSTANCE* inst = nullptr;
    int rc;
    if (!key) {
        rc = CP_Open(&inst, request, nullptr, 0);
        *out = inst;
        return rc;
    }
    if (!isKeyObject(key)) {
        CP_ALG_INSTANCE* src = asInstance(key);
        if (!src->key && (rc = CP_CalculateKey(src)) != CP_OK) {
            CP_Log(0, "cp_vpn_app_open_h: CP_CalculateKey, error %x", rc);
            return rc;
        }
        rc = CP_Open(&inst, request, src->key, 0);
        if (rc != CP_OK) CP_Log(0, "cp_vpn_app_open_h: CP_Open (Handle is ALG), error %x", rc);
        *out = inst;
        return rc;
    }
    CP_KEY* keymat = asKey(key);
    uint32_t n = request->Keylen + request->Noncelen;
    CP_ATTRIBUTE attr;
    bool moved = false;
    rc = extractFromKeymat(keymat, n, flags, &attr, &moved);
    if (rc != CP_OK) {
        CP_Log(0, "cp_vpn_app_open_h: extract_key_from_keymat, error %x", rc);
        return rc;
    }
    CP_TRANSFORM_FN kt = keymat->transform;
    rc = CP_Open(&inst, request, &attr, 1);
#ifdef KORMINE_KEYFILE
    if (rc == CP_OK && !moved && (request->Flags & CP_FLAG_KERNEL)) cp_keynote_add(inst, attr.value, attr.len);
#endif
    if (moved) {
        CP_KEY tmp{};
        tmp.attr = attr;
        int drc = kt ? kt(&tmp, nullptr, 0, nullptr, nullptr, nullptr) : CP_OK;
        if (drc != CP_OK) CP_Log(0, "cp_vpn_app_open_h: KeyTransform, error %x", drc);
    } else {
        cpfront::freeAttribute(&attr);
    }
    if (rc != CP_OK) CP_Log(0, "cp_vpn_app_open_h: CP_Open(Handle is KEY), error %x", rc);
    *out = inst;
    return rc;
}

int cp_vpn_app_reinit(CP_HANDLE inst, CP_HANDLE key) {
    if (!inst || isKeyObject(inst)) return CP_INVALID_HANDLE;
    int rc;
    if (!key) {
        rc = CP_ReOpen(asInstance(inst), nullptr, 0);
    } else {
        CP_KEY* k = nullptr;
        if ((rc = handle2key(key, &k)) != CP_OK) {
            CP_Log(0, "cp_vpn_app_reinit: handle2key, error %x", rc);
            return rc;
        }
        // Re-keying an instance with its own output: the key leaves the instance first.
        CP_ALG_INSTANCE* i = asInstance(inst);
        bool own = i->key == k;
        if (own) i->key = nullptr;
        rc = CP_ReOpen(i, k, 0);
        if (own) CP_DestroyKey(k);
    }
    if (rc != CP_OK) CP_Log(0, "cp_vpn_app_reinit: CP_ReOpen, error %x", rc);
    return rc;
}

int cp_vpn_app_open_dh(CP_ALG_INFO* request, CP_HANDLE* out) {
    *out = nullptr;
    uint32_t group = request->Id;
    CP_ALG_INSTANCE* inst = nullptr;
    int rc;
    if (group == CP_GROUP_EC2N_155 || group == CP_GROUP_EC2N_185) return CP_NOT_SUPPORTED;
    if (cpfront::isModpGroup(group) || cpfront::isEcpGroup(group)) {
        std::vector<uint8_t> bytes;
        std::vector<CP_ATTRIBUTE> attrs;
        if (!cpfront::groupAttributes(group, bytes, attrs)) return CP_INTERNAL_ERROR;
        bool modp = cpfront::isModpGroup(group);
        request->Id = modp ? CP_ALG_MODP_DH : CP_ALG_ECP_DH;
        rc = CP_Open(&inst, request, attrs.data(), (uint32_t)attrs.size());
        request->Id = group;
        if (rc != CP_OK)
            CP_Log(0, modp ? "cp_vpn_app_open_dh: CP_Open(1), error %x" : "cp_vpn_app_open_dh: CP_Open(2), error %x",
                   rc);
    } else {
        rc = CP_Open(&inst, request, nullptr, 0);
        if (rc != CP_OK) CP_Log(0, "cp_vpn_app_open_dh: CP_Open(3), error %x", rc);
    }
    *out = inst;
    return rc;
}

int cp_vpn_app_generate_dh(CP_HANDLE inst) {
    int rc = CP_Transform(asInstance(inst), nullptr, 0, nullptr, nullptr, nullptr);
    if (rc != CP_OK) CP_Log(0, "cp_vpn_app_generate_dh: CP_Transform, error %x", rc);
    return rc;
}

int cp_vpn_app_get_public_dh(CP_HANDLE inst, void* buf, uint32_t* len) {
    int rc = CP_Transform(asInstance(inst), nullptr, 0, buf, len, nullptr);
    if (rc != CP_OK) CP_Log(0, "cp_vpn_app_get_public_dh: CP_Transform, error %x", rc);
    return rc;
}

int cp_vpn_app_derive_dh(CP_HANDLE inst, const void* peer, uint32_t peer_len, CP_HANDLE* out_key) {
    *out_key = nullptr;
    CP_KEY* key = nullptr;
    int rc = CP_CreateKey(&key);
    if (rc != CP_OK) {
        CP_Log(0, "cp_vpn_app_derive_dh: CP_CreateKey, error %x", rc);
        return rc;
    }
    rc = CP_Transform(asInstance(inst), peer, peer_len, &key->attr, nullptr, nullptr);
    if (rc != CP_OK) {
        CP_Log(0, "cp_vpn_app_derive_dh: CP_Transform, error %x", rc);
        free(key);
        return rc;
    }
    key->transform = asInstance(inst)->slots.fn.inverse;
    *out_key = key;
    return CP_OK;
}

int cp_vpn_app_open_keymat(CP_HANDLE handle, CP_HANDLE* out_keymat) {
    *out_keymat = nullptr;
    CP_KEY* k = nullptr;
    int rc = handle2key(handle, &k);
    if (rc != CP_OK) {
        CP_Log(0, "cp_vpn_app_open_keymat: handle2key, error %x", rc);
        return rc;
    }
    CP_KEY* m = nullptr;
    if ((rc = CP_CreateKey(&m)) != CP_OK) {
        CP_Log(0, "cp_vpn_app_open_keymat: CP_CreateKey, error %x", rc);
        return rc;
    }
    m->attr.type = k->attr.type;
    m->transform = k->transform;
    if ((rc = keymat_append_key(m, k)) != CP_OK) {
        CP_Log(0, "cp_vpn_app_open_keymat: eymat_append_key, error %x", rc);
        free(m);
        return rc;
    }
    *out_keymat = m;
    return CP_OK;
}

int cp_vpn_app_expand_keymat(CP_HANDLE keymat, CP_HANDLE handle) {
    CP_KEY* k = nullptr;
    int rc = handle2key(handle, &k);
    if (rc != CP_OK) {
        CP_Log(0, "cp_vpn_app_expand_keymat: handle2key, error %x", rc);
        return rc;
    }
    if ((rc = keymat_append_key(asKey(keymat), k)) != CP_OK)
        CP_Log(0, "cp_vpn_app_expand_keymat: keymat_append_key, error %x", rc);
    return rc;
}

uint32_t cp_vpn_app_keymat_len(CP_HANDLE keymat) { return keymat ? asKey(keymat)->attr.len : 0; }

int cp_vpn_app_export_key(CP_HANDLE handle, uint32_t want, void* buf, uint32_t* out_len) {
    CP_KEY* k = nullptr;
    int rc = handle2key(handle, &k);
    if (rc != CP_OK) {
        CP_Log(0, "cp_vpn_app_export_key: handle2key, error %x", rc);
        return rc;
    }
    if (k->attr.type == CP_ATTR_KEY) {
        if (want > k->attr.len) return CP_NOT_SUPPORTED;
        uint32_t n = want ? want : k->attr.len;
        *out_len = n;
        if (buf && n) memcpy(buf, k->attr.value, n);
        return CP_OK;
    }
    if (!k->transform) return CP_BAD_TEMPLATE;
    rc = k->transform(k, nullptr, 0, buf, out_len, nullptr);
    if (rc != CP_OK) CP_Log(0, "cp_vpn_app_export_key: KeyTransform, error %x", rc);
    return rc;
}

int cp_vpn_app_transform(CP_HANDLE h, const void* in, uint32_t in_len, void* out, uint32_t* out_len, void* extra) {
    CP_ALG_INSTANCE* inst = asInstance(h);
    int rc;
    if (in_len == 0 && in) {
        CP_KEY* k = nullptr;
        rc = handle2key(const_cast<void*>(in), &k);
        if (rc != CP_OK) {
            CP_Log(0, "cp_vpn_app_transform: handle2key, error %x", rc);
        } else {
            rc = CP_Transform(inst, &k->attr, 0, out, out_len, extra);
            if (rc != CP_OK) CP_Log(0, "cp_vpn_app_transform: CP_Transform(1), error %x", rc);
        }
    } else {
        rc = CP_Transform(inst, in, in_len, out, out_len, extra);
        if (rc != CP_OK) CP_Log(0, "cp_vpn_app_transform: CP_Transform(2), error %x", rc);
    }
    dropCachedKey(inst);
    return rc;
}

int cp_vpn_app_close_keymat(CP_HANDLE keymat) {
    if (!keymat) return CP_OK;
    CP_KEY* m = asKey(keymat);
    int rc = CP_OK;
    if (m->attr.type == CP_ATTR_KEY || !m->attr.value) {
        cpfront::wipeFree(m->attr.value, m->attr.len);
    } else if (m->transform) {
        rc = m->transform(m, nullptr, 0, nullptr, nullptr, nullptr);
        if (rc != CP_OK) CP_Log(0, "cp_vpn_app_close_keymat: KeyTransform, error %x", rc);
    }
    free(m);
    return rc;
}

int cp_vpn_app_close(CP_HANDLE handle) {
    if (!handle) return CP_OK;
    if (isKeyObject(handle)) {
        CP_DestroyKey(asKey(handle));
        return CP_OK;
    }
    CP_ALG_INSTANCE* inst = asInstance(handle);
#ifdef KORMINE_KEYFILE
    cp_keynote_drop(inst);
#endif
    dropCachedKey(inst);
    int rc = CP_Close(inst);
    if (rc != CP_OK) CP_Log(0, "cp_vpn_app_close: CP_Close, error %x", rc);
    return rc;
}

int cp_vpn_app_str2algorithm(const char* name, uint32_t* id, uint32_t* mode, uint32_t* out_len, uint32_t* key_len) {
    *id = *mode = *out_len = *key_len = 0;
    if (!name) return CP_BAD_PARAMS;
    size_t total = strlen(name);
    if (total >= 256) return CP_BUFFER_TOO_SMALL;
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i <= total; i++) {
        if (i == total || name[i] == '-') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += name[i];
        }
    }
    std::string first = parts[0];
    for (char& c : first) c = (char)toupper((unsigned char)c);
    if (first.empty()) return CP_NOT_SUPPORTED;
    uint32_t found = CP_Conf_DMapLookTable(first.c_str());
    if (!found && first.compare(0, 4, "CPI_") == 0) {
        size_t d = 4;
        while (d < first.size() && !isdigit((unsigned char)first[d])) d++;
        found = d < first.size() ? (uint32_t)strtoul(first.c_str() + d, nullptr, 10) : 0;
        if (!found) return CP_BAD_PARAMS;
    }
    if (!found) {
        for (const NameId& n : AprioriTblName)
            if (first == n.name) {
                found = n.id;
                break;
            }
        if (!found) return CP_NOT_SUPPORTED;
    }
    *id = found;
    bool have_out = false, have_key = false, have_mode = false;
    size_t last = std::min<size_t>(parts.size(), 7);  // the name and at most six suffixes
    for (size_t i = 1; i < last; i++) {
        const std::string& s = parts[i];
        if (s.size() > 62) return CP_BAD_PARAMS;
        if (s.empty() || !isalpha((unsigned char)s[0])) {
            bool number = !s.empty();
            for (char c : s) number = number && isdigit((unsigned char)c);
            if (!number || i + 1 != parts.size()) return CP_BAD_PARAMS;
            continue;
        }
        if (s.size() > 1 && isdigit((unsigned char)s[1])) {
            char letter = (char)toupper((unsigned char)s[0]);
            for (size_t j = 1; j < s.size(); j++)
                if (!isdigit((unsigned char)s[j])) return CP_BAD_PARAMS;
            unsigned long bits = strtoul(s.c_str() + 1, nullptr, 10);
            if (found >= 1 && found <= 3 && bits % 56 == 0) bits += bits / 7;
            if (bits % 8 != 0) return CP_BAD_PARAMS;
            if (letter == 'H' || letter == 'M') {
                if (have_out) return CP_BAD_PARAMS;
                have_out = true;
                *out_len = (uint32_t)(bits / 8);
            } else if (letter == 'K') {
                if (have_key) return CP_BAD_PARAMS;
                have_key = true;
                *key_len = (uint32_t)(bits / 8);
            } else {
                return CP_BAD_PARAMS;
            }
            continue;
        }
        uint32_t m = 0;
        for (const NameId& n : modenames)
            if (s == n.name) m = n.id;
        if (!m) return CP_BAD_PARAMS;
        if (!have_mode) *mode = m;
        have_mode = true;
    }
    if (*mode == 0) *mode = CP_MODE_PLAIN;
    return CP_OK;
}

}  // extern "C"
