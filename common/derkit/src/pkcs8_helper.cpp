// PKCS#8 PrivateKeyInfo and EncryptedPrivateKeyInfo with the GOST PBES2 scheme.
#include "pkcs8_helper.h"

#include "der_reader.h"

using derkit::Reader;

namespace {

const uint8_t kPbes2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D};   // 1.2.840.113549.1.5.13
const uint8_t kPbkdf2[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C};  // 1.2.840.113549.1.5.12
const uint8_t kHmacGost94[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x0A};                // 1.2.643.2.2.10
const uint8_t kGost28147[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x15};                 // 1.2.643.2.2.21
const uint8_t kGost28147ParamA[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};     // 1.2.643.2.2.31.1
const uint8_t kGost3411ParamSet[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};    // 1.2.643.2.2.30.1

struct GostKeyAlg {
    asn_const_bytes_t oid;
    asn_const_bytes_t param_set;
};
const uint8_t kGost2001[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x13};                     // 1.2.643.2.2.19
const uint8_t kGost2012_256[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};     // 1.2.643.7.1.1.1.1
const uint8_t kGost2012_512[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x02};     // 1.2.643.7.1.1.1.2
const uint8_t kParam2001A[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};             // 1.2.643.2.2.35.1
const uint8_t kParam256A[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x01, 0x01};  // 1.2.643.7.1.2.1.1.1
const uint8_t kParam512A[] = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x01, 0x02, 0x01};  // 1.2.643.7.1.2.1.2.1

// Indexed by the key algorithm of pkcs8_pki_gost_t.
const GostKeyAlg kGostKeyAlgs[] = {
    {{kGost2001, sizeof kGost2001}, {kParam2001A, sizeof kParam2001A}},
    {{kGost2012_256, sizeof kGost2012_256}, {kParam256A, sizeof kParam256A}},
    {{kGost2012_512, sizeof kGost2012_512}, {kParam512A, sizeof kParam512A}},
};

template <uint32_t N, size_t M>
void append_oid(asn_tag_t_<N>& parent, const uint8_t (&oid)[M]) {
    asn_tag_t_<16> tlv(asn_tag_t::OBJECT_IDENTIFIER);
    tlv.append(oid, M);
    parent.append(tlv);
}

template <uint32_t N>
void append_oid(asn_tag_t_<N>& parent, const asn_const_bytes_t& oid) {
    asn_tag_t_<16> tlv(asn_tag_t::OBJECT_IDENTIFIER);
    tlv.append(oid.data, oid.size);
    parent.append(tlv);
}

template <uint32_t N>
void append_octets(asn_tag_t_<N>& parent, const blob_t& bytes) {
    asn_tag_t_<64> tlv(asn_tag_t::OCTET_STRING);
    if (bytes.length != 0) tlv.append(bytes.data, bytes.length);
    parent.append(tlv);
}

bool read_integer(Reader& r, uint32_t& value) {
    blob_t c;
    return r.read(asn_tag_t::INTEGER, &c) && asn_read_INTEGER(c.data, c.length, value, 0xFFFFFFFF);
}

// PBKDF2 parameters: salt, count, optional key length, prf.
bool read_pbkdf2(const blob_t& params, pkcs5_pbe_gost_t& pbe) {
    Reader r(params);
    if (!r.read(asn_tag_t::OCTET_STRING, &pbe.salt)) return false;
    uint32_t iterations = 0;
    if (!read_integer(r, iterations)) return false;
    if (r.next_is(asn_tag_t::INTEGER)) {
        uint32_t key_length = 0;  // not used: the cipher fixes it
        if (!read_integer(r, key_length)) return false;
    }
    blob_t prf_seq, prf;
    if (!r.read(asn_tag_t::SEQUENCE, &prf_seq)) return false;  // no default prf is assumed
    Reader p(prf_seq);
    if (!p.read(asn_tag_t::OBJECT_IDENTIFIER, &prf) || !p.read(asn_tag_t::ANY, nullptr)) return false;
    if (!asn_oid_equal_(prf, kHmacGost94)) return false;
    pbe.iterations = iterations;
    return true;
}

}  // namespace

void asn_write_pkcs5_pbe_gost(const pkcs5_pbe_gost_t& pbe, std::string& out) {
    asn_tag_t_<32> prf(asn_tag_t::SEQUENCE);
    append_oid(prf, kHmacGost94);
    asn_tag_t_<0> null_tlv(asn_tag_t::NULL_);
    prf.append(null_tlv);

    asn_tag_t_<80> kdf_params(asn_tag_t::SEQUENCE);
    append_octets(kdf_params, pbe.salt);
    std::string count;
    asn_write_INTEGER(pbe.iterations, count);
    asn_tag_t_<8> count_tlv(asn_tag_t::INTEGER);
    count_tlv.append(count);
    kdf_params.append(count_tlv);
    kdf_params.append(prf);

    asn_tag_t_<96> kdf(asn_tag_t::SEQUENCE);
    append_oid(kdf, kPbkdf2);
    kdf.append(kdf_params);

    asn_tag_t_<40> cipher_params(asn_tag_t::SEQUENCE);
    append_octets(cipher_params, pbe.iv);
    append_oid(cipher_params, kGost28147ParamA);
    asn_tag_t_<64> cipher(asn_tag_t::SEQUENCE);
    append_oid(cipher, kGost28147);
    cipher.append(cipher_params);

    asn_tag_t_<160> params(asn_tag_t::SEQUENCE);
    params.append(kdf);
    params.append(cipher);
    asn_tag_t_<192> algid(asn_tag_t::SEQUENCE);
    append_oid(algid, kPbes2);
    algid.append(params);
    algid.assign_to(out);
}

bool asn_read_pkcs5_pbe_gost(const void* data, uint32_t len, pkcs5_pbe_gost_t& pbe) {
    Reader r(data, len);
    blob_t oid, params;
    if (!r.read(asn_tag_t::OBJECT_IDENTIFIER, &oid) || !r.read(asn_tag_t::SEQUENCE, &params)) return false;
    Reader p(params);
    blob_t kdf, cipher;
    if (!p.read(asn_tag_t::SEQUENCE, &kdf) || !p.read(asn_tag_t::SEQUENCE, &cipher)) return false;

    Reader c(cipher);
    blob_t cipher_oid, cipher_params;
    if (!c.read(asn_tag_t::OBJECT_IDENTIFIER, &cipher_oid) || !c.read(asn_tag_t::SEQUENCE, &cipher_params))
        return false;
    Reader cp(cipher_params);
    // The parameter set must be present; which one is the caller's matter.
    if (!cp.read(asn_tag_t::OCTET_STRING, &pbe.iv) || !cp.read(asn_tag_t::OBJECT_IDENTIFIER, nullptr)) return false;
    if (!asn_oid_equal_(oid, kPbes2) || !asn_oid_equal_(cipher_oid, kGost28147)) return false;

    Reader k(kdf);
    blob_t kdf_oid, kdf_params;
    if (!k.read(asn_tag_t::OBJECT_IDENTIFIER, &kdf_oid) || !k.read(asn_tag_t::SEQUENCE, &kdf_params)) return false;
    if (!asn_oid_equal_(kdf_oid, kPbkdf2)) return false;
    return read_pbkdf2(kdf_params, pbe);
}

void asn_write_pkcs8_encrypted_pki_gost(const pkcs8_encrypted_pki_gost_t& key, std::string& out) {
    std::string algid;
    asn_write_pkcs5_pbe_gost(key.pbe, algid);
    asn_tag_t_<256> info(asn_tag_t::SEQUENCE);
    info.append(algid);
    append_octets(info, key.encrypted);
    info.assign_to(out);
}

bool asn_read_pkcs8_encrypted_pki_gost(const void* data, uint32_t len, pkcs8_encrypted_pki_gost_t& key) {
    Reader top(data, len);
    blob_t info, algid;
    if (!top.read(asn_tag_t::SEQUENCE, &info)) return false;
    Reader r(info);
    if (!r.read(asn_tag_t::SEQUENCE, &algid) || !r.read(asn_tag_t::OCTET_STRING, &key.encrypted)) return false;
    return asn_read_pkcs5_pbe_gost(algid.data, algid.length, key.pbe);
}

bool asn_write_pkcs8_pki_gost(const pkcs8_pki_gost_t& key, std::string& out) {
    if (key.key_alg > PKCS8_GOST_2012_512) return false;
    const GostKeyAlg& alg = kGostKeyAlgs[key.key_alg];

    asn_tag_t_<32> params(asn_tag_t::SEQUENCE);
    append_oid(params, alg.param_set);
    append_oid(params, kGost3411ParamSet);
    asn_tag_t_<64> algid(asn_tag_t::SEQUENCE);
    append_oid(algid, alg.oid);
    algid.append(params);

    asn_tag_t_<70> inner(asn_tag_t::OCTET_STRING);
    if (key.private_key.length != 0) inner.append(key.private_key.data, key.private_key.length);
    asn_tag_t_<80> outer(asn_tag_t::OCTET_STRING);
    outer.append(inner);

    asn_tag_t_<3> version(asn_tag_t::INTEGER);
    std::string zero;
    asn_write_INTEGER(0, zero);
    version.append(zero);

    asn_tag_t_<128> info(asn_tag_t::SEQUENCE);
    info.append(version);
    info.append(algid);
    info.append(outer);
    info.assign_to(out);
    return true;
}

bool asn_read_pkcs8_pki_gost(const void* data, uint32_t len, pkcs8_pki_gost_t& key) {
    asn_pkcs8_priv_key_info_t info;
    if (!asn_read_pkcs8_priv_key_info(data, len, info)) return false;
    uint32_t alg = 0;
    while (alg < 3) {
        const asn_const_bytes_t& oid = kGostKeyAlgs[alg].oid;
        if (info.alg_oid.length == oid.size && memcmp(info.alg_oid.data, oid.data, oid.size) == 0) break;
        ++alg;
    }
    if (alg == 3) return false;
    Reader r(info.private_key);
    if (!r.read(asn_tag_t::OCTET_STRING, &key.private_key)) return false;
    key.key_alg = alg;
    return true;
}

bool asn_read_pkcs8_priv_key_info(const void* data, uint32_t len, asn_pkcs8_priv_key_info_t& info) {
    Reader top(data, len);
    blob_t body, algid;
    if (!top.read(asn_tag_t::SEQUENCE, &body)) return false;
    Reader r(body);
    if (!r.read(asn_tag_t::INTEGER, nullptr) || !r.read(asn_tag_t::SEQUENCE, &algid)) return false;
    Reader a(algid);
    // The parameters are required.
    if (!a.read(asn_tag_t::OBJECT_IDENTIFIER, &info.alg_oid) || !a.read(asn_tag_t::ANY, nullptr)) return false;
    return r.read(asn_tag_t::OCTET_STRING, &info.private_key);
}
