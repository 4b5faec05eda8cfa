// The certificate engine, first half: set-up, times, algorithm identifiers,
// names and integers as text, certificates, CRLs and the readers of files.
#include <ctype.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <strings.h>

#include <deque>
#include <mutex>
#include <unordered_map>

#include "asn_printable.h"
#include "engine_internal.h"
#include "pkivault/cert_time.h"

namespace certengine {

namespace {

// The GOST objects the engine names; OpenSSL 3 knows most of them already
// and then keeps its own number and names.
struct OwnObject {
    // The dotted form is the key: CertEngine_Init looks the object up by it and registers the two
    // names beside it when OpenSSL has no number for it yet.
    const char* oid;
    const char* shortName;
    const char* longName;
};
const OwnObject kOwnObjects[] = {
    {"1.2.643.2.2.9", "gostR3411-94", "GOST R 34.11-94 (Russian hash algorithm)"},
    {"1.2.643.2.2.3", "gostR3411-94-with-gostR3410-2001", "id-GostR3411-94-with-GostR3410-2001"},
    {"1.2.643.2.2.20", "gostR3410-94", "id-GostR3410-94"},
    {"1.2.643.7.1.1.2.2", "id-tc26-gost3411-12-256", "id-tc26-gost3411-12-256"},
    {"1.2.643.7.1.1.2.3", "id-tc26-gost3411-12-512", "id-tc26-gost3411-12-512"},
    {"1.2.643.7.1.1.1.1", "id-tc26-gost3410-12-256", "id-tc26-gost3410-12-256"},
    {"1.2.643.7.1.1.1.2", "id-tc26-gost3410-12-512", "id-tc26-gost3410-12-512"},
    {"1.2.643.7.1.1.3.2", "id-tc26-signwithdigest-gost3410-12-256", "id-tc26-signwithdigest-gost3410-12-256"},
    {"1.2.643.7.1.1.3.3", "id-tc26-signwithdigest-gost3410-12-512", "id-tc26-signwithdigest-gost3410-12-512"},
};

// The public functions pass certificates and CRLs as void pointers. These two casts check nothing,
// so a handle must go back to the family of functions that made it: a CRL handle given to Cert
// would be read as an X509.
X509* Cert(void* handle) { return static_cast<X509*>(handle); }
X509_CRL* Crl(void* handle) { return static_cast<X509_CRL*>(handle); }

// Takes over a buffer that an i2d function allocated: copies it into out and releases it with
// OpenSSL's own allocator. A length of zero or less, or a null buffer, gives false and leaves out
// as it was.
bool AssignDer(std::string& out, int length, unsigned char* der) {
    if (length <= 0 || der == nullptr) return false;
    out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return true;
}

// Works for the i2d functions that take a const object. A null object becomes length -1 and so
// ends as false in AssignDer, which lets callers pass the result of a getter straight in.
template <class T>
bool EncodeDer(const T* object, int (*encode)(const T*, unsigned char**), std::string& out) {
    // Must start as null: that is what tells an i2d function to allocate the buffer itself instead
    // of writing through the pointer.
    unsigned char* der = nullptr;
    const int length = object != nullptr ? encode(object, &der) : -1;
    return AssignDer(out, length, der);
}

// The first element inside the outer SEQUENCE of a signed structure: the
// signed part exactly as it was received, so that its signature still verifies.
bool FirstInnerElement(const std::string& der, std::string& out) {
    uint32_t outerLength = 0;
    const uint8_t* inner = asn1_read_tag(asn_tag_t::SEQUENCE, der.data(), uint32_t(der.size()), &outerLength);
    if (inner == nullptr) return false;
    uint32_t innerLength = 0;
    // Read only to learn where the inner content starts and how long it is; the header in front of
    // it belongs to the result.
    const uint8_t* content = asn1_read_tag(asn_tag_t::SEQUENCE, inner, outerLength, &innerLength);
    if (content == nullptr) return false;
    // Header plus content. With a two-byte header 30 0A and ten content bytes, content - inner is
    // 2 and innerLength 10, so 12 bytes are copied. What follows in the outer SEQUENCE, the
    // algorithm and the signature, is left out.
    out.assign(reinterpret_cast<const char*>(inner), size_t(content - inner) + innerLength);
    return true;
}

// Copies the octets as OpenSSL holds them, without the leading octet of DER that counts unused
// bits. A missing bit string gives false and leaves out unchanged.
bool BitStringOctets(const ASN1_BIT_STRING* bits, std::string& out) {
    if (bits == nullptr) return false;
    out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)), size_t(ASN1_STRING_length(bits)));
    return true;
}

// The BIO reads from the caller's memory and does not copy it, so data must outlive the BIO. The
// caller frees the BIO.
BIO* MemoryBio(const void* data, size_t length) {
    return BIO_new_mem_buf(data, length > INT32_MAX ? -1 : static_cast<int>(length));
}

// One DER object that uses every byte given; trailing bytes make it none.
template <class T>
T* DecodeWhole(const void* der, uint32_t length, T* (*decode)(T**, const unsigned char**, long), void (*release)(T*)) {
    if (der == nullptr || length == 0) return nullptr;
    const unsigned char* p = static_cast<const unsigned char*>(der);
    T* object = decode(nullptr, &p, long(length));
    // The decoder moves p past what it consumed. For 503 bytes holding a 500-byte object, p stops
    // at 500, the ends differ, and the object is released and null returned.
    if (object != nullptr && p != static_cast<const unsigned char*>(der) + length) {
        release(object);
        object = nullptr;
    }
    // A failed decode leaves entries in the thread's error queue. They are dropped here so that a
    // later OpenSSL call on this thread is not blamed for them.
    ERR_clear_error();
    return object;
}

// Tolerant of a text whose first line is the armour in another case.
bool StartsWithNoCase(const std::string& text, size_t from, const char* prefix) {
    const size_t n = strlen(prefix);
    return text.size() - from >= n && strncasecmp(text.data() + from, prefix, n) == 0;
}

}  // namespace

// ---- Times ----

int charpair_to_int_(const char* pair, int max) {
    if (!isdigit(static_cast<unsigned char>(pair[0])) || !isdigit(static_cast<unsigned char>(pair[1]))) return -1;
    const int value = (pair[0] - '0') * 10 + (pair[1] - '0');
    return value > max ? -1 : value;
}

// Reads the tail shared by both ASN.1 time forms, the part after the year. The text is 11
// characters, the last being Z; forms with a zone offset or without seconds are refused.
bool ASN1_TIME_parse_MMDDHHMMSSZ(const char* text, int length, int year, cert_time64_t& out) {
    if (length < 11) return false;
    const int month = charpair_to_int_(text, 12);
    const int day = charpair_to_int_(text + 2, 31);
    const int hour = charpair_to_int_(text + 4, 23);
    const int minute = charpair_to_int_(text + 6, 59);
    // 60 is accepted here to admit a leap second; the other fields end at their ordinary maximum.
    const int second = charpair_to_int_(text + 8, 60);
    // Month and day start at 1, so 0 is refused along with the -1 of a bad pair, while 0 is a
    // valid hour, minute or second.
    if (month <= 0 || day <= 0 || hour < 0 || minute < 0 || second < 0 || text[10] != 'Z') return false;
    // CertTimePack is given a month counted from 0: the text "0229123000Z" passes month 1, day 29,
    // 12:30:00. Day and month are not checked against each other before this call; its
    // CERT_TIME_NONE is reported as failure.
    out = CertTimePack(unsigned(year), unsigned(month - 1), unsigned(day), unsigned(hour), unsigned(minute),
                       unsigned(second));
    return out != CERT_TIME_NONE;
}

// Turns the two ASN.1 time types into the engine's own time. Null, another type, a short text or a
// bad field all give CERT_TIME_NONE, so callers can pass an optional field without testing it
// first.
cert_time64_t ASN1_TIME_to_time_t(const ASN1_TIME* time) {
    if (time == nullptr) return CERT_TIME_NONE;
    const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(time));
    const int length = ASN1_STRING_length(time);
    cert_time64_t out = CERT_TIME_NONE;
    // 13 is two year digits plus the 11 characters of the common tail.
    if (ASN1_STRING_type(time) == V_ASN1_UTCTIME && length >= 13) {
        const int pair = charpair_to_int_(text, 99);
        if (pair < 0) return CERT_TIME_NONE;
        // Two-digit years turn at 50, as X.509 defines for UTCTime: "49" is 2049 and "50" is 1950.
        const int year = pair < 50 ? 2000 + pair : 1900 + pair;
        return ASN1_TIME_parse_MMDDHHMMSSZ(text + 2, length - 2, year, out) ? out : CERT_TIME_NONE;
    }
    // 15 is four year digits plus the common tail. The year comes as two pairs, so "2051" is read
    // as 20 and 51 and joined as 20 * 100 + 51.
    if (ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME && length >= 15) {
        const int high = charpair_to_int_(text, 99);
        const int low = charpair_to_int_(text + 2, 99);
        if (high < 0 || low < 0) return CERT_TIME_NONE;
        return ASN1_TIME_parse_MMDDHHMMSSZ(text + 4, length - 4, high * 100 + low, out) ? out : CERT_TIME_NONE;
    }
    return CERT_TIME_NONE;
}

// ---- Algorithm identifiers ----

pki_alg_t X509_ALGOR_to_pki_alg_t(const X509_ALGOR* alg) {
    if (alg == nullptr) return 0;
    const ASN1_OBJECT* object = nullptr;
    int paramType = V_ASN1_UNDEF;
    const void* param = nullptr;
    X509_ALGOR_get0(&object, &paramType, &param, alg);
    if (object == nullptr || OBJ_length(object) == 0) return 0;
    const uint8_t* oid = OBJ_get0_data(object);
    const uint32_t oidLength = uint32_t(OBJ_length(object));
    const pki_alg_t key = PKI_OID_TO_KEY_ALG(oid, oidLength);
    if (key != 0) return key;
    const pki_alg_t sign = PKI_OID_TO_CERT_SIGN_ALG(oid, oidLength);
    if (sign != PKI_ALG_RSASSA_PSS) return sign;
    // Without parameters there is no hash to read, so a fixed number is returned before the
    // encoding is made.
    if (paramType == V_ASN1_UNDEF || paramType == V_ASN1_NULL) return 0x20002;
    // The identifier's encoding: the OID and everything after it form the
    // IKEv2 signature identifier that names the PSS hash.
    std::string der;
    // If the encoding cannot be made or read back, the plain PSS number is returned in place of
    // one for a specific hash.
    if (!EncodeDer(alg, i2d_X509_ALGOR, der)) return sign;
    uint32_t seqLength = 0;
    const uint8_t* content = asn1_read_tag(asn_tag_t::SEQUENCE, der.data(), uint32_t(der.size()), &seqLength);
    uint32_t oidContent = 0;
    const uint8_t* oidBytes =
        content != nullptr ? asn1_read_tag(asn_tag_t::OBJECT_IDENTIFIER, content, seqLength, &oidContent) : nullptr;
    if (oidBytes == nullptr) return sign;
    asn_ike_signalg_t ike;
    ike.oid.data = oidBytes;
    ike.oid.length = oidContent;
    ike.params.data = oidBytes + oidContent;
    // The parameters are whatever is left of the SEQUENCE after the OID. With 65 content bytes, of
    // which the OID takes 2 for its header and 9 for its value, params starts at offset 11 and is
    // 54 bytes long. These pointers lead into der, which must live until to_pki_alg returns.
    ike.params.length = uint32_t(content + seqLength - ike.params.data);
    return ike.to_pki_alg();
}

// Gives the OID as text, working from its content octets. The parameters are ignored. A null
// algorithm leaves object null and so takes the same false return as an empty OID.
bool X509_ALGOR_to_std_string_(const X509_ALGOR* alg, std::string& out) {
    const ASN1_OBJECT* object = nullptr;
    if (alg != nullptr) X509_ALGOR_get0(&object, nullptr, nullptr, alg);
    if (object == nullptr || OBJ_length(object) == 0) return false;
    const uint8_t* oid = OBJ_get0_data(object);
    return oid_asn_to_str_(oid, oid + OBJ_length(object), out);
}

// Writes the integer in hexadecimal, so 255 becomes "FF". On success out is replaced, not appended
// to; on failure it keeps its old value.
bool ASN1_INTEGER_to_std_string(const ASN1_INTEGER* value, std::string& out) {
    if (value == nullptr) return false;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return false;
    const bool ok = i2a_ASN1_INTEGER(bio, value) > 0;
    if (ok) out = BioText(bio);
    BIO_free(bio);
    return ok;
}

// Encodes the name to DER again and has the DN printer turn that into text. The result is appended
// to out, and nothing is added when either step fails, so a caller that wants just the name must
// start with an empty string.
void X509_NAME_to_utf8(const X509_NAME* name, std::string& out) {
    std::string der, text;
    if (!EncodeDer(name, i2d_X509_NAME, der)) return;
    if (asn_dn_to_printable(der.data(), uint32_t(der.size()), text, PrintableDnOrderDer, OID_MAP_HANDLE_DEFAULT_FILE))
        out += text;
}

namespace {

// Appends the dotted form; a text longer than the buffer gets one of its size.
bool AppendDotted(const ASN1_OBJECT* object, std::string& out) {
    char buffer[1024];
    // OBJ_obj2txt returns the length the full text needs, without its terminator, even when it had
    // to cut it. The last argument asks for digits, never a name.
    int needed = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    if (needed < 0) return false;
    if (size_t(needed) < sizeof buffer) {
        out.append(buffer, size_t(needed));
        return true;
    }
    // One more byte for the terminator: a text of 1500 characters gets a buffer of 1501, and 1500
    // are appended.
    std::string big(size_t(needed) + 1, '\0');
    needed = OBJ_obj2txt(&big[0], needed + 1, object, 1);
    if (needed < 0) return false;
    out.append(big.data(), size_t(needed));
    return true;
}

// The name the OID map gives (long, else short), else OpenSSL's; empty when none.
std::string ObjectName(const ASN1_OBJECT* object) {
    const OIDdescr_t* entry =
        OBJ_length(object) > 0
            ? oid_map_find_asn(OID_MAP_HANDLE_DEFAULT_FILE, OBJ_get0_data(object), uint32_t(OBJ_length(object)))
            : nullptr;
    // The map's names carry their own length, so they are built from pointer and size and not read
    // up to a terminator.
    if (entry != nullptr && entry->oid_ln_size > 0) return std::string(entry->oid_ln, entry->oid_ln_size);
    if (entry != nullptr && entry->oid_sn_size > 0) return std::string(entry->oid_sn, entry->oid_sn_size);
    const int nid = OBJ_obj2nid(object);
    if (nid == NID_undef) return std::string();
    const char* name = OBJ_nid2ln(nid);
    if (name == nullptr) name = OBJ_nid2sn(nid);
    return name != nullptr ? name : std::string();
}

}  // namespace

// Appends the object in the asked form: digits, a name, or "name (digits)". An object without a
// name falls back to bare digits in all forms, with no parentheses. False means a null object or
// digits that could not be written.
bool ASN1_OBJECT_to_std_string(const ASN1_OBJECT* object, std::string& out, StringOidFormat format) {
    if (object == nullptr) return false;
    const std::string name = format != StringOidDotted ? ObjectName(object) : std::string();
    if (name.empty()) return AppendDotted(object, out);
    out += name;
    if (format == StringOidName) return true;
    out += " (";
    const bool ok = AppendDotted(object, out);
    if (ok) out += ")";
    return ok;
}

// Gives the key size in bits, 0 when it is not known. The GOST sizes follow from the algorithm
// alone, which is why key may be null for them; RSA and DSA need the decoded key.
int KeyBitLength(pki_alg_t alg, EVP_PKEY* key) {
    switch (alg & PKI_ALG_NO_VARIANT_MASK) {
        case PKI_ALG_GOST3410_94:
        case PKI_ALG_GOST3410_2001:
        case PKI_ALG_GOST3410_2012_256: return 512;
        case PKI_ALG_GOST3410_2012_512: return 1024;
        case PKI_ALG_RSA:
        case PKI_ALG_DSA: break;
        default: return 0;
    }
    if (key == nullptr) return 0;
    BIGNUM* value = nullptr;
    // RSA is measured by its modulus, DSA by its public value.
    const char* param = (alg & PKI_ALG_NO_VARIANT_MASK) == PKI_ALG_RSA ? "n" : "pub";
    // value starts as null, so OpenSSL allocates the number and it has to be freed below.
    if (EVP_PKEY_get_bn_param(key, param, &value) != 1) return 0;
    const int bits = BN_num_bits(value);
    BN_free(value);
    return bits;
}

// Copies what a memory BIO holds. The data pointer belongs to the BIO, so the text must be taken
// before the BIO is freed. An empty BIO gives an empty string.
std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, size_t(length)) : std::string();
}

// Makes the context holding the legacy provider the calling thread's default and remembers the one
// before. If no context could be created, OpenSSL treats the null as a query and the default stays
// as it is.
LegacyAlgorithms::LegacyAlgorithms() : previous_(OSSL_LIB_CTX_set0_default(Context())) {}

// Puts the former default back, so the object has to be destroyed on the thread that made it, and
// nested ones in reverse order.
LegacyAlgorithms::~LegacyAlgorithms() { OSSL_LIB_CTX_set0_default(previous_); }

OSSL_LIB_CTX* LegacyAlgorithms::Context() {
    // Built once and kept: keys and certificates read under it refer to it.
    static OSSL_LIB_CTX* context = [] {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (ctx != nullptr) {
            // Once a provider is loaded by hand, a context no longer adds the default one on its
            // own, so it is named here beside the legacy one. A missing legacy provider is
            // tolerated: the context then works with the default algorithms.
            OSSL_PROVIDER_load(ctx, "default");
            OSSL_PROVIDER_try_load(ctx, "legacy", 1);
        }
        ERR_clear_error();
        return ctx;
    }();
    return context;
}

// Certificates decoded lately, by their DER. A peer sends the same
// certificate at every authentication, and each decode of one has the
// library find its public key's decoder among the providers' again, the
// larger part of a signature setup's certificate work. A decoded
// certificate is never changed afterwards, so the handles of one DER share
// one object, each with a reference of its own. Only certificates whose
// public key decoded are kept: a key of an algorithm not loaded yet is
// tried again at the next decode.
class DecodedCerts {
public:
    static DecodedCerts& instance() {
        static DecodedCerts* cache = new DecodedCerts;  // outlives the certificates freed at exit
        return *cache;
    }
    // A new reference to the certificate of that DER, or null.
    X509* find(const std::string& der) {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = byDer_.find(der);
        if (it == byDer_.end()) return nullptr;
        // The reference is taken under the lock. Otherwise another thread could push the entry out
        // and free it between the lookup and this line.
        X509_up_ref(it->second);
        return it->second;
    }
    // Adds a reference of the cache's own, so the caller keeps the one it came with.
    void keep(std::string der, X509* cert) {
        if (X509_get0_pubkey(cert) == nullptr) return;
        std::lock_guard<std::mutex> guard(lock_);
        // Two threads can miss in find and decode the same DER side by side. The second finds it
        // kept already and its own object simply stays outside the cache.
        if (byDer_.count(der) != 0) return;
        if (order_.size() == kMost) {
            // The oldest goes.
            const auto old = byDer_.find(order_.front());
            // Drops the cache's reference alone. Handles still held elsewhere keep the certificate
            // alive.
            X509_free(old->second);
            byDer_.erase(old);
            order_.pop_front();
        }
        // The copy for order_ comes before the move below; the other way round, the queue would be
        // given a moved-from string.
        order_.push_back(der);
        X509_up_ref(cert);
        byDer_.emplace(std::move(der), cert);
    }
    // Gives up the cache's references and empties both containers together, which keeps them in
    // step. The cache can be filled again afterwards.
    void clear() {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& kept : byDer_) X509_free(kept.second);
        byDer_.clear();
        order_.clear();
    }

private:
    static constexpr size_t kMost = 64;
    // Guards both containers, which change together.
    std::mutex lock_;
    // Each pointer stands for one reference owned by the cache.
    std::unordered_map<std::string, X509*> byDer_;
    std::deque<std::string> order_;  // the kept DERs, oldest first
};

}  // namespace certengine

using namespace certengine;

// ---- Set-up ----

void CertEngine_Init() {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                            OPENSSL_INIT_NO_LOAD_CONFIG,
                        nullptr);
    for (const OwnObject& object : kOwnObjects) {
        // Creating an object OpenSSL already has would fail, so only an OID it cannot resolve is
        // added. This also lets the function run more than once.
        if (OBJ_txt2nid(object.oid) == NID_undef) OBJ_create(object.oid, object.shortName, object.longName);
    }
    ERR_clear_error();
}

void CertEngine_Finit() {
    DecodedCerts::instance().clear();
    // OpenSSL 3 releases its global state at exit; releasing it earlier would
    // keep it from starting again in the same process.
    ERR_clear_error();
}

// ---- Certificates ----

void* CertEngine_CreateCertHandle(const void* der, uint32_t length) {
    if (der == nullptr || length == 0) return nullptr;
    std::string key(static_cast<const char*>(der), length);
    DecodedCerts& cache = DecodedCerts::instance();
    if (X509* kept = cache.find(key)) return kept;
    X509* cert = DecodeWhole(der, length, d2i_X509, X509_free);
    // key is moved away here and must not be used after this line.
    if (cert != nullptr) cache.keep(std::move(key), cert);
    ERR_clear_error();
    return cert;
}

// Makes a full copy of the certificate, not another reference, so the result shares nothing with
// an object held by the cache.
void* CertEngine_DuplicateCertHandle(void* cert) { return cert != nullptr ? X509_dup(Cert(cert)) : nullptr; }

// Gives back one reference; the certificate goes with the last one. Null is accepted.
void CertEngine_CloseCertHandle(void* cert) { X509_free(Cert(cert)); }

// Fills the record from a live certificate handle. Subject and issuer are appended to what the
// record holds, so it should come in fresh. Fields that cannot be read do not make the call fail.
bool CertEngine_GetCertInfo(void* handle, CertInfo& info) {
    X509* cert = Cert(handle);
    X509_NAME_to_utf8(X509_get_subject_name(cert), info.subject);
    X509_NAME_to_utf8(X509_get_issuer_name(cert), info.issuer);
    (void)ASN1_INTEGER_to_std_string(X509_get0_serialNumber(cert), info.serial);  // an unreadable serial stays empty
    info.valid_from = ASN1_TIME_to_time_t(X509_get0_notBefore(cert));
    info.valid_to = ASN1_TIME_to_time_t(X509_get0_notAfter(cert));
    X509_ALGOR* keyAlg = nullptr;
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
    // If the key's algorithm cannot be had, key_alg keeps the value it came with, and the key
    // length further down is worked out from that value.
    if (pub != nullptr && X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &keyAlg, pub) == 1)
        info.key_alg = X509_ALGOR_to_pki_alg_t(keyAlg);
    const X509_ALGOR* signAlg = nullptr;
    X509_get0_signature(nullptr, &signAlg, cert);
    info.sign_alg = X509_ALGOR_to_pki_alg_t(signAlg);
    // Broader than the basic constraints flag: OpenSSL also answers non-zero for a self-signed
    // version 1 certificate and for one whose key usage allows certificate signing while basic
    // constraints are absent.
    info.is_ca = X509_check_ca(cert) != 0;
    // The encoding counts versions from 0, so a stored 2 becomes version 3.
    info.version = int32_t(X509_get_version(cert) + 1);
    info.key_length = KeyBitLength(info.key_alg, X509_get0_pubkey(cert));
    ERR_clear_error();
    return true;
}

bool CertEngine_CertGetKeyAlgOid(void* cert, std::string& out) {
    X509_ALGOR* alg = nullptr;
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(Cert(cert));
    if (pub == nullptr || X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &alg, pub) != 1) return false;
    // Collected in a local string so that out changes on success alone.
    std::string text;
    if (!X509_ALGOR_to_std_string_(alg, text)) return false;
    out = text;
    return true;
}

bool CertEngine_CertGetSignAlgOid(void* cert, std::string& out) {
    const X509_ALGOR* alg = nullptr;
    X509_get0_signature(nullptr, &alg, Cert(cert));
    std::string text;
    if (!X509_ALGOR_to_std_string_(alg, text)) return false;
    out = text;
    return true;
}

bool CertEngine_RawCert(void* cert, std::string& out) { return EncodeDer<X509>(Cert(cert), i2d_X509, out); }

bool CertEngine_RawSubject(void* cert, std::string& out) {
    return EncodeDer(X509_get_subject_name(Cert(cert)), i2d_X509_NAME, out);
}

// Returns the whole SubjectPublicKeyInfo, algorithm included, and the SHA-1 of exactly those
// bytes. It is therefore not the hash of the bare key bits that many key identifiers use.
bool CertEngine_RawPubKey(void* cert, std::string& key, std::string& hash) {
    std::string der;
    if (!EncodeDer(X509_get_X509_PUBKEY(Cert(cert)), i2d_X509_PUBKEY, der)) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr) != 1) return false;
    // Both results are set after the digest has succeeded, so a failure leaves key and hash as
    // they were. The digest is taken first because the swap empties der.
    key.swap(der);
    hash.assign(reinterpret_cast<const char*>(digest), length);
    return true;
}

// Encodes the certificate and cuts out its signed part, the bytes that the value from
// CertEngine_RawCertSignature covers.
bool CertEngine_RawCertInfo(void* cert, std::string& out) {
    std::string der;
    return CertEngine_RawCert(cert, der) && FirstInnerElement(der, out);
}

bool CertEngine_RawCertSignature(void* cert, std::string& out) {
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, Cert(cert));
    BitStringOctets(signature, out);
    return true;
}

// Hashes the bytes as given; the caller chooses whether they are a certificate or something else.
bool CertEngine_FingerprintSHA1(const std::string& bytes, std::string& out, char separator) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1) return false;
    TO_HEX_STD_STRING(digest, length, out, separator);
    return true;
}

// der is a SubjectPublicKeyInfo as CertEngine_RawPubKey returns it. GOST algorithms are answered
// before any decoding, so they need neither the bytes nor a provider that knows the key. An
// undecodable key gives 0.
int CertEngine_PubKeyBitLength(pki_alg_t alg, const void* der, uint32_t length) {
    switch (alg & PKI_ALG_NO_VARIANT_MASK) {
        case PKI_ALG_GOST3410_94:
        case PKI_ALG_GOST3410_2001:
        case PKI_ALG_GOST3410_2012_256:
        case PKI_ALG_GOST3410_2012_512: return KeyBitLength(alg, nullptr);
        default: break;
    }
    if (der == nullptr || length == 0) return 0;
    const unsigned char* p = static_cast<const unsigned char*>(der);
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, long(length));
    const int bits = key != nullptr ? KeyBitLength(alg, key) : 0;
    EVP_PKEY_free(key);
    ERR_clear_error();
    return bits;
}

// ---- CRLs ----

void* CertEngine_CreateCRLHandle(const void* der, uint32_t length) {
    return DecodeWhole(der, length, d2i_X509_CRL, X509_CRL_free);
}

void CertEngine_CloseCRLHandle(void* crl) { X509_CRL_free(Crl(crl)); }

bool CertEngine_RawCRL(void* crl, std::string& out) { return EncodeDer<X509_CRL>(Crl(crl), i2d_X509_CRL, out); }

bool CertEngine_RawCRLInfo(void* crl, std::string& out) {
    std::string der;
    return CertEngine_RawCRL(crl, der) && FirstInnerElement(der, out);
}

bool CertEngine_RawCRLSignature(void* crl, std::string& out) {
    const ASN1_BIT_STRING* signature = nullptr;
    X509_CRL_get0_signature(Crl(crl), &signature, nullptr);
    BitStringOctets(signature, out);
    return true;
}

// Fills the record from a live CRL handle. The issuer is appended, so the record should come in
// fresh. nextUpdate is optional, and when it is absent the time becomes CERT_TIME_NONE.
bool CertEngine_HandleToCRLInfo(void* handle, CRLInfo& info) {
    X509_CRL* crl = Crl(handle);
    X509_NAME_to_utf8(X509_CRL_get_issuer(crl), info.issuer);
    info.this_update = ASN1_TIME_to_time_t(X509_CRL_get0_lastUpdate(crl));
    info.next_update = ASN1_TIME_to_time_t(X509_CRL_get0_nextUpdate(crl));
    const X509_ALGOR* alg = nullptr;
    X509_CRL_get0_signature(crl, nullptr, &alg);
    info.sign_alg = X509_ALGOR_to_pki_alg_t(alg);
    // The d2i getter returns a newly decoded value that must be freed, unlike the get0 calls
    // above, whose results belong to the CRL.
    if (auto* number = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_crl_number, nullptr, nullptr))) {
        (void)ASN1_INTEGER_to_std_string(number, info.crl_number);  // unreadable: stays empty
        ASN1_INTEGER_free(number);
    }
    if (auto* delta = static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_delta_crl, nullptr, nullptr))) {
        (void)ASN1_INTEGER_to_std_string(delta, info.delta_crl);  // unreadable: stays empty
        ASN1_INTEGER_free(delta);
    }
    ERR_clear_error();
    return true;
}

// True means that a non-empty key identifier was found. An extension that names its issuer by name
// and serial alone gives false, just like a missing one.
bool CertEngine_CRLAuthorityKeyId(void* crl, std::string& out) {
    out.clear();
    auto* akid =
        static_cast<AUTHORITY_KEYID*>(X509_CRL_get_ext_d2i(Crl(crl), NID_authority_key_identifier, nullptr, nullptr));
    if (akid == nullptr) {
        ERR_clear_error();
        return false;
    }
    if (akid->keyid != nullptr)
        TO_HEX_STD_STRING(ASN1_STRING_get0_data(akid->keyid), unsigned(ASN1_STRING_length(akid->keyid)), out, ' ');
    AUTHORITY_KEYID_free(akid);
    return !out.empty();
}

// Appends one item per entry, in the CRL's order. A CRL without entries has no stack at all; its
// count is then -1, the loop does not run and the result is still true.
bool CertEngine_CRLRevokedCerts(void* crl, RevokedCertInfoList& list) {
    STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(Crl(crl));
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
        const X509_REVOKED* entry = sk_X509_REVOKED_value(revoked, i);
        RevokedCertInfo item;
        // Unreadable: stays empty.
        (void)ASN1_INTEGER_to_std_string(X509_REVOKED_get0_serialNumber(entry), item.serial);
        item.revocation_date = ASN1_TIME_to_time_t(X509_REVOKED_get0_revocationDate(entry));
        // The CRLReason of the entry's extension, -1 when it carries none.
        int critical = 0;
        if (auto* reason =
                static_cast<ASN1_ENUMERATED*>(X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &critical, nullptr))) {
            const long code = ASN1_ENUMERATED_get(reason);
            // The range test also catches the values OpenSSL returns for a number it cannot
            // represent, so aux_value then stays at its default. A key compromise entry carries 1
            // and sets 1.
            if (code >= 0 && code <= 0x7FFFFFFF) item.aux_value = int32_t(code);
            ASN1_ENUMERATED_free(reason);
        }
        list.items.push_back(std::move(item));
    }
    return true;
}

// ---- Readers of files ----

namespace {

// Reads the first certificate block and skips text in front of it. The result does not pass
// through DecodedCerts, so it is a separate object even when the same certificate is kept there.
X509* ReadPemCert(const std::string& text) {
    BIO* bio = MemoryBio(text.data(), text.size());
    X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    ERR_clear_error();
    return cert;
}

std::string DecodeBase64NoNewlines(const std::string& text) {
    BIO* source = MemoryBio(text.data(), text.size());
    BIO* b64 = BIO_new(BIO_f_base64());
    std::string out;
    // Until the two are joined each has its own owner, so both are freed singly here; after
    // BIO_push one BIO_free_all covers them.
    if (source == nullptr || b64 == nullptr) {
        BIO_free(source);
        BIO_free(b64);
        return out;
    }
    // Makes the filter treat the input as one unbroken line. Without it, a long text with no line
    // ends would not be decoded.
    BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, source);
    char buffer[1024];
    for (;;) {
        const int n = BIO_read(chain, buffer, sizeof buffer);
        if (n > 0) out.append(buffer, size_t(n));
        // A read that does not fill the buffer, errors included, ends the loop; what was decoded
        // so far is returned.
        if (n < int(sizeof buffer)) break;
    }
    BIO_free_all(chain);
    ERR_clear_error();
    return out;
}

}  // namespace

// Tries one form after another: proper PEM, bare base64 on one line, and base64 put between armour
// lines. The handle is closed like that of CertEngine_CreateCertHandle. Null means that no form
// matched.
void* CertEngine_ReadPEMCertData(const std::string& text) {
    if (X509* cert = ReadPemCert(text)) return cert;
    if (text.empty()) return nullptr;
    // strchr also finds the terminator of its string, so NUL characters in front are skipped
    // together with the white space.
    size_t begin = 0;
    while (begin < text.size() && strchr(" \t\r\n", text[begin]) != nullptr) ++begin;
    size_t end = text.size();
    while (end > begin && (text[end - 1] == '\0' || strchr(" \t\r\n", text[end - 1]) != nullptr)) --end;
    if (end == begin) return nullptr;
    const std::string trimmed = text.substr(begin, end - begin);
    // The text has its armour already and failed as PEM above. Wrapping it again would only nest
    // one armour in another.
    if (StartsWithNoCase(trimmed, 0, "-----BEGIN CERTIFICATE-----")) return nullptr;

    const std::string der = DecodeBase64NoNewlines(trimmed);
    if (!der.empty()) {
        // The DER decoder refuses trailing or damaged bytes, so a base64 text that was read
        // wrongly ends up in the last attempt below.
        if (void* cert = CertEngine_CreateCertHandle(der.data(), uint32_t(der.size()))) return cert;
    }
    std::string wrapped = "-----BEGIN CERTIFICATE-----\n";
    if (trimmed.find('\n') == std::string::npos) {
        // Cuts a single line to the 64 columns of PEM: 150 characters become lines of 64, 64 and
        // 22. A text with line ends of its own keeps them.
        for (size_t at = 0; at < trimmed.size(); at += 64) wrapped += trimmed.substr(at, 64) + "\n";
    } else {
        wrapped += trimmed + "\n";
    }
    wrapped += "-----END CERTIFICATE-----";
    return ReadPemCert(wrapped);
}

void* CertEngine_ReadPEMCRLData(const std::string& text) {
    auto read = [](const std::string& pem) {
        BIO* bio = MemoryBio(pem.data(), pem.size());
        X509_CRL* crl = bio != nullptr ? PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        ERR_clear_error();
        return crl;
    };
    if (X509_CRL* crl = read(text)) return crl;
    // Empty text must stop here, because back() below needs at least one character.
    if (text.empty() || StartsWithNoCase(text, 0, "-----BEGIN X509 CRL-----")) return nullptr;
    std::string body = text;
    // Removes one terminator that was counted as part of the text; other characters are left as
    // they are.
    if (body.back() == '\0') body.pop_back();
    return read("-----BEGIN X509 CRL-----\n" + body + "\n-----END X509 CRL-----");
}

// Reads the data as DER first and as PEM next, and returns 0 on success, 1 when neither fits.
// Another PKCS #7 type, such as plain data, also gives 0 but adds nothing. The handles appended to
// both lists belong to the caller.
int CertEngine_ReadP7CCertData(const void* data, uint32_t length, std::vector<void*>& certs, std::vector<void*>* crls) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    PKCS7* p7 = data != nullptr && length > 0 ? d2i_PKCS7(nullptr, &p, long(length)) : nullptr;
    if (p7 == nullptr && data != nullptr) {
        // Starts again from data, since the DER attempt may have moved p.
        BIO* bio = MemoryBio(data, length);
        p7 = bio != nullptr ? PEM_read_bio_PKCS7(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
    }
    ERR_clear_error();
    if (p7 == nullptr) return 1;
    STACK_OF(X509)* certSet = nullptr;
    STACK_OF(X509_CRL)* crlSet = nullptr;
    const int type = OBJ_obj2nid(p7->type);
    if (type == NID_pkcs7_signed && p7->d.sign != nullptr) {
        certSet = p7->d.sign->cert;
        crlSet = p7->d.sign->crl;
    } else if (type == NID_pkcs7_signedAndEnveloped && p7->d.signed_and_enveloped != nullptr) {
        certSet = p7->d.signed_and_enveloped->cert;
        crlSet = p7->d.signed_and_enveloped->crl;
    }
    while (sk_X509_num(certSet) > 0) certs.push_back(sk_X509_pop(certSet));
    while (crls != nullptr && sk_X509_CRL_num(crlSet) > 0) crls->push_back(sk_X509_CRL_pop(crlSet));
    PKCS7_free(p7);
    return 0;
}

// Opens a PKCS #12 store. Returns 0 on success, 1 when the data cannot be read and 2 when the
// password does not verify. On success the certificate, the key and the entries of cas belong to
// the caller.
int CertEngine_ReadP12CertData(const std::string& data, const std::string& password, void*& cert, void*& key,
                               std::vector<void*>& cas) {
    // Must live to the end of the function: checking, decrypting and decoding the keys all look up
    // their algorithms in the thread's default context, and older stores use ciphers from the
    // legacy provider.
    const LegacyAlgorithms legacy;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    PKCS12* p12 = data.empty() ? nullptr : d2i_PKCS12(nullptr, &p, long(data.size()));
    if (p12 == nullptr) {
        ERR_clear_error();
        return 1;
    }
    bool macOk = PKCS12_verify_mac(p12, password.c_str(), int(password.size())) == 1;
    // PKCS #12 derives different keys from an empty password and from none at all, and programs
    // write both. An empty password therefore counts as right if either verifies.
    if (!macOk && password.empty()) macOk = PKCS12_verify_mac(p12, nullptr, 0) == 1;
    if (!macOk) {
        PKCS12_free(p12);
        ERR_clear_error();
        return 2;
    }
    EVP_PKEY* pkey = nullptr;
    X509* found = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const bool parsed = PKCS12_parse(p12, password.c_str(), &pkey, &found, &chain) == 1;
    PKCS12_free(p12);
    ERR_clear_error();
    if (!parsed) return 1;
    // cert and key are set as a pair. Without a certificate both keep their former values and a
    // key that was found is released.
    if (found != nullptr) {
        cert = found;
        key = pkey;
    } else {
        EVP_PKEY_free(pkey);
    }
    while (sk_X509_num(chain) > 0) cas.push_back(sk_X509_pop(chain));
    sk_X509_free(chain);
    return 0;
}

// Tests the outer structure alone. No password is needed, so true does not mean that the contents
// can be decrypted.
bool CertEngine_IsP12CertData(const void* data, uint32_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    PKCS12* p12 = data != nullptr && length > 0 ? d2i_PKCS12(nullptr, &p, long(length)) : nullptr;
    PKCS12_free(p12);
    ERR_clear_error();
    return p12 != nullptr;
}
