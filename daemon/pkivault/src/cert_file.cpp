#include "pkivault/cert_file.h"

#include "pkivault/cert_engine.h"
#include "tokenhub.h"

namespace CM {

namespace {

void CloseAll(std::vector<void*>& certs, void (*close)(void*)) {
    for (void* handle : certs) close(handle);
    certs.clear();
}

}  // namespace

X509CertFile::X509CertFile(const std::string& data, const std::string& password) {
    const uint32_t length = uint32_t(data.size());
    if (void* cert = CertEngine_CreateCertHandle(data.data(), length)) {
        certs.push_back(new X509Cert(cert, nullptr));
    } else if (void* pem = CertEngine_ReadPEMCertData(data)) {
        certs.push_back(new X509Cert(pem, nullptr));
    } else if (void* crl = CertEngine_CreateCRLHandle(data.data(), length)) {
        crls.push_back(new X509CRL(crl, true));
    } else if (void* pemCrl = CertEngine_ReadPEMCRLData(data)) {
        crls.push_back(new X509CRL(pemCrl, true));
    } else {
        std::vector<void*> found, foundCrls;
        if (CertEngine_ReadP7CCertData(data.data(), length, found, &foundCrls) == 0) {
            for (void* h : found) certs.push_back(new X509Cert(h, nullptr));
            for (void* h : foundCrls) crls.push_back(new X509CRL(h, true));
        } else {
            void* cert = nullptr;
            void* key = nullptr;
            if (CertEngine_ReadP12CertData(data, password, cert, key, found) == 0) {
                if (cert != nullptr) certs.push_back(new X509Cert(cert, key));
                for (void* h : found) certs.push_back(new X509Cert(h, nullptr));
            } else {
                CloseAll(found, CertEngine_CloseCertHandle);
                std::vector<PBEPrivKeyHandle> handles;
                status = CertEngine_ReadP12CertData_XXX(data, password.c_str(), &handles, found);
                if (status != Read) {
                    // The reader hands out nothing but on success; be safe anyway.
                    for (PBEPrivKeyHandle& h : handles) {
                        CertEngine_CloseCertHandle(h.cert);
                        CertEngine_ClosePrivKeyHandlePBE(h.pbe_key);
                    }
                    CloseAll(found, CertEngine_CloseCertHandle);
                    return;
                }
                for (PBEPrivKeyHandle& h : handles) {
                    if (h.cert != nullptr) {
                        certs.push_back(new X509Cert(h));
                    } else {
                        CertEngine_ClosePrivKeyHandlePBE(h.pbe_key);
                    }
                }
                for (void* h : found) certs.push_back(new X509Cert(h, nullptr));
                return;
            }
        }
    }
    status = Read;
}

X509CertFile::~X509CertFile() {
    for (X509Cert* cert : certs) VCertHandleClose(cert);
    for (X509CRL* crl : crls) delete crl;
}

void GetCertImportOption(const std::vector<PKCS11::TokenInfo>& tokens, const X509Cert& cert, CertImportOption& option) {
    option.info = cert.info;
    option.tokens.clear();
    auto trusted = [&] {
        option.mode = CertImportTrusted;
        for (uint32_t i = 0; i < tokens.size(); ++i) {
            if (tokens[i].trustCapable) option.tokens.push_back(i);
        }
    };
    if (cert.info.is_ca) {
        trusted();
        return;
    }
    option.mode = CertImportPersonal;
    if (cert.HasPrivateKey()) {
        PKCS11::Manager& manager = PKCS11::Manager::Instance();
        for (uint32_t i = 0; i < tokens.size(); ++i) {
            if (manager.IsTokenSupportMechanism(tokens[i], cert.info.key_alg)) option.tokens.push_back(i);
        }
        return;
    }
    for (uint32_t i = 0; i < tokens.size(); ++i) {
        PKCS11::TokenSession session(tokens[i], PKCS11::TokenSession::OpenNoLogin, nullptr, nullptr);
        if (session.opened && session.ContainPubKeyObject(cert.publicKey, nullptr)) option.tokens.push_back(i);
    }
    if (option.tokens.empty()) trusted();
}

}  // namespace CM
