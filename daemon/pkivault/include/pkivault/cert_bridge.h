// Bridge module 8: certificate administration for the console tools. Lists
// and details are open to every session; commands that change the store or
// export a private key run only for a session that passes the administrator
// check. Each session keeps the last certificate file it sent, and import
// commands point into it by index.
#pragma once

#include <string>

#include "basekit/locks.h"
#include "cmdlink/server.h"
#include "cmdlink/session_cookies.h"
#include "cmdlink/stream.h"
#include "pkivault/cert_file.h"

namespace CM {

enum CertCommand : long {
    CertCmdEnumCertificates = 0,
    CertCmdDeleteCertificate = 1,
    CertCmdParseCertFile = 2,
    CertCmdImportCertificate = 3,
    CertCmdImportCRL = 4,
    CertCmdExportCertificate = 5,
    CertCmdGetCertRequestKeyInfo = 6,
    CertCmdMakeCertRequest = 7,
    CertCmdEnumPresharedKeys = 8,
    CertCmdCreatePresharedKey = 9,
    CertCmdDeletePresharedKey = 10,
    CertCmdEnumCRLs = 11,
    CertCmdDeleteCRL = 12,
    CertCmdGetCertChain = 13,
    CertCmdGetCertDetails = 14,
    CertCmdVerifyCert = 15,
    CertCmdReloadAll = 16,
};

// The lists of command 0.
enum CertListKind : uint32_t { CertListPersonal = 0, CertListTrusted = 1, CertListIntermediate = 2, CertListOther = 3 };

class PKIVAULT_API CertListener : public CommandListener, public basekit::ObjectLevelLockable {
public:
    CertListener();
    ~CertListener() override;

    [[nodiscard]] bool ExecCommand(BridgeSession& session, long command, const std::string& in,
                                   std::string& out) override;
    void OnCloseSession(BridgeSession* session) override;

    // Replaces (deleting) the file the session held.
    void SetCertFile(BridgeSession* session, X509CertFile* file);
    // Entries of the session's file; null without a file or for an index too
    // large. The file keeps ownership.
    X509Cert* GetCertFileCert(BridgeSession* session, uint32_t index);
    X509CRL* GetCertFileCRL(BridgeSession* session, uint32_t index);

private:
    friend PKIVAULT_API bool CertBridge_Init();
    BridgeSessionCookies<X509CertFile*> files_;
    bool registered_ = false;
};

// Creates and registers the one listener; false when module 8 is taken.
[[nodiscard]] PKIVAULT_API bool CertBridge_Init();
PKIVAULT_API void CertBridge_Finit();

// The enumerations of command 0: the count, then per entry its token and CertInfo.
PKIVAULT_API void BridgeEnumPersonalCerts(CommandStreamOut& out);
PKIVAULT_API void BridgeEnumIntermediateCerts(CommandStreamOut& out);
PKIVAULT_API void BridgeEnumOtherCerts(CommandStreamOut& out);
// The response of command 2.
PKIVAULT_API void X509CertFile_PutToOutStream_(const X509CertFile& file, CommandStreamOut& out);

}  // namespace CM
