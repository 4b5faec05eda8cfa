// The activator thread, its request queue and its status record.
#include "journal/log_ids.h"
#include "lsp/lsp_activator.h"

#include "journal/log_message.h"
#include "lsp/lsp_configdb.h"
#include "lsp/lsp_request.h"
#include "pkivault/cert_storage.h"
#include "policy/lp_cfg.h"
#include "settingstore/server.h"

LSPactivator_t* g_lsp_activator = nullptr;
LSPsource_routines_t g_lsp_sources;
void (*g_lsp_pmp_stop_all)() = nullptr;
time_t (*g_lsp_now)() = [] { return time(nullptr); };
void (*g_lsp_clearall)(int clear_mode, bool reload) = nullptr;
void (*g_lsp_get_title)(std::string& title) = LPCFG::getLspTitle;

namespace {

// SYSTEM_LSP_SOURCE values of the local parameters.
enum : int32_t { SOURCE_FILE = 1, SOURCE_HMC = 3 };

constexpr size_t kThreadStack = 1048576;

// The activator's own clear of the stop's end: IKE clear mode 0.
constexpr int kClearModeFile = 0;

void personalCertAppeared(const CM::X509Cert*, const CertInfo&) {
    if (g_lsp_activator != nullptr) g_lsp_activator->credential_changed(true);
}
void personalCertDisappeared(const CM::X509Cert*, const CertInfo&) {
    if (g_lsp_activator != nullptr) g_lsp_activator->credential_changed(false);
}
void presharedKeyAppeared(const std::string&) {
    if (g_lsp_activator != nullptr) g_lsp_activator->credential_changed(true);
}
void presharedKeyDisappeared(const std::string&) {
    if (g_lsp_activator != nullptr) g_lsp_activator->credential_changed(false);
}

// What a request of no built source does: the text says which one is missing.
void missing(std::string& result, const char* routine) {
    if (!result.empty()) result += "; ";
    result += "no source routine for ";
    result += routine;
}

// The request part of the status record, with an empty text.
LSPrequest_t sourceOf(const LSPinfo_t& info) {
    LSPrequest_t request;
    static_cast<LSPbase_info_t&>(request) = static_cast<const LSPbase_info_t&>(info);
    return request;
}

}  // namespace

LSPactivator_t::LSPactivator_t() = default;

LSPactivator_t::~LSPactivator_t() = default;

bool LSPactivator_t::start() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    pthread_attr_setstacksize(&attr, kThreadStack);
    started_ = pthread_create(&thread, &attr, ThreadProc, this) == 0;
    pthread_attr_destroy(&attr);
    return started_;
}

void LSPactivator_t::stop() {
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        running = false;
        info.in_progress = true;
        command = 1;
        cred_appeared = false;
        cred_disappeared = false;
        cond.notify_all();
        (void)EM_SetTimer(0, 0, lp_activator_pmp_stop_async_, 0);  // fails only for a null callback or an unknown mode
    }
    if (started_) pthread_join(thread, nullptr);
    started_ = false;
}

void* LSPactivator_t::ThreadProc(void* self) {
    static_cast<LSPactivator_t*>(self)->run();
    return nullptr;
}

void LSPactivator_t::run() {
    std::unique_lock<std::recursive_mutex> guard(lock);
    while (running) {
        const int32_t word = command;
        command = 0;
        cred_appeared = false;
        cred_disappeared = false;
        if (word == 0) {
            info.in_progress = false;
            cond.wait(guard);
            continue;
        }
        if (word != 2) continue;
        LSPrequest_t request = pending;
        info.cred_present = true;
        info.in_progress = true;
        info.pmp_session.clear();
        guard.unlock();
        EM_DelTimer(lp_activator_pmp_stop_async_);
        result.clear();
        activate(request, nullptr, result);
        guard.lock();
        info.last_error = result;
    }
    guard.unlock();
    EM_DelTimer(lp_activator_pmp_stop_async_);
}

void LSPactivator_t::activate(const LSPrequest_t& request, LPCFG::auth_ike_t*, std::string& out) {
    const LSPsource_routines_t& src = g_lsp_sources;
    auto ddp = [&] {
        if (src.activate_ddp != nullptr)
            src.activate_ddp(*this, kClearModeFile, &out);
        else
            missing(out, "the default driver policy");
    };
    switch (request.type) {
        case LSP_TYPE_FILE:
            if (request.text.empty()) {
                if (src.activate_file_from_db != nullptr)
                    src.activate_file_from_db(*this, out);
                else
                    missing(out, "the stored file policy");
            } else if (src.activate_file == nullptr) {
                missing(out, "a policy file");
                ddp();
            } else if (!src.activate_file(*this, request.path, request.text, out)) {
                ddp();
            }
            break;
        case LSP_TYPE_PMP:
            if (src.start_pmp != nullptr)
                src.start_pmp(*this, request.pmp, out);
            else
                missing(out, "the management protocol");
            break;
        case LSP_TYPE_HMC:
            if (request.text.empty()) {
                if (src.activate_hmc_from_db != nullptr)
                    src.activate_hmc_from_db(*this, true, &out);
                else
                    missing(out, "the stored management-server policy");
            } else {
                bool done = false;
                if (src.activate_hmc != nullptr)
                    done = src.activate_hmc(*this, request.text, out);
                else
                    missing(out, "a management-server policy");
                // The first failure's text stays: the fallback writes none.
                if (!done && src.activate_hmc_from_db != nullptr) src.activate_hmc_from_db(*this, true, nullptr);
            }
            break;
        default: ddp(); break;
    }
}

void LSPactivator_t::init_activeLSP(LSPtype_t kind, const std::string& hash, bool force) {
    if (kind != info.type) force = true;
    info.type = kind;
    info.from_db = false;
    info.pmp = LSPpmp_params_t();
    info.path.clear();
    info.hash = hash;
    info.pmp_cert_subject.clear();
    info.pmp_cert_issuer.clear();
    info.pmp_cert_serial.clear();
    info.pmp_cert_key_alg = 0;
    info.last_error = result;
    if (!force) return;
    info.time = static_cast<int32_t>(g_lsp_now());
    g_lsp_get_title(info.title);
    uint32_t mode = 0;
    if (g_lsp_ldef_get(&mode)) info.ddp = static_cast<int32_t>(mode);
}

void LSPactivator_t::credential_changed(bool appeared) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    bool& flag = appeared ? cred_appeared : cred_disappeared;
    if (command != 0 || flag) return;
    flag = true;
    cond.notify_all();
}

void LSPactivator_t::queue(LSPrequest_t& request, const BridgeSession* session, const char* reason) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    LSPLOG_REQUEST_(request, session, reason);
    std::string text;
    text.swap(request.text);
    pending = request;
    pending.text.swap(text);
    info.in_progress = true;
    command = 2;
    cred_appeared = false;
    cred_disappeared = false;
    cond.notify_all();
    (void)EM_SetTimer(0, 0, lp_activator_pmp_stop_async_, 0);  // fails only for a null callback or an unknown mode
}

bool lp_sadb_activator_init() {
    if (g_lsp_activator != nullptr) return true;
    auto* activator = new LSPactivator_t();
    activator->running = true;
    g_lsp_activator = activator;
    if (!activator->start()) {
        g_lsp_activator = nullptr;
        delete activator;
        return false;
    }
    CM::Callbacks.PersonalCertAppeared = personalCertAppeared;
    CM::Callbacks.PersonalCertDisappeared = personalCertDisappeared;
    CM::Callbacks.PresharedKeyAppeared = presharedKeyAppeared;
    CM::Callbacks.PresharedKeyDisappeared = presharedKeyDisappeared;
    return true;
}

void lp_sadb_activator_finit() {
    LSPactivator_t* activator = g_lsp_activator;
    if (activator == nullptr) return;
    EM_DelTimer(lp_sadb_activate_current_lsp_on_schedule_);
    CM::Callbacks.PersonalCertAppeared = nullptr;
    CM::Callbacks.PersonalCertDisappeared = nullptr;
    CM::Callbacks.PresharedKeyAppeared = nullptr;
    CM::Callbacks.PresharedKeyDisappeared = nullptr;
    activator->stop();
    if (g_lsp_clearall != nullptr) g_lsp_clearall(kClearModeFile, false);
    g_lsp_activator = nullptr;
    delete activator;
}

bool lp_sadb_activate_system_lsp(const BridgeSession* session, std::string& text, const char* reason) {
    if (g_lsp_activator == nullptr) return false;
    EM_DelTimer(lp_sadb_activate_current_lsp_on_schedule_);
    LSPrequest_t request;
    if (!LSPrequest_fill_from_lparams_(request, session, reason)) return false;
    // The caller's text travels in the request; the caller gets the request's empty one.
    request.text.swap(text);
    g_lsp_activator->queue(request, session, reason);
    return true;
}

bool lp_sadb_activate_system_lsp_from_hmc(const BridgeSession* session, std::string& text, bool /*flag*/) {
    if (g_lsp_activator == nullptr) return false;
    EM_DelTimer(lp_sadb_activate_current_lsp_on_schedule_);
    LPARAMS::server.POLICY.SYSTEM_LSP_SOURCE.setValue(SOURCE_HMC);
    std::string saved;
    const bool ok = LPARAMS::server.save(&saved);
    const log_msg_id id = !ok              ? LOG_MSG_LPARAMS_FAILED_SAVE_LOCAL_SETTINGS
                          : !saved.empty() ? LOG_MSG_LPARAMS_LOCAL_SETTINGS_SAVED
                                           : LOG_MSG_LPARAMS_LOCAL_SETTINGS_NOT_CHANGED;
    TLogMessage(id, no_log_ident()).addStr("Activate from KORMINE Managment").addStr(saved);
    LSPrequest_t request;
    request.type = LSP_TYPE_HMC;
    request.text.swap(text);
    g_lsp_activator->queue(request, session, nullptr);
    return true;
}

bool lp_sadb_activate_system_lsp_need_admin_auth(const std::string& text) {
    auto& policy = LPARAMS::server.POLICY;
    if (policy.SYSTEM_LSP_SOURCE.getValue() != SOURCE_FILE) return false;
    CONFIGDB::FROM_FILE_t entry;
    if (!entry.load() || entry.path != policy.SYSTEM_LSP_FROM_FILE.getValue()) return true;
    if (text.empty()) return false;
    if (LPSADB::calc_lsp_hash(text) != entry.hash) return true;
    std::string stored;
    return !LPCFG::read(entry.body.c_str(), nullptr, stored);
}

bool lp_sadb_activate_current_lsp(const BridgeSession* session, const char* reason) {
    LSPactivator_t* activator = g_lsp_activator;
    if (activator == nullptr) return false;
    EM_DelTimer(lp_sadb_activate_current_lsp_on_schedule_);
    std::lock_guard<std::recursive_mutex> guard(activator->lock);
    LSPrequest_t request = sourceOf(activator->info);
    activator->queue(request, session, reason);
    return true;
}

bool lp_sadb_activate_ddp(const BridgeSession* session, const char* reason) {
    LSPactivator_t* activator = g_lsp_activator;
    if (activator == nullptr) return false;
    EM_DelTimer(lp_sadb_activate_current_lsp_on_schedule_);
    LSPrequest_t request;
    request.type = LSP_TYPE_DDP;
    uint32_t mode = 0;
    // Without the kernel's answer the safe mode, not pass-all.
    request.ddp = g_lsp_ldef_get(&mode) ? static_cast<int32_t>(mode) : LSP_DDP_DROP_ALL_EXCEPT_DHCP;
    activator->queue(request, session, reason);
    return true;
}

void lp_sadb_activator_get_info(LSPinfo_t& info, LSPrequest_t& request) {
    LSPactivator_t* activator = g_lsp_activator;
    if (activator == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(activator->lock);
    request = activator->pending;
    info = activator->info;
}

void lp_sadb_activate_current_lsp_on_schedule_(const _em_dest_t*) {
    LSPactivator_t* activator = g_lsp_activator;
    if (activator == nullptr) return;
    TLogMessage(LOG_MSG_LP_REQUEST_ACTIVATE_SECURITY_POLICY_SCHEDULE, no_log_ident());
    std::lock_guard<std::recursive_mutex> guard(activator->lock);
    LSPrequest_t request = sourceOf(activator->info);
    activator->queue(request, nullptr, "on schedule");
}

void lp_activator_pmp_stop_async_(const _em_dest_t*) {
    if (g_lsp_pmp_stop_all != nullptr) g_lsp_pmp_stop_all();
}
