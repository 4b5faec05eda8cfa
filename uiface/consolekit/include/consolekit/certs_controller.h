// The console's client of the daemon's certificate manager (bridge module 8)
// on a "Certificates" session of its own: certificates, CRLs and preshared
// keys with their tokens, parsing and importing files, export, chains,
// details, verification and certificate requests.
#pragma once

#include <string>
#include <vector>

#include "cmdlink/client.h"
#include "frame/token_wire.h"
#include "pkivault/cert_records.h"
#include "tokenhub_records.h"

// Every command runs with a progress loop: it travels on a worker thread
// while OnExecuteCommand runs on the caller's. Without a session each
// operation gives its failure value without sending; a failed command gives
// the same value. A reply shorter than its layout throws CommandStreamError,
// which is left to the caller.
//
// The controller takes the pool's "Certificates" session out of the pool for
// its whole life: the daemon keeps a parsed file with the session, so parsing
// and importing go through one controller. It must not be used from two
// threads at once.
class VpnCertsController : public SendCommandProgress::IdleLoop {
public:
    // Module 8 command ids.
    enum Command : long {
        CmdEnumCertificates = 0,
        CmdDeleteCertificate = 1,
        CmdParseCertFile = 2,
        CmdImportCertificate = 3,
        CmdImportCRL = 4,
        CmdExportCertificate = 5,
        CmdGetCertRequestKeyInfo = 6,
        CmdMakeCertRequest = 7,
        CmdEnumPresharedKeys = 8,
        CmdCreatePresharedKey = 9,
        CmdDeletePresharedKey = 10,
        CmdEnumCRLs = 11,
        CmdDeleteCRL = 12,
        CmdGetCertChain = 13,
        CmdGetCertDetails = 14,
        CmdVerifyCert = 15,
        CmdReloadAll = 16,
    };
    // Certificate kinds of EnumCertificates.
    enum ListKind : uint32_t { ListPersonal = 0, ListTrusted = 1, ListIntermediate = 2, ListOther = 3 };
    // The failure values of the operations with a status: ParseCertFile's
    // (the command failed, the file could not be read), ImportCertificate's,
    // ImportCRL's, ExportCertificate's and MakeCertRequest's.
    enum : uint32_t {
        ParseFailed = 1,
        ParseFileUnreadable = 3,
        ImportFailed = 3,
        ImportCRLFailed = 2,
        ExportFailed = 3,
        RequestFailed = 4,
    };

    VpnCertsController();
    // Gives the session back to the pool (a broken one is closed).
    ~VpnCertsController() override;
    VpnCertsController(const VpnCertsController&) = delete;
    VpnCertsController& operator=(const VpnCertsController&) = delete;

    // Yields the processor once: the caller just waits.
    void OnExecuteCommand(const SendCommandProgress& progress) override;

    // The certificates of one kind with their tokens, entry i of one list
    // belonging to entry i of the other. False for an empty reply (lists untouched).
    bool EnumCertificates(uint32_t kind, std::vector<CertInfo>& certs, std::vector<PKCS11::TokenInfo>& tokens);
    bool DeleteCertificate(const PKCS11::TokenInfo& token, const CertInfo& cert);
    // Sends the file's content; the daemon keeps the parsed file with this
    // session. Returns the daemon's status (its lists filled only for 0),
    // ParseFileUnreadable without sending, or ParseFailed.
    uint32_t ParseCertFile(const char* path, const char* password, std::vector<PKCS11::TokenInfo>& tokens,
                           std::vector<CertImportOption>& options, std::vector<CRLInfo>& crls);
    // Imports certificate `index` of the parsed file; without a PIN the
    // daemon asks the console for one by notification. 3 when the command fails.
    uint32_t ImportCertificate(const PKCS11::TokenInfo& token, uint32_t index, uint32_t mode, bool exportable,
                               const char* pin);
    // 2 when the command fails.
    uint32_t ImportCRL(const PKCS11::TokenInfo& token, uint32_t index);
    // The exported data goes into `out`. 3 when the command fails.
    uint32_t ExportCertificate(const PKCS11::TokenInfo& token, const CertInfo& cert, uint32_t format,
                               const char* password, bool chain, bool key, std::string& out);
    bool GetCertRequestKeyInfo(const PKCS11::TokenInfo& token, std::vector<CertRequestKeyInfo>& kinds);
    // Waits without limit for the key pair and the request; the request text
    // (or an error name) goes into `out`. 4 when the command fails.
    uint32_t MakeCertRequest(const PKCS11::TokenInfo& token, const CertRequestInfo& request, std::string& out);
    bool EnumPresharedKeys(std::vector<CM::PresharedKeyInfo>& keys, std::vector<PKCS11::TokenInfo>& tokens);
    // True when the daemon's result byte is 1.
    bool CreatePresharedKey(const PKCS11::TokenInfo& token, const char* name, const char* value);
    // The same with the key's bytes as they are (a key read from a file may hold NUL bytes).
    bool CreatePresharedKey(const PKCS11::TokenInfo& token, const char* name, const std::string& value);
    bool DeletePresharedKey(const PKCS11::TokenInfo& token, const CM::PresharedKeyInfo& key);
    bool EnumCRLs(std::vector<CRLInfo>& crls, std::vector<PKCS11::TokenInfo>& tokens);
    bool DeleteCRL(const PKCS11::TokenInfo& token, const CRLInfo& crl);
    // The chain from the certificate up; both lists are emptied first.
    bool GetCertChain(const PKCS11::TokenInfo& token, const CertInfo& cert, std::vector<PKCS11::TokenInfo>& tokens,
                      std::vector<CertInfo>& certs);
    // Updates the certificate and fills its extensions and the details text.
    bool GetCertDetails(const PKCS11::TokenInfo& token, CertInfo& cert, CertExtentions& extensions, std::string& text);
    // True when the daemon's result byte is 1; its message goes into `text`.
    bool VerifyCert(const PKCS11::TokenInfo& token, const CertInfo& cert, int mode, std::string& text);
    bool ReloadAll();
    // The daemon's tokens (module 6 command 1).
    bool GetTokensList(std::vector<PKCS11::TokenInfo>& tokens);

    // The locked session, null when none could be opened.
    BridgeSession* Session() const { return session_; }

private:
    // Runs one command with the progress loop; the reply goes into `reply`.
    bool Run(ModuleIdType module, long command, std::string& payload, std::string* reply);

    BridgeSession* session_;
};

// Shows that the program waits: after each second the command is still in
// flight a dot (the first after a line end), and a line end when it ends.
class VpnCertsCLIController : public VpnCertsController {
public:
    void OnExecuteCommand(const SendCommandProgress& progress) override;
};
