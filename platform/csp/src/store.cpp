// Readers, media and key containers as directories under the root:
//
//   readers/HDIMAGE/machine/<container>/container.txt   the machine's key sets
//   readers/HDIMAGE/users/<user>/<container>/...        a user's key sets
//   readers/REGISTRY/...                                the same, when the directory exists
//   readers/<reader>/                                   a reader of removable media
//   readers/<reader>/medium/                            present while a medium is inserted
//   readers/<reader>/medium/.serial                     the medium's serial (text)
//   readers/<reader>/medium/<container>/container.txt
//
// The kind of a reader follows its name as the callers read it: HDIMAGE,
// REGISTRY, FAT12 and FLASH by prefix, any other name is a smart-card reader.
#include <dirent.h>
#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <sstream>
#include <vector>

#include "container_file.h"
#include "csp/csp_core.h"
#include "engine.h"
#include "prodinfo/replace_file.h"

namespace csp {

namespace {

const char kHdImageName[] = "HDIMAGE";
const char kRegistryName[] = "REGISTRY";

std::string readersDir() { return std::string(csp_core_root()) + "readers/"; }

bool isDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates every missing level of a directory path (mode 0700).
bool makeDirs(const std::string& path) {
    std::string at;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t next = path.find('/', pos + 1);
        if (next == std::string::npos) next = path.size();
        at = path.substr(0, next);
        if (!at.empty() && mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return false;
        pos = next;
    }
    return isDir(path);
}

std::vector<std::string> subdirs(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (isDir(dir + e->d_name)) out.push_back(e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

bool fixedMedium(const std::string& reader) { return reader == kHdImageName || reader == kRegistryName; }

std::string userName() {
    struct passwd* pw = getpwuid(geteuid());
    return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : std::to_string(geteuid());
}

// The directory that holds the containers of a reader's medium.
std::string mediumDir(const std::string& reader, bool machine) {
    if (fixedMedium(reader)) return readersDir() + reader + (machine ? "/machine/" : "/users/" + userName() + "/");
    return readersDir() + reader + "/medium/";
}

std::string mediumSerial(const std::string& reader) {
    if (fixedMedium(reader)) return {};
    const std::string dir = readersDir() + reader + "/medium/";
    std::string serial;
    if (FILE* f = fopen((dir + ".serial").c_str(), "r")) {
        char buf[64] = {0};
        if (fgets(buf, sizeof buf, f) != nullptr) serial = buf;
        fclose(f);
    }
    serial.erase(std::remove_if(serial.begin(), serial.end(), [](char c) { return !isalnum((unsigned char)c); }),
                 serial.end());
    if (serial.size() > 16) serial.resize(16);
    if (serial.empty()) {
        // No serial written: one of the medium's own, which a new medium changes.
        struct stat st;
        if (stat(dir.c_str(), &st) == 0) {
            char buf[32];
            snprintf(buf, sizeof buf, "%08lx", (unsigned long)st.st_ino);
            serial = buf;
        }
    }
    return serial;
}

bool validName(const std::string& name) {
    return !name.empty() && name.size() <= 200 && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

// Live containers of this process, so that every context shares one object.
std::mutex g_registryMutex;
std::map<std::string, std::weak_ptr<Container>> g_registry;

}  // namespace

int mediaOfName(const std::string& name) {
    struct Prefix {
        const char* text;
        int media;
    };
    static const Prefix prefixes[] = {{"HDIMAGE", 1}, {"REGISTRY", 0}, {"FAT12", 3}, {"FLASH", 4}};
    for (const Prefix& p : prefixes) {
        if (strncasecmp(name.c_str(), p.text, strlen(p.text)) == 0) return p.media;
    }
    return kSmartCard;
}

std::string Container::uniqueName() const {
    if (media() == kSmartCard) return "SCARD\\card_" + serial + "\\" + name;
    return reader + "\\" + name;
}

std::string Container::fqcn() const { return "\\\\.\\" + reader + "\\" + name; }

bool Container::present() const { return !deleted && isDir(dir); }

std::vector<std::string> listReaders() {
    std::vector<std::string> out{kHdImageName};
    for (const std::string& r : subdirs(readersDir())) {
        if (r != kHdImageName) out.push_back(r);
    }
    return out;
}

bool mediumPresent(const std::string& reader) {
    return fixedMedium(reader) || isDir(readersDir() + reader + "/medium");
}

DWORD parseLocation(const char* text, bool machine, Location& out) {
    out = Location();
    out.machine = machine;
    if (text == nullptr || text[0] == '\0') return NTE_BAD_KEYSET_PARAM;
    std::string s = text;
    if (s.compare(0, 4, "\\\\.\\") == 0) {
        s = s.substr(4);
        const size_t slash = s.find('\\');
        out.reader = s.substr(0, slash);
        out.name = slash == std::string::npos ? std::string() : s.substr(slash + 1);
    } else if (s.compare(0, 6, "SCARD\\") == 0) {
        // SCARD\card_<serial>\<name>: the reader that holds that medium.
        const size_t slash = s.find('\\', 6);
        if (slash == std::string::npos || s.compare(6, 5, "card_") != 0) return NTE_BAD_KEYSET_PARAM;
        const std::string serial = s.substr(11, slash - 11);
        out.name = s.substr(slash + 1);
        for (const std::string& r : listReaders()) {
            if (mediaOfName(r) == kSmartCard && mediumPresent(r) && mediumSerial(r) == serial) out.reader = r;
        }
        if (out.reader.empty()) return SCARD_W_REMOVED_CARD;
    } else if (s.find('\\') != std::string::npos) {
        const size_t slash = s.find('\\');
        out.reader = s.substr(0, slash);
        out.name = s.substr(slash + 1);
    } else {
        out.reader = kHdImageName;
        out.name = s;
    }
    if (out.reader.empty() || out.reader.find('/') != std::string::npos || out.reader[0] == '.')
        return NTE_BAD_KEYSET_PARAM;
    if (!out.name.empty() && !validName(out.name)) return NTE_BAD_KEYSET_PARAM;
    return 0;
}

DWORD openContainer(const Location& at, bool create, DWORD type, std::shared_ptr<Container>& out) {
    const std::vector<std::string> readers = listReaders();
    if (std::find(readers.begin(), readers.end(), at.reader) == readers.end()) return NTE_BAD_KEYSET;
    if (!mediumPresent(at.reader)) return SCARD_W_REMOVED_CARD;
    const std::string base = mediumDir(at.reader, at.machine);
    std::string name = at.name;
    if (name.empty()) {
        // The reader alone names its medium's first container.
        if (create) return NTE_BAD_KEYSET_PARAM;
        const std::vector<std::string> names = subdirs(base);
        if (names.empty()) return NTE_BAD_KEYSET;
        name = names.front();
    }
    const std::string dir = base + name + "/";
    std::lock_guard<std::mutex> guard(g_registryMutex);
    auto it = g_registry.find(dir);
    std::shared_ptr<Container> live = it != g_registry.end() ? it->second.lock() : nullptr;
    if (live != nullptr && !live->present()) live = nullptr;
    const bool exists = isDir(dir);
    if (create && exists) return NTE_EXISTS;
    if (!create && !exists) return NTE_BAD_KEYSET;
    if (live != nullptr) {
        out = live;
        return 0;
    }
    auto c = std::make_shared<Container>();
    c->dir = dir;
    c->reader = at.reader;
    c->name = name;
    c->machine = at.machine;
    c->serial = mediumSerial(at.reader);
    if (create) {
        if (!makeDirs(dir)) return NTE_TOKEN_KEYSET_STORAGE_FULL;
        c->type = type;
        c->unlocked = true;
        if (DWORD rc = c->save()) {
            rmdir(dir.c_str());
            return rc;
        }
    } else {
        FILE* f = fopen((dir + "container.txt").c_str(), "r");
        if (f == nullptr) return NTE_KEYSET_ENTRY_BAD;
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < (1u << 20)) text.append(buf, n);
        fclose(f);
        if (parseContainerText(text, *c) != 0) return NTE_KEYSET_ENTRY_BAD;
        c->unlocked = !c->hasPin;
    }
    g_registry[dir] = c;
    out = c;
    return 0;
}

DWORD deleteContainer(const std::shared_ptr<Container>& c) {
    std::lock_guard<std::mutex> guard(c->mutex);
    if (!c->present()) return SCARD_W_REMOVED_CARD;
    unlink((c->dir + "container.txt").c_str());
    if (rmdir(c->dir.c_str()) != 0) return NTE_FAIL;
    c->deleted = true;
    wipe(c->sealKey);
    for (StoredKey& k : c->keys) wipe(k.privateKey);
    return 0;
}

std::vector<std::shared_ptr<Container>> listContainers(bool machine) {
    std::vector<std::shared_ptr<Container>> out;
    for (const std::string& reader : listReaders()) {
        if (!mediumPresent(reader)) continue;
        for (const std::string& name : subdirs(mediumDir(reader, machine))) {
            Location at;
            at.reader = reader;
            at.name = name;
            at.machine = machine;
            std::shared_ptr<Container> c;
            if (openContainer(at, false, 0, c) == 0) out.push_back(c);
        }
    }
    return out;
}

// ---- PIN and private keys ----

namespace {

const int kPinIterations = 2048;

// 64 bytes from the PIN: the first half checks it, the second seals the keys.
bool pinKeys(std::string_view pin, const Bytes& salt, uint8_t out[64]) {
    return PKCS5_PBKDF2_HMAC(pin.data(), int(pin.size()), salt.data(), int(salt.size()), kPinIterations, EVP_sha256(),
                             64, out) == 1;
}

// The sealed form: IV, the key encrypted in CFB and its MAC, under the seal
// key. No IV, no seal: a zero IV would repeat the key stream of every seal.
DWORD seal(const uint8_t key[32], const Bytes& plain, Bytes& sealed) {
    Bytes out(8 + plain.size() + 4);
    if (DWORD rc = randomBytes(out.data(), 8)) return rc;
    gost89_cipher_t c;
    gost89_cipher_init(&c, key, gost89_sbox(GOST89_PARAMS_CPRO_A), GOST89_MODE_CFB, 0, out.data());
    gost89_encrypt(&c, plain.data(), out.data() + 8, plain.size());
    gost89_wipe(&c, sizeof c);
    gost89_imit_t m;
    gost89_imit_init(&m, key, gost89_sbox(GOST89_PARAMS_CPRO_A), 0, out.data());
    gost89_imit_update(&m, plain.data(), plain.size());
    gost89_imit_final(&m, out.data() + 8 + plain.size(), 4);
    gost89_wipe(&m, sizeof m);
    sealed = std::move(out);
    return 0;
}

bool unseal(const uint8_t key[32], const Bytes& sealed, Bytes& plain) {
    if (sealed.size() < 12) return false;
    plain.assign(sealed.size() - 12, 0);
    gost89_cipher_t c;
    gost89_cipher_init(&c, key, gost89_sbox(GOST89_PARAMS_CPRO_A), GOST89_MODE_CFB, 0, sealed.data());
    gost89_decrypt(&c, sealed.data() + 8, plain.data(), plain.size());
    gost89_wipe(&c, sizeof c);
    gost89_imit_t m;
    uint8_t mac[4];
    gost89_imit_init(&m, key, gost89_sbox(GOST89_PARAMS_CPRO_A), 0, sealed.data());
    gost89_imit_update(&m, plain.data(), plain.size());
    gost89_imit_final(&m, mac, 4);
    gost89_wipe(&m, sizeof m);
    if (memcmp(mac, sealed.data() + sealed.size() - 4, 4) != 0) {
        wipe(plain);
        return false;
    }
    return true;
}

}  // namespace

DWORD Container::unlock(std::string_view pin) {
    if (!hasPin) {
        // A container without a PIN takes the first one presented to it.
        return pin.empty() ? 0 : changePin(pin);
    }
    uint8_t k[64];
    if (!pinKeys(pin, pinSalt, k)) return NTE_FAIL;
    if (CRYPTO_memcmp(k, pinCheck.data(), std::min<size_t>(32, pinCheck.size())) != 0 || pinCheck.size() != 32) {
        gost89_wipe(k, sizeof k);
        return SCARD_W_WRONG_CHV;
    }
    for (StoredKey& key : keys) {
        if (!key.present || !key.privateKey.empty() || key.sealed.empty()) continue;
        if (!unseal(k + 32, key.sealed, key.privateKey)) {
            gost89_wipe(k, sizeof k);
            return NTE_KEYSET_ENTRY_BAD;
        }
    }
    sealKey.assign(k + 32, k + 64);
    gost89_wipe(k, sizeof k);
    unlocked = true;
    return 0;
}

DWORD Container::changePin(std::string_view pin) {
    if (!unlocked) return SCARD_W_WRONG_CHV;
    if (pin.empty()) {
        hasPin = false;
        pinSalt.clear();
        pinCheck.clear();
        wipe(sealKey);
        for (StoredKey& key : keys) key.sealed.clear();
        return save();
    }
    Bytes salt(16);
    if (DWORD rc = randomBytes(salt.data(), salt.size())) return rc;
    uint8_t k[64];
    if (!pinKeys(pin, salt, k)) return NTE_FAIL;
    // Every key sealed first: a seal that fails leaves the container as it was.
    std::vector<Bytes> sealed(std::size(keys));
    for (size_t i = 0; i < std::size(keys); ++i) {
        if (!keys[i].present || keys[i].privateKey.empty()) continue;
        if (DWORD rc = seal(k + 32, keys[i].privateKey, sealed[i])) {
            gost89_wipe(k, sizeof k);
            return rc;
        }
    }
    hasPin = true;
    pinSalt = salt;
    pinCheck.assign(k, k + 32);
    for (size_t i = 0; i < std::size(keys); ++i) {
        if (!sealed[i].empty()) keys[i].sealed = std::move(sealed[i]);
    }
    sealKey.assign(k + 32, k + 64);
    gost89_wipe(k, sizeof k);
    return save();
}

DWORD Container::storePrivate(int spec) {
    StoredKey& key = keys[spec];
    key.sealed.clear();
    if (hasPin) {
        if (sealKey.size() != 32) return NTE_PERM;
        if (DWORD rc = seal(sealKey.data(), key.privateKey, key.sealed)) return rc;
    }
    return save();
}

DWORD Container::save() {
    const std::string text = containerText(*this);
    const int rc = prodinfo::replaceFile(dir + "container.txt", text, 0600);
    return rc == 0 ? 0 : (rc == ENOSPC ? NTE_TOKEN_KEYSET_STORAGE_FULL : NTE_FAIL);
}

}  // namespace csp
