// Bridge module 8: the seventeen certificate administration commands.
#include "pkivault/cert_bridge.h"

#include <iterator>

#include "journal/log_limiter.h"
#include "pkivault/cert_chain.h"
#include "pkivault/cert_request.h"
#include "pkivault/cert_storage.h"
#include "pkivault/cert_verify.h"
#include "pkivault/crl_db.h"
#include "secret_wipe.h"
#include "tokenhub.h"

namespace CM {

namespace {

CertListener* g_listener = nullptr;

// Each command reads all its fields first, then acts. False answers the
// client with the failure code and no payload.
struct Request {
    CertListener& listener;
    BridgeSession& session;
    long command;
    CommandStreamIn& in;
    CommandStreamOut& out;

    // The administrator check of commands that change the store or hand out keys.
    bool Admin() const { return _BridgeServerSide_AuthSession(session, bridge::module::Certificates, command); }
};

typedef bool (*Command)(Request& r);

CertStorage& Store() { return CertStorage::Instance(); }

void PutCertEntries(const X509CertsList& list, CommandStreamOut& out, bool (*keep)(const X509Cert*)) {
    uint32_t count = 0;
    for (const X509Cert* cert : list) count += keep(cert) ? 1 : 0;
    out << count;
    for (const X509Cert* cert : list) {
        if (keep(cert)) out << cert->token << cert->info;
    }
}

bool Any(const X509Cert*) { return true; }
bool IsCa(const X509Cert* cert) { return cert->info.is_ca; }
bool NotCa(const X509Cert* cert) { return !cert->info.is_ca; }

bool EnumCertificates(Request& r) {
    uint32_t kind;
    r.in >> kind;
    switch (kind) {
        case CertListPersonal: BridgeEnumPersonalCerts(r.out); break;
        case CertListTrusted: {
            CertStorage::ReadLock lock(Store());
            PutCertEntries(Store().trusted_certs, r.out, Any);
            break;
        }
        case CertListIntermediate: BridgeEnumIntermediateCerts(r.out); break;
        case CertListOther: BridgeEnumOtherCerts(r.out); break;
        default: break;  // an empty answer
    }
    return true;
}

bool DeleteCertificate(Request& r) {
    PKCS11::TokenInfo token;
    CertInfo info;
    r.in >> token >> info;
    return r.Admin() && Store().DeleteCertificate(token, info);
}

bool ParseCertFile(Request& r) {
    std::string data, password;
    const secret::WipeOnExit wipePassword(password);  // the file's password; the reader takes a std::string
    r.in >> data >> password;
    auto* file = new X509CertFile(data, password);
    r.listener.SetCertFile(&r.session, file);
    X509CertFile_PutToOutStream_(*file, r.out);
    return true;
}

bool ImportCertificate(Request& r) {
    PKCS11::TokenInfo token;
    uint32_t index, mode;
    bool exportable;
    secret::String pin;
    r.in >> token >> index >> mode >> exportable;
    // No PIN at all (the saved one or a prompt) differs from an empty one.
    const bool withPin = r.in.remaining() > 0;
    if (withPin) r.in >> pin;
    if (!r.Admin()) return false;
    X509Cert* cert = r.listener.GetCertFileCert(&r.session, index);
    const uint32_t result = cert == nullptr
                                ? uint32_t(ImportCertError)
                                : Store().ImportCertificate(token, cert, mode, exportable, withPin ? &pin : nullptr);
    r.out << result;
    return true;
}

bool ImportCRL(Request& r) {
    PKCS11::TokenInfo token;
    uint32_t index;
    r.in >> token >> index;
    if (!r.Admin()) return false;
    X509CRL* crl = r.listener.GetCertFileCRL(&r.session, index);
    r.out << (crl == nullptr ? uint32_t(ImportCRLError) : Store().ImportCRL(token, *crl));
    return true;
}

bool ExportCertificate(Request& r) {
    PKCS11::TokenInfo token;
    CertInfo info;
    uint32_t format;
    std::string password;
    const secret::WipeOnExit wipePassword(password);
    bool withChain, withKey;
    r.in >> token >> info >> format >> password >> withChain >> withKey;
    if (format == ExportPKCS12 && withKey && !r.Admin()) return false;
    std::string data;
    r.out << Store().ExportCertificate(token, info, format, password, withChain, withKey, data) << data;
    return true;
}

bool GetCertRequestKeyInfo(Request& r) {
    PKCS11::TokenInfo token;
    r.in >> token;
    std::vector<CertRequestKeyInfo> list;
    CMT_EnumCertRequestMechanisms(token, list);
    r.out << list;
    return true;
}

bool MakeCertRequest(Request& r) {
    PKCS11::TokenInfo token;
    CertRequestInfo info;
    r.in >> token >> info;
    if (!r.Admin()) return false;
    std::string text;
    r.out << uint32_t(CMT_MakeCertRequest(token, info, text)) << text;
    return true;
}

bool EnumPresharedKeys(Request& r) {
    CertStorage::ReadLock lock(Store());
    r.out << uint32_t(Store().preshared_keys.size());
    for (const PresharedKey* key : Store().preshared_keys) r.out << key->token << key->name;
    return true;
}

bool CreatePresharedKey(Request& r) {
    PKCS11::TokenInfo token;
    PresharedKeyInfo info;
    secret::String value;
    r.in >> token >> info.name >> value;
    if (!r.Admin()) return false;
    r.out << uint8_t(Store().CreatePresharedKey(token, info, value) ? 1 : 0);
    return true;
}

bool DeletePresharedKey(Request& r) {
    PKCS11::TokenInfo token;
    PresharedKeyInfo info;
    r.in >> token >> info.name;
    return r.Admin() && Store().DeletePresharedKey(token, info);
}

bool EnumCRLs(Request& r) {
    {
        CertStorage::ReadLock lock(Store());
        r.out << uint32_t(Store().crls.size());
        for (const X509CRL* crl : Store().crls) r.out << crl->token << crl->info;
    }
    EnumDownloadedCrlDB(r.out);
    return true;
}

bool DeleteCRL(Request& r) {
    PKCS11::TokenInfo token;
    CRLInfo info;
    r.in >> token >> info;
    if (!r.Admin()) return false;
    return DeleteDownloadedCrlDB(token, info) || Store().DeleteCRL(token, info);
}

bool GetCertChain(Request& r) {
    PKCS11::TokenInfo token;
    CertInfo info;
    r.in >> token >> info;
    X509Cert* cert = Store().FindCertificate(token, info);
    if (cert == nullptr) return true;
    X509CertsList chain{cert};
    const uint32_t result = CMT_BuildCertChain(chain, X509CertsList(), 7);
    r.out << result << uint32_t(chain.size());
    for (const X509Cert* member : chain) r.out << member->token << member->info;
    X509CertsListClear(chain);
    return true;
}

bool GetCertDetails(Request& r) {
    PKCS11::TokenInfo token;
    CertInfo info;
    r.in >> token >> info;
    X509Cert* cert = Store().FindCertificate(token, info);
    if (cert == nullptr) return true;
    r.out << cert->info << cert->extensions << cert->publicKey;
    VCertHandleClose(cert);
    return true;
}

bool VerifyCert(Request& r) {
    PKCS11::TokenInfo token;
    CertInfo info;
    uint32_t flags;
    r.in >> token >> info >> flags;
    X509Cert* cert = Store().FindCertificate(token, info);
    if (cert == nullptr) {
        r.out << uint8_t(0) << std::string("Certificate not found");
        return true;
    }
    std::string text;
    const bool ok = CMT_VerifyCertChain(cert, flags, text) != 0;
    r.out << uint8_t(ok ? 1 : 0) << text;
    VCertHandleClose(cert);
    return true;
}

bool ReloadAll(Request& r) {
    // Open to everyone: what a reload logs (a token that cannot be read, say) must not flood the log.
    static elog::PeerLogLimiter lines;
    const elog::PeerLogLimiter::Scope scope(lines, r.session);
    PKCS11::Manager::Instance().ReloadTokensContent(PKCS11::Manager::ReloadWait);
    Store().Reload();
    return true;
}

const Command kCommands[] = {
    EnumCertificates,  DeleteCertificate,  ParseCertFile,         ImportCertificate,
    ImportCRL,         ExportCertificate,  GetCertRequestKeyInfo, MakeCertRequest,
    EnumPresharedKeys, CreatePresharedKey, DeletePresharedKey,    EnumCRLs,
    DeleteCRL,         GetCertChain,       GetCertDetails,        VerifyCert,
    ReloadAll,
};
static_assert(std::size(kCommands) == CertCmdReloadAll + 1, "one handler per command");

}  // namespace

void BridgeEnumPersonalCerts(CommandStreamOut& out) {
    CertStorage::ReadLock lock(Store());
    // Key pairs and unreadable objects are listed with the personal entries.
    X509CertsList both = Store().personal_certs;
    both.insert(both.end(), Store().keypair_entries.begin(), Store().keypair_entries.end());
    PutCertEntries(both, out, Any);
}

void BridgeEnumIntermediateCerts(CommandStreamOut& out) {
    CertStorage::ReadLock lock(Store());
    PutCertEntries(Store().untrusted_certs, out, IsCa);
}

void BridgeEnumOtherCerts(CommandStreamOut& out) {
    CertStorage::ReadLock lock(Store());
    PutCertEntries(Store().untrusted_certs, out, NotCa);
}

void X509CertFile_PutToOutStream_(const X509CertFile& file, CommandStreamOut& out) {
    out << uint32_t(file.status);
    if (file.status != X509CertFile::Read) return;
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    out << tokens;
    out << uint32_t(file.certs.size());
    for (const X509Cert* cert : file.certs) {
        CertImportOption option;
        GetCertImportOption(tokens, *cert, option);
        out << option;
    }
    out << uint32_t(file.crls.size());
    for (const X509CRL* crl : file.crls) out << crl->info;
}

CertListener::CertListener() : CommandListener(bridge::module::Certificates) {}

CertListener::~CertListener() {
    // Unregistering goes by module id: only the registered listener may do it.
    if (registered_) DelCommandListener(this);
}

bool CertListener::ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) {
    if (command < 0 || command >= long(std::size(kCommands))) return false;
    CommandStreamIn reader(in);
    std::string reply;
    CommandStreamOut writer(reply);
    Request request{*this, session, command, reader, writer};
    try {
        if (!kCommands[command](request)) return false;
    } catch (const CommandStreamError&) {
        return false;  // a request shorter than its fields; nothing was done
    }
    out.swap(reply);
    return true;
}

void CertListener::OnCloseSession(BridgeSession* session) {
    Lock lock(*this);
    files_.Erase(session);
}

void CertListener::SetCertFile(BridgeSession* session, X509CertFile* file) {
    Lock lock(*this);
    files_.Set(session, file);
}

X509Cert* CertListener::GetCertFileCert(BridgeSession* session, uint32_t index) {
    Lock lock(*this);
    X509CertFile* file = files_.Get(session);
    return file != nullptr && index < file->certs.size() ? file->certs[index] : nullptr;
}

X509CRL* CertListener::GetCertFileCRL(BridgeSession* session, uint32_t index) {
    Lock lock(*this);
    X509CertFile* file = files_.Get(session);
    return file != nullptr && index < file->crls.size() ? file->crls[index] : nullptr;
}

bool CertBridge_Init() {
    if (g_listener != nullptr) return false;
    auto* listener = new CertListener;
    try {
        AddCommandListener(listener);
    } catch (...) {
        delete listener;  // never registered: leaves the holder of module 8 alone
        return false;
    }
    listener->registered_ = true;
    g_listener = listener;
    return true;
}

void CertBridge_Finit() {
    delete g_listener;
    g_listener = nullptr;
}

}  // namespace CM
