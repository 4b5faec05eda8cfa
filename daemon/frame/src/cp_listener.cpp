// Bridge module 7 for the crypto plug-in tool ("CP manager" sessions). Every
// change needs the administrator check; the two information commands are open.
#include "frame/cp_listener.h"

#include <string.h>

#include <atomic>
#include <memory>
#include <vector>

#include "cmdlink/stream.h"
#include "cp/cp_conf.h"
#include "event_attrs.h"
#include "frame/token_wire.h"
#include "frame/tokenhub_listener.h"
#include "journal/log_ids.h"
#include "listener_base.h"
#include "pktcore/cp_template.h"
#include "reactor.h"
#include "secret_wipe.h"
#include "settingstore/server.h"

namespace {

const ModuleIdType kModule = 7;
enum Command {
    ENABLE_ALG = 0,
    DISABLE_ALG = 1,
    ENABLE_PLUGIN = 2,
    DISABLE_PLUGIN = 3,
    PLUGIN_INFO = 4,
    ALG_INFO = 5,
    INSTALL_PLUGIN = 6,
    REMOVE_PLUGIN = 7,
};
const int kReloadDelay = 2;
const uint32_t kSeedBytes = 64;

std::atomic<cp_reload_handler_t> g_reloadHandler{nullptr};

void cp_reload_timer_proc(const _em_dest_t*) {
    if (cp_reload_handler_t handler = g_reloadHandler.load()) handler();
}

std::string status_text(int status) {
    char buffer[64];
    return CP_Conf_StatusToStr(static_cast<uint32_t>(status), buffer);
}

void put_u32(uint8_t* at, uint32_t value) { memcpy(at, &value, 4); }

void copy_text(uint8_t* at, const char* text, size_t room) {
    const size_t n = strnlen(text, room - 1);
    memcpy(at, text, n);
}

class CPListener : public RegisteredListener {
public:
    CPListener() : RegisteredListener(kModule) {}
    ~CPListener() override { Unregister(); }

    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override {
        const bool changes = command != PLUGIN_INFO && command != ALG_INFO;
        if (changes && !_BridgeServerSide_AuthSession(session, kModule, command)) return false;
        CommandStreamIn request(in);
        CommandStreamOut reply(out);
        switch (command) {
            case ENABLE_ALG:
            case DISABLE_ALG: {
                std::string name;
                request >> name;
                uint8_t wire[CP_ALG_INFO_SIZE];
                readRaw(request, wire, sizeof wire);
                CP_ALG_INFO alg;
                cp_alg_info_decode(&alg, wire);
                const int status = command == ENABLE_ALG ? CP_Conf_EnableAlg(name.c_str(), &alg)
                                                         : CP_Conf_DisableAlg(name.c_str(), &alg);
                if (status == CP_OK) cp_put_reload_event_();
                cp_alg_info_encode(wire, &alg);
                reply << static_cast<uint32_t>(status);
                reply.appendRaw(wire, sizeof wire);
                TLogMessage(command == ENABLE_ALG ? LOG_MSG_CP_REQUEST_ENABLE_CP_ALGORITHM
                                                  : LOG_MSG_CP_REQUEST_DISABLE_CP_ALGORITHM,
                            no_log_ident())
                    .addStr(name)
                    .addStr(status_text(status));
                return true;
            }
            case ENABLE_PLUGIN:
            case DISABLE_PLUGIN: {
                // The whole payload is the name, without a length.
                const std::string name(in.data(), in.size());
                const int status =
                    command == ENABLE_PLUGIN ? CP_Conf_EnablePlugin(name.c_str()) : CP_Conf_DisablePlugin(name.c_str());
                if (status == CP_OK) cp_put_reload_event_();
                reply << static_cast<uint32_t>(status);
                TLogMessage(command == ENABLE_PLUGIN ? LOG_MSG_CP_REQUEST_ENABLE_CP_PLUGIN
                                                     : LOG_MSG_CP_REQUEST_DISABLE_CP_PLUGIN,
                            no_log_ident())
                    .addStr(name)
                    .addStr(status_text(status));
                return true;
            }
            case PLUGIN_INFO: {
                uint32_t index;
                request >> index;
                PLGCFG plugin;
                const int status = CP_Conf_GetPluginInfo(index, &plugin);
                reply << static_cast<uint32_t>(status);
                if (status == CP_OK) {
                    uint8_t wire[kPlgcfgWireSize];
                    cp_plgcfg_wire_encode(wire, plugin);
                    reply.appendRaw(wire, sizeof wire);
                }
                return true;
            }
            case ALG_INFO: {
                uint32_t plugin, index;
                request >> plugin >> index;
                ALGCFG alg;
                const int status = CP_Conf_GetAlgInfo(plugin, index, &alg);
                reply << static_cast<uint32_t>(status);
                if (status == CP_OK) {
                    uint8_t wire[kAlgcfgWireSize];
                    cp_algcfg_wire_encode(wire, alg);
                    reply.appendRaw(wire, sizeof wire);
                }
                return true;
            }
            case INSTALL_PLUGIN: {
                std::string source, library;
                request >> source >> library;
                const int status =
                    CP_Conf_InstallPlugin(source.empty() ? nullptr : source.c_str(),
                                          library.empty() ? nullptr : library.c_str(), CPListener_OnPluginInsert_);
                if (status == CP_OK) {
                    cp_put_reload_event_();
                    CPListener_SetPluginsKey();
                }
                reply << static_cast<uint32_t>(status);
                TLogMessage(LOG_MSG_CP_REQUEST_INSTALL_CP_PLUGIN, no_log_ident())
                    .addStr(source)
                    .addStr(library)
                    .addStr(status_text(status));
                return true;
            }
            case REMOVE_PLUGIN: {
                std::string name;
                request >> name;
                uint32_t open = 0;
                const int status = CP_Conf_UninstallPlugin(name.c_str(), &open);
                if (status == CP_OK) cp_put_reload_event_();
                reply << static_cast<uint32_t>(status) << open;
                TLogMessage message(LOG_MSG_CP_REQUEST_UNINSTALL_CP_PLUGIN, no_log_ident());
                addU32(message.addStr(name).addStr(status_text(status)), open);
                return true;
            }
            default: return false;
        }
    }

private:
    // A raw record: exactly its size must remain, or the stream error.
    static void readRaw(CommandStreamIn& in, uint8_t* out, size_t size) {
        for (size_t i = 0; i < size; ++i) in >> out[i];
    }
};

std::unique_ptr<CPListener> g_cpListener;

}  // namespace

// EM_SetTimer fails only for a null callback or an unknown mode
void cp_put_reload_event_() { (void)EM_SetTimer(0, kReloadDelay, cp_reload_timer_proc, 0); }

void CPListener_SetReloadHandler(cp_reload_handler_t handler) { g_reloadHandler = handler; }

void CPListener_SetPluginsKey() {
    std::string key = LPARAMS::server.HA.KEY.getValue();
    const secret::WipeOnExit wipeKey(key);
    (void)CP_Conf_SetPluginsKey(key.data(), static_cast<uint32_t>(key.size()));  // the registry logs a refusal
}

void CPListenerInit() {
    std::unique_ptr<CPListener> listener(new CPListener);
    if (listener->Register()) g_cpListener = std::move(listener);
}

void CPListenerFinit() {
    g_cpListener.reset();
    EM_DelTimer(cp_reload_timer_proc);
}

void CPListener_OnPluginInsert_(const PLGCFG* plugin) {
    if (plugin == nullptr) return;
    std::vector<PKCS11::TokenInfo> tokens;
    PKCS11::Manager::Instance().EnumTokens(tokens, nullptr, 0);
    for (const PKCS11::TokenInfo& token : tokens) {
        std::string seed;
        if (!TokenhubListener_GenerateRandom(token, seed, kSeedBytes)) continue;
        const std::string source = PKCS11::token_text(token);
        const int status = CP_Conf_InitPluginRNG(plugin->desc.Name, seed.data(), kSeedBytes, source.c_str());
        secret::wipe(seed);
        // Seeded, or a plug-in that wants no seed or refuses it: done either way.
        if (status != CP_OK) return;
    }
}

void cp_plgcfg_wire_encode(uint8_t* out, const PLGCFG& plugin) {
    memset(out, 0, kPlgcfgWireSize);
    cp_plugin_desc_encode(out, &plugin.desc);
    put_u32(out + 536, plugin.ActiveAlgs);
    put_u32(out + 540, plugin.Remaining);
    put_u32(out + 544, plugin.FirstAlg);
    copy_text(out + 548, plugin.Service, 64);
    copy_text(out + 612, plugin.Path, 516);
    put_u32(out + 1128, static_cast<uint32_t>(plugin.DevFd));
    put_u32(out + 1132, plugin.Lib != nullptr);
    put_u32(out + 1140, plugin.GetPluginConf != nullptr);
    put_u32(out + 1144, plugin.SetPlgCryptKey != nullptr);
    put_u32(out + 1148, plugin.InitPluginRNG != nullptr);
    put_u32(out + 1152, plugin.CheckPluginRNG != nullptr);
}

void cp_algcfg_wire_encode(uint8_t* out, const ALGCFG& alg) {
    memset(out, 0, kAlgcfgWireSize);
    cp_alg_info_encode(out, &alg.info);
}
