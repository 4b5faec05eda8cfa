// Bridge module 6: providers and tokens for the console tools. Listing is
// open to every local user; everything that logs in, changes a token or a
// provider, or hands out random material needs the administrator check.
#include "frame/tokenhub_listener.h"

#include <memory>
#include <string>
#include <vector>

#include "basekit/base64.h"
#include "cp/cp_conf.h"
#include "bridge_text.h"
#include "event_attrs.h"
#include "frame/token_wire.h"
#include "journal/log_ids.h"
#include "journal/log_limiter.h"
#include "journal/value_text.h"
#include "listener_base.h"
#include "pkcs11session.h"
#include "pkivault/cert_storage.h"
#include "secret_wipe.h"
#include "settingstore/server.h"

namespace {

const ModuleIdType kModule = 6;
enum Command {
    PROVIDERS = 0,
    TOKENS = 1,
    LOGIN = 2,
    LOGOUT = 3,
    INITIALIZE = 4,
    CHANGE_PIN = 5,
    ADD_PROVIDER = 6,
    DELETE_PROVIDER = 7,
    RAISE_PROVIDER = 8,
    TEST_PSK_OBJECT = 12,
    RANDOM_SEED = 13,
    RELOAD_TOKENS = 14,
    SEED_TOKEN = 15,
};

const uint32_t kPluginSeedBytes = 64;
// The most random bytes one seed request may ask a token for.
const uint32_t kMaxSeedBytes = 1024 * 1024;

// Commands that act on tokens, providers or random material.
bool needs_admin(long command) {
    switch (command) {
        case LOGIN:
        case LOGOUT:
        case INITIALIZE:
        case CHANGE_PIN:
        case ADD_PROVIDER:
        case DELETE_PROVIDER:
        case RAISE_PROVIDER:
        case RANDOM_SEED:
        case SEED_TOKEN: return true;
        default: return false;
    }
}

PKCS11::Manager& manager() { return PKCS11::Manager::Instance(); }

void log_request(log_msg_id id, const std::string& object, const BridgeSession& session) {
    TLogMessage(id, no_log_ident()).addStr(object).addStr(session_text(session));
}

void log_outcome(log_msg_id id, const std::string& object, bool ok, const BridgeSession& session) {
    TLogMessage(id, no_log_ident()).addStr(object).addStr(ok ? "ok" : "fail").addStr(session_text(session));
}

class TokenhubListener : public RegisteredListener {
public:
    TokenhubListener() : RegisteredListener(kModule) {}
    ~TokenhubListener() override { Unregister(); }

    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override {
        if (needs_admin(command) && !_BridgeServerSide_AuthSession(session, kModule, command)) return false;
        CommandStreamIn request(in);
        CommandStreamOut reply(out);
        switch (command) {
            case PROVIDERS: {
                std::vector<PKCS11::ProviderInfo> providers;
                manager().EnumProviders(providers);
                reply << providers;
                return true;
            }
            case TOKENS: return listTokens(request, reply);
            case LOGIN: {
                PKCS11::TokenInfo token;
                secret::String pin;
                bool save;
                request >> token >> pin >> save;
                log_request(LOG_MSG_PKCS11_REQUEST_USER_LOGIN_TOKEN, PKCS11::token_text(token), session);
                const bool ok = manager().TokenLogin(token, false, pin, save, nullptr);
                reply << static_cast<uint8_t>(ok);
                return true;
            }
            case LOGOUT: {
                PKCS11::TokenInfo token;
                request >> token;
                log_request(LOG_MSG_PKCS11_REQUEST_LOGOUT_TOKEN_INITIATED, PKCS11::token_text(token), session);
                manager().TokenLogout(token, nullptr);
                return true;
            }
            case INITIALIZE: {
                PKCS11::TokenInfo token;
                std::string label;
                secret::String soPin, userPin;
                bool save;
                request >> token >> label >> soPin >> userPin >> save;
                const bool ok = manager().TokenInitialize(token, label, soPin, userPin, save, nullptr);
                log_outcome(LOG_MSG_PKCS11_REQUEST_TOKEN_INITIALIZATION_STATUS, PKCS11::token_text(token), ok, session);
                reply << static_cast<uint8_t>(ok);
                return true;
            }
            case CHANGE_PIN: {
                PKCS11::TokenInfo token;
                secret::String oldPin, newPin;
                bool save, so;
                request >> token >> oldPin >> newPin >> save >> so;
                const bool ok = manager().TokenChangePassword(token, oldPin, newPin, save, so, nullptr);
                log_outcome(
                    so ? LOG_MSG_PKCS11_REQUEST_CHANGE_SO_PASSWORD : LOG_MSG_PKCS11_REQUEST_CHANGE_USER_PASSWORD,
                    PKCS11::token_text(token), ok, session);
                reply << static_cast<uint8_t>(ok);
                return true;
            }
            case ADD_PROVIDER: {
                PKCS11::ProviderInfo provider;
                request >> provider;
                log_request(LOG_MSG_PKCS11_REQUEST_REGISTER_PKCS11_PROVIDER, PKCS11::provider_text(provider), session);
                const bool ok = manager().AddProvider(provider, true);
                reply << static_cast<uint8_t>(ok) << provider;
                return true;
            }
            case DELETE_PROVIDER:
                return changeProvider(request, session, LOG_MSG_PKCS11_REQUEST_DELETE_PKCS11_PROVIDER,
                                      &PKCS11::Manager::DelProvider);
            case RAISE_PROVIDER:
                return changeProvider(request, session, LOG_MSG_PKCS11_REQUEST_LEVEL_UP_PKCS11,
                                      &PKCS11::Manager::LevelUpProvider);
            case TEST_PSK_OBJECT: {
                PKCS11::TokenInfo token;
                request >> token;
                PKCS11::TokenSession tokenSession(token, PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
                if (!tokenSession.opened) return false;
                reply << static_cast<uint8_t>(tokenSession.TestCreatePresharedKeyObject());
                return true;
            }
            case RANDOM_SEED: return randomSeed(request, reply);
            case RELOAD_TOKENS: {
                // Open to everyone: what a reload logs must not flood the log.
                const elog::PeerLogLimiter::Scope lines(reloadLines_, session);
                manager().ReloadTokensContent(PKCS11::Manager::ReloadWait);
                return true;
            }
            case SEED_TOKEN: {
                PKCS11::TokenInfo token;
                std::string seed;
                request >> token >> seed;
                PKCS11::TokenSession tokenSession(token, PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
                if (!tokenSession.opened) return false;
                const bool ok = tokenSession.SeedRandom(seed);
                if (ok) {
                    log_request(LOG_MSG_PKCS11_RANDOM_NUMBER_GENERATOR_SUCCESSFULLY, PKCS11::token_text(token),
                                session);
                    TokenhubListener_OnTokenInsert_(token);
                }
                reply << static_cast<uint8_t>(ok);
                return true;
            }
            default: return false;
        }
    }

private:
    elog::PeerLogLimiter reloadLines_;

    bool changeProvider(CommandStreamIn& request, const BridgeSession& session, log_msg_id event,
                        void (PKCS11::Manager::*change)(const PKCS11::ProviderInfo&)) {
        PKCS11::ProviderInfo provider;
        request >> provider;
        log_request(event, PKCS11::provider_text(provider), session);
        (manager().*change)(provider);
        return true;
    }

    bool listTokens(CommandStreamIn& request, CommandStreamOut& reply) {
        std::vector<PKCS11::TokenInfo> tokens;
        if (request.remaining() == 0) {
            manager().EnumTokens(tokens, nullptr, 0);
        } else {
            PKCS11::ProviderInfo filter;
            request >> filter;
            manager().EnumTokens(tokens, &filter, 0);
        }
        manager().GetTokensPasswordSaved(tokens);
        reply << tokens;
        return true;
    }

    // Seed material for a plug-in: from the first token that offers the
    // algorithm and can give it, as base64 with the token's label and serial.
    bool randomSeed(CommandStreamIn& request, CommandStreamOut& reply) {
        std::string name;
        request >> name;
        const pki_alg_t alg = I2S_PKI_ALG_T[0].getInt(name.c_str(), 0);
        if (alg == 0) {
            TLogMessage(LOG_MSG_PKCS11_REQUEST_GENERATE_RANDOM_SEED_UNKNOWN_ALGORITHM, no_log_ident()).addStr(name);
            reply << uint8_t(0) << "unknown algorithm";
            return true;
        }
        std::vector<PKCS11::TokenInfo> tokens;
        manager().EnumTokens(tokens, nullptr, alg);
        if (tokens.empty()) {
            TLogMessage(LOG_MSG_PKCS11_REQUEST_GENERATE_RANDOM_SEED_NO_TOKENS_ALGORITHM, no_log_ident()).addStr(name);
            reply << uint8_t(0) << "unsupported algorithm";
            return true;
        }
        uint32_t count = 0;
        if (request.remaining() != 0) request >> count;
        // Refused before any token is asked: the bytes, their encoding and the
        // answer's length all follow from the count.
        if (count > kMaxSeedBytes) {
            reply << uint8_t(0) << "random byte count too large";
            return true;
        }

        std::string found;
        std::string bytes;
        const PKCS11::TokenInfo* source = nullptr;
        for (size_t i = 0; i < tokens.size() && source == nullptr; ++i) {
            found += " \\\n\t" + std::to_string(i) + ": " + PKCS11::token_text(tokens[i]);
            PKCS11::TokenSession tokenSession(tokens[i], PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
            if (!tokenSession.opened) {
                found += " - can't open session";
                continue;
            }
            const bool got = count == 0 ? tokenSession.GetRandomSeed(bytes) : tokenSession.GenerateRandom(bytes, count);
            if (!got) {
                found += count == 0 ? " - GetRandomSeed unsupported" : " - GenerateRandom unsupported";
                continue;
            }
            found += " - ok";
            source = &tokens[i];
        }
        if (source == nullptr) {
            TLogMessage(LOG_MSG_PKCS11_REQUEST_GENERATE_RANDOM_SEED_FOUND_TOKENS, no_log_ident())
                .addStr(name)
                .addStr(found);
            reply << uint8_t(0) << "no tokens to generate random seed";
            return true;
        }
        // Room for the whole encoding and its terminator, whatever the length.
        std::vector<char> text(4 * ((bytes.size() + 2) / 3) + 1);
        const int encoded =
            base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                          text.data(), static_cast<unsigned>(text.size()));
        secret::wipe(bytes.data(), bytes.size());  // the size still goes into the log
        if (encoded < 0) {
            TLogMessage message(LOG_MSG_PKCS11_REQUEST_GENERATE_RANDOM_SEED_BASE64_ENCODE_ERROR, no_log_ident());
            message.addStr(name) << encoded;
            addU32(message, static_cast<uint32_t>(bytes.size())).addStr(found);
            return false;
        }
        const std::string base64(text.data());
        reply << uint8_t(1) << base64 << source->label << source->serialNumber;
        TLogMessage message(LOG_MSG_PKCS11_REQUEST_GENERATE_RANDOM_SEED_DONE_TOKEN_BASE64, no_log_ident());
        message.addStr(name).addStr(PKCS11::token_text(*source));
        addU32(message, static_cast<uint32_t>(base64.size()));
        const bool verbose = LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue();
        message.addStr(verbose ? ", found tokens:" : "").addStr(verbose ? found : "");
        return true;
    }
};

std::unique_ptr<TokenhubListener> g_pkcs11Listener;
std::unique_ptr<TokenPasswordListener> g_passwordListener;
PKCS11_Logger_wrap g_pkcs11_logger;

}  // namespace

bool TokenhubListener_GenerateRandom(const PKCS11::TokenInfo& token, std::string& out, unsigned count) {
    PKCS11::TokenSession session(token, PKCS11::TokenSession::OpenLogin, nullptr, nullptr);
    return session.opened && session.GenerateRandom(out, count);
}

void TokenhubListener_OnTokenInsert_(const PKCS11::TokenInfo& token) {
    const std::string source = PKCS11::token_text(token);
    PLGCFG plugin;
    // Every plug-in of the registry is offered fresh bytes, whatever it answers.
    for (uint32_t index = 0; CP_Conf_GetPluginInfo(index, &plugin) == CP_OK; ++index) {
        std::string seed;
        if (!TokenhubListener_GenerateRandom(token, seed, kPluginSeedBytes)) return;
        (void)CP_Conf_InitPluginRNG(plugin.desc.Name, seed.data(), kPluginSeedBytes, source.c_str());
        secret::wipe(seed);
    }
}

void TokenhubListener_OnProviderInsert_(const PKCS11::ProviderInfo& provider) {
    std::vector<PKCS11::TokenInfo> tokens;
    manager().EnumTokens(tokens, &provider, 0);
    for (const PKCS11::TokenInfo& token : tokens) TokenhubListener_OnTokenInsert_(token);
}

void TokenhubListenerInit() {
    std::unique_ptr<TokenhubListener> listener(new TokenhubListener);
    if (listener->Register()) g_pkcs11Listener = std::move(listener);
    g_passwordListener.reset(new TokenPasswordListener);
    manager().SetTokenPasswordHandler(g_passwordListener.get());
    // Tokens and providers that arrive, as the certificate manager sees them.
    CM::Callbacks.TokenInserted = TokenhubListener_OnTokenInsert_;
    CM::Callbacks.ProviderInserted = TokenhubListener_OnProviderInsert_;
    PKCS11::Manager::SetDefaultLogger(&g_pkcs11_logger);
    manager().LoadProviders();
    manager().LoginSavedTokens(nullptr);
}

void TokenhubListenerFinit() {
    CM::Callbacks.TokenInserted = nullptr;
    CM::Callbacks.ProviderInserted = nullptr;
    manager().SetTokenPasswordHandler(nullptr);
    g_pkcs11Listener.reset();
    g_passwordListener.reset();
    manager().FreeProviders();
}
