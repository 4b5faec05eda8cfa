// The objects of tokens: handles, identifiers, the values read from the CSP
// for CKA_VALUE and CKA_GOSTR3411_PARAMS, template matching and the debug
// listing of a search template.
#include <string.h>

#include "util_funcs.h"
#include "zive_stuff.h"

namespace {

uint32_t g_objectSequence = 0;  // changed only under the exclusive module lock

// The three values that get_CKA_GOSTR3411_PARAMS returns, one for each mechanism hashOID2mechanism
// knows. They are handed out whole, with sizeof as the length.
const uint8_t kOid94[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};
const uint8_t kOid2012_256[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};
const uint8_t kOid2012_512[] = {0x06, 0x08, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03};

// The slot index isn't checked here, so callers pass a valid one and hold the module lock. Slots
// are held by pointer, so the reference survives growth of the slot vector, but not removal of the
// slot.
token_info& tokenOf(size_t slot) { return pkcs11.slots[slot]->token; }

}  // namespace

// ---- Attributes ----

void Attribute::set(CK_ATTRIBUTE_TYPE t, const void* data, CK_ULONG len) {
    type = t;
    length = len;
    hasValue = data != nullptr;
    if (hasValue) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        value.assign(p, p + len);
    } else {
        value.clear();
    }
}

void Attribute::clear() {
    type = 0;
    length = 0;
    hasValue = false;
    value.clear();
}

// Both sides need a value: two attributes without one are unequal even when their lengths agree.
bool Attribute::sameValue(const Attribute& other) const {
    return length == other.length && hasValue && other.hasValue && value == other.value;
}

// Keeps a copy of the caller's attribute, because the search goes on in later calls, when the
// caller's template may be gone.
void find_info::add_attribute(const CK_ATTRIBUTE& a) {
    Attribute copy;
    copy.set(a.type, a.pValue, a.ulValueLen);
    attrs.push_back(std::move(copy));
}

// Compares the whole text, so an OID that merely starts alike gives 0. Callers take 0 as
// "unknown".
CK_MECHANISM_TYPE hashOID2mechanism(const char* oid) {
    if (strcmp(oid, "1.2.643.2.2.30.1") == 0) return CKM_GOSTR3411;
    if (strcmp(oid, "1.2.643.7.1.1.2.2") == 0) return CKM_GOSTR3411_12_256;
    if (strcmp(oid, "1.2.643.7.1.1.2.3") == 0) return CKM_GOSTR3411_12_512;
    return 0;
}

// ---- Handles ----

st_object* add_st_object(st_object::type_t type, size_t slot, int32_t container) {
    token_info& t = tokenOf(slot);
    st_object* o = new st_object();
    o->type = type;
    o->container = container;
    size_t index = 0;
    while (index < t.objects.size() && t.objects[index] != nullptr) ++index;
    if (index == t.objects.size()) t.objects.push_back(nullptr);
    t.objects[index] = o;
    // The index in the low 12 bits, a module-wide sequence number above.
    uint32_t shifted = ++g_objectSequence << 12;
    // When the sequence reaches 0x100000, the shift pushes its only set bit out of the 32 bits.
    // Starting again at 1 keeps the upper part nonzero, so even the object at index 0 never gets
    // the handle 0, which PKCS#11 reserves as invalid.
    if (shifted == 0) {
        g_objectSequence = 1;
        shifted = 0x1000;
    }
    o->handle = uint32_t(index) | shifted;
    return o;
}

// Empties the place instead of erasing it. Erasing would shift the later objects, and the index
// inside their handles would no longer fit.
void remove_st_object(size_t slot, st_object* object) {
    if (object == nullptr) return;
    for (st_object*& entry : tokenOf(slot).objects) {
        if (entry == object) entry = nullptr;
    }
    delete object;
}

CK_RV object_handle_to_object(size_t slot, CK_OBJECT_HANDLE handle, st_object** object) {
    const std::vector<st_object*>& table = tokenOf(slot).objects;
    const size_t index = size_t(handle & 0xFFF);
    // The whole handle is compared, not just the index, so a stale one is refused: after 0x7001 is
    // removed and its place is reused as 0x9001, the index 1 still leads to an object but the
    // handles differ.
    if (handle == 0 || index >= table.size() || table[index] == nullptr || table[index]->handle != handle)
        return CKR_ARGUMENTS_BAD;
    *object = table[index];
    return CKR_OK;
}

// Finds only objects that belong to a container; keys made by callers have a container of -1 and
// are skipped. The result still belongs to the table, and null means that nothing matched.
st_object* st_object_find_by_id_(const std::vector<st_object*>& table, st_object::type_t type, const uint8_t* id,
                                 CK_ULONG idLen) {
    for (st_object* o : table) {
        if (o == nullptr || o->id == nullptr || o->container < 0 || o->type != type) continue;
        // The lengths are compared first, so memcmp never reads past the stored value.
        if (o->id->length == idLen && o->id->hasValue && memcmp(o->id->value.data(), id, idLen) == 0) return o;
    }
    return nullptr;
}

Provider obj_provider(size_t slot, const st_object* object) {
    // The negative index has to be caught before the cast below, which would turn -1 into a huge
    // container number.
    if (object->container < 0) return pkcs11.moduleProvider;
    return AcquireProvider(slot, size_t(object->container), 0);
}

void set_id_attr(st_object* object, const Provider& provider, const uint8_t* id, CK_ULONG idLen) {
    // The new identifier is built aside and moved into the object only once it has a value. If no
    // name can be read, the object keeps the id it had.
    auto fresh = std::make_unique<Attribute>();
    if (id != nullptr && idLen != 0) {
        fresh->set(CKA_ID, id, idLen);
        object->id = std::move(fresh);
        return;
    }
    // The container's name: fully qualified, else unique, else plain.
    for (DWORD param : {DWORD(PP_FQCN), DWORD(PP_UNIQUE_CONTAINER), DWORD(PP_CONTAINER)}) {
        uint8_t name[260];
        // Set afresh in every round, since the call writes to it and a failed try could leave a
        // different size for the next one.
        DWORD len = sizeof name;
        if (CAPI.CryptGetProvParam(provider.handle(), param, name, &len, 0)) {
            fresh->set(CKA_ID, name, len);
            object->id = std::move(fresh);
            return;
        }
    }
    pkcs11_log(1, LOG_ERROR, "set_id_attr(): failed to get ZIVE container name (CPGetProvParam returns 0x%x)",
               LGetLastError());
}

// Follows the PKCS#11 convention of asking twice. A null pValue only gets the length; a buffer
// that is too small gets CK_UNAVAILABLE_INFORMATION and an error, with nothing copied. For a value
// of 64 bytes, a buffer of 32 fails, and one of 100 succeeds with ulValueLen set to 64.
CK_RV set_attr_value(CK_ATTRIBUTE& attr, CK_ULONG length, const void* value) {
    if (attr.pValue != nullptr) {
        if (attr.ulValueLen < length) {
            attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            return CKR_BUFFER_TOO_SMALL;
        }
        if (length > 0) memcpy(attr.pValue, value, length);
    }
    attr.ulValueLen = length;
    return CKR_OK;
}

// ---- Values from the CSP ----

CK_RV get_CKA_VALUE(size_t slot, st_object* object, CK_ATTRIBUTE& attr) {
    // Private keys are turned away before the container is opened, so the request never reaches
    // the CSP.
    if (object->type == st_object::PRIVKEY) {
        attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_SENSITIVE;
    }
    const Provider p = obj_provider(slot, object);
    const Key key = AcquireKey(p, object);
    if (!key.isValid()) return CKR_FUNCTION_FAILED;
    // Comes after the validity check because mutex() reads through the key's data pointer, which
    // is null in an empty key. The lock covers both the size query and the read, and is released
    // before key is destroyed.
    basekit::ObjectLevelLockable::Lock guard(key.mutex());
    if (object->type == st_object::PUBKEY) {
        // The first export only asks for the size; the second fills the buffer and updates len, on
        // which the offsets below are based.
        DWORD len = 0;
        if (!CAPI.CryptExportKey(key.handle(), 0, PUBLICKEYBLOB, 0, nullptr, &len)) {
            pkcs11_log(1, LOG_ERROR, "get_CKA_VALUE(): failed to export ZIVE key (CPExportKey returns 0x%x)",
                       LGetLastError());
            return CKR_FUNCTION_FAILED;
        }
        std::vector<uint8_t> blob(len);
        if (!CAPI.CryptExportKey(key.handle(), 0, PUBLICKEYBLOB, 0, blob.data(), &len)) {
            pkcs11_log(1, LOG_ERROR, "get_CKA_VALUE(): failed to export ZIVE key (size = %d, CPExportKey returns 0x%x)",
                       int(len), LGetLastError());
            return CKR_FUNCTION_FAILED;
        }
        // The raw key follows the parameter SEQUENCE at offset 16.
        if (len < 18 || blob[16] != 0x30 || blob[17] > 0x78 || size_t(18) + blob[17] > len) return CKR_FUNCTION_FAILED;
        // The 18 are the 16 header bytes plus the tag and length byte of the SEQUENCE. With
        // blob[17] = 19 the key starts at 37, and a blob of 101 bytes leaves n = 64. The check
        // above has made sure that at doesn't pass len, so the subtraction can't wrap.
        const size_t at = 18 + blob[17], n = len - at;
        // Public keys of 256-bit and 512-bit GOST R 34.10 take 64 and 128 bytes. Another remainder
        // means the blob isn't laid out as expected.
        if (n != 64 && n != 128) return CKR_FUNCTION_FAILED;
        return set_attr_value(attr, n, blob.data() + at);
    }
    // Objects that are neither private nor public keys end up here and give the certificate stored
    // with the key.
    DWORD len = 0;
    if (!CAPI.CryptGetKeyParam(key.handle(), KP_CERTIFICATE, nullptr, &len, 0)) {
        pkcs11_log(1, LOG_ERROR, "get_CKA_VALUE(): failed to get ZIVE key parameter (CPGetKeyParam returns 0x%x)",
                   LGetLastError());
        return CKR_FUNCTION_FAILED;
    }
    std::vector<uint8_t> der(len);
    if (!CAPI.CryptGetKeyParam(key.handle(), KP_CERTIFICATE, der.data(), &len, 0)) {
        pkcs11_log(1, LOG_ERROR,
                   "get_CKA_VALUE(): failed to get ZIVE key parameter (size = %d, CPGetKeyParam returns 0x%x)",
                   int(len), LGetLastError());
        return CKR_FUNCTION_FAILED;
    }
    return set_attr_value(attr, len, der.data());
}

bool object_key_oid(size_t slot, st_object* object, DWORD param, const char* place, const char* what,
                    char (&oid)[260]) {
    const Provider p = obj_provider(slot, object);
    const Key key = AcquireKey(p, object);
    if (!key.isValid()) return false;
    memset(oid, 0, sizeof oid);
    // One byte less than the buffer, which was zeroed before, so the text stays terminated even
    // when the CSP fills all 259 bytes.
    DWORD len = sizeof oid - 1;
    basekit::ObjectLevelLockable::Lock guard(key.mutex());
    if (!CAPI.CryptGetKeyParam(key.handle(), param, reinterpret_cast<BYTE*>(oid), &len, 0)) {
        pkcs11_log(1, LOG_ERROR, "%s(): failed to get %s (error 0x%x)", place, what, LGetLastError());
        return false;
    }
    return true;
}

CK_RV get_CKA_GOSTR3411_PARAMS(size_t slot, st_object* object, CK_ATTRIBUTE& attr) {
    char oid[260];
    if (!object_key_oid(slot, object, KP_HASHOID, "get_CKA_GOSTR3411_PARAMS", "hash OID", oid))
        return CKR_FUNCTION_FAILED;
    // The hash OID goes through the mechanism to the encoded form. An OID that hashOID2mechanism
    // doesn't know gives 0 and ends in the default branch as a failure.
    switch (hashOID2mechanism(oid)) {
        case CKM_GOSTR3411: return set_attr_value(attr, sizeof kOid94, kOid94);
        case CKM_GOSTR3411_12_256: return set_attr_value(attr, sizeof kOid2012_256, kOid2012_256);
        case CKM_GOSTR3411_12_512: return set_attr_value(attr, sizeof kOid2012_512, kOid2012_512);
        default: return CKR_FUNCTION_FAILED;
    }
}

// ---- Matching ----

namespace {

// An object outside every container, or with an index past the end of the list, counts as not
// hidden.
bool inHiddenContainer(size_t slot, const st_object* o) {
    const token_info& t = tokenOf(slot);
    return o->container >= 0 && size_t(o->container) < t.containers.size() && t.containers[size_t(o->container)].hidden;
}

// A null id means that the template asks for none, so everything passes. If one is asked for, an
// object without an id fails.
bool sameId(const st_object* o, const Attribute* id) {
    return id == nullptr || (o->id != nullptr && o->id->sameValue(*id));
}

}  // namespace

// Collects what the template asks for, then tests the object by class. An empty template matches
// every object outside hidden containers, while a template with attributes needs a usable
// CKA_CLASS. The handle is written only when the result is true.
bool match_attributes_handle(CK_OBJECT_HANDLE* handle, size_t slot, st_object* object, const find_info& tmpl) {
    const bool hidden = inHiddenContainer(slot, object);
    if (tmpl.attrs.empty()) {
        if (hidden) return false;
        *handle = object->handle;
        return true;
    }
    bool haveClass = false;
    CK_OBJECT_CLASS cls = 0;
    const Attribute* value = nullptr;
    const Attribute* id = nullptr;
    for (const Attribute& a : tmpl.attrs) {
        switch (a.type) {
            case CKA_CLASS:
                // A class of the wrong size is treated as not given, which ends in no match
                // further down. The bytes are copied out with memcpy because the vector holds them
                // untyped.
                if (a.hasValue && a.length == sizeof(CK_OBJECT_CLASS)) {
                    memcpy(&cls, a.value.data(), sizeof cls);
                    haveClass = true;
                }
                break;
            case CKA_VALUE: value = &a; break;
            case CKA_KEY_TYPE: {
                // The host's CK_KEY_TYPE holds the value.
                CK_KEY_TYPE kt = 0;
                if (!a.hasValue || a.length != sizeof kt) return false;
                memcpy(&kt, a.value.data(), sizeof kt);
                if (kt != CKK_GOSTR3410_512 && kt != CKK_GOSTR3410) return false;
                break;
            }
            // Search by subject isn't supported, so a template that has one matches nothing.
            case CKA_SUBJECT: return false;
            // An empty id counts as not given. The pointer leads into the template, which outlives
            // this call.
            case CKA_ID: id = a.hasValue && a.length != 0 ? &a : nullptr; break;
            default: break;
        }
    }
    // Objects in hidden containers are found only by someone who names both an id and the public
    // or private key class. A search by class alone, or for a certificate, passes them over.
    if (hidden && (id == nullptr || !haveClass || (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY))) return false;
    if (!haveClass) return false;
    switch (cls) {
        case CKO_PUBLIC_KEY: {
            if (object->type != st_object::PUBKEY) return false;
            const Provider p = obj_provider(slot, object);
            const Key key = AcquireKey(p, object);
            if (!key.isValid()) return false;
            DWORD len = 0;
            const token_info& t = tokenOf(slot);
            // Takes the place of the container record for keys outside every container. It is
            // declared here so that it lives as long as the reference c that may be bound to it.
            container_info none;
            const container_info& c = object->container >= 0 ? t.containers[size_t(object->container)] : none;
            // Asked without a buffer, this gives the size for the comparison below and also drops
            // objects whose key can't be exported, even when the template has no CKA_VALUE.
            if (!ExportPublicKey(p, key, nullptr, &len, c)) return false;
            if (!sameId(object, id)) return false;
            if (value != nullptr) {
                std::vector<uint8_t> blob(len);
                if (!ExportPublicKey(p, key, blob.data(), &len, c) || len < 16) return false;
                uint32_t bits;
                // The bit length sits at offset 12 of the blob, hence the check for at least 16
                // bytes. For 512 bits n is 64, and the last 64 bytes of the blob are compared with
                // the template. Testing n against len keeps len - n from wrapping.
                memcpy(&bits, blob.data() + 12, 4);
                const size_t n = bits / 8;
                if (!value->hasValue || value->length != n || n > len ||
                    memcmp(blob.data() + len - n, value->value.data(), n) != 0)
                    return false;
            }
            break;
        }
        case CKO_PRIVATE_KEY:
            // Matched on the object record alone, without opening the container or its key.
            if (object->type != st_object::PRIVKEY || !sameId(object, id)) return false;
            break;
        case CKO_CERTIFICATE: {
            if (object->type != st_object::CERT) return false;
            const Provider p = obj_provider(slot, object);
            const Key key = AcquireKey(p, object);
            if (!key.isValid()) return false;
            DWORD len = 0;
            // Only the size is requested: success shows that the key has a certificate, and its
            // content isn't needed here.
            if (!CAPI.CryptGetKeyParam(key.handle(), KP_CERTIFICATE, nullptr, &len, 0)) {
                pkcs11_log(1, LOG_ERROR,
                           "match_attributes_handle(): failed to get ZIVE key parameter (CPGetKeyParam returns 0x%x)",
                           LGetLastError());
                return false;
            }
            if (!sameId(object, id)) return false;
            break;
        }
        default: return false;
    }
    *handle = object->handle;
    return true;
}

void print_attributes(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
    pkcs11_log(3, LOG_INFO, "find objects: attrs: %lu\n", count);
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = attrs[i];
        switch (a.type) {
            case CKA_CLASS: {
                // The template comes straight from the caller, so size and pointer are checked
                // before anything is read from it.
                if (a.ulValueLen != sizeof(CK_OBJECT_CLASS) || a.pValue == nullptr) {
                    pkcs11_log(3, LOG_ERROR, "  type: class attribute wrong length");
                    break;
                }
                CK_OBJECT_CLASS c;
                memcpy(&c, a.pValue, sizeof c);
                static const char* const names[] = {nullptr,      "certificate", "public key",       "private key",
                                                    "secret key", nullptr,       "domain parameters"};
                // The class number is the index into names, so 3 prints "private key". The range
                // check has to come first, and the null entries as well as numbers from 7 up are
                // printed in hex.
                if (c < 7 && names[c] != nullptr) {
                    pkcs11_log(3, LOG_INFO, "  type: class %s", names[c]);
                } else {
                    pkcs11_log(3, LOG_INFO, "  type: [class %lx]", c);
                }
                break;
            }
            case CKA_TOKEN:
                if (a.ulValueLen == 1 && a.pValue != nullptr) {
                    pkcs11_log(3, LOG_INFO, "  type: token: %s", *static_cast<CK_BBOOL*>(a.pValue) ? "TRUE" : "FALSE");
                } else {
                    pkcs11_log(3, LOG_ERROR, "  type: token attribute wrong length");
                }
                break;
            // From here on only the kind of attribute is logged and never its value, so labels,
            // ids and key material stay out of the log.
            case CKA_PRIVATE: pkcs11_log(3, LOG_INFO, "  type: private"); break;
            case CKA_LABEL: pkcs11_log(3, LOG_INFO, "  type: label"); break;
            case CKA_APPLICATION: pkcs11_log(3, LOG_INFO, "  type: application"); break;
            case CKA_VALUE: pkcs11_log(3, LOG_INFO, "  type: value"); break;
            case CKA_ID: pkcs11_log(3, LOG_INFO, "  type: id"); break;
            default: pkcs11_log(3, LOG_INFO, "  type: [unknown 0x%08lx]", a.type); break;
        }
        pkcs11_log(3, LOG_INFO, "\n");
    }
}
