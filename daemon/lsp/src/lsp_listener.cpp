// Bridge module 5. Every command decodes its whole payload before it changes
// anything, so a short or malformed payload is refused with nothing changed.
#include "journal/log_ids.h"
#include "lsp/lsp_listener.h"

#include <memory>

#include "frame/alg_listeners.h"
#include "journal/log_message.h"
#include "kernel/kern_calls.h"
#include "lsp/lsp_activator.h"
#include "lsp/lsp_listener_wire.h"
#include "lsp/lsp_request.h"
#include "lsp/lsp_sources.h"
#include "settingstore/server.h"

bool (*g_lsp_ldef_set)(uint32_t code) = mrv_ldef_set;

namespace {

constexpr ModuleIdType kModulePolicy = 5;
const char kNoKernelMode[] = "can't get the default driver policy mode from the kernel";

LSPCmdListener* g_lsp_listener = nullptr;

bool authorised(BridgeSession& session, long command) {
    return _BridgeServerSide_AuthSession(session, kModulePolicy, command);
}

void answerSaved(bool saved, const std::string& text, std::string& out) {
    CommandStreamOut(out) << static_cast<uint8_t>(saved ? 1 : 0) << text;
}

bool writeSettings(const std::string& in, std::string& out) {
    LSPcmd::LSPsettings_t s;
    if (!lsp_listener_decode_settings(in, s)) return false;
    // The save below would write an unknown source as the default driver
    // policy, so a later request would fall back to it instead of being
    // refused: refuse it here, before anything is stored.
    if (LPARAMS::server.POLICY.SYSTEM_LSP_SOURCE.variantOf(s.source) == nullptr) return false;
    uint32_t mode = 0;
    // Unless the kernel says which mode it holds, setting one could switch a
    // console that edits another field to pass all.
    if (!g_lsp_ldef_get(&mode)) {
        answerSaved(false, kNoKernelMode, out);
        return true;
    }
    if (static_cast<int32_t>(mode) != s.ddp) g_lsp_ldef_set(static_cast<uint32_t>(s.ddp));
    lsp_settings_store(s);
    std::string text;
    const bool saved = LPARAMS::server.save(&text);
    const log_msg_id id = !saved          ? LOG_MSG_LPARAMS_FAILED_SAVE_LOCAL_SETTINGS
                          : !text.empty() ? LOG_MSG_LPARAMS_LOCAL_SETTINGS_SAVED
                                          : LOG_MSG_LPARAMS_LOCAL_SETTINGS_NOT_CHANGED;
    TLogMessage(id, no_log_ident()).addStr("LSPcmd::SetSettings").addStr(text);
    answerSaved(saved, text, out);
    return true;
}

}  // namespace

void lsp_settings_read(LSPcmd::LSPsettings_t& s) {
    auto& policy = LPARAMS::server.POLICY;
    s.ddp_loglevel = policy.DDP_LOGLEVEL.getValue();
    s.source = policy.SYSTEM_LSP_SOURCE.getValue();
    s.path = policy.SYSTEM_LSP_FROM_FILE.getValue();
    s.pmp.servers = policy.PMP_SERVERS.getValue();
    s.pmp.loglevel = policy.PMP_LOGLEVEL.getValue();
    s.pmp.auth = policy.PMP_AUTH.getValue();
    s.pmp.auth_mode = policy.PMP_AUTH_MODE.getValue();
    s.pmp.idtype = policy.PMP_IDTYPE.getValue();
    s.pmp.iddata = policy.PMP_IDDATA.getValue();
    s.pmp.cert_subject = policy.LOCAL_CERT_SUBJECT.getValue();
    s.pmp.psk_name = policy.PSK_NAME.getValue();
    s.pmp.timeout = static_cast<int32_t>(policy.PMP_TIMEOUT.getValue());
}

void lsp_settings_store(const LSPcmd::LSPsettings_t& s) {
    auto& policy = LPARAMS::server.POLICY;
    policy.DDP_LOGLEVEL.setValue(s.ddp_loglevel);
    policy.SYSTEM_LSP_SOURCE.setValue(s.source);
    policy.SYSTEM_LSP_FROM_FILE.setValue(s.path);
    policy.PMP_SERVERS.setValue(s.pmp.servers);
    policy.PMP_LOGLEVEL.setValue(s.pmp.loglevel);
    policy.PMP_AUTH.setValue(s.pmp.auth);
    policy.PMP_AUTH_MODE.setValue(s.pmp.auth_mode);
    policy.PMP_IDTYPE.setValue(s.pmp.idtype);
    policy.PMP_IDDATA.setValue(s.pmp.iddata);
    policy.LOCAL_CERT_SUBJECT.setValue(s.pmp.cert_subject);
    policy.PSK_NAME.setValue(s.pmp.psk_name);
    policy.PMP_TIMEOUT.setValue(static_cast<uint32_t>(s.pmp.timeout));
}

LSPCmdListener::LSPCmdListener() : RegisteredListener(kModulePolicy) {}
LSPCmdListener::~LSPCmdListener() { Unregister(); }

bool LSPCmdListener::ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) {
    switch (command) {
        case 1: {
            if (!authorised(session, command)) return false;
            std::string text = in;
            uint8_t flag = 0;
            const bool queued = lp_sadb_activate_system_lsp_from_hmc(&session, text, flag != 0);
            CommandStreamOut(out) << flag << static_cast<uint8_t>(queued ? 1 : 0);
            return true;
        }
        case 2: {
            LSPinfo_t info;
            LSPrequest_t request;
            lp_sadb_activator_get_info(info, request);
            CommandStreamOut(out) << request << info;
            return true;
        }
        case 3: {
            LSPcmd::LSPsettings_t s;
            lsp_settings_read(s);
            uint32_t mode = 0;
            // Without the kernel's answer the safe mode, as a default driver policy request has it.
            s.ddp = g_lsp_ldef_get(&mode) ? static_cast<int32_t>(mode) : LSP_DDP_DROP_ALL_EXCEPT_DHCP;
            CommandStreamOut(out) << s;
            return true;
        }
        case 4:
            if (!authorised(session, command)) return false;
            return writeSettings(in, out);
        case 5:
        case 6: {
            // Activating the current policy again may drop every tunnel, so
            // it needs an administrator as the default driver policy does.
            if (!authorised(session, command)) return false;
            std::string reason, text;
            if (!lsp_listener_decode_activation(in, false, reason, text)) return false;
            if (command == 5) {
                // False only without an activator (stopping).
                (void)lp_sadb_activate_current_lsp(&session, reason.c_str());
                return true;
            }
            return lp_sadb_activate_ddp(&session, reason.c_str());
        }
        case 7: {
            std::string reason, text;
            if (!lsp_listener_decode_activation(in, true, reason, text)) return false;
            if (!authorised(session, command)) return false;
            const bool accepted = lp_sadb_activate_system_lsp(&session, text, reason.c_str());
            CommandStreamOut(out) << static_cast<uint8_t>(accepted ? 1 : 0) << std::string();
            return true;
        }
        case 8: return true;
        case 9: lp_sadb_view_current_lsp(out); return true;
        default: return false;
    }
}

bool LSPCmdListener_init() {
    std::unique_ptr<LSPCmdListener> listener(new LSPCmdListener);
    if (!listener->Register()) return false;
    g_lsp_listener = listener.release();
    // The proxies' listeners live as long as the policy listener.
    ALGCmdListener_init();
    ALGProxyControlListener_init();
    return true;
}

// Tolerates a repeated call: the second finds no listener and only stops the
// proxies' listeners again, which are gone by then.
void LSPCmdListener_finit() {
    ALGProxyControlListener_fini();
    ALGCmdListener_finit();
    delete g_lsp_listener;
    g_lsp_listener = nullptr;
}

LSPCmdListener* LSPCmdListener_get() { return g_lsp_listener; }
