// DSA on tokens: modules sign and verify with CKM_DSA in the raw r || s
// form of equal halves, while callers of the session give and take the DER
// SEQUENCE { INTEGER r, INTEGER s } that certificates and requests carry.
#include "dsa_signature.h"

#include "asn_oidmap.h"
#include "derkit.h"

namespace PKCS11 {

namespace {

// The INTEGER contents of an unsigned big-endian number: leading zero octets
// dropped (one kept for zero), a zero octet added before a high bit.
std::string IntegerContent(const std::string& magnitude) {
    size_t start = 0;
    while (start + 1 < magnitude.size() && magnitude[start] == '\0') ++start;
    std::string content = magnitude.substr(start);
    if (content.empty()) content.assign(1, '\0');
    if (static_cast<uint8_t>(content[0]) & 0x80) content.insert(content.begin(), '\0');
    return content;
}

// An INTEGER's contents read as an unsigned number, as exactly `width`
// big-endian octets. The sign bit is not honoured: IKEv1 peers send r and s
// as fixed 20-byte halves, which become INTEGERs without a sign octet.
bool FixedWidth(const blob_t& integer, size_t width, std::string& out) {
    if (integer.length == 0) return false;
    size_t start = 0;
    while (start < integer.length && integer.data[start] == 0) ++start;
    const size_t length = integer.length - start;
    if (length > width) return false;
    out.append(width - length, '\0');
    out.append(reinterpret_cast<const char*>(integer.data) + start, length);
    return true;
}

// Reads the next TLV of `tag` from [p, end).
bool Next(const uint8_t*& p, const uint8_t* end, uint8_t tag, blob_t& content) {
    uint32_t length = 0;
    const uint8_t* body = asn1_read_tag(tag, p, uint32_t(end - p), &length);
    if (body == nullptr) return false;
    content = blob_t{length, body};
    p = body + length;
    return true;
}

// An INTEGER's contents as a Cryptoki big integer: unsigned, without the
// leading zero octets (modules size signatures by the octets of q).
std::string Magnitude(const blob_t& b) {
    uint32_t start = 0;
    while (start + 1 < b.length && b.data[start] == 0) ++start;
    return std::string(reinterpret_cast<const char*>(b.data) + start, b.length - start);
}

}  // namespace

bool DsaRawToDer(const std::string& raw, std::string& der) {
    if (raw.empty() || raw.size() % 2 != 0) return false;
    const size_t half = raw.size() / 2;
    asn_tag_t_<72> r(asn_tag_t::INTEGER), s(asn_tag_t::INTEGER);
    r.append(IntegerContent(raw.substr(0, half)));
    s.append(IntegerContent(raw.substr(half)));
    asn_tag_t_<160> sequence(asn_tag_t::SEQUENCE);
    sequence.append(r);
    sequence.append(s);
    sequence.assign_to(der);
    return true;
}

bool DsaDerToRaw(const std::string& der, size_t width, std::string& raw) {
    asn_dsa_certsign_t rs;
    if (!asn_read_dsa_certsign(der.data(), uint32_t(der.size()), rs)) return false;
    std::string out;
    if (!FixedWidth(rs.r, width, out) || !FixedWidth(rs.s, width, out)) return false;
    raw.swap(out);
    return true;
}

bool ReadDsaPublicKey(const asn_pubkey_t& key, DsaPublicKey& out) {
    // Dss-Parms ::= SEQUENCE { p, q, g INTEGER }; the key bits hold INTEGER y.
    const uint8_t* p = key.alg_params.data;
    const uint8_t* end = p + key.alg_params.length;
    blob_t params, prime, subprime, base, value;
    if (p == nullptr || !Next(p, end, 0x30, params) || p != end) return false;
    const uint8_t* q = params.data;
    const uint8_t* qend = q + params.length;
    if (!Next(q, qend, 0x02, prime) || !Next(q, qend, 0x02, subprime) || !Next(q, qend, 0x02, base) || q != qend)
        return false;
    const uint8_t* v = key.key_bits.data;
    const uint8_t* vend = v + key.key_bits.length;
    if (v == nullptr || !Next(v, vend, 0x02, value) || v != vend) return false;
    for (const blob_t* b : {&prime, &subprime, &base, &value}) {
        if (b->length == 0 || (b->data[0] & 0x80)) return false;
    }
    out.prime = Magnitude(prime);
    out.subprime = Magnitude(subprime);
    out.base = Magnitude(base);
    out.value = Magnitude(value);
    out.subprimeBytes = out.subprime.size();
    return out.subprime.find_first_not_of('\0') != std::string::npos;
}

}  // namespace PKCS11
