// The token manager's reports as events. Severities 0 to 2 are shown only
// above the matching system log level.
#include <string>

#include "event_attrs.h"
#include "frame/token_wire.h"
#include "frame/tokenhub_listener.h"
#include "journal/log_ids.h"
#include "settingstore/server.h"

namespace {

bool level_admits(PKCS11::Logger::Severity_t severity) {
    if (severity < 0 || severity > 2) return false;
    return get_subsystem_log_level(0).level > severity;
}

// token text, code name and code: the shape of every failure event.
void log_failure(log_msg_id id, const std::string& object, unsigned long rv) {
    TLogMessage message(id, no_log_ident());
    message.addStr(object).addStr(PKCS11::Logger::ResCodeToStr(rv));
    addU32(message, static_cast<uint32_t>(rv));
}

void log_pair(log_msg_id id, const char* source, const char* text) {
    TLogMessage(id, no_log_ident()).addStr(source).addStr(text);
}

}  // namespace

void PKCS11_Logger_wrap::LogError(const char* place, unsigned long rv) { log_failure(166, place, rv); }

void PKCS11_Logger_wrap::LogError(Severity_t severity, const char* place, unsigned long rv, const char* message) {
    if (!level_admits(severity)) return;
    TLogMessage event(LOG_MSG_PKCS11_PKCS11_FUNCTION_RETURN_ERROR_4ARGS, no_log_ident());
    event.addStr(place).addStr(ResCodeToStr(rv));
    addU32(event, static_cast<uint32_t>(rv)).addStr(message);
}

void PKCS11_Logger_wrap::LogInfo(Severity_t severity, const char* message) {
    if (level_admits(severity)) TLogMessage(LOG_MSG_PKCS11_INFO_1ARG, no_log_ident()).addStr(message);
}

void PKCS11_Logger_wrap::LogAddProvider(const PKCS11::ProviderInfo& provider, bool added, const char* reason) {
    if (added)
        TLogMessage(LOG_MSG_PKCS11_PKCS11_PROVIDER_SUCCESSFULLY_LOADED, no_log_ident())
            .addStr(PKCS11::provider_text(provider));
    else
        TLogMessage(LOG_MSG_PKCS11_FAIL_LOAD_PKCS11_PROVIDER, no_log_ident())
            .addStr(PKCS11::provider_text(provider))
            .addStr(reason);
}

void PKCS11_Logger_wrap::LogTokenPasswordSave(const PKCS11::TokenInfo& token) {
    TLogMessage(LOG_MSG_PKCS11_USER_PASSWORD_TOKEN_SAVED, no_log_ident()).addStr(PKCS11::token_text(token));
}

void PKCS11_Logger_wrap::LogTokenPasswordErase(const PKCS11::TokenInfo& token) {
    TLogMessage(LOG_MSG_PKCS11_USER_PASSWORD_TOKEN_ERASED, no_log_ident()).addStr(PKCS11::token_text(token));
}

void PKCS11_Logger_wrap::LogTokenLoginUser(const PKCS11::TokenInfo& token, bool) {
    TLogMessage(LOG_MSG_PKCS11_LOGIN_USER_MODE_TOKEN, no_log_ident()).addStr(PKCS11::token_text(token));
}

void PKCS11_Logger_wrap::LogTokenLoginSO(const PKCS11::TokenInfo& token) {
    TLogMessage(LOG_MSG_PKCS11_LOGIN_SO_MODE_TOKEN, no_log_ident()).addStr(PKCS11::token_text(token));
}

void PKCS11_Logger_wrap::LogTokenLoginFail(const PKCS11::TokenInfo& token, bool so, bool, unsigned long rv) {
    log_failure(so ? 170 : 174, PKCS11::token_text(token), rv);
}

void PKCS11_Logger_wrap::LogTokenLogout(const PKCS11::TokenInfo& token, bool so) {
    TLogMessage(so ? 171 : 175, no_log_ident()).addStr(PKCS11::token_text(token));
}

void PKCS11_Logger_wrap::LogTokenLogoutFail(const PKCS11::TokenInfo& token, bool so, unsigned long rv) {
    log_failure(so ? 172 : 176, PKCS11::token_text(token), rv);
}

void PKCS11_Logger_wrap::pkcs11Info(Level_t level, const char* source, const char* message) {
    if (level != 2)
        log_pair(201, source, message);
    else if (LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue())
        log_pair(202, source, message);
}

void PKCS11_Logger_wrap::pkcs11Warning(Level_t level, const char* source, const char* message) {
    log_pair(level == 2 ? 204 : 203, source, message);
}

void PKCS11_Logger_wrap::pkcs11Error(Level_t level, const char* source, const char* message) {
    log_pair(level == 2 ? 206 : 205, source, message);
}
