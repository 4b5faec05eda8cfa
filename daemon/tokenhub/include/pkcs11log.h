// The one interface through which the token manager reports: module and token
// failures with their PKCS#11 results, provider and login events, saved-PIN
// changes and the messages of a module's own log. The host implements it.
#pragma once

#include "tokenhub_records.h"

namespace PKCS11 {

class TOKENHUB_API Logger {
public:
    typedef int Severity_t;  // 0, 1 or 2; lower is more important
    typedef int Level_t;     // 0, 1 or 2: a module's own levels 1, 2 and other

    virtual ~Logger() {}
    virtual void LogError(const char* place, unsigned long rv) = 0;
    virtual void LogError(Severity_t severity, const char* place, unsigned long rv, const char* message) = 0;
    virtual void LogInfo(Severity_t severity, const char* message) = 0;
    virtual void LogAddProvider(const ProviderInfo&, bool /*added*/, const char* /*reason*/) {}
    virtual void LogTokenPasswordSave(const TokenInfo&) {}
    virtual void LogTokenPasswordErase(const TokenInfo&) {}
    virtual void LogTokenLoginUser(const TokenInfo&, bool /*saved*/) {}
    virtual void LogTokenLoginSO(const TokenInfo&) {}
    virtual void LogTokenLoginFail(const TokenInfo&, bool /*so*/, bool /*saved*/, unsigned long /*rv*/) {}
    virtual void LogTokenLogout(const TokenInfo&, bool /*so*/) {}
    virtual void LogTokenLogoutFail(const TokenInfo&, bool /*so*/, unsigned long /*rv*/) {}
    virtual void pkcs11Info(Level_t, const char* /*source*/, const char* /*message*/) {}
    virtual void pkcs11Warning(Level_t, const char* /*source*/, const char* /*message*/) {}
    virtual void pkcs11Error(Level_t, const char* /*source*/, const char* /*message*/) {}

    // The PKCS#11 2.20 name of a result code, "UNKNOWN" for any other value.
    static const char* ResCodeToStr(unsigned long code);
};

// Silent: what the library reports to until the host sets its own logger.
class TOKENHUB_API DefaultLogger : public Logger {
public:
    void LogError(const char*, unsigned long) override {}
    void LogError(Severity_t, const char*, unsigned long, const char*) override {}
    void LogInfo(Severity_t, const char*) override {}
};

}  // namespace PKCS11
