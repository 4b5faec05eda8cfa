// The IKEv2 ID, KE and AUTH payloads at codec level.
#include "ike2/ike2_id_ke_auth.h"

#include <openssl/objects.h>

#include "derkit.h"
#include "ike/ike_in_message.h"
#include "ike/ike_print.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_sa_payload.h"

namespace {

void record(IkeInMessage* msg, uint32_t reason, uint16_t notify, uint32_t value = 0) {
    if (msg != nullptr && !msg->hasError()) msg->setError(reason, notify, value);
}

uint32_t vidsOf(const IkeInMessage* msg) { return msg != nullptr ? msg->condVids : 0; }

struct IdRow {
    uint8_t wire;
    IkeIdentityType kind;
    const char* name;
};
const IdRow kIds[] = {
    {1, IKE_ID_IPV4, "IP4"}, {2, IKE_ID_FQDN, "FQDN"}, {3, IKE_ID_EMAIL, "E-Mail"},  {5, IKE_ID_IPV6, "IP6"},
    {9, IKE_ID_DN, "DN"},    {10, IKE_ID_GN, "GN"},    {11, IKE_ID_KEY_ID, "KeyID"},
};
const IdRow* idByWire(uint8_t t) {
    for (const IdRow& r : kIds)
        if (r.wire == t) return &r;
    return nullptr;
}

struct AuthRow {
    uint8_t method;
    uint32_t code;
    const char* name;
    bool own;  // only with the private extension
};
const AuthRow kAuth[] = {
    {1, 0x3000200, "RSA-Sig", false},
    {2, 0x2000100, "Preshared-Key", false},
    {3, 0x3000300, "DSS-Sig", false},
    {201, 0x3000500, "GOST3410.94-Sig", true},
    {202, 0x3000600, "GOST3410.2001-Sig", true},
    {232, 0x3000700, "GOST3410.2012(256)-Sig", true},
    {235, 0x3000800, "GOST3410.2012(512)-Sig", true},
};
const char* refusedAuthName(uint8_t m) {
    switch (m) {
        case 9: return "<ECDSA/SHA2(256)-P256-Sig>";
        case 10: return "<ECDSA/SHA2(384)-P384-Sig>";
        case 11: return "<ECDSA/SHA2(512)-P521-Sig>";
        case 12: return "<Secure-Pwd>";
        case 13: return "<NULL>";
        case 14: return "Digital-Signature";
        default: return nullptr;
    }
}

struct HashRow {
    uint16_t number;
    uint32_t alg;
    const char* name;
    bool own;
};
const HashRow kHashes[] = {
    {1, PKI_HASH_SHA1, "SHA1", false},
    {2, PKI_HASH_SHA256, "SHA2-256", false},
    {3, PKI_HASH_SHA384, "SHA2-384", false},
    {4, PKI_HASH_SHA512, "SHA2-512", false},
    {65000, PKI_HASH_GOST3411_94, "GOST3411.94", true},
    {65001, PKI_HASH_GOST3411_2012_256, "GOST3411.2012.256", true},
    {65002, PKI_HASH_GOST3411_2012_512, "GOST3411.2012.512", true},
};
const HashRow* hashRow(uint16_t n, uint32_t vids) {
    for (const HashRow& r : kHashes)
        if (r.number == n && (!r.own || (vids & IKE2_VB_OWN))) return &r;
    return nullptr;
}

void hex(const uint8_t* d, uint32_t n, IkeLogBuffer& out) { printHexBuffer(d, n, out, true); }

// The long name of a DER OID's content octets; false when OpenSSL knows none.
bool oidName(const uint8_t* content, uint32_t n, IkeLogBuffer& out) {
    if (n == 0 || n > 127) return false;
    std::vector<uint8_t> der = {0x06, (uint8_t)n};
    der.insert(der.end(), content, content + n);
    const unsigned char* p = der.data();
    ASN1_OBJECT* o = d2i_ASN1_OBJECT(nullptr, &p, (long)der.size());
    if (o == nullptr) return false;
    const int nid = OBJ_obj2nid(o);
    char text[96];
    const char* name = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
    if (name == nullptr && OBJ_obj2txt(text, sizeof text, o, 1) > 0) name = text;
    if (name != nullptr) out << name;
    ASN1_OBJECT_free(o);
    return name != nullptr;
}

}  // namespace

bool checkPldID2(IkeInMessage*, IkePayload pld) { return pld.length() >= 8; }
bool checkPldKE2(IkeInMessage*, IkePayload pld) { return pld.length() >= 11; }
bool checkPldAUTH(IkeInMessage*, IkePayload pld) { return pld.length() > 8; }

uint16_t ike2ProcId(IkeInMessage* msg, IkePayload pld, IkeId& id) {
    // The fixed fields are read only when the payload holds them, whatever check ran before.
    if (!checkPldID2(msg, pld)) {
        record(msg, 127, IKE_MSG_N_INVALID_SYNTAX, pld.length());
        return 0;
    }
    const uint8_t type = pld.bytes()[4];
    const IdRow* r = idByWire(type);
    if (r == nullptr) {
        record(msg, 146, IKE_MSG_N_INVALID_SYNTAX, type);
        return 0;
    }
    const uint32_t n = pld.length() - 8u;
    if ((r->kind == IKE_ID_IPV4 && n != 4) || (r->kind == IKE_ID_IPV6 && n != 16)) {
        record(msg, 127, IKE_MSG_N_INVALID_SYNTAX, pld.length());
        return 0;
    }
    id.set(r->kind, pld.bytes() + 8, (uint16_t)n);
    return r->kind;
}

uint32_t ike2FormIdBody(const IkeId& id, std::vector<uint8_t>& out, uint32_t* value) {
    const IdRow* r = nullptr;
    for (const IdRow& row : kIds)
        if (row.kind == id.type()) r = &row;
    if (r == nullptr) {
        if (value) *value = id.type();
        return ikeReason(IKE_DEL_POLICY) | 601;
    }
    if ((id.type() == IKE_ID_IPV4 && id.length() != 4) || (id.type() == IKE_ID_IPV6 && id.length() != 16)) {
        if (value) *value = id.length();
        return ikeReason(IKE_DEL_POLICY) | 602;
    }
    out.insert(out.end(), {r->wire, 0, 0, 0});
    out.insert(out.end(), id.data(), id.data() + id.length());
    return 0;
}

bool ike2ProcKe(IkeInMessage* msg, IkePayload pld, IkeKe2& ke, bool initiator, const TLogIdent& ident,
                unsigned logLevel) {
    if (!checkPldKE2(msg, pld)) {
        record(msg, 127, IKE_MSG_N_INVALID_SYNTAX, pld.length());
        return false;
    }
    const uint16_t group = ikeGet16(pld.bytes() + 4);
    if (group == 0) {
        record(msg, 156, IKE_MSG_N_INVALID_SYNTAX);
        return false;
    }
    uint32_t id = dhConvertI2L(group, vidsOf(msg));
    if (initiator && id != ke.algorithm) {
        record(msg, 98, IKE_MSG_N_NO_PROPOSAL_CHOSEN);
        if (logLevel >= 1 && ikeLogger != nullptr)
            ikeLogger->logEvent(ident, IKE_ARG_STR, LOG_MSG_IKE_RETURNED_PARAMETERS_DONT_MATCH, " (DH Group)");
        return false;
    }
    if (id == 0) {
        if (logLevel >= 2 && ikeLogger != nullptr)
            ikeLogger->logEvent(ident, IKE_ARG_U32, LOG_MSG_IKE_UNKNOWN_VALUE_DH_GROUP, (uint32_t)group);
        id = IKE2_DH_UNSUPPORTED | (uint32_t)group << 8;
    }
    ke.algorithm = id;
    ke.receivedGroup = group;
    ke.receivedValue = pld.bytes() + 8;
    ke.receivedLength = (uint16_t)(pld.length() - 8u);
    return true;
}

void ike2CheckKeGroup(const IkeKe2& ke, uint32_t vids, const TLogIdent& ident, unsigned logLevel) {
    if (ke.receivedGroup == 0 || logLevel < 1 || ikeLogger == nullptr) return;
    for (uint16_t g : ke.candidates)
        if (g == ke.receivedGroup) return;
    const int group = dhConvertL2I(ke.algorithm, vids);
    char scratch[24];
    const char* name = group > 0 ? ike2TransformName(IKE2_TT_DH, (uint16_t)group, vids, scratch) : nullptr;
    ikeLogger->logEvent(ident, IKE_ARG_STR, LOG_MSG_IKE_NONE_PROPOSED_DH_TRANSFORMS, name != nullptr ? name : "?");
}

uint32_t ike2FormKeBody(IkeKe2& ke, bool initiator, uint32_t vids, std::vector<uint8_t>& out, uint32_t* value) {
    if (value) *value = 0;
    if (ke.algorithm == 0) {
        if (!initiator || ke.candidates.empty() || ke.candidates[0] == 0) return 0;
        const uint32_t id = dhConvertI2L(ke.candidates[0], vids);
        if (id == 0) return 0;
        ke.algorithm = id;
    }
    const int group = dhConvertL2I(ke.algorithm, vids);
    if (group <= 0) {
        if (value) *value = ke.algorithm;
        return ikeReason(IKE_DEL_CRYPTO) | 406;
    }
    if (ke.instance == nullptr) {
        const int status = cryptoDhOpen(ke.algorithm, 0, ke.instance);
        if (status != 0) {
            if (value) *value = (uint32_t)status;
            return ikeReason(IKE_DEL_CRYPTO) | 206;
        }
    }
    uint8_t pub[1024];  // the largest group's value (MODP-8192)
    uint32_t length = sizeof pub;
    const int status = cryptoDhExportPubKey(ke.instance, pub, length);
    if (status != 0 || length == 0 || length > sizeof pub) {
        if (value) *value = (uint32_t)status;
        return ikeReason(IKE_DEL_CRYPTO) | 205;
    }
    out.insert(out.end(), {(uint8_t)(group >> 8), (uint8_t)group, 0, 0});
    out.insert(out.end(), pub, pub + length);
    return 0;
}

uint32_t ike2AuthCode(uint8_t method, uint32_t vids) {
    for (const AuthRow& r : kAuth)
        if (r.method == method) return !r.own || (vids & IKE2_VB_OWN) ? r.code : 0;
    return 0;
}

uint8_t ike2AuthMethod(uint32_t code, uint32_t vids) {
    for (const AuthRow& r : kAuth)
        if (((r.code ^ code) & ~0xFFu) == 0) return !r.own || (vids & IKE2_VB_OWN) ? r.method : 0;
    return 0;
}

bool ike2ProcAuth(IkeInMessage* msg, IkePayload pld, uint32_t& code, const uint8_t*& data, uint32_t& length,
                  uint32_t prfLength) {
    if (!checkPldAUTH(msg, pld)) {
        record(msg, 127, IKE_MSG_N_INVALID_SYNTAX, pld.length());
        return false;
    }
    const uint8_t* b = pld.bytes();
    if ((b[5] | b[6] | b[7]) != 0 && msg != nullptr) msg->warnings |= IKE_WARN_RESERVED;
    const uint32_t mapped = ike2AuthCode(b[4], vidsOf(msg));
    if (mapped == 0) {
        record(msg, 157, IKE_MSG_N_INVALID_SYNTAX, b[4]);
        return false;
    }
    if (b[4] == 2 && pld.length() != prfLength + 8u) {
        record(msg, 127, IKE_MSG_N_INVALID_SYNTAX, pld.length());
        return false;
    }
    // A MAC keyed from an EAP exchange travels as a shared-key MAC too.
    const bool eapMac = (code >> 24 & 0x1F) == 1 && b[4] == 2;
    if (code != 0 && !eapMac && ((code ^ mapped) & ~0xFFu) != 0) {
        record(msg, 157, IKE_MSG_N_INVALID_SYNTAX, b[4]);
        return false;
    }
    if (!eapMac) code = mapped;
    data = b + 8;
    length = pld.length() - 8u;
    return true;
}

unsigned ike2SignatureAlgorithm(const uint8_t* der, uint32_t length) {
    asn_ike_signalg_t alg;
    if (!asn_read_ike_signalg(der, length, alg)) return 0;
    switch (alg.to_pki_alg() & PKI_ALG_KEY_MASK) {
        case PKI_ALG_RSA:
        case PKI_ALG_RSASSA_PSS: return 2;
        case PKI_ALG_DSA: return 3;
        case PKI_ALG_GOST3410_94: return 5;
        case PKI_ALG_GOST3410_2001: return 6;
        case PKI_ALG_GOST3410_2012_256: return 7;
        case PKI_ALG_GOST3410_2012_512: return 8;
        default: return 0;
    }
}

bool ike2ProcAuthSign(IkeInMessage* msg, IkePayload pld, uint32_t& code, Ike2SignedAuth& out,
                      const std::vector<uint32_t>& peerHashes) {
    if (peerHashes.empty() || (code != 0 && (code >> 24 & 0x1F) != 3)) {
        record(msg, 157, IKE_MSG_N_INVALID_SYNTAX, 14);
        return false;
    }
    const uint8_t* b = pld.bytes();
    const uint32_t dataLength = pld.length() > 8 ? pld.length() - 8u : 0u;
    if (dataLength == 0 || b[8] >= dataLength - 1) {
        record(msg, 136, IKE_MSG_N_INVALID_SYNTAX);
        return false;
    }
    if ((b[5] | b[6] | b[7]) != 0 && msg != nullptr) msg->warnings |= IKE_WARN_RESERVED;
    const uint32_t n = b[8];
    out.algorithm = b + 9;
    out.algorithmLength = n;
    out.signature = b + 9 + n;
    out.signatureLength = dataLength - 1 - n;
    code = 0x3000000u | ike2SignatureAlgorithm(out.algorithm, n) << 8;
    return true;
}

void convertHashAlgs(IkePayload notify, std::vector<uint32_t>& out, uint32_t vids) {
    out.clear();
    if (!notify || notify.length() < 8) return;
    const Ike2Notify n(notify);
    if (notify.length() < 8u + n.spiSize()) return;
    const uint32_t len = n.dataLength();
    if (len == 0 || len % 2 != 0) return;
    for (uint32_t i = 0; i < len; i += 2) {
        const HashRow* r = hashRow(ikeGet16(n.data() + i), vids);
        if (r != nullptr) out.push_back(r->alg);
    }
}

uint16_t ike2HashNumber(uint32_t alg, uint32_t vids) {
    for (const HashRow& r : kHashes)
        if (r.alg == alg && (!r.own || (vids & IKE2_VB_OWN))) return r.number;
    return 0;
}

void printDataAsHashAlgs(const uint8_t* d, uint32_t len, IkeLogBuffer& out, uint32_t vids) {
    if (!out.on()) return;
    if (len % 2 != 0) {
        hex(d, len, out);
        return;
    }
    for (uint32_t i = 0; i < len; i += 2) {
        if (i != 0) out << ", ";
        const uint16_t v = ikeGet16(d + i);
        const HashRow* r = hashRow(v, vids);
        if (r != nullptr)
            out << r->name;
        else
            out.format("%u", v);
    }
}

void printPldID2(IkePayload pld, IkeLogBuffer& out, uint32_t, IkeSa*) {
    if (!out.on() || pld.length() < 8) return;
    const uint8_t type = pld.bytes()[4];
    const uint8_t* d = pld.bytes() + 8;
    const uint32_t n = pld.length() - 8u;
    const IdRow* r = idByWire(type);
    if (r == nullptr) {
        out.format("(%u)", type);
        return;
    }
    out << "(" << r->name << "){";
    switch (r->kind) {
        case IKE_ID_IPV4:
        case IKE_ID_IPV6: printDataAsIP(d, n, out, 0); break;
        case IKE_ID_FQDN:
        case IKE_ID_EMAIL: printDataAsText(d, n, out, 0); break;
        case IKE_ID_DN:
        case IKE_ID_GN: printDataAsDN(d, n, out, 0); break;
        default: hex(d, n, out); break;
    }
    out << "}";
}

void printPldKE2(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa*) {
    if (!out.on() || pld.length() < 8) return;
    const uint16_t g = ikeGet16(pld.bytes() + 4);
    char scratch[24];
    const char* name = ike2TransformName(IKE2_TT_DH, g, vids, scratch);
    out << "(";
    if (name != nullptr)
        out << name;
    else
        out.format("%u", g);
    out << "){";
    hex(pld.bytes() + 8, pld.length() - 8u, out);
    out << "}";
}

void printPldAUTH(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa*) {
    if (!out.on() || pld.length() < 8) return;
    const uint8_t m = pld.bytes()[4];
    const char* name = nullptr;
    for (const AuthRow& r : kAuth)
        if (r.method == m && (!r.own || (vids & IKE2_VB_OWN))) name = r.name;
    if (name == nullptr) name = refusedAuthName(m);
    out << "(";
    if (name != nullptr)
        out << name;
    else
        out.format("%u", m);
    out << "){";
    const uint8_t* d = pld.bytes() + 8;
    const uint32_t n = pld.length() - 8u;
    bool done = false;
    if (m == 14 && n >= 1 && d[0] < n) {
        // The AlgorithmIdentifier must be one DER SEQUENCE of exactly its announced length.
        const uint32_t k = d[0];
        asn_ike_signalg_t alg;
        if (k >= 2 && d[1] == 0x30 && (uint32_t)d[2] + 2 == k && asn_read_ike_signalg(d + 1, k, alg) &&
            oidName(alg.oid.data, alg.oid.length, out)) {
            if (alg.params.length != 0) out << "...";
            out.format("[%u]:", k);
            hex(d + 1 + k, n - 1 - k, out);
            done = true;
        }
    }
    if (!done) hex(d, n, out);
    out << "}";
}
