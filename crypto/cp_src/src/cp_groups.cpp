// IKE group parameters: the MODP primes of RFC 2409 and RFC 3526 and the
// NIST prime curves, taken from libcrypto's copies of the published values.
#include "cp_groups.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

namespace cpfront {

namespace {

struct Modp {
    uint32_t id;
    BIGNUM* (*prime)(BIGNUM*);
    uint32_t len;
};
const Modp kModp[] = {
    {96, BN_get_rfc2409_prime_768, 96},    {97, BN_get_rfc2409_prime_1024, 128},
    {98, BN_get_rfc3526_prime_1536, 192},  {99, BN_get_rfc3526_prime_2048, 256},
    {100, BN_get_rfc3526_prime_3072, 384}, {101, BN_get_rfc3526_prime_4096, 512},
    {102, BN_get_rfc3526_prime_6144, 768}, {103, BN_get_rfc3526_prime_8192, 1024},
};

struct Ecp {
    uint32_t id;
    int nid;
    uint32_t len;
};
const Ecp kEcp[] = {{114, NID_X9_62_prime192v1, 24},
                    {115, NID_secp224r1, 28},
                    {116, NID_X9_62_prime256v1, 32},
                    {117, NID_secp384r1, 48},
                    {118, NID_secp521r1, 68}};

bool append(std::vector<uint8_t>& bytes, const BIGNUM* v, uint32_t len) {
    size_t at = bytes.size();
    bytes.resize(at + len);
    return BN_bn2binpad(v, bytes.data() + at, (int)len) == (int)len;
}

}  // namespace

bool isModpGroup(uint32_t g) { return g >= 96 && g <= 103; }
bool isEcpGroup(uint32_t g) { return g >= 114 && g <= 118; }

namespace {

// One group's parameters as attribute values, one after another, and their
// types and lengths.
struct Params {
    bool ok = false;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint16_t, uint32_t>> layout;  // type, length
};

Params makeParams(uint32_t group) {
    Params out;
    for (const Modp& m : kModp) {
        if (m.id != group) continue;
        BIGNUM* p = m.prime(nullptr);
        out.ok = p && append(out.bytes, p, m.len);
        BN_free(p);
        out.bytes.push_back(2);
        out.layout = {{CP_ATTR_MODP_PRIME, m.len}, {CP_ATTR_MODP_GENERATOR, 1}};
    }
    for (const Ecp& e : kEcp) {
        if (e.id != group) continue;
        EC_GROUP* g = EC_GROUP_new_by_curve_name(e.nid);
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
        out.ok = g && ctx && p && a && b && x && y && EC_GROUP_get_curve(g, p, a, b, ctx) &&
                 EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, ctx);
        const BIGNUM* n = g ? EC_GROUP_get0_order(g) : nullptr;
        out.ok = out.ok && n && append(out.bytes, p, e.len) && append(out.bytes, a, e.len) &&
                 append(out.bytes, b, e.len) && append(out.bytes, x, e.len) && append(out.bytes, y, e.len) &&
                 append(out.bytes, n, e.len);
        BN_free(p);
        BN_free(a);
        BN_free(b);
        BN_free(x);
        BN_free(y);
        BN_CTX_free(ctx);
        EC_GROUP_free(g);
        for (uint16_t t = CP_ATTR_EC_P; t <= CP_ATTR_EC_N; t++) out.layout.push_back({t, e.len});
    }
    return out;
}

// Every key exchange asks for its group's parameters; a curve's take a group
// of libcrypto's to read, which costs more than the key pair. The published
// values never change, so they are read once per process.
struct Table {
    std::vector<std::pair<uint32_t, Params>> groups;
    Table() {
        for (const Modp& m : kModp) groups.emplace_back(m.id, makeParams(m.id));
        for (const Ecp& e : kEcp) groups.emplace_back(e.id, makeParams(e.id));
    }
};

}  // namespace

bool groupAttributes(uint32_t group, std::vector<uint8_t>& bytes, std::vector<CP_ATTRIBUTE>& attrs) {
    bytes.clear();
    attrs.clear();
    static const Table table;
    const Params* params = nullptr;
    for (const auto& [id, p] : table.groups)
        if (id == group) params = &p;
    if (params == nullptr || !params->ok) return false;
    bytes = params->bytes;
    size_t at = 0;
    for (auto& [type, len] : params->layout) {
        CP_ATTRIBUTE a{};
        a.type = type;
        a.value = bytes.data() + at;
        a.len = (uint16_t)len;
        attrs.push_back(a);
        at += len;
    }
    return true;
}

}  // namespace cpfront
