// Sessions, login and PIN change, object search and attribute reading.
#include <string.h>

#include "asn_oidmap.h"
#include "zive_pkcs11.h"
#include "zive_stuff.h"

namespace {

// Serves the session side of a PKCS#11 module: opening and closing sessions, logging in and out,
// changing the PIN, searching objects and reading attributes. A call on a session enters through
// ModuleEntry, which turns the handle into a slot index and a session_state, and then works on
// that slot's token. Login state, PIN and objects belong to the token, so its sessions share them,
// while a search (its attributes and findPos) belongs to one session. A search runs
// C_FindObjectsInit, then C_FindObjects as often as needed, then C_FindObjectsFinal; C_SetPIN
// needs an earlier C_Login.
std::atomic<uint32_t> g_sessionCounter{0};

// Named objects rather than literals, because set_attr_value takes the address of the value.
const CK_BBOOL kTrue = CK_TRUE, kFalse = CK_FALSE;

// A null pointer gives the empty string whatever len says; otherwise exactly len bytes are taken,
// so the caller's PIN needs no terminator.
secret::String pinText(const CK_UTF8CHAR* pin, CK_ULONG len) {
    return pin != nullptr ? secret::String(reinterpret_cast<const char*>(pin), len) : secret::String();
}

// The object's signature OID goes from dotted text to content bytes and then into a DER OBJECT
// IDENTIFIER. For example, 1.2.643.2.2.35.1 has the seven content bytes 2a 85 03 02 02 23 01, and
// the attribute value is those with 06 07 in front, nine bytes in all.
CK_RV get_CKA_GOSTR3410_PARAMS(size_t slot, st_object* object, CK_ATTRIBUTE& attr) {
    char oid[260];
    if (!object_key_oid(slot, object, KP_SIGNATUREOID, "get_CKA_GOSTR3410_PARAMS", "KP_SIGNATUREOID", oid))
        return CKR_FUNCTION_FAILED;
    uint8_t content[512];
    // strnlen keeps the end pointer inside the buffer even if the text fills it without a
    // terminator.
    const uint32_t n = oid_str_to_asn_(oid, oid + strnlen(oid, sizeof oid), content);
    if (n == 0) return CKR_FUNCTION_FAILED;
    asn_tag_t_<64> der(asn_tag_t::OBJECT_IDENTIFIER);
    der.append(content, n);
    return set_attr_value(attr, der.size(), der.data());
}

// The 44-byte record of the key's end of use: eleven 32-bit words in the
// calendar-time order (second first), whatever the host's struct tm is.
CK_RV keyNotAfter(size_t slot, st_object* object, CK_ATTRIBUTE& attr) {
    const CK_ULONG size = 44;
    // A size query is answered here, before a provider or key is acquired, so it succeeds even for
    // a key whose end of use cannot be read.
    if (attr.pValue == nullptr) {
        attr.ulValueLen = size;
        return CKR_OK;
    }
    if (attr.ulValueLen < size) {
        attr.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_BUFFER_TOO_SMALL;
    }
    attr.ulValueLen = size;
    const Provider p = obj_provider(slot, object);
    const Key key = AcquireKey(p, object);
    if (!p.isValid() || !key.isValid()) return CKR_GENERAL_ERROR;
    FILETIME ft;
    DWORD len = sizeof ft;
    {
        // The key's lock covers only the CSP call; the block ends it before the time is converted,
        // which touches local data alone.
        basekit::ObjectLevelLockable::Lock guard(key.mutex());
        if (!CAPI.CryptGetKeyParam(key.handle(), KP_NOTAFTER, reinterpret_cast<BYTE*>(&ft), &len, 0))
            return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    SYSTEMTIME st;
    // The month and year tests protect the subtractions below: month 0 or a year before 1900 would
    // wrap to a huge unsigned word. When the conversion itself fails, st is not read. This is also
    // the way out when the library has no FileTimeToSystemTime and the fallback returns 0.
    if (!LFileTimeToSystemTime(&ft, &st) || st.wMonth == 0 || st.wYear < 1900) return CKR_ATTRIBUTE_VALUE_INVALID;
    // Months count from 0 and years from 1900: Saturday 15 June 2030, 12:30:45 becomes 45, 30, 12,
    // 15, 5, 130, 6 and four zeros.
    const uint32_t words[11] = {
        st.wSecond, st.wMinute, st.wHour, st.wDay, uint32_t(st.wMonth - 1), uint32_t(st.wYear - 1900), st.wDayOfWeek,
        0,          0,          0,        0};
    // Copied as bytes, since the caller's buffer need not be aligned for 32-bit words.
    memcpy(attr.pValue, words, sizeof words);
    return CKR_OK;
}

}  // namespace

// Handles come from one counter for all slots, so a handle alone identifies its session. Zero
// marks a free entry and is skipped on wrap-around: after 0xffffffff the increment gives 0 and the
// loop goes on to 1.
CK_SESSION_HANDLE getNextSessionHandle() {
    uint32_t h;
    do {
        h = ++g_sessionCounter;
    } while (h == 0);
    return h;
}

CK_RV verify_session_handle(const char* function, CK_SESSION_HANDLE handle, size_t* slot, session_state** session) {
    // Free table entries carry handle 0, so without this test a zero handle would match the first
    // of them.
    if (handle != 0) {
        for (size_t i = 0; i < pkcs11.slots.size(); ++i) {
            slot_info& s = *pkcs11.slots[i];
            // Entries of a slot whose token is gone are passed over, so their handles count as
            // invalid even if the table still holds them. The output arguments are written only on
            // a match.
            if (!s.tokenPresent) continue;
            for (session_state& e : s.token.sessions) {
                if (e.handle != handle) continue;
                *slot = i;
                *session = &e;
                return CKR_OK;
            }
        }
    }
    pkcs11_log(3, LOG_WARNING, "%s: invalid handle 0x%08lx", function, handle);
    return CKR_SESSION_HANDLE_INVALID;
}

// Ends a search by resetting both halves of its state: the collected attributes, and the position,
// where -1 means that no search is running.
void find_object_final(session_state& session) {
    session.find.remove_all_attributes();
    session.findPos = -1;
}

// Frees the table entry and takes it off the token's count. The caller must pass an open session,
// because a free entry would lower the count a second time.
void close_session(slot_info& slot, session_state& session) {
    if (!session.find.attrs.empty()) {
        pkcs11_log(2, LOG_WARNING, "close_session(): application didn't do C_FindObjectsFinal");
        find_object_final(session);
    }
    // Overwriting the whole entry drops the handle too, which is what lets C_OpenSession pick the
    // entry again.
    session = session_state();
    slot.application = nullptr;
    slot.notify = nullptr;
    if (slot.token.sessionCount > 0) --slot.token.sessionCount;
}

namespace ks {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                    CK_SESSION_HANDLE_PTR phSession) {
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    ModuleEntry call(ModuleEntry::EXCLUSIVE);
    // The flag was read above before the entry was made; the state is asked for again here, now
    // inside the exclusive entry. CKR_OK is 0, so the condition holds only for an error.
    if (CK_RV rv = call.initialised()) return rv;
    if (slotID >= pkcs11.slots.size()) {
        pkcs11_log(3, LOG_WARNING, "C_OpenSession(): invalid slot ID %lu (total slots count is %u)", slotID,
                   unsigned(pkcs11.slots.size()));
        return CKR_SLOT_ID_INVALID;
    }
    slot_info& s = *pkcs11.slots[slotID];
    if (!s.tokenPresent) {
        pkcs11_log(1, LOG_WARNING, "C_OpenSession(): token in slot %lu does not present", slotID);
        return CKR_TOKEN_NOT_PRESENT;
    }
    token_info& t = s.token;
    // The count refuses a full token before the table is scanned. The scan below still has its own
    // failure exit, with the same return code, for a table without a free entry.
    if (t.sessionCount >= MAX_NUM_SESSION) {
        pkcs11_log(1, LOG_WARNING, "C_OpenSession(): MAX_NUM_SESSION reached on token %s in slot %lu",
                   t.tokenName.c_str(), slotID);
        return CKR_SESSION_COUNT;
    }
    for (session_state& e : t.sessions) {
        if (e.handle != 0) continue;
        // Reset before the handle is set, so that nothing of an earlier session, such as its
        // search, carries over.
        e = session_state();
        e.handle = getNextSessionHandle();
        ++t.sessionCount;
        // Callback and application pointer are kept per slot, not per session: a later open on the
        // same slot replaces them.
        s.application = application;
        s.notify = notify;
        *phSession = e.handle;
        pkcs11_log(3, LOG_INFO, "C_OpenSession success(slotID = %d, flags = 0x%08lx session = 0x%08lx) %s", int(slotID),
                   flags, e.handle, t.tokenName.c_str());
        return CKR_OK;
    }
    pkcs11_log(1, LOG_WARNING, "C_OpenSession(): there are no free sessions on token %s in slot %lu",
               t.tokenName.c_str(), slotID);
    return CKR_SESSION_COUNT;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
    pkcs11_log(3, LOG_INFO, "C_CloseSession(session = 0x%08lx)", hSession);
    ModuleEntry call(ModuleEntry::EXCLUSIVE);
    size_t slot;
    session_state* s;
    // A handle that is not open is an error, as PKCS#11 has it.
    if (CK_RV rv = call.session("C_CloseSession()", hSession, &slot, &s)) return rv;
    close_session(*pkcs11.slots[slot], *s);
    return CKR_OK;
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
    ModuleEntry call(ModuleEntry::EXCLUSIVE);
    if (CK_RV rv = call.initialised()) return rv;
    if (slotID >= pkcs11.slots.size()) {
        pkcs11_log(3, LOG_WARNING, "C_CloseAllSessions(): invalid slot ID %lu (total slots count is %u)", slotID,
                   unsigned(pkcs11.slots.size()));
        return CKR_SLOT_ID_INVALID;
    }
    slot_info& s = *pkcs11.slots[slotID];
    for (session_state& e : s.token.sessions) {
        // Free entries are skipped, so the session count goes down once for each session that was
        // really open.
        if (e.handle != 0) close_session(s, e);
    }
    return CKR_OK;
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR info) {
    if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    ModuleEntry call(ModuleEntry::SHARED);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_GetSessionInfo()", hSession, &slot, &s)) return rv;
    info->slotID = slot;
    // The state is derived from the token, so after a login through one session the others on that
    // token report the user state as well.
    info->state = pkcs11.slots[slot]->token.loggedIn ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION;
    info->ulDeviceError = 0;
    return CKR_OK;
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // A null PIN with length 0 passes and is used as an empty PIN; a null PIN with a length is
    // refused, since there is nothing to read.
    if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
    ModuleEntry call(ModuleEntry::EXCLUSIVE);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_Login()", hSession, &slot, &s)) return rv;
    slot_info& si = *pkcs11.slots[slot];
    token_info& t = si.token;
    if (t.loggedIn) {
        pkcs11_log(2, LOG_WARNING, "C_Login(): already logged on token %s in slot %lu", t.tokenName.c_str(), slot);
        return CKR_USER_ALREADY_LOGGED_IN;
    }
    const secret::String pin = pinText(pPin, ulPinLen);
    if (t.containers.empty()) {
        // Nothing to open: a container made and dropped again with the PIN shows the medium takes it.
        t.pin = pin;
        const int index = create_empty_container(slot, PROV_GOST_2001_DH);
        if (index < 0) {
            t.pin.clear();
            return CKR_PIN_INCORRECT;
        }
        remove_container(slot, size_t(index), true);
        t.loggedIn = true;
        return CKR_OK;
    }
    // On MEDIA_SCARD the PIN must open each container, on other media only the first. With three
    // containers that is three logins on a card and one elsewhere.
    const size_t count = si.media == MEDIA_SCARD ? t.containers.size() : 1;
    for (size_t i = 0; i < count; ++i) {
        const Provider p = AcquireProvider(slot, i, 0);
        if (!p.isValid() || !login(p, pin)) return CKR_PIN_INCORRECT;
    }
    // Reached only when the logins above have succeeded, so a wrong PIN leaves neither the flag
    // nor the PIN behind. C_SetPIN later compares against the PIN kept here.
    t.loggedIn = true;
    t.pin = pin;
    // Private content is read only now that the token is logged in; C_Logout deletes the private
    // key objects again.
    read_token_private_content(slot);
    return CKR_OK;
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
    ModuleEntry call(ModuleEntry::EXCLUSIVE);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_Logout()", hSession, &slot, &s)) return rv;
    slot_info& si = *pkcs11.slots[slot];
    // A keygen slot answers success and keeps its login state, PIN and objects.
    if (si.keygen) return CKR_OK;
    token_info& t = si.token;
    if (!t.loggedIn) {
        pkcs11_log(2, LOG_WARNING, "C_Logout(): not logged on token in slot %lu", slot);
        return CKR_USER_NOT_LOGGED_IN;
    }
    t.loggedIn = false;
    t.pin.clear();
    // The entry is set to null through the reference instead of being erased, so the other objects
    // keep their positions and a search under way in some session keeps a valid findPos. Readers
    // of the list must therefore expect null entries, as C_FindObjects does.
    for (st_object*& o : t.objects) {
        if (o != nullptr && o->type == st_object::PRIVKEY) {
            delete o;
            o = nullptr;
        }
    }
    return CKR_OK;
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
               CK_ULONG ulNewLen) {
    ModuleEntry call(ModuleEntry::EXCLUSIVE);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_SetPIN()", hSession, &slot, &s)) return rv;
    token_info& t = pkcs11.slots[slot]->token;
    if (!t.loggedIn) {
        pkcs11_log(1, LOG_WARNING, "C_SetPIN(): not logged on token %s in slot %lu", t.tokenName.c_str(), slot);
        return CKR_FUNCTION_CANCELED;
    }
    const secret::String oldPin = pinText(pOldPin, ulOldLen), newPin = pinText(pNewPin, ulNewLen);
    if (oldPin.empty() || newPin.empty()) {
        pkcs11_log(1, LOG_ERROR, "C_SetPIN(): empty PIN not allowed");
        return CKR_PIN_INCORRECT;
    }
    // The old PIN is checked against the one kept at login, so a mistyped one is refused before a
    // container is touched.
    if (oldPin != t.pin) {
        pkcs11_log(1, LOG_ERROR, "C_SetPIN(): invalid current PIN");
        return CKR_PIN_INVALID;
    }
    // The PIN is changed on containers, so a token without one has nowhere to store a new PIN.
    if (t.containers.empty()) {
        pkcs11_log(1, LOG_ERROR, "C_SetPIN(): failed to change PIN");
        return CKR_FUNCTION_FAILED;
    }
    // Every container of the token takes the new PIN, or none keeps it: a
    // failure part way sets the old PIN back on those already changed.
    auto setPin = [](const Provider& p, const secret::String& pin) {
        // The parameter struct takes a non-const pointer, hence the cast.
        CRYPT_PIN_PARAM param{CRYPT_PIN_PASSWD, const_cast<char*>(pin.c_str())};
        return CAPI.CryptSetProvParam(p.handle(), PP_CHANGE_PIN, reinterpret_cast<const BYTE*>(&param), 0) != 0;
    };
    std::vector<Provider> changed;
    for (size_t i = 0; i < t.containers.size(); ++i) {
        const Provider p = AcquireProvider(slot, i, 0);
        if (!p.isValid()) {
            pkcs11_log(1, LOG_ERROR, "C_SetPIN(): failed to change PIN");
        } else if (login(p, oldPin) && setPin(p, newPin)) {
            changed.push_back(p);
            continue;
        } else {
            pkcs11_log(1, LOG_ERROR, "C_SetPIN(): failed to change PIN (CPSetProvParam returns 0x%x)", LGetLastError());
        }
        // If the third of three containers fails, the first two are in the list and get the old
        // PIN again. A failure here is logged and the loop goes on, so that the remaining
        // containers still get their turn.
        for (const Provider& back : changed) {
            if (!setPin(back, oldPin))
                pkcs11_log(1, LOG_ERROR, "C_SetPIN(): failed to set the old PIN back (CPSetProvParam returns 0x%x)",
                           LGetLastError());
        }
        return CKR_FUNCTION_FAILED;
    }
    // Updated last, so after a failed change the token still holds the old PIN, which is the one
    // set back on the containers.
    t.pin = newPin;
    return CKR_OK;
}

// ---- Search ----

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    ModuleEntry call(ModuleEntry::SHARED);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_FindObjectsInit()", hSession, &slot, &s)) return rv;
    // A search left open is dropped first; otherwise its attributes would stay in the list and
    // narrow the new search.
    if (s->findPos != -1) {
        pkcs11_log(3, LOG_WARNING, "C_FindObjectsInit(): application didn't do C_FindObjectsFinal()");
        find_object_final(*s);
    }
    for (CK_ULONG i = 0; i < ulCount; ++i) s->find.add_attribute(pTemplate[i]);
    if (pkcs11.settings.debug) print_attributes(pTemplate, ulCount);
    // From here on C_FindObjects accepts the session; the position counts entries of the token's
    // object list, not matches.
    s->findPos = 0;
    return CKR_OK;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount) {
    ModuleEntry call(ModuleEntry::SHARED);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_FindObjects()", hSession, &slot, &s)) return rv;
    if (s->findPos == -1) {
        pkcs11_log(3, LOG_WARNING, "C_FindObjects(): application didn't do C_FindObjectsInit");
        return CKR_ARGUMENTS_BAD;
    }
    if (ulMaxObjectCount == 0) {
        pkcs11_log(3, LOG_WARNING, "C_FindObjects(): ulMaxObjectCount is zero");
        return CKR_ARGUMENTS_BAD;
    }
    if (phObject == nullptr || pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
    *pulObjectCount = 0;
    const token_info& t = pkcs11.slots[slot]->token;
    // Each call goes on where the last one stopped. With five matching objects and room for two,
    // successive calls return 2, 2, 1 and then 0, which tells the caller that the search is done.
    // The cast is sound because -1 was refused above.
    while (size_t(s->findPos) < t.objects.size() && *pulObjectCount < ulMaxObjectCount) {
        st_object* o = t.objects[size_t(s->findPos)];
        // Advanced before the tests, so a skipped or unmatched object is not looked at again by
        // the next call.
        ++s->findPos;
        // Null entries are left by C_Logout. Private keys stay hidden while the token is logged
        // out.
        if (o == nullptr || (o->type == st_object::PRIVKEY && !t.loggedIn)) continue;
        CK_OBJECT_HANDLE h;
        if (match_attributes_handle(&h, slot, o, s->find)) phObject[(*pulObjectCount)++] = h;
    }
    return CKR_OK;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    ModuleEntry call(ModuleEntry::SHARED);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_FindObjectsFinal()", hSession, &slot, &s)) return rv;
    // Ending a search that was never started also succeeds, since the reset then changes nothing.
    find_object_final(*s);
    return CKR_OK;
}

// ---- Attributes ----

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
    if (!gInitialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    ModuleEntry call(ModuleEntry::SHARED);
    size_t slot;
    session_state* s;
    if (CK_RV rv = call.session("C_GetAttributeValue()", hSession, &slot, &s)) return rv;
    st_object* o = nullptr;
    if (CK_RV rv = object_handle_to_object(slot, hObject, &o)) return rv;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE& a = pTemplate[i];
        CK_RV rv = CKR_OK;
        switch (a.type) {
            case CKA_CLASS: {
                static const CK_OBJECT_CLASS classes[] = {CKO_CERTIFICATE, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY,
                                                          CKO_SECRET_KEY};
                // The object type is the index into the table above, so the table must keep the
                // order of the st_object types; a new type needs an entry here, or the read goes
                // past the end.
                rv = set_attr_value(a, sizeof(CK_OBJECT_CLASS), &classes[o->type]);
                break;
            }
            case CKA_TOKEN: rv = set_attr_value(a, 1, &kTrue); break;
            case CKA_PRIVATE: rv = set_attr_value(a, 1, o->type == st_object::PUBKEY ? &kFalse : &kTrue); break;
            case CKA_MODIFIABLE: rv = set_attr_value(a, 1, &kFalse); break;
            case CKA_KEY_TYPE: {
                const CK_KEY_TYPE type = CKK_GOSTR3410;
                rv = set_attr_value(a, sizeof type, &type);
                break;
            }
            case CKA_ID:
                rv =
                    o->id != nullptr ? set_attr_value(a, o->id->length, o->id->value.data()) : set_attr_value(a, 0, "");
                break;
            case CKA_VALUE:
                rv = get_CKA_VALUE(slot, o, a);
                if (rv != CKR_OK) pkcs11_log(2, LOG_WARNING, "C_GetAttributeValue(): failed to get object value");
                break;
            case CKA_GOSTR3410_PARAMS:
                rv = get_CKA_GOSTR3410_PARAMS(slot, o, a);
                if (rv != CKR_OK)
                    pkcs11_log(2, LOG_WARNING, "C_GetAttributeValue(): failed to get CKA_GOSTR3410_PARAMS params");
                break;
            case CKA_GOSTR3411_PARAMS:
                rv = get_CKA_GOSTR3411_PARAMS(slot, o, a);
                if (rv != CKR_OK) pkcs11_log(2, LOG_WARNING, "C_GetAttributeValue(): failed to get GOST3411 params");
                break;
            case CKA_CERTIFICATE_CATEGORY:
                if (o->type == st_object::CERT) {
                    const CK_ULONG category = 1;
                    rv = set_attr_value(a, sizeof category, &category);
                } else {
                    // CK_UNAVAILABLE_INFORMATION in the length tells the caller that this entry
                    // holds no value.
                    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                    rv = CKR_ATTRIBUTE_TYPE_INVALID;
                }
                break;
            case CKA_TRUSTED:
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
                break;
            case CKA_SUBJECT: break;
            case CKA_KEY_NOT_AFTER: rv = keyNotAfter(slot, o, a); break;
            default:
                pkcs11_log(2, LOG_WARNING, "C_GetAttributeValue(): key type 0x%08lx not found", a.type);
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
                break;
        }
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

}  // namespace ks
