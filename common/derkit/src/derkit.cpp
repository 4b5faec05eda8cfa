// Readers of public keys, signature values and IKEv2 signature
// AlgorithmIdentifiers, and the DigestInfo wrapper.
#include "derkit.h"

#include "der_reader.h"

using derkit::Reader;

bool asn_read_pubkey(const void* der, uint32_t len, asn_pubkey_t& out) {
    Reader top(der, len);
    blob_t spki, algid;
    if (!top.read(asn_tag_t::SEQUENCE, &spki)) return false;
    Reader body(spki.data, spki.length);
    if (!body.read(asn_tag_t::SEQUENCE, &algid)) return false;
    Reader alg(algid.data, algid.length);
    if (!alg.read(asn_tag_t::OBJECT_IDENTIFIER, &out.alg_oid)) return false;
    out.alg_params = blob_t{alg.left, alg.left ? alg.p : nullptr};

    blob_t bits;
    if (!body.read(asn_tag_t::BIT_STRING, &bits) || bits.length < 1) return false;
    out.key_bits = blob_t{bits.length - 1, bits.data + 1};
    return true;
}

bool asn_read_rsa_pubkey(const asn_pubkey_t& key, asn_rsa_pubkey_t& out) {
    Reader bits(key.key_bits.data, key.key_bits.length);
    blob_t seq;
    if (!bits.read(asn_tag_t::SEQUENCE, &seq)) return false;
    Reader r(seq.data, seq.length);
    if (!r.read(asn_tag_t::INTEGER, &out.modulus) || !r.read(asn_tag_t::INTEGER, &out.exponent)) return false;
    // An INTEGER without content octets is no number: no key to use.
    if (out.modulus.length == 0 || out.exponent.length == 0) return false;
    while (out.modulus.length > 1 && out.modulus.data[0] == 0) {
        ++out.modulus.data;
        --out.modulus.length;
    }
    return true;
}

bool asn_read_gost_pubkey(const asn_pubkey_t& key, asn_gost_pubkey_t& out) {
    Reader params(key.alg_params.data, key.alg_params.length);
    blob_t seq;
    if (!params.read(asn_tag_t::SEQUENCE, &seq)) return false;
    Reader sets(seq.data, seq.length);
    if (!sets.read(asn_tag_t::OBJECT_IDENTIFIER, nullptr, &out.public_key_param_set)) return false;
    if (!sets.read(asn_tag_t::OBJECT_IDENTIFIER, nullptr, &out.digest_param_set)) return false;
    out.encryption_param_set = blob_t{};
    if (sets.next_is(asn_tag_t::OBJECT_IDENTIFIER) &&
        !sets.read(asn_tag_t::OBJECT_IDENTIFIER, nullptr, &out.encryption_param_set))
        return false;
    Reader bits(key.key_bits.data, key.key_bits.length);
    return bits.read(asn_tag_t::OCTET_STRING, &out.public_key);
}

bool asn_read_dsa_certsign(const void* der, uint32_t len, asn_dsa_certsign_t& out) {
    Reader top(der, len);
    blob_t seq;
    if (!top.read(asn_tag_t::SEQUENCE, &seq)) return false;
    Reader r(seq.data, seq.length);
    return r.read(asn_tag_t::INTEGER, &out.r) && r.read(asn_tag_t::INTEGER, &out.s) && out.r.length != 0 &&
           out.s.length != 0;
}

bool asn_read_ike_signalg(const void* der, uint32_t len, asn_ike_signalg_t& out) {
    Reader top(der, len);
    blob_t seq;
    if (!top.read(asn_tag_t::SEQUENCE, &seq)) return false;
    Reader r(seq.data, seq.length);
    if (!r.read(asn_tag_t::OBJECT_IDENTIFIER, &out.oid)) return false;
    // The parameters run to the end of the given input, not of the SEQUENCE.
    const uint8_t* end = static_cast<const uint8_t*>(der) + len;
    out.params = blob_t{uint32_t(end - r.p), end == r.p ? nullptr : r.p};
    return true;
}

pki_alg_t asn_ike_signalg_t::to_pki_alg() const {
    pki_alg_t alg = PKI_OID_TO_CERT_SIGN_ALG(oid.data, oid.length);
    if (alg != PKI_ALG_RSASSA_PSS) return alg;

    const pki_alg_t kPssSha1 = PKI_HASH_SHA1 | PKI_ALG_RSASSA_PSS;
    if (params.length == 0) return kPssSha1;
    Reader top(params.data, params.length);
    blob_t seq;
    if (!top.read(asn_tag_t::SEQUENCE, &seq)) return 0;
    Reader fields(seq.data, seq.length);

    blob_t hash_oid{};
    bool have_hash = false;
    if (fields.next_is(asn_tag_t::CONTEXT_0)) {
        blob_t wrapped, algid;
        if (!fields.read(asn_tag_t::CONTEXT_0, &wrapped)) return 0;
        Reader w(wrapped.data, wrapped.length);
        if (!w.read(asn_tag_t::SEQUENCE, &algid)) return 0;
        Reader a(algid.data, algid.length);
        if (!a.read(asn_tag_t::OBJECT_IDENTIFIER, &hash_oid)) return 0;
        if (a.left > 0 && !a.read(asn_tag_t::ANY, nullptr)) return 0;
        have_hash = true;
    }
    // Mask generation, salt length and trailer are checked for form only.
    const uint8_t kRest[][2] = {{asn_tag_t::CONTEXT_1, asn_tag_t::SEQUENCE},
                                {asn_tag_t::CONTEXT_2, asn_tag_t::INTEGER},
                                {asn_tag_t::CONTEXT_3, asn_tag_t::INTEGER}};
    for (const auto& field : kRest) {
        if (!fields.next_is(field[0])) continue;
        blob_t wrapped;
        if (!fields.read(field[0], &wrapped)) return 0;
        Reader w(wrapped.data, wrapped.length);
        if (!w.read(field[1], nullptr)) return 0;
    }
    if (!have_hash) return kPssSha1;
    pki_alg_t hash = PKI_OID_TO_HASH_ALG(hash_oid.data, hash_oid.length);
    if (hash == 0) return 0;
    return (hash & ~pki_alg_t(2)) + PKI_ALG_RSASSA_PSS;
}

bool asn_add_alg_to_digest(std::string& digest, pki_alg_t hash) {
    asn_const_bytes_t oid = PKI_HASH_ALG_TO_OID(hash);
    // A DigestInfo without the hash's OID would be signed as if it named one.
    if (oid.size == 0) return false;
    asn_tag_t_<16> oid_tlv(asn_tag_t::OBJECT_IDENTIFIER);
    oid_tlv.append(oid.data, oid.size);
    asn_tag_t_<0> null_tlv(asn_tag_t::NULL_);
    asn_tag_t_<32> algid(asn_tag_t::SEQUENCE);
    algid.append(oid_tlv);
    algid.append(null_tlv);
    asn_tag_t_<64> octets(asn_tag_t::OCTET_STRING);
    octets.append(digest);
    asn_tag_t_<96> info(asn_tag_t::SEQUENCE);
    info.append(algid);
    info.append(octets);
    info.assign_to(digest);
    return true;
}

bool asn_read_alg_from_digest(asn_algorid_t& out, const std::string& digest_info) {
    out.oid = blob_t{};
    Reader top(digest_info.data(), uint32_t(digest_info.size()));
    blob_t seq, algid, oid;
    if (!top.read(asn_tag_t::SEQUENCE, &seq)) return false;
    Reader body(seq.data, seq.length);
    if (!body.read(asn_tag_t::SEQUENCE, &algid)) return false;
    Reader a(algid.data, algid.length);
    if (!a.read(asn_tag_t::OBJECT_IDENTIFIER, &oid) || !a.read(asn_tag_t::ANY, nullptr)) return false;
    if (!body.read(asn_tag_t::OCTET_STRING, nullptr)) return false;
    out.oid = oid;
    return true;
}
