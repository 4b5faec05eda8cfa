// PKCS#12 reading and writing around the caller's password-based crypto.
#include "pkcs12_helper.h"

#include "der_reader.h"

using derkit::Reader;

namespace {

const uint8_t kData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};           // 1.2.840.113549.1.7.1
const uint8_t kEncryptedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x06};  // 1.2.840.113549.1.7.6
const uint8_t kKeyBag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x01};
const uint8_t kShroudedKeyBag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x02};
const uint8_t kCertBag[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x03};
const uint8_t kX509Certificate[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};
const uint8_t kFriendlyName[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x14};  // 1.2.840.113549.1.9.20
const uint8_t kLocalKeyId[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x15};    // 1.2.840.113549.1.9.21
const uint8_t kGost3411_94[] = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x09};                     // 1.2.643.2.2.9

const uint8_t kImplicit0 = 0x80;

struct pkcs7_content_info_t {
    blob_t content_type;
    blob_t content;  // content of the [0] element
};

struct pkcs12_easy_wrap_t {
    pkcs12_easy_t* p12;
    pbe_crypto_t* crypto;
};

// ---- reading ----

bool asn_read_pkcs7_ContentInfo(const blob_t& body, pkcs7_content_info_t& ci) {
    Reader r(body);
    return r.read(asn_tag_t::OBJECT_IDENTIFIER, &ci.content_type) && r.read(asn_tag_t::CONTEXT_0, &ci.content);
}

bool asn_read_pkcs7_data(const blob_t& element, blob_t& content) {
    Reader r(element);
    return r.read(asn_tag_t::OCTET_STRING, &content);
}

bool one_octet_integer(Reader& r, uint8_t value) {
    blob_t c;
    return r.read(asn_tag_t::INTEGER, &c) && c.length == 1 && c.data[0] == value;
}

bool read_attributes(const blob_t& set, pkcs12_bag_t& bag) {
    Reader attrs(set);
    while (!attrs.at_end()) {
        blob_t attr, oid, values;
        if (!attrs.read(asn_tag_t::SEQUENCE, &attr)) return false;
        Reader a(attr);
        if (!a.read(asn_tag_t::OBJECT_IDENTIFIER, &oid) || !a.read(asn_tag_t::SET, &values)) return false;
        Reader v(values);
        if (asn_oid_equal_(oid, kFriendlyName)) {
            if (!v.read(asn_tag_t::BMPString, &bag.friendly_name)) return false;
        } else if (asn_oid_equal_(oid, kLocalKeyId)) {
            if (!v.read(asn_tag_t::OCTET_STRING, &bag.local_key_id)) return false;
        }
    }
    return true;
}

// A decrypted shrouded key: the PrivateKeyInfo, wrapped in an OCTET STRING
// by providers that follow the OCTET STRING rule for every plaintext.
blob_t unwrap_key(const std::string& plain) {
    blob_t whole{uint32_t(plain.size()), reinterpret_cast<const uint8_t*>(plain.data())};
    Reader r(whole);
    blob_t content;
    if (r.read(asn_tag_t::OCTET_STRING, &content) && r.at_end()) return content;
    return whole;
}

// One SafeContents; `from_encryption` places plain key and cert bags.
bool asn_read_pkcs12_bags(const blob_t& safe_contents, bool from_encryption, pkcs12_easy_wrap_t& w) {
    Reader top(safe_contents);
    blob_t bags;
    if (!top.read(asn_tag_t::SEQUENCE, &bags)) return false;
    Reader r(bags);
    while (!r.at_end()) {
        blob_t safe_bag, bag_type, value;
        if (!r.read(asn_tag_t::SEQUENCE, &safe_bag)) return false;
        Reader b(safe_bag);
        if (!b.read(asn_tag_t::OBJECT_IDENTIFIER, &bag_type) || !b.read(asn_tag_t::CONTEXT_0, &value)) return false;
        pkcs12_bag_t bag;
        if (b.next_is(asn_tag_t::SET)) {
            blob_t set;
            if (!b.read(asn_tag_t::SET, &set) || !read_attributes(set, bag)) return false;
        }
        std::vector<pkcs12_bag_t>& placed = from_encryption ? w.p12->protected_bags : w.p12->open_bags;

        if (asn_oid_equal_(bag_type, kKeyBag)) {
            bag.type = PKCS12_BAG_KEY;
            bag.data = value;
            placed.push_back(bag);
        } else if (asn_oid_equal_(bag_type, kCertBag)) {
            Reader v(value);
            blob_t cert_bag, cert_type, wrapped;
            if (!v.read(asn_tag_t::SEQUENCE, &cert_bag)) return false;
            Reader c(cert_bag);
            // The certificate type is not compared: any type is read as a certificate.
            if (!c.read(asn_tag_t::OBJECT_IDENTIFIER, &cert_type) || !c.read(asn_tag_t::CONTEXT_0, &wrapped))
                return false;
            if (!asn_read_pkcs7_data(wrapped, bag.data)) return false;
            bag.type = PKCS12_BAG_CERT;
            placed.push_back(bag);
        } else if (asn_oid_equal_(bag_type, kShroudedKeyBag)) {
            pkcs8_encrypted_pki_gost_t key;
            std::string plain;
            if (!asn_read_pkcs8_encrypted_pki_gost(value.data, value.length, key)) continue;
            if (!w.crypto->decrypt(key.pbe, key.encrypted.data, key.encrypted.length, plain)) continue;
            w.p12->decrypted.push_back(std::move(plain));
            bag.type = PKCS12_BAG_KEY;
            bag.data = unwrap_key(w.p12->decrypted.back());
            w.p12->protected_bags.push_back(bag);
        }
        // CRL, secret and nested bags are not used here.
    }
    return true;
}

// One encryptedData item: skipped (true) when it cannot be decrypted.
bool read_encrypted_item(const blob_t& content, pkcs12_easy_wrap_t& w) {
    Reader top(content);
    blob_t encrypted_data, eci, content_type, algid, cipher;
    if (!top.read(asn_tag_t::SEQUENCE, &encrypted_data)) return false;
    Reader ed(encrypted_data);
    if (!one_octet_integer(ed, 0) || !ed.read(asn_tag_t::SEQUENCE, &eci)) return false;
    if (!ed.at_end() && !ed.read(asn_tag_t::ANY, nullptr)) return false;  // unprotected attributes
    Reader e(eci);
    if (!e.read(asn_tag_t::OBJECT_IDENTIFIER, &content_type) || !e.read(asn_tag_t::SEQUENCE, &algid) ||
        !e.read(kImplicit0, &cipher))
        return false;

    pkcs5_pbe_gost_t pbe;
    std::string plain;
    if (!asn_oid_equal_(content_type, kData) || !asn_read_pkcs5_pbe_gost(algid.data, algid.length, pbe)) return true;
    if (!w.crypto->decrypt(pbe, cipher.data, cipher.length, plain)) return true;
    w.p12->decrypted.push_back(std::move(plain));
    const std::string& kept = w.p12->decrypted.back();
    blob_t safe_contents;
    if (!asn_read_pkcs7_data(blob_t{uint32_t(kept.size()), reinterpret_cast<const uint8_t*>(kept.data())},
                             safe_contents))
        return false;
    return asn_read_pkcs12_bags(safe_contents, true, w);
}

// ---- writing ----

template <uint32_t N>
void append_tlv(asn_tag_t_<N>& parent, uint8_t tag, const void* data, uint32_t len) {
    asn_tag_t_<0> tlv(tag);
    if (len != 0) tlv.append(data, len);
    parent.append(tlv);
}

template <uint32_t N>
void append_blob(asn_tag_t_<N>& parent, uint8_t tag, const blob_t& b) {
    append_tlv(parent, tag, b.data, b.length);
}

template <uint32_t N, size_t M>
void append_oid(asn_tag_t_<N>& parent, const uint8_t (&oid)[M]) {
    append_tlv(parent, asn_tag_t::OBJECT_IDENTIFIER, oid, uint32_t(M));
}

template <uint32_t N>
void append_integer(asn_tag_t_<N>& parent, uint32_t value) {
    std::string content;
    asn_write_INTEGER(value, content);
    append_tlv(parent, asn_tag_t::INTEGER, content.data(), uint32_t(content.size()));
}

// ContentInfo { OID, [0] EXPLICIT element }.
template <uint32_t N, uint32_t M>
void asn_write_pkcs7_ContentInfo(asn_tag_t_<N>& parent, const uint8_t (&oid)[9], const asn_tag_t_<M>& element) {
    asn_tag_t_<0> wrapper(asn_tag_t::CONTEXT_0);
    wrapper.append(element);
    asn_tag_t_<32> ci(asn_tag_t::SEQUENCE);
    append_oid(ci, oid);
    ci.append(wrapper);
    parent.append(ci);
}

template <uint32_t N, size_t M>
void asn_write_pkcs12_attr(asn_tag_t_<N>& attrs, const uint8_t (&oid)[M], uint8_t tag, const blob_t& value) {
    asn_tag_t_<64> set(asn_tag_t::SET);
    append_blob(set, tag, value);
    asn_tag_t_<96> attr(asn_tag_t::SEQUENCE);
    append_oid(attr, oid);
    attr.append(set);
    attrs.append(attr);
}

template <uint32_t N>
void asn_write_pkcs12_bag(asn_tag_t_<N>& contents, const pkcs12_bag_t& bag) {
    asn_tag_t_<0> value(asn_tag_t::CONTEXT_0);
    asn_tag_t_<32> safe_bag(asn_tag_t::SEQUENCE);
    if (bag.type == PKCS12_BAG_CERT) {
        asn_tag_t_<0> wrapped(asn_tag_t::CONTEXT_0);
        append_blob(wrapped, asn_tag_t::OCTET_STRING, bag.data);
        asn_tag_t_<0> cert_bag(asn_tag_t::SEQUENCE);
        append_oid(cert_bag, kX509Certificate);
        cert_bag.append(wrapped);
        value.append(cert_bag);
        append_oid(safe_bag, kCertBag);
    } else {
        if (bag.data.length != 0) value.append(bag.data.data, bag.data.length);  // the PrivateKeyInfo as it is
        append_oid(safe_bag, kKeyBag);
    }
    safe_bag.append(value);
    if (bag.friendly_name.length != 0 || bag.local_key_id.length != 0) {
        asn_tag_t_<128> attrs(asn_tag_t::SET);
        if (bag.friendly_name.length != 0)
            asn_write_pkcs12_attr(attrs, kFriendlyName, asn_tag_t::BMPString, bag.friendly_name);
        if (bag.local_key_id.length != 0)
            asn_write_pkcs12_attr(attrs, kLocalKeyId, asn_tag_t::OCTET_STRING, bag.local_key_id);
        safe_bag.append(attrs);
    }
    contents.append(safe_bag);
}

// The OCTET STRING that holds the SafeContents of the bags.
void asn_write_pkcs12_bags(const std::vector<pkcs12_bag_t>& bags, asn_tag_t_<0>& octets) {
    asn_tag_t_<0> contents(asn_tag_t::SEQUENCE);
    for (const pkcs12_bag_t& bag : bags) asn_write_pkcs12_bag(contents, bag);
    octets.append(contents);
}

template <uint32_t N>
void asn_write_pkcs12_MacData(asn_tag_t_<N>& pfx, const pkcs12_mac_t& mac) {
    asn_tag_t_<16> algid(asn_tag_t::SEQUENCE);
    append_oid(algid, kGost3411_94);
    append_tlv(algid, asn_tag_t::NULL_, nullptr, 0);
    asn_tag_t_<80> digest_info(asn_tag_t::SEQUENCE);
    digest_info.append(algid);
    append_blob(digest_info, asn_tag_t::OCTET_STRING, mac.digest);
    asn_tag_t_<128> mac_data(asn_tag_t::SEQUENCE);
    mac_data.append(digest_info);
    append_blob(mac_data, asn_tag_t::OCTET_STRING, mac.salt);
    append_integer(mac_data, mac.iterations);
    pfx.append(mac_data);
}

}  // namespace

bool asn_read_pkcs12_MacData(const void* data, uint32_t len, pkcs12_mac_t& mac) {
    Reader r(data, len);
    blob_t digest_info;
    if (!r.read(asn_tag_t::SEQUENCE, &digest_info)) return false;
    Reader d(digest_info);
    if (!d.read(asn_tag_t::SEQUENCE, &mac.digest_alg) || !d.read(asn_tag_t::OCTET_STRING, &mac.digest)) return false;
    if (!r.read(asn_tag_t::OCTET_STRING, &mac.salt)) return false;
    mac.iterations = 1;
    if (r.next_is(asn_tag_t::INTEGER)) {
        blob_t count;
        if (!r.read(asn_tag_t::INTEGER, &count) ||
            !asn_read_INTEGER(count.data, count.length, mac.iterations, 0xFFFFFFFF))
            return false;
    }
    return true;
}

bool asn_read_pkcs12_easy(const void* data, uint32_t len, pbe_crypto_t& crypto, pkcs12_easy_t& p12) {
    Reader top(data, len);
    blob_t pfx, auth_safe_ci, mac_data;
    if (!top.read(asn_tag_t::SEQUENCE, &pfx)) return false;
    Reader r(pfx);
    if (!one_octet_integer(r, 3) || !r.read(asn_tag_t::SEQUENCE, &auth_safe_ci)) return false;
    if (!r.next_is(asn_tag_t::SEQUENCE) || !r.read(asn_tag_t::SEQUENCE, &mac_data)) return false;  // a MAC is required

    pkcs7_content_info_t ci;
    if (!asn_read_pkcs7_ContentInfo(auth_safe_ci, ci) || !asn_oid_equal_(ci.content_type, kData)) return false;
    if (!asn_read_pkcs12_MacData(mac_data.data, mac_data.length, p12.mac)) return false;

    Reader inner(ci.content);
    blob_t octets_whole, auth_safe_octets;
    if (!inner.read(asn_tag_t::OCTET_STRING, &auth_safe_octets, &octets_whole)) return false;
    if (!crypto.verify_mac(p12.mac, octets_whole.data, octets_whole.length)) return false;

    Reader safe_top(auth_safe_octets);
    blob_t auth_safe;
    if (!safe_top.read(asn_tag_t::SEQUENCE, &auth_safe)) return false;
    pkcs12_easy_wrap_t w{&p12, &crypto};
    Reader items(auth_safe);
    while (!items.at_end()) {
        blob_t item;
        pkcs7_content_info_t item_ci;
        if (!items.read(asn_tag_t::SEQUENCE, &item) || !asn_read_pkcs7_ContentInfo(item, item_ci)) return false;
        if (asn_oid_equal_(item_ci.content_type, kData)) {
            blob_t safe_contents;
            if (!asn_read_pkcs7_data(item_ci.content, safe_contents)) return false;
            if (!asn_read_pkcs12_bags(safe_contents, false, w)) return false;
        } else if (asn_oid_equal_(item_ci.content_type, kEncryptedData)) {
            if (!read_encrypted_item(item_ci.content, w)) return false;
        }
    }
    return true;
}

bool asn_write_pkcs12_easy(const pkcs12_easy_t& p12, pbe_crypto_t& crypto, std::string& out) {
    asn_tag_t_<0> auth_safe(asn_tag_t::SEQUENCE);
    if (!p12.open_bags.empty()) {
        asn_tag_t_<0> octets(asn_tag_t::OCTET_STRING);
        asn_write_pkcs12_bags(p12.open_bags, octets);
        asn_write_pkcs7_ContentInfo(auth_safe, kData, octets);
    }
    if (!p12.protected_bags.empty()) {
        asn_tag_t_<0> plain(asn_tag_t::OCTET_STRING);
        asn_write_pkcs12_bags(p12.protected_bags, plain);
        pkcs5_pbe_gost_t pbe;
        std::string cipher, algid;
        // Never write the bags unprotected.
        if (!crypto.encrypt(plain.data(), plain.size(), pbe, cipher)) return false;
        asn_write_pkcs5_pbe_gost(pbe, algid);
        asn_tag_t_<0> eci(asn_tag_t::SEQUENCE);
        append_oid(eci, kData);
        eci.append(algid);
        append_tlv(eci, kImplicit0, cipher.data(), uint32_t(cipher.size()));
        asn_tag_t_<0> encrypted_data(asn_tag_t::SEQUENCE);
        append_integer(encrypted_data, 0);
        encrypted_data.append(eci);
        asn_write_pkcs7_ContentInfo(auth_safe, kEncryptedData, encrypted_data);
    }
    asn_tag_t_<0> auth_safe_octets(asn_tag_t::OCTET_STRING);
    auth_safe_octets.append(auth_safe);

    pkcs12_mac_t mac;
    mac.iterations = 0;
    // A file with a MAC that was not computed over it would be refused or, worse, trusted.
    if (!crypto.make_mac(auth_safe_octets.data(), auth_safe_octets.size(), mac)) return false;

    asn_tag_t_<0> pfx(asn_tag_t::SEQUENCE);
    append_integer(pfx, 3);
    asn_write_pkcs7_ContentInfo(pfx, kData, auth_safe_octets);
    asn_write_pkcs12_MacData(pfx, mac);
    pfx.assign_to(out);
    return true;
}
