// Slots, tokens and key containers: the scans of the CSP's readers and
// containers, the key-generation tokens, container creation and removal,
// login to containers and the key handles.
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "hexcodec.h"
#include "util_funcs.h"
#include "zive_stuff.h"

namespace {

// A busy CSP is asked again, a bounded number of times with growing pauses.
const int kBusyRetries = 8;
// Names tried for a new container when the earlier ones exist already.
const int kNameAttempts = 8;

int readerFlagIndex(media_type m) {
    switch (m) {
        case MEDIA_HDIMAGE: return 0;
        case MEDIA_REGISTRY: return 1;
        case MEDIA_FAT12: return 2;
        case MEDIA_FLASH: return 3;
        default: return -1;
    }
}

const char* mediaWord(media_type m) {
    switch (m) {
        case MEDIA_REGISTRY: return "REGISTRY";
        case MEDIA_HDIMAGE: return "HDIMAGE";
        case MEDIA_FAT12: return "FAT12";
        case MEDIA_FLASH: return "FLASH";
        default: return "SCARD";
    }
}

token_info& tokenOf(size_t slot) { return pkcs11.slots[slot]->token; }

bool listed(const std::vector<std::string>& found, const std::string& name) {
    return std::find(found.begin(), found.end(), name) != found.end();
}

}  // namespace

// ---- Names and serials ----

media_type get_media_type_from_reader(const char* name) {
    if (strncasecmp(name, "HDIMAGE", 7) == 0) return MEDIA_HDIMAGE;
    if (strncasecmp(name, "REGISTRY", 8) == 0) return MEDIA_REGISTRY;
    if (strncasecmp(name, "FAT12", 5) == 0) return MEDIA_FAT12;
    if (strncasecmp(name, "FLASH", 5) == 0) return MEDIA_FLASH;
    return MEDIA_SCARD;
}

void determined_SN(char serial[16], const char* text) {
    const char* slash = strchr(text, '\\');
    const char* from = slash != nullptr ? slash + 1 : text;
    memset(serial, ' ', 16);
    for (int i = 0; i < 8 && from[i] != '\0'; ++i) {
        // The low digit first: the serials the containers have always shown.
        const uint8_t c = uint8_t(from[i]);
        const uint8_t swapped = uint8_t(c << 4 | c >> 4);
        hexcodec::encodeTo(&swapped, 1, serial + 2 * i, hexcodec::Case::Lower);
    }
}

void extract_serial(char serial[16], const char* uniqueName) {
    const char* slash = strchr(uniqueName, '\\');
    if (slash == nullptr) {
        determined_SN(serial, uniqueName);
        return;
    }
    std::string part(slash + 1, strcspn(slash + 1, "\\"));
    if (part.size() > 259) part.resize(259);
    size_t under = part.find('_');
    if (under == std::string::npos) {
        determined_SN(serial, uniqueName);
        return;
    }
    std::string tail = part.substr(under + 1);
    under = tail.find('_');
    if (under != std::string::npos) tail = tail.substr(under + 1);
    memset(serial, ' ', 16);
    memcpy(serial, tail.data(), std::min<size_t>(16, tail.size()));
}

void snprintf_fill(char* field, size_t width, char fill, const char* text) {
    const size_t len = strlen(text);
    size_t copy = len;
    if (len > width) {
        // Cut at a character boundary of the UTF-8 text.
        copy = width;
        const uint8_t last = uint8_t(text[width - 1]);
        if (last >= 0xC0) {
            copy = width - 1;
        } else if (last >= 0x80) {
            size_t start = width - 1;
            while (start > 0 && (uint8_t(text[start]) & 0xC0) == 0x80) --start;
            const uint8_t lead = uint8_t(text[start]);
            const size_t clen = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (start + clen > width) copy = start;
        }
    }
    memcpy(field, text, copy);
    memset(field + copy, fill, width - copy);
}

// ---- Slots ----

size_t add_slot() {
    for (size_t i = 0; i < pkcs11.slots.size(); ++i) {
        if (!pkcs11.slots[i]->tokenPresent) {
            pkcs11.slots[i]->pendingEvents = 0;
            return i;
        }
    }
    pkcs11.slots.emplace_back(new slot_info());
    return pkcs11.slots.size() - 1;
}

void add_token_to_slot(slot_info& slot, media_type media) {
    slot.tokenPresent = true;
    slot.removable = media == MEDIA_SCARD || media == MEDIA_FAT12 || media == MEDIA_FLASH;
    slot.media = media;
    slot.keygen = false;
    token_info& t = slot.token;
    for (session_state& s : t.sessions) s = session_state();
    for (st_object* o : t.objects) delete o;
    t.objects.clear();
    t.containers.clear();
    t.loggedIn = false;
    t.sessionCount = 0;
    memset(t.serial, ' ', sizeof t.serial);
    t.pin.clear();
    t.readerName.clear();
    t.tokenName.clear();
}

void add_generator_token(media_type media) {
    if (readerFlagIndex(media) < 0) return;
    basekit::ReadWriteLockable::WriteLock guard(pkcs11.lock);
    const size_t index = add_slot();
    slot_info& slot = *pkcs11.slots[index];
    add_token_to_slot(slot, media);
    token_info& t = slot.token;
    t.readerName = mediaWord(media);
    t.tokenName = t.readerName + " keygen" + (pkcs11.keysetType == 1 ? " user" : "");
    memset(t.serial, ' ', sizeof t.serial);
    memcpy(t.serial, "09122015", 8);
    t.pin = pkcs11.settings.keygen_pin;
    t.loggedIn = true;
    slot.keygen = true;
    ++slot.pendingEvents;
    sem_post(&pkcs11.semaphore);
}

// ---- Reader scan ----

void enum_readers(const std::atomic<bool>& running, bool initial) {
    bool keygenPresent[5] = {false, false, false, false, false};
    {
        basekit::ReadWriteLockable::WriteLock guard(pkcs11.lock);
        for (bool& f : pkcs11.readerFlags) f = false;
        for (const auto& s : pkcs11.slots) {
            if (s->tokenPresent && s->keygen) keygenPresent[s->media] = true;
        }
    }
    Provider verify(nullptr, 0xF0000040, PROV_GOST_2001_DH, 0);
    if (verify.isValid()) {
        DWORD flags = CRYPT_FIRST;
        while (running) {
            char buf[1024] = {0};
            DWORD len = sizeof buf - 1;
            if (!CAPI.CryptGetProvParam(verify.handle(), 114, reinterpret_cast<BYTE*>(buf), &len, flags)) break;
            flags = 0;
            const size_t first = strnlen(buf, len);
            if (first + 1 >= len) continue;
            const std::string reader(buf + first + 1, strnlen(buf + first + 1, len - first - 1));
            if (initial) pkcs11_log(3, LOG_INFO, "Enum reader: %s", reader.c_str());
            if (!running) break;
            basekit::ReadWriteLockable::WriteLock guard(pkcs11.lock);
            const media_type m = get_media_type_from_reader(reader.c_str());
            if (m != MEDIA_SCARD) {
                pkcs11.readerFlags[readerFlagIndex(m)] = true;
                continue;
            }
            bool known = false;
            for (const auto& s : pkcs11.slots) known = known || (s->tokenPresent && s->token.readerName == reader);
            char serial[16];
            if (known || !token_plugged(reader.c_str(), serial, true)) continue;
            slot_info& slot = *pkcs11.slots[add_slot()];
            add_token_to_slot(slot, MEDIA_SCARD);
            slot.token.readerName = reader;
            memcpy(slot.token.serial, serial, sizeof serial);
            ++slot.pendingEvents;
            sem_post(&pkcs11.semaphore);
        }
    }
    for (media_type m : {MEDIA_REGISTRY, MEDIA_HDIMAGE, MEDIA_FAT12, MEDIA_FLASH}) {
        if (pkcs11.readerFlags[readerFlagIndex(m)] && !keygenPresent[m] && running) add_generator_token(m);
    }
}

bool token_plugged(const char* reader, char serial[16], bool silent) {
    char name[260];
    snprintf(name, sizeof name, "\\\\.\\%s", reader);
    const unsigned options = silent ? 3 : 2;
    Provider p(name, 0x40, PROV_GOST_2001_DH, options);
    if (!p.isValid()) {
        if (p.error() == SCARD_W_REMOVED_CARD) return false;
        // A medium without a container gets one, which stays on it.
        strncat(name, "\\temp-container", sizeof name - strlen(name) - 1);
        p = Provider(name, pkcs11.keysetType == 1 ? 8 : 72, PROV_GOST_2001_DH, options);
        if (!p.isValid()) return false;
    }
    char unique[260] = {0};
    DWORD len = sizeof unique - 1;
    if (!CAPI.CryptGetProvParam(p.handle(), 36, reinterpret_cast<BYTE*>(unique), &len, 0)) {
        pkcs11_log(2, LOG_WARNING,
                   "token_plugged(): failed to get ZIVE provider parameter (CPGetProvParam returns 0x%x)",
                   LGetLastError());
        return false;
    }
    extract_serial(serial, unique);
    return true;
}

// ---- Container scan ----

void enum_slots(const std::atomic<bool>& running, bool machine, std::vector<std::string>& found, bool initial) {
    const DWORD F = machine ? 96 : 64;
    if (initial) pkcs11_log(3, LOG_INFO, "Enumerating %s containers", machine ? "machine" : "user");
    std::vector<std::string> names;
    {
        Provider verify(nullptr, F | 0xF0000000, PROV_GOST_2001_DH, 0);
        DWORD flags = 9;
        while (running && verify.isValid()) {
            char buf[1024] = {0};
            DWORD len = sizeof buf - 1;
            if (!CAPI.CryptGetProvParam(verify.handle(), 2, reinterpret_cast<BYTE*>(buf), &len, flags)) break;
            flags = 8;
            names.emplace_back(buf, strnlen(buf, len));
        }
    }
    for (const std::string& unique : names) {
        if (!running) break;
        basekit::ReadWriteLockable::WriteLock guard(pkcs11.lock);
        const media_type m = get_media_type_from_reader(unique.c_str());
        if (!pkcs11.settings.read_removable && m != MEDIA_HDIMAGE && pkcs11.keysetType == 1) continue;
        bool known = false;
        for (const auto& s : pkcs11.slots) {
            if (!s->tokenPresent) continue;
            for (const container_info& c : s->token.containers) {
                if (c.hidden || c.uniqueName != unique) continue;
                if (initial)
                    pkcs11_log(3, LOG_INFO, "Enumerated container %s (%s) already exist", unique.c_str(),
                               c.name.c_str());
                found.push_back(c.name);
                known = true;
                break;
            }
            if (known) break;
        }
        if (known) continue;
        char fqcn[260] = {0};
        {
            Provider c(unique.c_str(), F, PROV_GOST_2001_DH, 0);
            if (!c.isValid()) continue;
            DWORD len = sizeof fqcn - 1;
            if (!CAPI.CryptGetProvParam(c.handle(), 111, reinterpret_cast<BYTE*>(fqcn), &len, 0)) {
                pkcs11_log(1, LOG_ERROR, "Failed to get FQCN from %s (CPGetProvParam returns 0x%x)", unique.c_str(),
                           LGetLastError());
                continue;
            }
        }
        found.push_back(fqcn);
        long token = -1;
        if (m == MEDIA_SCARD) {
            for (size_t i = 0; i < pkcs11.slots.size() && token < 0; ++i) {
                const slot_info& s = *pkcs11.slots[i];
                if (s.tokenPresent && !s.token.readerName.empty() &&
                    strstr(fqcn, s.token.readerName.c_str()) != nullptr)
                    token = long(i);
            }
            char serial[16];
            extract_serial(serial, unique.c_str());
            for (size_t i = 0; i < pkcs11.slots.size() && token < 0; ++i) {
                const slot_info& s = *pkcs11.slots[i];
                if (s.tokenPresent && memcmp(s.token.serial, serial, 16) == 0) token = long(i);
            }
        }
        if (token >= 0) {
            if (wrap_add_container(size_t(token), F, unique.c_str(), fqcn, fqcn) == 0) {
                ++pkcs11.slots[size_t(token)]->pendingEvents;
                sem_post(&pkcs11.semaphore);
            }
            continue;
        }
        // On any other medium each container is a token of its own.
        const size_t index = add_slot();
        slot_info& slot = *pkcs11.slots[index];
        add_token_to_slot(slot, m);
        const char* reader = strlen(fqcn) > 4 ? fqcn + 4 : "";
        slot.token.readerName.assign(reader, strcspn(reader, "\\"));
        if (wrap_add_container(index, F, unique.c_str(), fqcn, fqcn) == 0) {
            ++slot.pendingEvents;
            sem_post(&pkcs11.semaphore);
        } else {
            slot.tokenPresent = false;
            reset_token_info(index);
        }
    }
}

// ---- Containers ----

int add_container(slot_info& slot, const char* uniqueName, DWORD flags, const char* name, const char* qualifiedName,
                  DWORD provType) {
    pkcs11_log(3, LOG_INFO, "Adding container %s (%s)", uniqueName, name);
    container_info c;
    c.machine = (flags & 0x20) != 0;
    c.name = name;
    c.qualifiedName = qualifiedName;
    c.uniqueName = uniqueName;
    if (!pkcs11.settings.delayed) c.provider = Provider(qualifiedName, flags, provType, 0);
    token_info& t = slot.token;
    if (t.containers.empty()) {
        if (slot.media == MEDIA_SCARD) {
            extract_serial(t.serial, uniqueName);
            const char* slash = strchr(uniqueName, '\\');
            t.tokenName = slash != nullptr ? slash + 1 : uniqueName;
        } else {
            determined_SN(t.serial, uniqueName);
            t.tokenName = uniqueName;
        }
    }
    t.containers.push_back(c);
    return 0;
}

int wrap_add_container(size_t slot, DWORD flags, const char* uniqueName, const char* name, const char* qualifiedName) {
    slot_info& s = *pkcs11.slots[slot];
    add_container(s, uniqueName, flags, name, qualifiedName, PROV_GOST_2001_DH);
    pkcs11_log(3, LOG_INFO, "Reading container %s public content", name);
    const size_t index = s.token.containers.size() - 1;
    const Provider p = AcquireProvider(slot, index, 0);
    const Key key(p, 0);
    if (!p.isValid() || !key.isValid()) {
        pkcs11_log(3, LOG_WARNING, "Failed to read container %s (%s) public content", uniqueName, name);
        s.token.containers.pop_back();
        return 5;
    }
    st_object* pub = add_st_object(st_object::PUBKEY, slot, int32_t(index));
    if (!pkcs11.settings.delayed) pub->keptKey = key;
    set_id_attr(pub, p, nullptr, 0);
    DWORD len = 0;
    if (CAPI.CryptGetKeyParam(key.handle(), KP_CERTIFICATE, nullptr, &len, 0)) {
        st_object* cert = add_st_object(st_object::CERT, slot, int32_t(index));
        if (!pkcs11.settings.delayed) cert->keptKey = key;
        set_id_attr(cert, p, nullptr, 0);
    } else {
        pkcs11_log(2, LOG_WARNING,
                   "Failed to read certificate from container %s on token %s (CPGetKeyParam returns 0x%x)", name,
                   s.token.tokenName.c_str(), LGetLastError());
    }
    return 0;
}

int read_token_private_content(size_t slot) {
    token_info& t = tokenOf(slot);
    for (size_t i = 0; i < t.containers.size(); ++i) {
        const Provider p = AcquireProvider(slot, i, 0);
        const Key key(p, 0);
        if (!key.isValid()) continue;
        st_object* o = add_st_object(st_object::PRIVKEY, slot, int32_t(i));
        if (!pkcs11.settings.delayed) o->keptKey = key;
        set_id_attr(o, p, nullptr, 0);
    }
    return int(t.containers.size());
}

int create_empty_container(size_t slot, DWORD provType) {
    // The time alone could name two containers alike: the process and a
    // counter make the name unique, and a name that another host of the
    // module took meanwhile is passed over for the next one.
    static std::atomic<unsigned> counter{0};
    slot_info& s = *pkcs11.slots[slot];
    const DWORD flags = pkcs11.keysetType == 1 ? 8 : 104;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char name[260];
        snprintf(name, sizeof name, "\\\\.\\%s\\%u-%u-%u", s.token.readerName.c_str(), unsigned(time(nullptr)),
                 unsigned(getpid()), ++counter);
        add_container(s, name, flags, name, name, provType);
        const size_t index = s.token.containers.size() - 1;
        const Provider p = AcquireProvider(slot, index, flags);
        if (p.isValid() && login(p, s.token.pin)) {
            if (s.media == MEDIA_HDIMAGE) s.token.containers[index].hidden = true;
            return int(index);
        }
        // Deleted from the medium only when this call created it.
        remove_container(slot, index, p.isValid());
        if (p.isValid() || p.error() != NTE_EXISTS) break;
    }
    return -1;
}

void remove_container(size_t slot, size_t index, bool deleteFromMedium) {
    token_info& t = tokenOf(slot);
    if (index >= t.containers.size()) return;
    pkcs11_log(3, LOG_INFO, "Removing container %s from token %s", t.containers[index].name.c_str(),
               t.tokenName.c_str());
    for (st_object*& o : t.objects) {
        if (o == nullptr) continue;
        if (o->container == int32_t(index)) {
            delete o;
            o = nullptr;
        } else if (o->container > int32_t(index)) {
            --o->container;
        }
    }
    if (deleteFromMedium) {
        const Provider p = AcquireProvider(slot, index, 0);
        if (p.isValid() && !CAPI.CryptSetProvParam(p.handle(), PP_DELETE_CONTAINER, nullptr, 0))
            pkcs11_log(1, LOG_ERROR,
                       "remove_container(): failed to set ZIVE provider parameter (CPSetProvParam returns 0x%x)",
                       LGetLastError());
    }
    t.containers.erase(t.containers.begin() + long(index));
}

bool adjust_removed_containers(size_t slot, const std::vector<std::string>& found) {
    if (pkcs11.slots[slot]->media != MEDIA_SCARD) return false;
    token_info& t = tokenOf(slot);
    bool any = false;
    for (size_t i = 0; i < t.containers.size();) {
        if (found.empty() || !listed(found, t.containers[i].name)) {
            remove_container(slot, i, false);
            any = true;
        } else {
            ++i;
        }
    }
    return any;
}

bool check_token_containers(size_t slot, const std::vector<std::string>& found) {
    for (const container_info& c : tokenOf(slot).containers) {
        if (listed(found, c.name)) return true;
    }
    return false;
}

bool is_token_removed(size_t slot, const std::vector<std::string>& found) {
    const slot_info& s = *pkcs11.slots[slot];
    const token_info& t = s.token;
    if (s.keygen) return !pkcs11.readerFlags[readerFlagIndex(s.media)];
    if (s.media == MEDIA_SCARD) {
        char serial[16];
        if (check_token_containers(slot, found)) {
            extract_serial(serial, t.containers[0].uniqueName.c_str());
        } else if (!token_plugged(t.readerName.c_str(), serial, false)) {
            pkcs11_log(3, LOG_INFO, "Token %s unplugged", t.tokenName.c_str());
            return true;
        }
        if (memcmp(serial, t.serial, 16) == 0) return false;
        pkcs11_log(3, LOG_INFO, "Token %s removed, containers: %u, serial not equal", t.tokenName.c_str(),
                   unsigned(t.containers.size()));
        return true;
    }
    if (t.containers.empty()) return true;
    for (const container_info& c : t.containers) {
        if (c.hidden) continue;
        if (listed(found, c.name)) return false;
        break;
    }
    pkcs11_log(3, LOG_INFO, "Token %s removed, containers: %u", t.tokenName.c_str(), unsigned(t.containers.size()));
    return true;
}

void reset_token_info(size_t slot) {
    slot_info& s = *pkcs11.slots[slot];
    token_info& t = s.token;
    for (st_object* o : t.objects) delete o;
    t.objects.clear();
    t.containers.clear();
    t.readerName.clear();
    t.tokenName.clear();
    t.pin.clear();
    for (session_state& session : t.sessions) {
        if (session.handle != 0) close_session(s, session);
    }
    t.loggedIn = false;
}

// ---- Contexts and keys ----

Provider AcquireProvider(size_t slot, size_t container, DWORD flags) {
    const container_info& c = tokenOf(slot).containers[container];
    if (c.provider.isValid()) return c.provider;
    const DWORD f = flags != 0 ? flags : (c.machine ? 96 : 0);
    return Provider(c.qualifiedName.c_str(), f, PROV_GOST_2001_DH, 0);
}

bool login(const Provider& provider, const secret::String& pin) {
    for (int attempt = 0;; ++attempt) {
        if (CAPI.CryptSetProvParam(provider.handle(), PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin.c_str()),
                                   0))
            break;
        const DWORD error = LGetLastError();
        if (error == ERROR_BUSY && attempt < kBusyRetries) {
            usleep(useconds_t(std::min(5000 << attempt, 200000)));
            continue;
        }
        pkcs11_log(1, LOG_ERROR, "login(): failed to set ZIVE provider parameter (CPSetProvParam returns 0x%x)", error);
        return false;
    }
    DWORD value = 0, len = sizeof value;
    if (!CAPI.CryptGetProvParam(provider.handle(), PP_PIN_CHECK, reinterpret_cast<BYTE*>(&value), &len, 0)) {
        pkcs11_log(1, LOG_ERROR, "login(): failed to get ZIVE provider parameter (CPGetProvParam returns 0x%x)",
                   LGetLastError());
        return false;
    }
    return true;
}

Key AcquireKey(const Provider& provider, const st_object* object) {
    if (!provider.isValid() || object == nullptr || object->type > st_object::PUBKEY) return Key();
    if (object->type == st_object::PUBKEY && object->container == -1) return object->ownKey;
    const Key key = object->keptKey.isValid() ? object->keptKey : Key(provider, 0);
    if (object->type == st_object::CERT && key.isValid()) {
        DWORD len = 0;
        basekit::ObjectLevelLockable::Lock guard(key.mutex());
        if (!CAPI.CryptGetKeyParam(key.handle(), KP_CERTIFICATE, nullptr, &len, 0)) {
            pkcs11_log(1, LOG_ERROR, "AcquireKey(): failed to get ZIVE key parameter (CPGetKeyParam returns 0x%x)",
                       LGetLastError());
            return Key();
        }
    }
    return key;
}

// ---- Public keys of containers ----

bool ExportPublicKey(const Provider& provider, const Key& key, uint8_t* buffer, DWORD* length,
                     const container_info& c) {
    if (CAPI.CryptExportKey(key.handle(), 0, PUBLICKEYBLOB, 0, buffer, length)) return true;
    DWORD size = 0;
    if (!CAPI.CryptGetProvParam(provider.handle(), PP_ENUM_CONTAINER_EXTENSION, nullptr, &size, CRYPT_FIRST)) {
        pkcs11_log(
            1, LOG_ERROR,
            "ExportPublicKey(): CPGetProvParam(PP_ENUM_CONTAINER_EXTENSION, CRYPT_FIRST) failed with error 0x%x, "
            "container fqcn: %s",
            LGetLastError(), c.name.c_str());
        return false;
    }
    std::vector<uint8_t> rec(size);
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        DWORD n = size;
        if (!CAPI.CryptGetProvParam(provider.handle(), PP_ENUM_CONTAINER_EXTENSION, rec.data(), &n, flags))
            return false;
        if (n < 8 || n > rec.size()) continue;
        uint32_t dataLen;
        memcpy(&dataLen, rec.data() + 4, 4);
        if (size_t(dataLen) + 8 >= n) continue;
        const char* oid = reinterpret_cast<const char*>(rec.data()) + 8 + dataLen;
        if (strnlen(oid, n - 8 - dataLen) == n - 8 - dataLen || strcmp(oid, CONTAINER_PUBKEY_EXTENSION_OID) != 0)
            continue;
        const bool fits = buffer == nullptr || *length >= dataLen;
        if (buffer != nullptr && fits) memcpy(buffer, rec.data() + 8, dataLen);
        *length = dataLen;
        return fits;
    }
}

void add_pubkey_to_prov_extension(const Provider& provider, const Key& key) {
    DWORD len = 0;
    if (!CAPI.CryptExportKey(key.handle(), 0, PUBLICKEYBLOB, 0, nullptr, &len)) {
        pkcs11_log(1, LOG_ERROR,
                   "add_pubkey_to_prov_extension(): failed to get ZIVE key length (CPExportKey returns 0x%x)",
                   LGetLastError());
        return;
    }
    std::vector<BYTE> blob(len);
    if (!CAPI.CryptExportKey(key.handle(), 0, PUBLICKEYBLOB, 0, blob.data(), &len)) {
        pkcs11_log(1, LOG_ERROR, "add_pubkey_to_prov_extension(): failed to export ZIVE key (CPExportKey returns 0x%x)",
                   LGetLastError());
        return;
    }
    CONTAINER_EXTENSION ext{0, len, blob.data(), CONTAINER_PUBKEY_EXTENSION_OID};
    if (!CAPI.CryptSetProvParam(provider.handle(), PP_CONTAINER_EXTENSION, reinterpret_cast<const BYTE*>(&ext), 0))
        pkcs11_log(
            1, LOG_ERROR,
            "add_pubkey_to_prov_extension(): failed to set ZIVE provider parameter (CPSetProvParam returns 0x%x)",
            LGetLastError());
}

// ---- Certificates and public keys stored by callers ----

CK_RV put_cert_on_token(size_t slot, const uint8_t* der, CK_ULONG derLen, const uint8_t* id, CK_ULONG idLen) {
    if (der == nullptr || derLen == 0 || id == nullptr || idLen == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    token_info& t = tokenOf(slot);
    if (t.containers.empty()) return CKR_DEVICE_ERROR;
    st_object* pub = st_object_find_by_id_(t.objects, st_object::PUBKEY, id, idLen);
    if (pub == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
    const int32_t container = pub->container;
    const Provider p = AcquireProvider(slot, size_t(container), 0);
    const Key key = AcquireKey(p, pub);
    if (!key.isValid()) return CKR_FUNCTION_FAILED;
    BOOL ok;
    {
        basekit::ObjectLevelLockable::Lock guard(key.mutex());
        ok = CAPI.CryptSetKeyParam(key.handle(), KP_CERTIFICATE, der, 0);
    }
    if (!ok) {
        pkcs11_log(1, LOG_ERROR, "put_cert_on_token(): failed to set ZIVE key parameter (CPSetKeyParam returns 0x%x)",
                   LGetLastError());
        return t.loggedIn ? CKR_FUNCTION_FAILED : CKR_USER_NOT_LOGGED_IN;
    }
    st_object* cert = add_st_object(st_object::CERT, slot, container);
    if (!pkcs11.settings.delayed) cert->keptKey = key;
    set_id_attr(cert, p, id, idLen);
    return CKR_OK;
}

CK_RV put_pubkey_on_token(size_t slot, const uint8_t* id, CK_ULONG idLen) {
    if (id == nullptr || idLen == 0) return CKR_ATTRIBUTE_VALUE_INVALID;
    const token_info& t = tokenOf(slot);
    if (t.containers.empty()) return CKR_DEVICE_ERROR;
    return st_object_find_by_id_(t.objects, st_object::PRIVKEY, id, idLen) != nullptr ? CKR_OK
                                                                                      : CKR_ATTRIBUTE_VALUE_INVALID;
}
