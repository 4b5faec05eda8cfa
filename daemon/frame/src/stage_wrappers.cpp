// The stage wrappers of the services this daemon already hosts: local
// parameters, the event log, the event manager and the update service.
#include <string>

#include "frame/service_frame.h"
#include "frame/stages.h"
#include "frame/vpn_init.h"
#include "journal/elog.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "reactor.h"
#include "settingstore/server.h"

namespace {

// The outcome of one save, logged when it goes out of scope.
struct LParamsTLogMessage {
    std::string report;
    bool success = false;
    const char* source;

    explicit LParamsTLogMessage(const char* requester) : source(requester) {}
    ~LParamsTLogMessage() {
        const log_msg_id id = !success          ? LOG_MSG_LPARAMS_FAILED_SAVE_LOCAL_SETTINGS
                              : !report.empty() ? LOG_MSG_LPARAMS_LOCAL_SETTINGS_SAVED
                                                : LOG_MSG_LPARAMS_LOCAL_SETTINGS_NOT_CHANGED;
        TLogMessage(id, no_log_ident()).addStr(source).addStr(report);
    }
};

int save_hook(const char* requester) { return x_lparams_manager_save(requester) ? 1 : 0; }

}  // namespace

lparams_LoadLog g_lparamslog;

MRV_STATUS x_lparams_manager_init() {
    LPARAMS::server.saveHook = save_hook;
    // Whatever the load found, the daemon runs on what it read and the defaults.
    LPARAMS::server.load(&g_lparamslog);
    return MRV_OK;
}

bool x_lparams_manager_save(const char* requester) {
    LParamsTLogMessage outcome(requester != nullptr ? requester : "");
    outcome.success = LPARAMS::server.save(&outcome.report);
    return outcome.success;
}

MRV_STATUS x_log_init() {
    static const _elog_timer_callbacks timers = {add_timer, add_delayed_timer, del_timer_sync};
    try {
        return elog::init(&timers) ? MRV_OK : MRV_START_FAILED;
    } catch (...) {
        // Its bridge module was taken: the log cannot serve.
        return MRV_START_FAILED;
    }
}

void x_log_fini() { elog::fini(); }

void kapi_app_messages_lost(void*, uint32_t count) {
    TLogMessage(LOG_MSG_DRV_ATTENTION_DRIVER_LOG_MESSAGES, no_log_ident())
        .append_attr(elog::message_t::attr_t::u32, &count, sizeof count);
}

MRV_STATUS x_InitReactor() { return InitReactor(); }

void x_FiniReactor() { FreeReactor(); }

MRV_STATUS x_update_service_init() {
    updateContext.stopService = stop_service;
    return update_service_init(&updateContext);
}

void lparams_LoadLog::LOG_MSG_LOAD_SETTINGS_UNKNOWN_PARAMETER(const std::string& name, const std::string& group) {
    TLogMessageDeffered(LOG_MSG_LPARAMS_UNKNOWN_PARAMETER_FOUND_SECTION, no_log_ident()).addStr(name).addStr(group);
}
void lparams_LoadLog::LOG_MSG_LOAD_SETTINGS_BAD_SYNTAX(const std::string& name, const std::string& group) {
    TLogMessageDeffered(LOG_MSG_LPARAMS_BAD_PARAMETER_SYNTAX_SECTION, no_log_ident()).addStr(name).addStr(group);
}
void lparams_LoadLog::LOG_MSG_LOAD_SETTINGS_MISSING_PARAMETERS(int missing, int total, const std::string& group) {
    TLogMessageDeffered message(LOG_MSG_LPARAMS_PARAMETERS_NOT_FOUND_SECTION, no_log_ident());
    message << missing << total;
    message.addStr(group);
}
void lparams_LoadLog::LOG_MSG_LOAD_SETTINGS_MISSING_ROOT(const std::string& found, const std::string& root) {
    TLogMessageDeffered(LOG_MSG_LPARAMS_UNKNOWN_SECTION_EXPECTED_SECTION, no_log_ident()).addStr(found).addStr(root);
}
void lparams_LoadLog::LOG_MSG_LOAD_SETTINGS_ERROR(const std::string& path) {
    TLogMessageDeffered(LOG_MSG_LPARAMS_ERROR_WHILE_LOADING_LOCAL, no_log_ident()).addStr(path);
}
void lparams_LoadLog::LOG_MSG_LOAD_SETTINGS_PARAM_VALUE_MALFORMED(const std::string& name, const std::string& text) {
    TLogMessageDeffered(LOG_MSG_LPARAMS_PARAMETER_CAN_NOT_ACCEPT, no_log_ident()).addStr(name).addStr(text);
}
void lparams_LoadLog::LOG_MSG_LOAD_SETTINGS_PARAM_VALUE_IGNORED(const std::string& name, const std::string& text) {
    TLogMessageDeffered(LOG_MSG_LPARAMS_PARAMETER_REST_LINE_IGNORED, no_log_ident()).addStr(name).addStr(text);
}
