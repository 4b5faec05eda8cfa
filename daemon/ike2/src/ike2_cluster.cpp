// The IKEv2 fields of the cluster record.
#include "ike2/ike2_cluster.h"

#include <stdio.h>

#include "cp/cryptofront.h"
#include "ike/ike_alg.h"
#include "ike/ike_log.h"
#include "ike/ike_sa.h"
#include "ike2/ike2_crypto.h"
#include "ike2/ike2_window.h"

namespace {

// A key field: its record tags (attribute word at tag + 0x800) and name.
struct KeyField {
    uint16_t tag;
    const char* name;
    unsigned kind;  // Ike2Crypto::importKey's
};
// Export and import both walk this table, so a tag changed here changes on both sides. SK_e0, for
// example, has its bytes at 0xA085 and its attribute word at 0xA885.
const KeyField kKeys[] = {
    {0xA082, "SK_d", 0}, {0xA083, "SK_a0", 1}, {0xA084, "SK_a1", 2}, {0xA085, "SK_e0", 3}, {0xA086, "SK_e1", 4}};

// The kinds are those of kKeys; the default stands for kind 4, so a new kind needs a case of its
// own.
Ike2KeyCopy& copyOf(Ike2Crypto& k, unsigned kind) {
    switch (kind) {
        case 0: return k.rawD;
        case 1: return k.rawA[0];
        case 2: return k.rawA[1];
        case 3: return k.rawE[0];
        default: return k.rawE[1];
    }
}

// The key length a key field must have (0: any, the algorithm is unknown).
uint32_t keyLength(const Ike2Crypto& k, unsigned kind) {
    if (kind == 0) return ikeCryptoKeyLen(k.prf);
    // Without a separate integrity algorithm the result is 0, which makes importKeys skip its
    // length check.
    if (kind <= 2) return k.integrity != 0 ? ikeCryptoKeyLen(k.integrity) : 0;
    return ikeCryptoKeyLen(k.cipher);
}

// Writes a pair of records, the attribute word at tag + 0x800 and the bytes at tag. The QCD token
// uses this layout too, which is why the import reads its word at 0xA81E.
void writeData(IkeSaStorageExport& out, uint16_t tag, const Ike2KeyCopy& d, const char* name) {
    out.setUint((uint16_t)(tag + 0x800), d.attribute, (const char*)nullptr);
    out.setData(tag, d.bytes.data(), (uint32_t)d.bytes.size(), name);
}

// Indexed like the mids arrays of export and import; the three orders must stay the same.
const char* const kMidNames[6] = {"Left MID margin (initiator)",  "Left MID margin (responder)",
                                  "Right MID margin (initiator)", "Right MID margin (responder)",
                                  "MID window size (initiator)",  "MID window size (responder)"};

void failed(IkeSa* sa, const char* text) {
    if (sa->logLevel() >= 1 && ikeLogger != nullptr)
        ikeLogger->logEvent(sa->logIdent(), IKE_ARG_STR, LOG_MSG_IKE_SA_SYNCHRONIZATION_FAILED, text);
}
void invalidField(IkeSa* sa, const char* name) {
    char text[96];
    snprintf(text, sizeof text, "Invalid sync message (invalid field <%s>)", name);
    failed(sa, text);
}

// One field read: 1 present, 0 absent (logged), -1 malformed (logged).
template <typename T>
int readUint(IkeSaStorageImport& in, uint16_t tag, T& value, const char* name, IkeSa* sa, bool& absent) {
    uint32_t error = 0;
    T v{};
    // getUint reports absence by its return value and a malformed field through error. An absent
    // field only raises the caller's absent flag and lets the import go on.
    if (!in.getUint(tag, v, error)) {
        sa->noField(name);
        absent = true;
        return 0;
    }
    if (error != 0) {
        invalidField(sa, name);
        return -1;
    }
    // The caller's value is written only on success, so a default placed there survives an absent
    // or malformed field.
    value = v;
    return 1;
}

}  // namespace

// The whole record includes the message-ID fields, the MID section consists of them alone, and any
// other section adds nothing and still returns true.
bool ike2ExportFields(unsigned short section, IkeSaStorageExport& out, const Ike2ClusterFields& f) {
    if (section == IKE2_SYNC_WHOLE) {
        out.setUint((uint16_t)0xA001, *f.preferredDh, "Preferred DH Group");
        out.setUint((uint16_t)0xA002, *f.reauthTime, "Reauthentication time");
        writeData(out, 0xA01E, *f.qcdToken, "Peer QCD Token");
        out.setUint((uint16_t)0xA080, f.keys->icvLen, "ICV len");
        out.setUint((uint16_t)0xA081, f.keys->ivLen, "IV len");
        for (const KeyField& k : kKeys) writeData(out, k.tag, copyOf(*f.keys, k.kind), k.name);
    } else if (section != IKE2_SYNC_MID) {
        return true;
    }
    // Initiator and responder alternate: 0 and 1 are left margins, 2 and 3 right margins, 4 and 5
    // sizes, at tags 0xA040 to 0xA045. The import picks them by these indexes.
    const uint32_t mids[6] = {f.initiator->left(),  f.responder->left(), f.initiator->right(),
                              f.responder->right(), f.initiator->size(), f.responder->size()};
    for (unsigned i = 0; i < 6; ++i) out.setUint((uint16_t)(0xA040 + i), mids[i], kMidNames[i]);
    return true;
}

namespace {

// The whole record: the preferred DH group, the reauthentication time, the peer's QCD token.
bool importNegotiated(IkeSaStorageImport& in, Ike2ClusterFields& f, IkeSa* sa, bool& absent) {
    if (readUint(in, 0xA001, *f.preferredDh, "Preferred DH Group", sa, absent) < 0) return false;
    if (readUint(in, 0xA002, *f.reauthTime, "Reauthentication time", sa, absent) < 0) return false;
    uint16_t attribute = 0;
    int r = readUint(in, 0xA81E, attribute, "Peer QCD Token", sa, absent);
    if (r < 0) return false;
    uint32_t n = 0;
    const uint8_t* p = in.getData(0xA01E, n);
    if (p == nullptr) {
        // When r is 0, readUint has already logged the token as missing; the test avoids a second
        // entry.
        if (r != 0) sa->noField("Peer QCD Token");
        absent = true;
    } else {
        f.qcdToken->assign(p, n);
        f.qcdToken->attribute = attribute;
    }
    return true;
}

// The whole record: ICV and IV lengths, then every key, checked against the
// length the algorithms want and taken into the key set.
bool importKeys(IkeSaStorageImport& in, Ike2ClusterFields& f, IkeSa* sa, bool& absent) {
    // The locals start with the present lengths, so an absent field changes nothing. Both are
    // stored only after both reads, so a malformed IV length leaves the ICV length untouched too.
    uint8_t icv = f.keys->icvLen, iv = f.keys->ivLen;
    if (readUint(in, 0xA080, icv, "ICV len", sa, absent) < 0) return false;
    if (readUint(in, 0xA081, iv, "IV len", sa, absent) < 0) return false;
    f.keys->icvLen = icv;
    f.keys->ivLen = iv;
    for (const KeyField& k : kKeys) {
        uint16_t word = 0;
        if (readUint(in, (uint16_t)(k.tag + 0x800), word, k.name, sa, absent) < 0) return false;
        uint32_t length = 0;
        const uint8_t* key = in.getData(k.tag, length);
        // A missing key is logged and skipped; the remaining keys are still imported.
        if (key == nullptr) {
            sa->noField(k.name);
            absent = true;
            continue;
        }
        // An empty key is not the same as a missing one: it does not raise absent, and the key
        // already held is left alone.
        if (length == 0) continue;  // the node did not export its keys
        // A plug-in's wrapped key has its own length; key bytes the key's.
        const bool wrapped = word == CP_ATTR_WRAPPED_KEY;
        const uint32_t want = keyLength(*f.keys, k.kind);
        // If the algorithm wants 20 bytes, a plain key of 16 is refused, while a wrapped one of
        // any length goes on to importKey.
        if (!wrapped && want != 0 && length != want) {
            invalidField(sa, k.name);
            return false;
        }
        // Any status but 0 ends the import. Keys taken earlier in the loop stay in the key set, so
        // false can mean a partly updated set.
        const int s = f.keys->importKey(k.kind, key, length, wrapped);
        if (s != 0) {
            char text[64];
            snprintf(text, sizeof text, "Internal error: (CRYPTO, 250, %08X)", (unsigned)s);
            failed(sa, text);
            return false;
        }
        // The attribute word is recorded only for a key that was really taken.
        copyOf(*f.keys, k.kind).attribute = word;
    }
    return true;
}

// The message-ID windows, moved only forward and only by a complete set.
bool importMessageIds(IkeSaStorageImport& in, Ike2ClusterFields& f, IkeSa* sa, bool& absent) {
    // Not initialised: an entry is set only if its field was present, so the values may be read
    // only when all is true.
    uint32_t mids[6];
    bool all = true;
    for (unsigned i = 0; i < 6; ++i) {
        const int r = readUint(in, (uint16_t)(0xA040 + i), mids[i], kMidNames[i], sa, absent);
        if (r < 0) return false;
        if (r == 0) all = false;
    }
    if (all) {
        // A record older than what this node has seen moves nothing.
        const bool forward = mids[0] >= f.initiator->left() && mids[1] >= f.responder->left() &&
                             mids[2] >= f.initiator->right() && mids[3] >= f.responder->right();
        if (forward) {
            f.initiator->setMargins(mids[0], mids[2]);
            f.responder->setMargins(mids[1], mids[3]);
            // A size of 0 keeps the window size in use.
            if (mids[4] != 0) f.initiator->wndSize(mids[4]);
            if (mids[5] != 0) f.responder->wndSize(mids[5]);
        }
    }
    return true;
}

}  // namespace

// False means a malformed field or a key that could not be taken. Missing fields alone still
// return true and are logged once as an incomplete record at the end.
bool ike2ImportFields(unsigned short section, IkeSaStorageImport& in, Ike2ClusterFields& f, IkeSa* sa) {
    if (section != IKE2_SYNC_WHOLE && section != IKE2_SYNC_MID) return true;
    // The SA stays locked until return, so other holders of this lock never see a half-imported
    // record.
    basekit::ObjectLevelLockable::Lock lock(*sa);
    bool absent = false;
    // Keys are read only after the negotiated values, and the message IDs come last, so a refused
    // key leaves the windows where they were.
    if (section == IKE2_SYNC_WHOLE && !(importNegotiated(in, f, sa, absent) && importKeys(in, f, sa, absent)))
        return false;
    if (!importMessageIds(in, f, sa, absent)) return false;
    if (absent && sa->logLevel() >= 1 && ikeLogger != nullptr)
        ikeLogger->logEvent(sa->logIdent(), 0, LOG_MSG_IKE_INCOMPLETE_IKE_SA_SYNCHRONIZATION);
    return true;
}
