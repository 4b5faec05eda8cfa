// A SoftHSM2 token "Store" (PIN 1234, SO PIN 5678) loaded through the token
// manager, for the tests of files, the store, requests and the bridge.
#pragma once

#include <memory>

#include "pki_fixture.h"
#include "pkivault/cert_storage.h"
#include "tokenhub_fixture.h"

namespace pkt {

// The scripted module as each case expects to find it: its behaviour and
// counters reset (its objects stay: cases remove what they leave).
inline FakeControl* FreshFake(const char* path) {
    FakeControl* f = tokenhub_test::Fake(path);
    if (f == nullptr) return nullptr;
    f->failAt.clear();
    f->failCreateOfClass.clear();
    f->destroyResult = CKR_OK;
    f->cryptokiMinor = 20;
    f->tokenFlags = CKF_TOKEN_INITIALIZED;
    f->mechanisms.clear();
    f->digestCalls = 0;
    f->findInitCalls = 0;
    f->seeded.clear();
    return f;
}

class SoftHsmTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        if (IsSkipped()) return;
        KT_REQUIRE_PROGRAM("softhsm2-util");
        tokenhub_test::ResetEtc();
        ASSERT_TRUE(tokenhub_test::InitSoftHsm("Store"));
        PKCS11::Manager::SetDefaultLogger(&p11log);
        PKCS11::ProviderInfo info = tokenhub_test::Prov(SOFTHSM_MODULE, "SoftHSM");
        ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
        token = tokenhub_test::OnlyToken("Store");
    }
    void TearDown() override {
        CM::CertStorage::Instance().ClearAll();
        PKCS11::Manager::Instance().FreeProviders();
        PKCS11::Manager::SetDefaultLogger(nullptr);
    }

    std::unique_ptr<PKCS11::TokenSession> Session(bool login = true) {
        const secret::String pin("1234");
        auto s = std::make_unique<PKCS11::TokenSession>(
            token, login ? PKCS11::TokenSession::OpenLogin : PKCS11::TokenSession::OpenNoLogin, &pin, nullptr);
        EXPECT_TRUE(s->opened);
        return s;
    }
    // Puts the certificate's public key on the token under the id, as a
    // key pair generated there would have it.
    void PutPublicKey(const std::string& der, const std::string& id) {
        void* h = CertEngine_CreateCertHandle(der.data(), uint32_t(der.size()));
        std::string key, hash;
        EXPECT_TRUE(CertEngine_RawPubKey(h, key, hash));
        CertEngine_CloseCertHandle(h);
        EXPECT_TRUE(Session()->CreatePubKeyObject(id, key));
    }

    tokenhub_test::RecordingLogger p11log;
    PKCS11::TokenInfo token;
    Pki pki;
};

}  // namespace pkt
