// The module's process-wide state and the records of slots, tokens, key
// containers and objects, with the functions that build and search them.
#pragma once

#include <p11-kit/pkcs11.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "basekit/locks.h"
#include "csp/capi.h"
#include "secret_wipe.h"

// ---- Vendor values shared with the token manager ----
#define CKK_GOSTR3410_512 0xD4321003UL
#define CKM_GOSTR3410_512_KEY_PAIR_GEN 0xD4321005UL
#define CKM_GOSTR3410_512 0xD4321006UL
#define CKM_GOSTR3411_12_256 0xD4321012UL
#define CKM_GOSTR3411_12_512 0xD4321013UL
#define CKA_KEY_NOT_AFTER 0x80000003UL

extern const char kManufacturer[];  // "DUNRO-PLUS"

// ---- Log ----
enum { LOG_INFO = 10, LOG_WARNING = 20, LOG_ERROR = 30 };
typedef void (*pkcs11_log_callback_t)(int level, int kind, const char* source, const char* message);

void pkcs11_log(int level, int kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
[[nodiscard]] CK_RV func_not_supported(const char* name);

// ---- Reference-counted CSP handles ----

class TRef : public basekit::ObjectLevelLockable {
public:
    TRef() = default;
    virtual ~TRef() = default;
    virtual void addRef();
    virtual void release();

private:
    int32_t count_ = 1;
};

class ProviderData : public TRef {
public:
    // options: bit 0 keeps quiet about a removed medium, bit 1 about any other failure.
    ProviderData(const char* container, DWORD flags, DWORD provType, unsigned options);
    ~ProviderData() override;
    HCRYPTPROV handle = 0;
    DWORD error = 0;
};

class Provider {
public:
    Provider() = default;
    Provider(const char* container, DWORD flags, DWORD provType, unsigned options);
    Provider(const Provider& other);
    Provider& operator=(const Provider& other);
    ~Provider();
    bool isValid() const { return data_ != nullptr && data_->handle != 0; }
    HCRYPTPROV handle() const { return data_ != nullptr ? data_->handle : 0; }
    DWORD error() const { return data_ != nullptr ? data_->error : 0; }

private:
    ProviderData* data_ = nullptr;
};

class KeyData : public TRef {
public:
    // A handle of 0 asks the container for its exchange key, else its signature key.
    KeyData(const Provider& provider, HCRYPTKEY handle);
    ~KeyData() override;
    Provider provider;
    HCRYPTKEY handle = 0;
    basekit::ObjectLevelLockable mutex;
};

class Key {
public:
    Key() = default;
    Key(const Provider& provider, HCRYPTKEY handle);
    Key(const Key& other);
    Key& operator=(const Key& other);
    ~Key();
    bool isValid() const { return data_ != nullptr && data_->handle != 0; }
    HCRYPTKEY handle() const { return data_ != nullptr ? data_->handle : 0; }
    // The key's own mutex: held while a CSP call uses the key.
    basekit::ObjectLevelLockable& mutex() const { return data_->mutex; }

private:
    KeyData* data_ = nullptr;
};

// ---- Attributes, objects, sessions ----

struct Attribute {
    CK_ATTRIBUTE_TYPE type = 0;
    bool hasValue = false;
    std::vector<uint8_t> value;
    CK_ULONG length = 0;

    void set(CK_ATTRIBUTE_TYPE t, const void* data, CK_ULONG len);
    void clear();
    bool sameValue(const Attribute& other) const;
};

struct find_info {
    std::vector<Attribute> attrs;
    void add_attribute(const CK_ATTRIBUTE& a);
    void remove_all_attributes() { attrs.clear(); }
};

struct st_object {
    enum type_t { CERT = 0, PRIVKEY = 1, PUBKEY = 2, SECRETKEY = 3 };
    uint32_t handle = 0;
    type_t type = CERT;
    Key ownKey;   // keys made by callers, outside every container
    Key keptKey;  // the container's key, kept while the setting delayed is off
    int32_t container = -1;
    std::unique_ptr<Attribute> id;
};

struct session_state {
    find_info find;
    int32_t findPos = -1;
    CK_SESSION_HANDLE handle = 0;
    CK_OBJECT_HANDLE signKey = 0;
    CK_OBJECT_HANDLE verifyKey = 0;
    CK_MECHANISM_TYPE hashMech = 0;
};

enum media_type { MEDIA_REGISTRY = 0, MEDIA_HDIMAGE = 1, MEDIA_SCARD = 2, MEDIA_FAT12 = 3, MEDIA_FLASH = 4 };

struct container_info {
    bool machine = false;
    bool hidden = false;
    std::string name;
    std::string qualifiedName;
    std::string uniqueName;
    Provider provider;
};

enum { MAX_NUM_SESSION = 10 };

struct token_info {
    std::vector<st_object*> objects;
    bool loggedIn = false;
    int32_t sessionCount = 0;
    session_state sessions[MAX_NUM_SESSION];
    std::vector<container_info> containers;
    char serial[16];
    std::string readerName;
    std::string tokenName;
    secret::String pin;
};

struct slot_info {
    CK_VOID_PTR application = nullptr;
    CK_NOTIFY notify = nullptr;
    media_type media = MEDIA_SCARD;
    token_info token;
    bool tokenPresent = false;
    bool removable = false;
    std::atomic<uint32_t> pendingEvents{0};  // raised under the exclusive lock, taken by C_WaitForSlotEvent
    bool keygen = false;
};

// ---- Settings and the module record ----

struct PKCS11Params {
    bool delayed = false;
    bool enum_slots_on_init = true;
    bool debug = false;
    bool read_removable = false;
    // The PIN of the key-generation tokens and the value whose hash keys the
    // seeds handed to the CSP: settings with built-in defaults.
    secret::String keygen_pin;
    uint8_t seed_wrap[32];

    PKCS11Params();
    void load(const std::string& path, const std::string& section);
};

struct PKCS11_info {
    std::vector<std::unique_ptr<slot_info>> slots;
    FILE* logFile = nullptr;
    std::atomic<pkcs11_log_callback_t> logCallback{nullptr};
    basekit::ReadWriteLockable lock;
    sem_t semaphore;
    Provider moduleProvider;
    PKCS11Params settings;
    bool readerFlags[4] = {false, false, false, false};  // HDIMAGE, REGISTRY, FAT12, FLASH
    uint32_t keysetType = 0;
    std::string sourceName;
    std::mutex logMutex;

    PKCS11_info();
    ~PKCS11_info();
    void set_keyset_type(uint32_t type);
    void load_settings();
    // The directory of the settings and log files for the keyset type.
    std::string dataDir(bool forLog) const;
};

extern PKCS11_info pkcs11;

// ---- Slots, tokens, containers (all under the module lock unless said) ----

media_type get_media_type_from_reader(const char* name);
void determined_SN(char serial[16], const char* text);
void extract_serial(char serial[16], const char* uniqueName);
void snprintf_fill(char* field, size_t width, char fill, const char* text);

// Take the module lock themselves, per reader or container.
// `running` is the module's initialised flag: a scan stops early when it clears.
void enum_readers(const std::atomic<bool>& running, bool initial);
void enum_slots(const std::atomic<bool>& running, bool machine, std::vector<std::string>& found, bool initial);
void add_generator_token(media_type media);

size_t add_slot();
void add_token_to_slot(slot_info& slot, media_type media);
int add_container(slot_info& slot, const char* uniqueName, DWORD flags, const char* name, const char* qualifiedName,
                  DWORD provType);
[[nodiscard]] int wrap_add_container(size_t slot, DWORD flags, const char* uniqueName, const char* name,
                                     const char* qualifiedName);
int read_token_private_content(size_t slot);
[[nodiscard]] int create_empty_container(size_t slot, DWORD provType);
void remove_container(size_t slot, size_t index, bool deleteFromMedium);
[[nodiscard]] bool adjust_removed_containers(size_t slot, const std::vector<std::string>& found);
[[nodiscard]] bool check_token_containers(size_t slot, const std::vector<std::string>& found);
bool is_token_removed(size_t slot, const std::vector<std::string>& found);
bool token_plugged(const char* reader, char serial[16], bool silent);
void reset_token_info(size_t slot);
// Ends a session entry (one of the entry points; used by the token's reset).
void close_session(slot_info& slot, session_state& session);

Provider AcquireProvider(size_t slot, size_t container, DWORD flags);
bool login(const Provider& provider, const secret::String& pin);
Key AcquireKey(const Provider& provider, const st_object* object);
[[nodiscard]] bool ExportPublicKey(const Provider& provider, const Key& key, uint8_t* buffer, DWORD* length,
                                   const container_info& c);
void add_pubkey_to_prov_extension(const Provider& provider, const Key& key);
[[nodiscard]] CK_RV put_cert_on_token(size_t slot, const uint8_t* der, CK_ULONG derLen, const uint8_t* id,
                                      CK_ULONG idLen);
[[nodiscard]] CK_RV put_pubkey_on_token(size_t slot, const uint8_t* id, CK_ULONG idLen);

// ---- Objects (in the same unit) ----

st_object* add_st_object(st_object::type_t type, size_t slot, int32_t container);
void remove_st_object(size_t slot, st_object* object);
[[nodiscard]] CK_RV object_handle_to_object(size_t slot, CK_OBJECT_HANDLE handle, st_object** object);
st_object* st_object_find_by_id_(const std::vector<st_object*>& table, st_object::type_t type, const uint8_t* id,
                                 CK_ULONG idLen);
Provider obj_provider(size_t slot, const st_object* object);
void set_id_attr(st_object* object, const Provider& provider, const uint8_t* id, CK_ULONG idLen);
[[nodiscard]] CK_RV set_attr_value(CK_ATTRIBUTE& attr, CK_ULONG length, const void* value);
[[nodiscard]] CK_RV get_CKA_VALUE(size_t slot, st_object* object, CK_ATTRIBUTE& attr);
// A text parameter of the object's CSP key (an OID) into oid; false, logged as
// "<place>(): failed to get <what>", when the key or the parameter is not there.
[[nodiscard]] bool object_key_oid(size_t slot, st_object* object, DWORD param, const char* place, const char* what,
                                  char (&oid)[260]);
[[nodiscard]] CK_RV get_CKA_GOSTR3411_PARAMS(size_t slot, st_object* object, CK_ATTRIBUTE& attr);
bool match_attributes_handle(CK_OBJECT_HANDLE* handle, size_t slot, st_object* object, const find_info& tmpl);
void print_attributes(const CK_ATTRIBUTE* attrs, CK_ULONG count);

// The mechanism of a key's hash OID text, or 0.
CK_MECHANISM_TYPE hashOID2mechanism(const char* oid);
