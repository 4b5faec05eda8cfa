// Internals of the CSP stand-in's engine: settings, storage, and the
// context, key and hash objects behind the handles.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "csp/capi.h"
#include "csp/gost89.h"
#include "csp/gost_ec.h"
#include "csp/gost_hash.h"
#include "secret_wipe.h"

namespace csp {

using Bytes = std::vector<uint8_t>;

void wipe(Bytes& b);
void wipe(std::string& s);

// ---- Settings (csp.ini in the root) ----

struct ProviderInfo {
    std::string name;
    DWORD type = 0;
    bool answersProbe = false;  // answers PP_SELFTEST_PROBE, so that callers pass it over
};

struct Fault {
    std::string function;  // the CryptoAPI name, such as "CryptSetProvParam"
    DWORD param = 0;       // parameter or algorithm the call names; 0 for any
    DWORD error = 0;
    int count = 1;  // how many calls fail; -1: all
};

struct Settings {
    std::vector<ProviderInfo> providers;
    DWORD version = 0x0400;   // PP_VERSION: major in bits 8..15
    DWORD build = 9944;       // PP_VERSION_EX: PKZI
    bool hardwareRng = true;  // PP_USE_HARDWARE_RNG is accepted
    bool rngSeeded = true;    // the generator starts seeded
    uint8_t seedWrap[32];
    long coreLimit = 0;  // soft RLIMIT_CORE that acquisition leaves (-1: unchanged)
    std::vector<Fault> faults;
    unsigned generation = 0;  // changes with every reload
};

// The current settings; csp.ini is read again when it changed.
std::shared_ptr<const Settings> settings();
// The error that a configured fault makes this call answer, or 0.
DWORD injectedFault(const char* function, DWORD param);

// ---- Provider types ----

struct TypeTraits {
    DWORD type;
    ALG_ID exchangeAlg, signatureAlg, ephemeralAlg, hashAlg, hmacAlg;
    const char* exchangeParams;   // the signature parameter set of new exchange keys
    const char* signatureParams;  // ... of new signature keys
    const char* hashOid;
    int vkoHash;  // gost_hash algorithm of VKO with such keys
};
const TypeTraits* typeTraits(DWORD type);
// The traits of the key algorithm (exchange, signature or ephemeral).
const TypeTraits* traitsOfKeyAlg(ALG_ID alg);
int hashOfAlg(ALG_ID alg);  // gost_hash algorithm of a hash or HMAC algorithm, or 0

// ---- The generator ----

bool rngSeeded();
void rngMarkSeeded();
DWORD randomBytes(uint8_t* out, size_t length);

// ---- Storage ----

enum Media { kRegistry = 0, kHdImage = 1, kSmartCard = 2, kFat12 = 3, kFlash = 4 };
int mediaOfName(const std::string& name);

struct StoredKey {
    bool present = false;
    ALG_ID alg = 0;
    std::string signOid, hashOid;
    Bytes publicKey;
    Bytes privateKey;  // in the clear while the container is open to this process
    Bytes sealed;      // the private key as the file keeps it
    bool exportable = false;
    int64_t notAfter = 0;  // seconds since 1970
    Bytes certificate;
};

struct Extension {
    std::string oid;
    bool critical = false;
    Bytes data;
};

// One key container: a directory holding container.txt. Shared by every
// context that has it open in this process.
class Container {
public:
    std::string dir;     // with a final "/"
    std::string reader;  // "HDIMAGE", "FLASH", a card reader's name ...
    std::string name;
    std::string serial;  // of the medium (smart cards)
    bool machine = false;
    DWORD type = 0;
    std::mutex mutex;

    bool hasPin = false;
    Bytes pinSalt, pinCheck;
    bool unlocked = false;  // a correct PIN was presented in this process (or none is set)
    Bytes sealKey;          // from the PIN, while unlocked
    StoredKey keys[3];      // by key kind: 1 exchange, 2 signature
    std::vector<Extension> extensions;
    bool deleted = false;

    int media() const { return mediaOfName(reader); }
    std::string uniqueName() const;
    std::string fqcn() const;
    // The medium (and the directory) is still there.
    bool present() const;
    // Writes container.txt atomically; 0 or an error.
    DWORD save();
    // Checks a PIN; on success opens the private keys (adopting the PIN when
    // the container has none yet). 0, SCARD_W_WRONG_CHV or another error.
    DWORD unlock(std::string_view pin);
    // A new PIN for an open container: the private keys are sealed again.
    DWORD changePin(std::string_view pin);
    // Writes the container with one key's private part sealed under the PIN.
    DWORD storePrivate(int spec);
};

// Where a container name points.
struct Location {
    std::string reader;
    std::string name;  // empty: the reader (its first container)
    bool machine = false;
};
DWORD parseLocation(const char* text, bool machine, Location& out);

// Opens (or creates) a container; 0 or an error.
DWORD openContainer(const Location& at, bool create, DWORD type, std::shared_ptr<Container>& out);
DWORD deleteContainer(const std::shared_ptr<Container>& c);
// The readers present now, in order: HDIMAGE first.
std::vector<std::string> listReaders();
// The containers of the key sets (machine or the user's) and of every medium.
std::vector<std::shared_ptr<Container>> listContainers(bool machine);
// True when the reader holds a medium (HDIMAGE and REGISTRY always do).
bool mediumPresent(const std::string& reader);

// ---- Objects behind the handles ----

struct Context {
    DWORD type = 0;
    std::string providerName;
    DWORD flags = 0;
    std::shared_ptr<Container> container;
    std::mutex mutex;
    secret::String presentedPin;  // wiped when replaced and when the context goes
    bool pinPresented = false;
    // Enumeration cursors.
    std::vector<Bytes> enumItems[4];
    size_t enumAt[4] = {0, 0, 0, 0};
};

enum class KeyKind { Asymmetric, Symmetric, Agreement };

struct KeyObject;

// Everything a duplicate of a key copies (CryptDuplicateKey): a field added
// here is carried into duplicates by the one assignment that makes them.
// Buffers are copied; the context, container and agreement key are shared.
struct KeyFields {
    KeyKind kind = KeyKind::Symmetric;
    std::shared_ptr<Context> context;
    ALG_ID alg = 0;
    bool exportable = false;

    // Asymmetric keys (a container's, ephemeral, or public only).
    std::string signOid, hashOid;
    const gost_curve_t* curve = nullptr;
    Bytes d, q;
    std::shared_ptr<Container> container;
    int spec = 0;

    // Symmetric keys.
    Bytes material;  // 32 bytes (64 for a key derived from a 512-bit value)
    DWORD mode = CRYPT_MODE_CFB;
    DWORD padding = ZERO_PADDING;
    DWORD mixMode = CRYPT_PROMIX_MODE;
    uint8_t iv[8] = {0};
    bool ivStale = false;  // the random IV for the next run could not be drawn
    std::string cipherOid = "1.2.643.2.2.31.1";

    // A key agreement waiting for its UKM (the IV) until first use.
    int vkoHash = 0;
    Bytes peer;
    std::shared_ptr<KeyObject> own;
};

// A key behind a handle: its fields, and what each object has of its own.
struct KeyObject : KeyFields {
    std::mutex mutex;
    std::unique_ptr<gost89_cipher_t> running;  // an unfinished run: a duplicate starts without one
    bool runningEncrypts = false;

    ~KeyObject();
    const gost89_sbox_t* sbox() const;
    // Turns an agreement into its symmetric key; 0 or an error.
    DWORD resolve();
    // A new key with this one's fields (the caller holds mutex).
    std::shared_ptr<KeyObject> duplicate() const;
};

enum class HashKind { Digest, Hmac, Imit };

// Everything a duplicate of a hash copies (CryptDuplicateHash), in one
// assignment; the MAC key is shared.
struct HashFields {
    HashKind kind = HashKind::Digest;
    std::shared_ptr<Context> context;
    ALG_ID alg = 0;
    int hashAlg = 0;
    gost_hash_t state, start;  // start: the state to restart from (HMAC: keyed)
    gost_hash_t outerStart;    // HMAC: the outer hash after its key block
    gost89_imit_t imit, imitStart;
    uint8_t startVector[8] = {0};
    std::shared_ptr<KeyObject> key;  // of a MAC
    Bytes value;                     // set by HP_HASHVAL, or the finished value
    bool finished = false;
};

struct HashObject : HashFields {
    std::mutex mutex;

    ~HashObject();
    unsigned size() const;
    void absorb(const uint8_t* data, size_t length);
    // The value, finishing the computation on first use.
    const Bytes& finish();
    void restart();
    // A new hash with this one's fields (the caller holds mutex).
    std::shared_ptr<HashObject> duplicate() const;
};

// Handle tables.
HCRYPTPROV addContext(std::shared_ptr<Context> c);
std::shared_ptr<Context> findContext(HCRYPTPROV h);
bool removeContext(HCRYPTPROV h);
HCRYPTKEY addKey(std::shared_ptr<KeyObject> k);
std::shared_ptr<KeyObject> findKey(HCRYPTKEY h);
bool removeKey(HCRYPTKEY h);
HCRYPTHASH addHash(std::shared_ptr<HashObject> h);
std::shared_ptr<HashObject> findHash(HCRYPTHASH h);
bool removeHash(HCRYPTHASH h);

// ---- Shared helpers ----

// Copies a result by the two-call rule: null data asks for the length.
DWORD putBytes(const void* value, size_t size, BYTE* data, DWORD* length);
DWORD putText(const std::string& text, BYTE* data, DWORD* length);  // with its NUL

// Opens the context's container for private-key use: checks the PIN that
// was presented (a fresh container without keys takes it as its PIN).
// 0, NTE_SILENT_CONTEXT when a PIN is needed and none was given, or another error.
DWORD authenticate(Context& c);
// A new key pair of the context's container of the given key kind,
// kept on its medium (d sealed under the PIN when it has one) for fifteen
// months, and a handle to it in key; 0 or an error.
DWORD storeContainerKey(const std::shared_ptr<Context>& ctx, int spec, ALG_ID alg, const std::string& signOid,
                        const std::string& hashOid, Bytes q, Bytes d, bool exportable, HCRYPTKEY* key);
// The private key d of an asymmetric key; 0 or an error.
DWORD privateOf(KeyObject& k, Bytes& d);

// The random-state blob of PP_RANDOM: a fresh seed wrapped under the seed
// key (make), and the import of one (accept).
DWORD makeSeedBlob(Bytes& out);
DWORD acceptSeedBlob(const uint8_t* data, size_t length);

}  // namespace csp
