// The module record, its settings (pkcs11.cfg), its log (the host's callback
// or keyslot.log) and the reference-counted CSP handles.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cfg_reader.h"
#include "csp/csp_core.h"
#include "hexcodec.h"
#include "prodinfo.h"
#include "util_funcs.h"
#include "zive_stuff.h"

const char kManufacturer[] = "DUNRO-PLUS";

PKCS11_info pkcs11;

namespace {

const char kDefaultKeygenPin[] = "00000000";

const char* containerError(DWORD code) {
    struct Text {
        DWORD code;
        const char* text;
    };
    static const Text texts[] = {
        {170,
         "Ключевой контейнер с данным именем был создан иным процессом и в настоящее время не может "
         "использоваться данным поцессом."},
        {0x80090006, "Не прошла проверка цифровой подписи DLL криптопровайдера. DLL или цифровая подпись искажены."},
        {0x80090009, "Некорректное значение параметра dwFlags."},
        {0x8009000E, "Криптопровайдер во время операции исчерпал память."},
        {0x8009000F, "Параметр dwFlags установлен в CRYPT_NEWKEYSET, а ключевой контейнер уже существует."},
        {0x80090016, "Ключевой контейнер не был открыт или не существует."},
        {0x80090019, "Ключевой контейнер не существует."},
        {0x8009001A, "Ключевой контейнер найден, но искажён."},
        {0x8009001F,
         "Используется некорректное значение параметра pszContainer. Ошибка также может возникнуть при "
         "открытии с флагом CRYPT_SILENT и неоднозначности в выборе носителя."},
        {0x80090022, "Операция не может быть выполнена без пользовательского интерфейса."},
        {0x80090023, "Недостаточно места на носителе для сохранения информации."},
        {0x80100069, "Носитель контейнера был удалён из считывателя."},
        {0x8010006E, "Пользователь прервал операцию."},
    };
    for (const Text& t : texts) {
        if (t.code == code) return t.text;
    }
    return "unknown";
}

// Opens the log file once; 0660 whatever the process umask, which is left alone.
FILE* openLogFile(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd >= 0) {
        fchmod(fd, 0660);
    } else {
        fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a");
    if (f == nullptr) close(fd);
    return f;
}

}  // namespace

// ---- Settings ----

PKCS11Params::PKCS11Params() : keygen_pin(std::string_view(kDefaultKeygenPin)) {
    memcpy(seed_wrap, CSP_SEED_WRAP_DEFAULT, 32);
}

void PKCS11Params::load(const std::string& path, const std::string& section) {
    CfgReader reader(path.c_str());
    const std::string sectionLine = "[" + section + "]";
    try {
        for (;;) {
            const CfgLine line = reader.ReadLine(CfgReader::optional);
            if (line.name == nullptr) break;
            if (line.value != nullptr || sectionLine != line.name) continue;
            // The keys in their fixed order; each value is kept at once.
            delayed = reader.ReadUint32Param("delayed", CfgReader::optional, 0, nullptr) != 0;
            enum_slots_on_init = reader.ReadUint32Param("enum_slots_on_init", CfgReader::optional, 1, nullptr) != 0;
            debug = reader.ReadUint32Param("debug", CfgReader::optional, 0, nullptr) != 0;
            read_removable = reader.ReadUint32Param("read_removable", CfgReader::optional, 1, nullptr) != 0;
            std::string pin = kDefaultKeygenPin, wrap;
            const secret::WipeOnExit wipeWrap(wrap);
            reader.ReadStringParam("keygen_pin", pin, CfgReader::optional);
            keygen_pin = pin;
            secret::wipe(pin);
            reader.ReadStringParam("seed_wrap_key", wrap, CfgReader::optional);
            std::vector<uint8_t> bytes;
            if (!wrap.empty() && hexcodec::decode(wrap, bytes) && bytes.size() == 32) {
                memcpy(seed_wrap, bytes.data(), 32);
            } else {
                memcpy(seed_wrap, CSP_SEED_WRAP_DEFAULT, 32);
            }
            secret::wipe(bytes.data(), bytes.size());
        }
    } catch (const CfgReader::ParseError&) {
        // A value that is not a number ends the reading; what was read stays.
    }
}

PKCS11_info::PKCS11_info() { sem_init(&semaphore, 0, 0); }

PKCS11_info::~PKCS11_info() {
    slots.clear();
    sem_destroy(&semaphore);
    if (logFile != nullptr) fclose(logFile);
}

void PKCS11_info::set_keyset_type(uint32_t type) {
    keysetType = type;
    sourceName = "CryptoPro";
    if (type == 1) sourceName += std::string(" (") + curproc_userName() + ")";
}

std::string PKCS11_info::dataDir(bool forLog) const {
    const char* dir = keysetType == 1 ? userDataDir_utf8() : forLog ? systemLogDir() : systemEtcDir();
    return dir != nullptr ? dir : "";
}

void PKCS11_info::load_settings() { settings.load(dataDir(false) + "pkcs11.cfg", sourceName); }

// ---- Log ----

void pkcs11_log(int level, int kind, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (pkcs11_log_callback_t cb = pkcs11.logCallback.load()) {
        cb(level, kind, pkcs11.sourceName.c_str(), text);
        return;
    }
    if (level == 3 && !pkcs11.settings.debug) return;
    std::lock_guard<std::mutex> guard(pkcs11.logMutex);
    if (pkcs11.logFile == nullptr) {
        char path[1024];
        snprintf(path, sizeof path, "%s%s", pkcs11.dataDir(true).c_str(), "keyslot.log");
        pkcs11.logFile = openLogFile(path);
        if (pkcs11.logFile == nullptr) return;
    }
    char stamp[64] = "";
    const time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) != nullptr) strftime(stamp, sizeof stamp, "%Y.%m.%d %H:%M:%S", &tm);
    fprintf(pkcs11.logFile, "%s[%s] %s\n", level == 3 ? "<dbg> " : "", stamp, text);
    fflush(pkcs11.logFile);
}

CK_RV func_not_supported(const char* name) {
    pkcs11_log(2, LOG_INFO, "%s: function not supported", name);
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// ---- Reference counting ----

void TRef::addRef() {
    Lock guard(*this);
    ++count_;
}

void TRef::release() {
    bool last;
    {
        Lock guard(*this);
        last = count_-- == 1;
    }
    if (last) delete this;
}

ProviderData::ProviderData(const char* container, DWORD flags, DWORD provType, unsigned options) {
    const ProvDescr d = LoaderProvider::Instance().get(provType);
    if (CAPI.CryptAcquireContextA == nullptr) {
        error = NTE_FAIL;
        return;
    }
    HCRYPTPROV h = 0;
    if (acquire_keeping_core_limit(&h, container, d.name.empty() ? nullptr : d.name.c_str(), provType, flags)) {
        handle = h;
        return;
    }
    error = LGetLastError();
    const bool quiet = error == SCARD_W_REMOVED_CARD ? (options & 1) != 0 : (options & 2) != 0;
    if (!quiet)
        pkcs11_log(1, LOG_ERROR, "Failed to acquire container %s context (CPAcquireContext returns 0x%x: %s)",
                   container != nullptr ? container : "NULL", error, containerError(error));
}

ProviderData::~ProviderData() {
    if (handle != 0 && CAPI.CryptReleaseContext != nullptr) CAPI.CryptReleaseContext(handle, 0);
}

Provider::Provider(const char* container, DWORD flags, DWORD provType, unsigned options)
    : data_(new ProviderData(container, flags, provType, options)) {}

Provider::Provider(const Provider& other) : data_(other.data_) {
    if (data_ != nullptr) data_->addRef();
}

Provider& Provider::operator=(const Provider& other) {
    if (data_ == other.data_) return *this;
    if (other.data_ != nullptr) other.data_->addRef();
    if (data_ != nullptr) data_->release();
    data_ = other.data_;
    return *this;
}

Provider::~Provider() {
    if (data_ != nullptr) data_->release();
}

KeyData::KeyData(const Provider& p, HCRYPTKEY h) : provider(p) {
    if (h != 0) {
        handle = p.isValid() ? h : 0;
        return;
    }
    if (!p.isValid()) return;
    HCRYPTKEY k = 0;
    if (CAPI.CryptGetUserKey(p.handle(), AT_KEYEXCHANGE, &k)) {
        handle = k;
        return;
    }
    const DWORD exchangeError = LGetLastError();
    if (CAPI.CryptGetUserKey(p.handle(), AT_SIGNATURE, &k)) {
        handle = k;
        return;
    }
    pkcs11_log(1, LOG_ERROR, "KeyData(): CPGetUserKey() failed with error: keyexchange 0x%x, keysignature 0x%x",
               exchangeError, LGetLastError());
}

KeyData::~KeyData() {
    if (handle != 0 && CAPI.CryptDestroyKey != nullptr) CAPI.CryptDestroyKey(handle);
}

Key::Key(const Provider& provider, HCRYPTKEY handle) : data_(new KeyData(provider, handle)) {}

Key::Key(const Key& other) : data_(other.data_) {
    if (data_ != nullptr) data_->addRef();
}

Key& Key::operator=(const Key& other) {
    if (data_ == other.data_) return *this;
    if (other.data_ != nullptr) other.data_->addRef();
    if (data_ != nullptr) data_->release();
    data_ = other.data_;
    return *this;
}

Key::~Key() {
    if (data_ != nullptr) data_->release();
}
