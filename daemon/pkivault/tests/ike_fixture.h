// The store on a logged-in SoftHSM2 token with keys made by openssl (the
// independent side of every signature), and the pieces the IKE-facing tests
// share: certificates put on the token, handles released by scope, and
// log identities of an exchange.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "hexcodec.h"
#include "pkivault/cert_storage.h"
#include "pkivault/pkivault.h"
#include "settingstore/server.h"
#include "store_fixture.h"
#include "tokenhub.h"

namespace pkt {

// A policy pattern naming a subject exactly (and a key algorithm, 0 any).
inline LPCFG::cert_t Subject(const std::string& subject, pki_alg_t alg = 0) {
    LPCFG::cert_t p;
    p.subject = subject;
    p.key_alg = alg;
    return p;
}

// One counted reference, released with the scope.
class Handle {
public:
    explicit Handle(const CM::X509Cert* cert = nullptr) : cert_(cert) {}
    ~Handle() { CM::VCertHandleClose(cert_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset(const CM::X509Cert* cert) {
        CM::VCertHandleClose(cert_);
        cert_ = cert;
    }
    const CM::X509Cert* get() const { return cert_; }
    const CM::X509Cert* operator->() const { return cert_; }
    explicit operator bool() const { return cert_ != nullptr; }

private:
    const CM::X509Cert* cert_;
};

// A list of references, released with the scope.
struct HeldList : CM::X509CertsList {
    ~HeldList() { CM::X509CertsListClear(*this); }
};

// The identity of an IKE exchange as the log shows it.
inline TLogIdent ExchangeIdent() {
    TLogIdent ident{};
    memcpy(ident.value, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    memcpy(ident.message_id, "\x00\x00\x00\x01", 4);
    ident.level = -1;
    ident.kind = 2;
    ident.role = 1;
    return ident;
}

// A setting changed for one case and put back afterwards.
template <class P, class V>
class ScopedParam {
public:
    ScopedParam(P& param, V value) : param_(param), old_(param.getValue()) { param_.setValue(value); }
    ~ScopedParam() { param_.setValue(old_); }

private:
    P& param_;
    V old_;
};

// Answers every PIN request: the user's and the security officer's.
class PinAnswers : public PKCS11::TokenPasswordHandler {
public:
    bool EnterTokenPassword(const PKCS11::TokenInfo&, bool so, secret::String& pin, bool& save) override {
        pin = so ? "5678" : "1234";
        save = false;
        return true;
    }
    void SendTokenLoginResult(const PKCS11::TokenInfo&, bool, bool) override {}
};

class IkeStoreTest : public SoftHsmTest {
protected:
    void SetUp() override {
        SoftHsmTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(log.ok());
        ASSERT_TRUE(PKCS11::Manager::Instance().TokenLogin(token, false, heldPin, false, nullptr));
        store.Reload();
    }

    // An openssl key pair of the layout put on the token under the id, and
    // a certificate of `subject` issued for it by `issuer` (a trusted root
    // made on first use when empty). Returns the certificate's DER.
    std::string PersonalOnToken(const std::string& name, const std::string& subject, const std::string& layout,
                                const std::string& idHex, Pki::Options options = Pki::Options()) {
        if (options.issuer.empty()) options.issuer = Root();
        if (options.ext == Pki::Options().ext) options.ext = Pki::EndEntityExt();
        pki.Key(name, layout);
        EXPECT_EQ(kt::run({"softhsm2-util", "--import", pki.path(name + ".key"), "--token", "Store", "--label", name,
                           "--id", idHex, "--pin", pin})
                      .status,
                  0);
        const std::string der = pki.Cert(name, subject, options);
        EXPECT_EQ(Import(der, CertImportPersonal), 0u) << subject;
        return der;
    }
    // The root "root" (/CN=Root CA) on the token as trusted, made once.
    std::string Root() {
        if (!root_) {
            pki.Cert("root", "/CN=Root CA", Pki::Options());
            EXPECT_EQ(Import(pki.Der("root"), CertImportTrusted), 0u);
            root_ = true;
        }
        return "root";
    }
    uint32_t Import(const std::string& der, uint32_t mode) {
        CM::X509CertFile file(der, "");
        if (file.certs.empty()) return 99;
        return store.ImportCertificate(token, file.certs[0], mode, false,
                                       mode == CertImportTrusted ? &heldSoPin : &heldPin);
    }
    // The store's entry of that subject in a list, with a reference; or null.
    const CM::X509Cert* Find(const CM::CertStorage::X509CertsDB& list, const std::string& subject) {
        CM::CertStorage::ReadLock lock(store);
        for (CM::X509Cert* c : list) {
            if (c->info.subject == subject) {
                c->AddRef();
                return c;
            }
        }
        return nullptr;
    }
    const CM::X509Cert* Local(const std::string& subject) { return Find(store.personal_certs, subject); }
    const CM::X509Cert* Trusted(const std::string& subject) { return Find(store.trusted_certs, subject); }

    // The openssl program in the case's directory; its status.
    int Openssl(const std::string& args) {
        return kt::shell("cd '" + pki.dir() + "' && openssl " + args + " >/dev/null 2>&1").status;
    }
    std::string File(const std::string& name, const std::string& content) {
        kt::writeFile(pki.path(name), content);
        return pki.path(name);
    }

    LogCapture log;
    CM::CertStorage& store = CM::CertStorage::Instance();
    const std::string pin = "1234";
    const std::string soPin = "5678";
    // The same PINs in their holders, as the token manager takes them.
    const secret::String heldPin{pin}, heldSoPin{soPin};

private:
    bool root_ = false;
};

}  // namespace pkt
