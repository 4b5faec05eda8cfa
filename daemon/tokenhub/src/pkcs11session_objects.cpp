// Certificates, CRLs and preshared keys stored on tokens.
#include "hexcodec.h"
#include "pkcs11provider.h"
#include "pkcs11session.h"
#include "pkcs11token.h"
#include "session_internal.h"
#include "strbuf.h"
#include "tokenhub.h"

namespace PKCS11 {

namespace {

const char OBJ_CRL_LABEL[] = "CRL object";
const char OBJ_PRESHARED_KEY_LABEL[] = "preshared key";
const char kCertLabel[] = "certificate";
const char kApplication[] = "tunneld";
const char kOwnModuleManufacturer[] = "DUNRO-PLUS";

// A module that keeps refusing after successful logins would otherwise loop for ever.
const int kMaxLoginRetries = 3;

std::string Text(const char* literal) { return std::string(literal); }

void LabelledDataObjectHead(AttrTemplate& t, bool isPrivate, const std::string& label) {
    t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, isPrivate).Bool(CKA_MODIFIABLE, false);
    t.Bytes(CKA_APPLICATION, Text(kApplication)).Bytes(CKA_LABEL, label);
}

void DataObjectHead(AttrTemplate& t, bool isPrivate, const char* label, const std::string& id) {
    LabelledDataObjectHead(t, isPrivate, Text(label));
    t.Bytes(CKA_ID, id);
}

// PKCS#11 gives data objects no CKA_ID, and modules that keep to it (SoftHSM2)
// refuse one. There a preshared key is kept with its name in the label
// instead; both forms are looked up, and the id form is tried first since
// tokens holding keys already rely on it.
const char kPresharedKeyNamePrefix[] = "preshared key:";

std::string NamedPresharedKeyLabel(const std::string& id) { return Text(kPresharedKeyNamePrefix) + id; }

void NamedPresharedKeyHead(AttrTemplate& t, bool isPrivate, const std::string& id) {
    LabelledDataObjectHead(t, isPrivate, NamedPresharedKeyLabel(id));
}

// The public data objects of this application whose label begins with the
// prefix, each with the rest of its label.
std::vector<std::pair<CK_OBJECT_HANDLE, std::string>> PublicObjectsByLabelPrefix(const TokenSession::PrivateData& d,
                                                                                 const char* prefix, CK_RV& rv) {
    AttrTemplate t;
    t.Ulong(CKA_CLASS, CKO_DATA).Bytes(CKA_APPLICATION, Text(kApplication)).Bool(CKA_PRIVATE, false);
    const std::string head = prefix;
    std::vector<std::pair<CK_OBJECT_HANDLE, std::string>> found;
    for (CK_OBJECT_HANDLE object : FindAllObjects(d, t, rv)) {
        std::string label;
        if (!ReadAttribute(d, object, CKA_LABEL, label) || label.size() <= head.size()) continue;
        if (label.compare(0, head.size(), head) == 0) found.emplace_back(object, label.substr(head.size()));
    }
    return found;
}

// Every data object with the label; a failed search or destruction is the result.
CK_RV DestroyDataObjectsByLabel(const TokenSession::PrivateData& d, const std::string& label) {
    AttrTemplate t;
    t.Ulong(CKA_CLASS, CKO_DATA).Bytes(CKA_LABEL, label);
    CK_RV rv = CKR_OK;
    const std::vector<CK_OBJECT_HANDLE> found = FindAllObjects(d, t, rv);
    for (CK_OBJECT_HANDLE object : found) {
        const CK_RV destroyed = d.functions->C_DestroyObject(d.session, object);
        if (destroyed == CKR_OK) continue;
        d.LogError("C_DestroyObject", destroyed);
        if (rv == CKR_OK) rv = destroyed;
    }
    return rv;
}

// The preshared key's part (public or private) in either form, the id form
// first; `byIdCount` receives how many are of the id form.
std::vector<CK_OBJECT_HANDLE> FindPresharedKeyParts(const TokenSession::PrivateData& d, const std::string& id,
                                                    const bool* isPrivate, CK_RV& rv, size_t* byIdCount = nullptr) {
    AttrTemplate byId;
    byId.Ulong(CKA_CLASS, CKO_DATA).Bytes(CKA_LABEL, Text(OBJ_PRESHARED_KEY_LABEL));
    if (isPrivate != nullptr) byId.Bool(CKA_PRIVATE, *isPrivate);
    byId.Bytes(CKA_ID, id);
    std::vector<CK_OBJECT_HANDLE> found = FindAllObjects(d, byId, rv);
    if (byIdCount != nullptr) *byIdCount = found.size();
    if (rv != CKR_OK) return found;
    AttrTemplate byLabel;
    byLabel.Ulong(CKA_CLASS, CKO_DATA).Bytes(CKA_LABEL, NamedPresharedKeyLabel(id));
    if (isPrivate != nullptr) byLabel.Bool(CKA_PRIVATE, *isPrivate);
    for (CK_OBJECT_HANDLE object : FindAllObjects(d, byLabel, rv)) found.push_back(object);
    return found;
}

// The value of the key's private part through a remembered handle, read only
// while the object there still matches the search for that part: a private
// data object with the key's label (and id). Any failure or difference reads
// as a miss, and the caller searches the token. One call where the value fits
// the first guess: a module may read the object from its store at each call.
bool ReadHintedPresharedKey(const TokenSession::PrivateData& d, const std::string& id,
                            const Token::PresharedKeyHint& hint, secret::String& value) {
    const size_t kValueGuess = 256;
    const std::string label = hint.named ? NamedPresharedKeyLabel(id) : Text(OBJ_PRESHARED_KEY_LABEL);
    CK_OBJECT_CLASS cls = ~CK_OBJECT_CLASS(0);
    CK_BBOOL isPrivate = CK_FALSE;
    std::string readLabel(label.size(), '\0'), readId(id.size(), '\0'), readValue(kValueGuess, '\0');
    auto buffer = [](std::string& s) -> void* { return s.empty() ? nullptr : &s[0]; };
    std::vector<CK_ATTRIBUTE> attrs = {{CKA_CLASS, &cls, sizeof cls},
                                       {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
                                       {CKA_LABEL, buffer(readLabel), readLabel.size()},
                                       {CKA_VALUE, buffer(readValue), readValue.size()}};
    if (!hint.named) attrs.push_back({CKA_ID, buffer(readId), readId.size()});
    CK_ATTRIBUTE& valueAttr = attrs[3];
    CK_RV rv = d.functions->C_GetAttributeValue(d.session, hint.handle, attrs.data(), attrs.size());
    if (rv == CKR_BUFFER_TOO_SMALL && valueAttr.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
        // A longer value: read with the two-call rule.
        std::string longer;
        if (ReadAttribute(d, hint.handle, CKA_VALUE, longer, &rv)) {
            secret::wipe(readValue);
            readValue.swap(longer);
            valueAttr.ulValueLen = readValue.size();
            rv = CKR_OK;
        }
    }
    // A longer label or id than the key's is too small for its buffer: not the key's.
    const bool same = rv == CKR_OK && cls == CKO_DATA && isPrivate == CK_TRUE && attrs[2].ulValueLen == label.size() &&
                      readLabel == label && (hint.named || (attrs[4].ulValueLen == id.size() && readId == id)) &&
                      valueAttr.ulValueLen <= readValue.size();
    if (same) value.assign(std::string_view(readValue.data(), valueAttr.ulValueLen));
    secret::wipe(readValue);
    return same;
}

// Creates the key's two parts from the heads; the public part is removed
// again when the private one fails. The public part's result is in rv.
bool CreatePresharedKeyParts(const TokenSession::PrivateData& d, AttrTemplate& pub, AttrTemplate& priv,
                             const secret::String& value, CK_RV& rv) {
    CK_OBJECT_HANDLE pubObject = CK_INVALID_HANDLE;
    rv = d.functions->C_CreateObject(d.session, pub.data(), pub.size(), &pubObject);
    if (rv != CKR_OK) return false;
    priv.Bytes(CKA_VALUE, value.data(), value.size());
    CK_OBJECT_HANDLE privObject = CK_INVALID_HANDLE;
    const CK_RV privRv = d.functions->C_CreateObject(d.session, priv.data(), priv.size(), &privObject);
    if (privRv == CKR_OK) return true;
    d.LogError("C_CreateObject", privRv);
    d.functions->C_DestroyObject(d.session, pubObject);
    return false;
}

// The broken-down time of the own module's vendor attribute, as cert_time64_t.
uint64_t PrivateKeyNotAfter(const TokenSession::PrivateData& d, CK_OBJECT_HANDLE object) {
    int32_t tm[11] = {};
    tm[0] = -1;
    CK_ATTRIBUTE attr{kAttrPrivateKeyNotAfter, tm, sizeof tm};
    const uint64_t none = ~uint64_t(0);
    if (d.functions->C_GetAttributeValue(d.session, object, &attr, 1) != CKR_OK) return none;
    const uint32_t sec = uint32_t(tm[0]), min = uint32_t(tm[1]), hour = uint32_t(tm[2]), day = uint32_t(tm[3]),
                   mon = uint32_t(tm[4]);
    const int32_t years = tm[5];
    if (years <= 0 || mon > 11 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return none;
    const uint64_t year = uint64_t(years) + 1900;
    if (year > 0xFFFFFF) return none;
    return (year << 40) | (uint64_t(mon) << 32) | (uint64_t(day) << 24) | (uint64_t(hour) << 16) |
           (uint64_t(min) << 8) | uint64_t(sec);
}

std::string HexId(const std::string& id) {
    strbuf_out_t<512> text;
    text.hex(id.data(), static_cast<unsigned>(id.size()));
    return text.c_str();
}

// CRLs on the modules that refuse CKA_ID on data objects: the CRL's id, which
// is binary, follows the label in hexadecimal.
const char kCrlIdPrefix[] = "CRL object:";

std::string CrlLabelWithId(const std::string& id) { return Text(kCrlIdPrefix) + HexId(id); }

// The id that a label's hexadecimal part names; false for anything else.
bool CrlIdOfHex(const std::string& hex, std::string& id) {
    // Only the upper-case digits that HexId writes.
    for (char c : hex)
        if (c >= 'a' && c <= 'f') return false;
    return hexcodec::decode(hex, id);
}

// Every object of the class (and label) with the id. Unlike a plain search,
// a failed search or a failed destruction is reported, never taken for success.
CK_RV DeleteObjectsByIdAndLabel(const TokenSession::PrivateData& d, CK_OBJECT_CLASS cls, const std::string& id,
                                const char* label) {
    AttrTemplate t;
    t.Ulong(CKA_CLASS, cls).Bytes(CKA_ID, id);
    if (label != nullptr) t.Bytes(CKA_LABEL, Text(label));
    CK_RV searchRv = CKR_OK;
    const std::vector<CK_OBJECT_HANDLE> found = FindAllObjects(d, t, searchRv);
    CK_RV result = searchRv;
    for (CK_OBJECT_HANDLE object : found) {
        const CK_RV rv = d.functions->C_DestroyObject(d.session, object);
        if (rv == CKR_OK) continue;
        std::string message = "object ";
        if (label != nullptr) message += std::string("label: ") + label + ", ";
        message += "id: " + HexId(id);
        d.logger->LogError(0, d.Line("C_DestroyObject").c_str(), rv, message.c_str());
        if (result == CKR_OK) result = rv;
    }
    return result;
}

}  // namespace

bool TokenSession::CreateCertObject(const CertObject& cert, const std::string& subject, const secret::String* pin) {
    Manager& manager = Manager::Instance();
    Token* token = d.token;
    const bool trustCapable = token->info.trustCapable;
    const bool soLogin = trustCapable && cert.trusted;
    if (soLogin) {
        // Only the security officer may set CKA_TRUSTED.
        soLoginFailed = !manager.RequestTokenPasswordAndLogin(token, true, pin, *d.logger);
        if (soLoginFailed) return false;
    }
    CK_RV rv = CKR_OK;
    for (int attempt = 0;; ++attempt) {
        {
            SessionOp op(d);
            if (!trustCapable && cert.trusted) {
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
            } else {
                AttrTemplate t;
                t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
                t.Bool(CKA_PRIVATE, false).Bool(CKA_MODIFIABLE, false).Bytes(CKA_LABEL, Text(kCertLabel));
                t.Bytes(CKA_ID, cert.id).Bytes(CKA_SUBJECT, subject).Bytes(CKA_VALUE, cert.value);
                if (trustCapable) {
                    t.Ulong(CKA_CERTIFICATE_CATEGORY, cert.category).Bool(CKA_TRUSTED, cert.trusted);
                }
                CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
                rv = d.functions->C_CreateObject(d.session, t.data(), t.size(), &object);
                if (rv != CKR_OK) d.LogError("C_CreateObject", rv);
            }
        }
        if (rv == CKR_USER_NOT_LOGGED_IN && !soLogin && attempt < kMaxLoginRetries) {
            if (manager.RequestTokenPasswordAndLogin(token, false, pin, *d.logger)) continue;
            userLoginFailed = true;
            return false;
        }
        break;
    }
    if (soLogin) token->Logout(d.logger);
    return rv == CKR_OK;
}

bool TokenSession::CreateCRLObject(const CRLObject& crl) {
    SessionOp op(d);
    AttrTemplate t;
    DataObjectHead(t, false, OBJ_CRL_LABEL, crl.id);
    t.Bytes(CKA_VALUE, crl.value);
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_RV rv = d.functions->C_CreateObject(d.session, t.data(), t.size(), &object);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
        AttrTemplate withoutId;
        LabelledDataObjectHead(withoutId, false, CrlLabelWithId(crl.id));
        withoutId.Bytes(CKA_VALUE, crl.value);
        rv = d.functions->C_CreateObject(d.session, withoutId.data(), withoutId.size(), &object);
    }
    if (rv != CKR_OK) d.LogError("C_CreateObject", rv);
    return rv == CKR_OK;
}

bool TokenSession::CreatePresharedKeyObject(const PresharedKeyObject& key) {
    SessionOp op(d);
    d.token->ForgetPresharedKeys();
    // A second key of the same name would make the name ambiguous: refuse it.
    CK_RV searchRv = CKR_OK;
    const std::vector<CK_OBJECT_HANDLE> found = FindPresharedKeyParts(d, key.id, nullptr, searchRv);
    if (searchRv != CKR_OK) return false;
    if (!found.empty()) {
        d.LogError("CreatePresharedKeyObject: preshared key already exists", CKR_FUNCTION_FAILED);
        return false;
    }
    AttrTemplate pub, priv;
    DataObjectHead(pub, false, OBJ_PRESHARED_KEY_LABEL, key.id);
    DataObjectHead(priv, true, OBJ_PRESHARED_KEY_LABEL, key.id);
    CK_RV rv = CKR_OK;
    if (CreatePresharedKeyParts(d, pub, priv, key.value, rv)) return true;
    if (rv == CKR_OK) return false;  // the private part failed, logged
    if (rv != CKR_ATTRIBUTE_TYPE_INVALID) {
        d.LogError("C_CreateObject", rv);
        return false;
    }
    AttrTemplate namedPub, namedPriv;
    NamedPresharedKeyHead(namedPub, false, key.id);
    NamedPresharedKeyHead(namedPriv, true, key.id);
    if (CreatePresharedKeyParts(d, namedPub, namedPriv, key.value, rv)) return true;
    if (rv != CKR_OK) d.LogError("C_CreateObject", rv);
    return false;
}

bool TokenSession::TestCreatePresharedKeyObject() { return (d.token->extFlags & 0x2) == 0; }

bool TokenSession::GetPresharedKeyPrivateData(const std::string& id, secret::String& value) {
    SessionOp op(d);
    // Every IKE SA authenticated by the key reads it; a search refreshes each
    // object of the token from the module's store.
    Token::PresharedKeyHint hint;
    if (d.token->FindPresharedKeyHint(id, hint)) {
        if (ReadHintedPresharedKey(d, id, hint, value)) return true;
        d.token->ForgetPresharedKey(id);
    }
    const bool isPrivate = true;
    CK_RV rv = CKR_OK;
    size_t byIdCount = 0;
    const std::vector<CK_OBJECT_HANDLE> found = FindPresharedKeyParts(d, id, &isPrivate, rv, &byIdCount);
    if (found.empty()) return false;
    std::string read;  // the attribute reader's buffer
    secret::WipeOnExit wipedRead(read);
    if (!ReadAttribute(d, found.front(), CKA_VALUE, read, &rv)) {
        d.LogError("C_GetAttributeValue", rv);
        return false;
    }
    value.assign(read);
    hint.handle = found.front();
    hint.named = byIdCount == 0;
    d.token->RememberPresharedKey(id, hint);
    return true;
}

void TokenSession::EnumCertificates(std::vector<CertObject>& list) {
    SessionOp op(d);
    const bool ownModule = d.token->info.manufacturerID == kOwnModuleManufacturer;
    AttrTemplate certs;
    certs.Ulong(CKA_CLASS, CKO_CERTIFICATE);
    CK_RV rv = CKR_OK;
    for (CK_OBJECT_HANDLE object : FindAllObjects(d, certs, rv)) {
        CertObject entry;
        if (!ReadAttribute(d, object, CKA_ID, entry.id) || !ReadAttribute(d, object, CKA_VALUE, entry.value)) continue;
        CK_ULONG category = 0;
        CK_ATTRIBUTE cat{CKA_CERTIFICATE_CATEGORY, &category, sizeof category};
        if (d.functions->C_GetAttributeValue(d.session, object, &cat, 1) != CKR_OK) category = 0;
        CK_BBOOL trusted = CK_FALSE;
        CK_ATTRIBUTE tr{CKA_TRUSTED, &trusted, sizeof trusted};
        entry.trusted = d.functions->C_GetAttributeValue(d.session, object, &tr, 1) == CKR_OK && trusted == 1;
        entry.category = static_cast<uint32_t>(category);
        if (ownModule && category <= 1) entry.privateKeyNotAfter = PrivateKeyNotAfter(d, object);
        list.push_back(entry);
    }
    const size_t certCount = list.size();
    AttrTemplate keys;
    keys.Ulong(CKA_CLASS, CKO_PUBLIC_KEY);
    const std::vector<CK_OBJECT_HANDLE> found = FindAllObjects(d, keys, rv);
    for (CK_OBJECT_HANDLE object : found) {
        std::string id;
        (void)ReadAttribute(d, object, CKA_ID, id);  // an object without an id has an empty one
        bool hasCert = false;
        for (size_t i = 0; i < certCount && !hasCert; ++i) hasCert = list[i].id == id;
        if (hasCert) continue;
        CertObject entry;
        entry.id = id;
        entry.category = 333;
        entry.keyAlg = pkcs11_get_key_alg_from_object_(d, object);
        list.push_back(entry);
    }
}

void TokenSession::EnumPresharedKeys(std::vector<PresharedKeyObject>& list) {
    SessionOp op(d);
    AttrTemplate t;
    t.Ulong(CKA_CLASS, CKO_DATA).Bytes(CKA_LABEL, Text(OBJ_PRESHARED_KEY_LABEL)).Bool(CKA_PRIVATE, false);
    CK_RV rv = CKR_OK;
    for (CK_OBJECT_HANDLE object : FindAllObjects(d, t, rv)) {
        PresharedKeyObject entry;
        if (ReadAttribute(d, object, CKA_ID, entry.id)) list.push_back(entry);
    }
    for (const auto& named : PublicObjectsByLabelPrefix(d, kPresharedKeyNamePrefix, rv)) {
        PresharedKeyObject entry;
        entry.id = named.second;
        list.push_back(entry);
    }
}

void TokenSession::EnumCRLs(std::vector<CRLObject>& list) {
    SessionOp op(d);
    AttrTemplate t;
    t.Ulong(CKA_CLASS, CKO_DATA).Bytes(CKA_LABEL, Text(OBJ_CRL_LABEL));
    CK_RV rv = CKR_OK;
    for (CK_OBJECT_HANDLE object : FindAllObjects(d, t, rv)) {
        CRLObject entry;
        if (ReadAttribute(d, object, CKA_ID, entry.id) && ReadAttribute(d, object, CKA_VALUE, entry.value)) {
            list.push_back(entry);
        }
    }
    for (const auto& named : PublicObjectsByLabelPrefix(d, kCrlIdPrefix, rv)) {
        CRLObject entry;
        if (CrlIdOfHex(named.second, entry.id) && ReadAttribute(d, named.first, CKA_VALUE, entry.value))
            list.push_back(entry);
    }
}

bool TokenSession::DeleteCertObject(const std::string& id) {
    SessionOp op(d);
    return DeleteObjectsByIdAndLabel(d, CKO_CERTIFICATE, id, nullptr) == CKR_OK;
}
bool TokenSession::DeletePubKeyObject(const std::string& id) {
    SessionOp op(d);
    return DeleteObjectsByIdAndLabel(d, CKO_PUBLIC_KEY, id, nullptr) == CKR_OK;
}
bool TokenSession::DeletePrivKeyObject(const std::string& id) {
    SessionOp op(d);
    d.token->ForgetPrivateKey(id);
    return DeleteObjectsByIdAndLabel(d, CKO_PRIVATE_KEY, id, nullptr) == CKR_OK;
}
bool TokenSession::DeleteCRLObject(const std::string& id) {
    SessionOp op(d);
    if (DeleteObjectsByIdAndLabel(d, CKO_DATA, id, OBJ_CRL_LABEL) != CKR_OK) return false;
    return DestroyDataObjectsByLabel(d, CrlLabelWithId(id)) == CKR_OK;
}
bool TokenSession::DeletePresharedKeyObject(const std::string& id) {
    SessionOp op(d);
    d.token->ForgetPresharedKeys();
    if (DeleteObjectsByIdAndLabel(d, CKO_DATA, id, OBJ_PRESHARED_KEY_LABEL) != CKR_OK) return false;
    // The form named by its label.
    return DestroyDataObjectsByLabel(d, NamedPresharedKeyLabel(id)) == CKR_OK;
}

}  // namespace PKCS11
