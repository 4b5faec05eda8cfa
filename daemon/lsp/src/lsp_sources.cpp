// Activation by source and from the stored-policy database.
#include "journal/log_ids.h"
#include "lsp/lsp_sources.h"

// The policy types come before the event log's copy of them.
#include "lsp/lsp_apply.h"
#include "iputils.h"
#include "journal/log_message.h"
#include "journal/snmp_writer.h"
#include "lsp/lsp_configdb.h"
#include "lsp/lsp_pmp.h"
#include "lsp/lsp_pmp_params.h"

namespace {

// The file source and the default driver policy clear IKE with mode 0, the
// management server with mode 1.
constexpr int kModeFile = 0;
constexpr int kModeServer = 1;
const char* const kLocalhost = "localhost";

void logTexts(log_msg_id id, std::initializer_list<std::string> texts) {
    TLogMessage message(id, no_log_ident());
    for (const std::string& t : texts) message.addStr(t);
}

std::string activeTitle() {
    std::string title;
    g_lsp_get_title(title);
    return title;
}

// Stores the text as the entry's copy; false when it could not be written.
bool store(CONFIGDB::CONFIG_t& entry, const std::string& text) {
    entry.hash = LPSADB::calc_lsp_hash(text);
    entry.text = &text;
    entry.title = activeTitle();
    return entry.save();
}

// The entry and the text of its body file; false when either is missing.
bool restore(CONFIGDB::CONFIG_t& entry, std::string& text) {
    return entry.load() && LPCFG::read(entry.body.c_str(), nullptr, text);
}

// A stored copy that is there and cannot be read is a failure to report;
// none stored yet (a first start from the file or the local server) is not: the default
// driver policy's own message follows.
void logNotRestored(const CONFIGDB::CONFIG_t& entry, log_msg_id id, std::initializer_list<std::string> texts) {
    if (entry.present) logTexts(id, texts);
}

}  // namespace

bool lsp_system_activate_ddp(LSPactivator_t& self, int clear_mode, std::string*) {
    lp_sadb_clearall_(clear_mode, true);
    elog::ClearSnmpParams();
    std::lock_guard<std::recursive_mutex> guard(self.lock);
    self.init_activeLSP(LSP_TYPE_DDP, std::string(), true);
    switch (self.info.ddp) {
        case LSP_DDP_PASS_ALL: logTexts(LOG_MSG_LP_DEFAULT_DRIVER_POLICY_ACTIVATED_PASS_ALL, {}); break;
        case LSP_DDP_DROP_ALL_EXCEPT_DHCP: logTexts(LOG_MSG_LP_DEFAULT_DRIVER_POLICY_ACTIVATED_EXCEPT_DHCP, {}); break;
        default: logTexts(LOG_MSG_LP_DEFAULT_DRIVER_POLICY_ACTIVATED, {}); break;
    }
    return true;
}

bool lsp_system_activate_file(LSPactivator_t& self, const std::string& path, const std::string& text,
                              std::string& result) {
    if (!lp_sadb_load_configuration_(kModeFile, text, nullptr, &result)) {
        logTexts(LOG_MSG_LP_FAIL_ACTIVATE_SECURITY_POLICY_FILE_1ARG, {path});
        return false;
    }
    CONFIGDB::FROM_FILE_t entry;
    entry.path = path;
    const std::string hash = LPSADB::calc_lsp_hash(text);
    if (!store(entry, text))
        logTexts(LOG_MSG_LP_FAIL_SAVE_SECURITY_POLICY_FILE_TITLE_HASH_3ARGS, {path, entry.title, hash});
    {
        std::lock_guard<std::recursive_mutex> guard(self.lock);
        self.init_activeLSP(LSP_TYPE_FILE, hash, true);
        self.info.path = path;
        logTexts(LOG_MSG_LP_SECURITY_POLICY_ACTIVATED_SUCCESSFULLY_FILE_TITLE_HASH_3ARGS,
                 {path, self.info.title, self.info.hash});
    }
    lp_sadb_after_activate_();
    return true;
}

bool lsp_system_activate_file_from_db(LSPactivator_t& self, std::string& result) {
    CONFIGDB::FROM_FILE_t entry;
    std::string text;
    if (!restore(entry, text)) {
        logNotRestored(entry, LOG_MSG_LP_FAIL_LOAD_SECURITY_POLICY_FILE_0ARGS, {});
        return lsp_system_activate_ddp(self, kModeFile, &result);
    }
    if (!lp_sadb_load_configuration_(kModeFile, text, nullptr, &result)) {
        logTexts(LOG_MSG_LP_FAIL_ACTIVATE_SECURITY_POLICY_FILE_TITLE_HASH_4ARGS,
                 {entry.path, entry.title, entry.hash, entry.time});
        return lsp_system_activate_ddp(self, kModeFile, &result);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(self.lock);
        self.init_activeLSP(LSP_TYPE_FILE, entry.hash, true);
        self.info.from_db = true;
        self.info.path = entry.path;
        logTexts(LOG_MSG_LP_SECURITY_POLICY_ACTIVATED_CONFIG_FILE_TITLE_HASH_4ARGS,
                 {entry.path, self.info.title, self.info.hash, entry.time});
    }
    lp_sadb_after_activate_();
    return true;
}

bool lsp_system_activate_hmc(LSPactivator_t& self, const std::string& text, std::string& result) {
    if (!lp_sadb_load_configuration_(kModeServer, text, nullptr, &result)) {
        logTexts(LOG_MSG_LP_FAIL_ACTIVATE_SECURITY_POLICY_LOCAL_POLICY_MANAGEMENT_0ARGS, {});
        return false;
    }
    CONFIGDB::FROM_HMC_t entry;
    const std::string hash = LPSADB::calc_lsp_hash(text);
    if (!store(entry, text))
        logTexts(LOG_MSG_LP_FAIL_SAVE_SECURITY_POLICY_LOCAL_POLICY_MANAGEMENT, {entry.title, hash});
    {
        std::lock_guard<std::recursive_mutex> guard(self.lock);
        self.init_activeLSP(LSP_TYPE_HMC, hash, true);
        self.info.pmp.servers = kLocalhost;
        logTexts(LOG_MSG_LP_SECURITY_POLICY_ACTIVATED_SUCCESSFULLY_LOACAL_POLICY_MANAGEMENT,
                 {self.info.title, self.info.hash});
    }
    lp_sadb_after_activate_();
    return true;
}

bool lsp_system_activate_hmc_from_db(LSPactivator_t& self, bool from_db, std::string* result) {
    CONFIGDB::FROM_HMC_t entry;
    std::string text;
    if (!restore(entry, text)) {
        logNotRestored(entry, LOG_MSG_LP_FAIL_LOAD_SECURITY_POLICY_LOCAL_POLICY_MANAGEMENT, {});
        return lsp_system_activate_ddp(self, kModeServer, result);
    }
    if (!lp_sadb_load_configuration_(kModeServer, text, nullptr, result)) {
        logTexts(LOG_MSG_LP_FAIL_ACTIVATE_SECURITY_POLICY_LOCAL_POLICY_MANAGEMENT_3ARGS,
                 {entry.title, entry.hash, entry.time});
        return lsp_system_activate_ddp(self, kModeServer, result);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(self.lock);
        self.init_activeLSP(LSP_TYPE_HMC, entry.hash, true);
        self.info.from_db = from_db;
        self.info.pmp.servers = kLocalhost;
        logTexts(LOG_MSG_LP_SECURITY_POLICY_ACTIVATED_CONFIG_LOCAL_POLICY_MANAGEMENT,
                 {self.info.title, self.info.hash, entry.time});
    }
    lp_sadb_after_activate_();
    return true;
}

bool lsp_system_activate_pmp_from_db(LSPactivator_t& self, const LSPpmp_params_t& params, const std::string& id,
                                     std::string* result) {
    CONFIGDB::FROM_PMP_t entry;
    entry.pmp_id = id;
    std::string text;
    if (!restore(entry, text)) {
        logTexts(LOG_MSG_LP_FAIL_LOAD_SECURITY_POLICY_POLICY_MANAGEMENT_SERVER_1ARG, {id});
        return lsp_system_activate_ddp(self, kModeServer, result);
    }
    if (!lp_sadb_load_configuration_(kModeServer, text, nullptr, result)) {
        logTexts(LOG_MSG_LP_FAIL_ACTIVATE_SECURITY_POLICY_POLICY_MANAGEMENT_SERVER_5ARGS,
                 {entry.server, id, entry.title, entry.hash, entry.time});
        return lsp_system_activate_ddp(self, kModeServer, result);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(self.lock);
        self.init_activeLSP(LSP_TYPE_PMP, entry.hash, true);
        self.info.from_db = true;
        self.info.pmp = params;
        self.info.pmp.servers = entry.server;
        logTexts(LOG_MSG_LP_SECURITY_POLICY_ACTIVATED_CONFIG_POLICY_MANAGEMENT_SERVER,
                 {entry.server, id, self.info.title, self.info.hash, entry.time});
    }
    lp_sadb_after_activate_();
    return true;
}

void lsp_system_activate_pmp(LSPactivator_t& self, PMP::UpLspRequest_t& request, const LSPpmp_params_t& params,
                             const std::string& id, const LSPpmp_cert_t& cert, bool new_session, std::string* result) {
    const bool received = !request.received_text.empty();
    {
        std::lock_guard<std::recursive_mutex> guard(self.lock);
        // The server confirmed nothing we hold.
        if (!received && request.hash_to_send != self.info.hash) return;
    }
    request.report_code = 0;
    request.report_message.clear();
    char dotted[IPUtils::kIpTextSize];
    const std::string address = IPUtils::ip2str(request.server_addr, dotted);
    if (received && !lp_sadb_load_configuration_(kModeServer, request.received_text, &request.ident, result)) {
        TLogMessage(LOG_MSG_LP_FAIL_ACTIVATE_SECURITY_POLICY_POLICY_MANAGEMENT_SERVER_3ARGS, request.ident)
            .addStr(address)
            .addStr(id)
            .addStr(request.hash_to_send);
        request.report_code = 1;
        request.report_message = "lsp_parse_error";
        if (result != nullptr && !result->empty()) request.report_message += ": " + *result;
        (void)lsp_system_activate_pmp_from_db(self, params, id, nullptr);  // the parse error is what is reported
        return;
    }
    bool sameIdentity = false;
    if (!received) {
        std::lock_guard<std::recursive_mutex> guard(self.lock);
        std::string recorded;
        if (self.info.type == LSP_TYPE_PMP) lp_activate_form_pmp_ikeid_(self.info.pmp, recorded);
        sameIdentity = self.info.type == LSP_TYPE_PMP && recorded == id;
    }
    if (!sameIdentity) {
        CONFIGDB::FROM_PMP_t entry;
        entry.pmp_id = id;
        entry.server = address;
        entry.hash = request.hash_to_send;
        entry.text = received ? &request.received_text : nullptr;
        entry.title = activeTitle();
        if (!entry.save())
            TLogMessage(LOG_MSG_LP_FAIL_SAVE_SECURITY_POLICY_POLICY_MANAGEMENT_SERVER, request.ident)
                .addStr(address)
                .addStr(id)
                .addStr(entry.title)
                .addStr(entry.hash);
    }
    {
        std::lock_guard<std::recursive_mutex> guard(self.lock);
        if (received || new_session) {
            self.init_activeLSP(LSP_TYPE_PMP, request.hash_to_send, received);
            self.info.pmp = params;
            self.info.pmp.servers = address;
            if (params.auth == PMPAUTH_SIG) {
                self.info.pmp_cert_subject = cert.subject;
                self.info.pmp_cert_key_alg = cert.key_alg;
                self.info.pmp_cert_issuer = cert.issuer;
                self.info.pmp_cert_serial = cert.serial;
            }
        }
        const std::string& shown = params.auth == PMPAUTH_SIG && params.cert_subject.empty() ? cert.subject : id;
        TLogMessage(received ? LOG_MSG_LP_SECURITY_POLICY_ACTIVATED_SUCCESSFULLY_POLICY_MANAGEMENT_SERVER
                             : LOG_MSG_LP_SECURITY_POLICY_NOT_CHANGED_SYSTEM_RECEIVED_POLICY,
                    request.ident)
            .addStr(self.info.pmp.servers)
            .addStr(shown)
            .addStr(self.info.title)
            .addStr(self.info.hash);
    }
    if (received) lp_sadb_after_activate_();
}

bool lsp_system_start_pmp(LSPactivator_t& self, const LSPpmp_params_t& params, std::string& result) {
    if (PMP::UpLspRequest_t* request = lsp_pmp_request())
        return lsp_system_start_pmp_sessions(self, *request, params, result);
    std::string id;
    lp_activate_form_pmp_ikeid_(params, id);
    // The stored copy for this identity, else the default driver policy, is
    // what stays active: without a management-protocol client no server is
    // contacted.
    (void)lsp_system_activate_pmp_from_db(self, params, id, &result);  // its outcome is in result
    if (!result.empty()) result += "; ";
    result += "no management protocol client: the server is not contacted";
    return false;
}

LSPsource_routines_t lsp_source_routines() {
    LSPsource_routines_t r;
    r.activate_file = lsp_system_activate_file;
    r.activate_file_from_db = lsp_system_activate_file_from_db;
    r.activate_ddp = lsp_system_activate_ddp;
    r.activate_hmc = lsp_system_activate_hmc;
    r.activate_hmc_from_db = lsp_system_activate_hmc_from_db;
    r.start_pmp = lsp_system_start_pmp;
    return r;
}

void lp_sadb_view_current_lsp(std::string& text) {
    int32_t type = LSP_TYPE_DDP;
    int32_t ddp = LSP_DDP_PASS_ALL;
    std::string hash;
    std::string pmpId;
    if (LSPactivator_t* activator = g_lsp_activator) {
        std::lock_guard<std::recursive_mutex> guard(activator->lock);
        type = activator->info.type;
        ddp = activator->info.ddp;
        hash = activator->info.hash;
        if (type == LSP_TYPE_PMP) lp_activate_form_pmp_ikeid_(activator->info.pmp, pmpId);
    }
    std::string path;
    if (type != LSP_TYPE_DDP && CONFIGDB::get_lsp_path_by_hash(hash, path) && LPCFG::read(path.c_str(), nullptr, text))
        return;
    bool found = false;
    auto fromEntry = [&](CONFIGDB::CONFIG_t& entry) {
        if (!entry.load()) return;
        text.clear();
        found = LPCFG::read(entry.body.c_str(), nullptr, text);
    };
    switch (type) {
        case LSP_TYPE_FILE: {
            CONFIGDB::FROM_FILE_t entry;
            fromEntry(entry);
            break;
        }
        case LSP_TYPE_PMP: {
            CONFIGDB::FROM_PMP_t entry;
            entry.pmp_id = pmpId;
            fromEntry(entry);
            break;
        }
        case LSP_TYPE_HMC: {
            CONFIGDB::FROM_HMC_t entry;
            fromEntry(entry);
            break;
        }
        default:
            text = ddp == LSP_DDP_PASS_ALL ? "DDP: PASS ALL" : "DDP: DROP ALL";
            found = true;
            break;
    }
    if (!found) text = "Can't load security policy from config DB";
}
