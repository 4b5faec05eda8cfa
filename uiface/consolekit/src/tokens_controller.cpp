// Module 6 commands from the console: short ones on the calling thread, the
// long ones (initialise, reload) with a progress loop on a locked session.
#include "consolekit/tokens_controller.h"

#include <string>

#include "consolekit/sessions_pool.h"
#include "secret_wipe.h"

namespace {

const ModuleIdType kModule = bridge::module::Tokens;

// A text argument that may be null.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

bool Send(long command, const std::string& payload, std::string* reply) {
    BridgeSession* session = SessionsPool::Instance().GetSession(SESSION_TOKENS);
    if (session == nullptr) return false;
    return session->__SendCommand(kModule, command, payload.data(), static_cast<unsigned>(payload.size()), reply);
}

// The reply's first byte; an empty reply throws CommandStreamError.
bool ResultByte(const std::string& reply) {
    CommandStreamIn in(reply);
    uint8_t result;
    in >> result;
    return result == 1;
}

// A command whose only answer is the result byte; the payload holds PINs, so
// it is wiped on every way out.
bool SendForByte(long command, std::string& payload) {
    const secret::WipeOnExit wipe(payload);
    std::string reply;
    return Send(command, payload, &reply) && ResultByte(reply);
}

}  // namespace

bool VpnTokensController::EnumProviders(std::vector<PKCS11::ProviderInfo>& providers) {
    std::string reply;
    if (!Send(CmdEnumProviders, std::string(), &reply)) return false;
    CommandStreamIn in(reply);
    in >> providers;
    return true;
}

bool VpnTokensController::EnumProviderTokens(const PKCS11::ProviderInfo* provider,
                                             std::vector<PKCS11::TokenInfo>& tokens) {
    std::string payload, reply;
    CommandStreamOut out(payload);
    if (provider != nullptr) out << *provider;
    if (!Send(CmdEnumTokens, payload, &reply)) return false;
    CommandStreamIn in(reply);
    in >> tokens;
    return true;
}

bool VpnTokensController::TokenLogin(const PKCS11::TokenInfo& token, const char* pin, bool savePin) {
    std::string payload;
    CommandStreamOut out(payload);
    out << token << Text(pin) << savePin;
    return SendForByte(CmdLogin, payload);
}

bool VpnTokensController::TokenLogout(const PKCS11::TokenInfo& token) {
    std::string payload;
    CommandStreamOut out(payload);
    out << token;
    return Send(CmdLogout, payload, nullptr);
}

bool VpnTokensController::TokenInitialize(const PKCS11::TokenInfo& token, const char* label, const char* soPin,
                                          const char* userPin, bool savePin) {
    SessionsPoolLock lock(SESSION_TOKENS);
    SendCommandProgress progress(lock.Session(), kModule, CmdInitialize, this);
    std::string& payload = progress.Payload();
    const secret::WipeOnExit wipe(payload);
    CommandStreamOut out(payload);
    out << token << Text(label) << Text(soPin) << Text(userPin) << savePin;
    return progress.Execute() && ResultByte(progress.Reply());
}

bool VpnTokensController::TokenChangePassword(const PKCS11::TokenInfo& token, const char* oldPin, const char* newPin,
                                              bool savePin, bool so) {
    std::string payload;
    CommandStreamOut out(payload);
    out << token << Text(oldPin) << Text(newPin) << savePin << so;
    return SendForByte(CmdChangePassword, payload);
}

bool VpnTokensController::ProviderLoad(PKCS11::ProviderInfo& provider) {
    std::string payload, reply;
    CommandStreamOut out(payload);
    out << provider;
    // The daemon's answer sets it again; without one it must not claim anything.
    provider.alreadyInitialized = false;
    if (!Send(CmdProviderLoad, payload, &reply)) return false;
    CommandStreamIn in(reply);
    uint8_t result;
    in >> result >> provider;
    return result == 1;
}

bool VpnTokensController::ProviderUnload(const PKCS11::ProviderInfo& provider) {
    std::string payload;
    CommandStreamOut out(payload);
    out << provider;
    return Send(CmdProviderUnload, payload, nullptr);
}

bool VpnTokensController::ProviderLevelUp(const PKCS11::ProviderInfo& provider) {
    std::string payload;
    CommandStreamOut out(payload);
    out << provider;
    return Send(CmdProviderLevelUp, payload, nullptr);
}

bool VpnTokensController::ReloadAll() {
    SessionsPoolLock lock(SESSION_TOKENS);
    SendCommandProgress progress(lock.Session(), kModule, CmdReloadAll, this);
    return progress.Execute();
}

bool VpnTokensController::InitTokenRNG(const PKCS11::TokenInfo& token, const char* seed) {
    std::string payload;
    CommandStreamOut out(payload);
    out << token << Text(seed);
    return SendForByte(CmdInitRng, payload);
}
