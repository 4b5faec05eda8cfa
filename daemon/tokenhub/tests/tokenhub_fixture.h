// Shared pieces of the token manager tests: a logger that records, a token
// directory for SoftHSM2 per test, and the providers file.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_module.h"
#include "kt/support.h"
#include "pkcs11session.h"
#include "prodinfo.h"
#include "tokenhub.h"

namespace tokenhub_test {

class RecordingLogger : public PKCS11::Logger {
public:
    void LogError(const char* place, unsigned long rv) override { Add("E " + std::string(place) + " " + Hex(rv)); }
    void LogError(Severity_t s, const char* place, unsigned long rv, const char* message) override {
        Add("E" + std::to_string(s) + " " + place + " " + Hex(rv) + " " + message);
    }
    void LogInfo(Severity_t s, const char* message) override { Add("I" + std::to_string(s) + " " + message); }
    void LogAddProvider(const PKCS11::ProviderInfo& info, bool added, const char* reason) override {
        Add(std::string("ADD ") + info.name + (added ? " yes " : " no ") + reason);
    }
    void LogTokenPasswordSave(const PKCS11::TokenInfo& t) override { Add("PINSAVE " + t.label); }
    void LogTokenPasswordErase(const PKCS11::TokenInfo& t) override { Add("PINERASE " + t.label); }
    void LogTokenLoginUser(const PKCS11::TokenInfo& t, bool saved) override {
        Add("LOGIN " + t.label + (saved ? " saved" : ""));
    }
    void LogTokenLoginFail(const PKCS11::TokenInfo& t, bool so, bool, unsigned long rv) override {
        Add("LOGINFAIL " + t.label + (so ? " so " : " user ") + Hex(rv));
    }
    void pkcs11Warning(Level_t level, const char* source, const char* message) override {
        Add("W" + std::to_string(level) + " " + source + " " + message);
    }

    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool Has(const std::string& part) {
        for (const std::string& l : Lines()) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static std::string Hex(unsigned long v) {
        char b[32];
        snprintf(b, sizeof b, "0x%lX", v);
        return b;
    }
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The token of the loaded providers with the label.
inline PKCS11::TokenInfo OnlyToken(const std::string& label) {
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    for (const PKCS11::TokenInfo& t : tokens) {
        if (t.label == label) return t;
    }
    ADD_FAILURE() << "no token " << label;
    return PKCS11::TokenInfo();
}

inline PKCS11::ProviderInfo Prov(const std::string& path, const std::string& name) {
    PKCS11::ProviderInfo info;
    info.path = path;
    info.name = name;
    return info;
}

// The configuration directory of the product root; never the real system's.
inline std::string EtcDir() {
    const std::string dir = systemEtcDir();
    if (dir.compare(0, 5, "/etc/") == 0) {
        ADD_FAILURE() << "no private product root: " << dir;
        abort();
    }
    kt::shell("mkdir -p '" + dir + "'");
    return dir;
}

// Each case starts from an empty configuration directory.
inline void ResetEtc() {
    kt::shell("rm -rf '" + EtcDir() + "'");
    EtcDir();
}

inline void WriteProviders(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text;
    for (const auto& e : entries) text += "[PROVIDER]\nname=" + e.first + "\npath=" + e.second + "\n\n";
    kt::writeFile(EtcDir() + "pkcs11_providers.cfg", text);
}

// The control block of a fake module, loaded (and kept loaded) by path and
// put back to its state at load, since it stays loaded across cases.
inline FakeControl* Fake(const char* path) {
    void* handle = dlopen(path, RTLD_NOW);
    if (handle == nullptr) return nullptr;
    auto reset = reinterpret_cast<void (*)()>(dlsym(handle, "fake_pkcs11_reset"));
    auto control = reinterpret_cast<FakeControl* (*)()>(dlsym(handle, "fake_pkcs11_control"));
    if (reset == nullptr || control == nullptr) return nullptr;
    reset();
    return control();
}

// What a case may change in the manager beyond its providers: the callbacks,
// the password handler and the default logger. Put back after every case.
inline void ResetManager() {
    PKCS11::Manager::Instance().FreeProviders();
    PKCS11::Manager::Instance().SetTokenPasswordHandler(nullptr);
    PKCS11::Callbacks = PKCS11::CallbacksTable();
    PKCS11::Manager::SetDefaultLogger(nullptr);
}

inline void PostEvent(const char* path, CK_SLOT_ID slot) {
    void* handle = dlopen(path, RTLD_NOW);
    reinterpret_cast<void (*)(CK_SLOT_ID)>(dlsym(handle, "fake_pkcs11_post_event"))(slot);
}

// SoftHSM2's module, found when the build was configured ("" when it was not).
inline bool HaveSoftHsm() { return std::string(SOFTHSM_MODULE).size() > 0 && kt::fileExists(SOFTHSM_MODULE); }

#define TOKENHUB_REQUIRE_SOFTHSM()                                                                       \
    do {                                                                                                 \
        if (!::tokenhub_test::HaveSoftHsm()) GTEST_SKIP() << "needs SoftHSM2 (Debian package softhsm2)"; \
        KT_REQUIRE_PROGRAM("softhsm2-util");                                                             \
    } while (0)

// A private SoftHSM2 token directory with one initialised token.
inline bool InitSoftHsm(const std::string& label, const std::string& so = "5678", const std::string& pin = "1234") {
    const std::string dir = kt::makeTempDir("softhsm");
    kt::shell("mkdir -p '" + dir + "/tokens'");
    kt::writeFile(dir + "/softhsm2.conf", "directories.tokendir = " + dir +
                                              "/tokens\nobjectstore.backend = file\n"
                                              "log.level = ERROR\n");
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    return kt::run({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", so, "--pin", pin})
               .status == 0;
}

// The scripted module A, loaded through the test's own calls.
class FakeModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetEtc();
        PKCS11::Manager::SetDefaultLogger(&log);
        fake = Fake(FAKE_MODULE_A);
        ASSERT_NE(fake, nullptr);
    }
    void TearDown() override { ResetManager(); }

    RecordingLogger log;
    FakeControl* fake = nullptr;
};

// A session on module A, whose token needs no login.
class FakeSessionTest : public FakeModuleTest {
protected:
    void SetUp() override {
        FakeModuleTest::SetUp();
        if (HasFatalFailure()) return;
        fake->tokenFlags = CKF_TOKEN_INITIALIZED;
        PKCS11::ProviderInfo info = Prov(FAKE_MODULE_A, "A");
        ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
        session = std::make_unique<PKCS11::TokenSession>(OnlyToken("Fake"), PKCS11::TokenSession::OpenLogin, nullptr,
                                                         nullptr);
        ASSERT_TRUE(session->opened);
    }
    void TearDown() override {
        session.reset();
        FakeModuleTest::TearDown();
    }

    std::unique_ptr<PKCS11::TokenSession> session;
};

}  // namespace tokenhub_test
