// Applying a parsed policy, clearing everything, and the command run after an
// activation.
#include "journal/log_ids.h"
#include "lsp/lsp_apply.h"

#include "journal/log_message.h"
#include "journal/log_queue.h"
#include "settingstore/server.h"

LSPapply_ops_t g_lsp_apply_ops;

namespace {

const char* const kOnActivate = "ON_ACTIVATE_LSP";
const char* const kWarn = "#warn: ";

bool verbose() { return LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue(); }

void progress(bool on, const char* text) {
    if (on) add_log_message(nullptr, LOG_MSG_LP_SADB_INFO_1ARG, text);
}

template <class F, class... A>
void call(F* f, A&&... args) {
    if (f != nullptr) f(std::forward<A>(args)...);
}

void append(std::string* error, const std::string& text) {
    if (error == nullptr) return;
    if (!error->empty()) *error += "; ";
    *error += text;
}

// What the module refused of an active policy, as a warning (the parser's
// own warnings may already have begun the text).
void appendWarnings(std::string* error, const std::vector<std::string>& warnings) {
    if (error == nullptr || warnings.empty()) return;
    std::string text = error->rfind(kWarn, 0) == 0 ? std::string() : std::string(kWarn);
    for (size_t i = 0; i < warnings.size(); ++i) text += (i == 0 ? "" : "; ") + warnings[i];
    append(error, text);
}

}  // namespace

bool lp_sadb_load_configuration_(int clear_mode, const std::string& text, const TLogIdent* ident, std::string* error) {
    const LSPapply_ops_t& ops = g_lsp_apply_ops;
    const bool talk = verbose();
    progress(talk, "lp_sadb_load_configuration_ parse lsp started");
    const bool keepSas = LPARAMS::server.IKE.SAVE_SA_ON_RELOAD_LSP.getValue();

    LPCFG::vlsp_t* policy = ops.parse(text, ident, error);
    if (policy == nullptr) return false;
    if (!ops.push_eth_filters(policy->eth_filters())) {
        append(error, "failed to prepare eth filters for loading to driver");
        policy->release();
        return false;
    }
    if (!ops.load_temp_filters(policy->filters(), nullptr)) {
        append(error, "can't load filters to driver");
        policy->release();
        return false;
    }
    progress(talk, "lp_sadb_load_configuration_ parse lsp stoppped");

    // From here the kernel's bundle requests get drop bundles until the resume.
    call(ops.sadb_pause);
    if (keepSas) {
        call(ops.ike_pause);
    } else {
        progress(talk, "lp_sadb_load_configuration_ IkeClear started");
        call(ops.ike_clear, clear_mode);
        progress(talk, "lp_sadb_load_configuration_ IkeClear stopped");
        progress(talk, "lp_sadb_load_configuration_ sadb clear started");
        call(ops.sadb_killall);
        progress(talk, "lp_sadb_load_configuration_ sadb clear stopped");
        call(ops.leases_clearall);
    }
    std::vector<std::string> warnings;
    call(ops.reload_interfaces, &policy->interfaces(), &warnings);

    const int32_t changetime = policy->changetime();
    if (changetime != 0) {
        const time_t now = ops.now != nullptr ? ops.now() : time(nullptr);
        // A change time already passed activates the source again at once.
        const int64_t wait = static_cast<int64_t>(changetime) - static_cast<int64_t>(now);
        call(ops.arm_change_timer, wait > 0 ? static_cast<int>(wait) : 0);
    }

    progress(talk, "lp_sadb_load_configuration_ swap filters started");
    // The swap takes the policy object over; the header is needed after it.
    const LPCFG::header_t header = policy->header();
    ops.swap(policy, ident, text.c_str());
    call(ops.swap_filters, ident, &warnings);
    progress(talk, "lp_sadb_load_configuration_ swap filters stopped");

    if (keepSas) {
        lsp_rebind_map_t rules;
        call(ops.rebind_ike_sas, rules);
        call(ops.rebind_ipsec_sas, rules);
        call(ops.ike_resume);
    }
    call(ops.sadb_resume);
    call(ops.set_snmp, header);
    call(ops.set_update, header);
    progress(talk, "lp_sadb_load_configuration_ HA restore started");
    call(ops.cluster_restore);
    progress(talk, "lp_sadb_load_configuration_ HA restore stopped");
    call(ops.rebind_ike_sockets);
    appendWarnings(error, warnings);
    return true;
}

void lp_sadb_clearall_(int clear_mode, bool reload) {
    const LSPapply_ops_t& ops = g_lsp_apply_ops;
    call(ops.sadb_pause);
    call(ops.sadb_ike_clear, clear_mode);
    call(ops.policy_clearall, clear_mode);
    call(ops.sadb_killall);
    call(ops.activate_ddp);
    if (reload) {
        call(ops.reload_interfaces, nullptr, nullptr);
        call(ops.rebind_ike_sockets);
    }
    call(ops.sadb_resume);
}

void lp_sadb_after_activate_() {
    const std::string command = LPARAMS::server.HA.ON_ACTIVATE_LSP.getValue();
    if (command.empty()) return;
    if (verbose()) TLogMessage(LOG_MSG_HA_EXEC_BEGIN, no_log_ident()).addStr(kOnActivate).addStr(command);
    const int status = g_lsp_apply_ops.run_shell != nullptr ? g_lsp_apply_ops.run_shell(command.c_str()) : -1;
    TLogMessage(LOG_MSG_HA_EXEC_RESULT, no_log_ident()).addStr(kOnActivate).addStr(command) << status;
}
