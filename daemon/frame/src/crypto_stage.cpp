// The "crypto plugins" stage: the crypto provider with the daemon's log hook,
// the cluster key for the plug-ins, and the crypto plug-in listener.
#include <string>

#include "cp/cryptofront.h"
#include "frame/cp_listener.h"
#include "frame/stages.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "settingstore/server.h"

MRV_STATUS x_CP_Init() {
    static const unsigned char kZeroKey = 0;
    if (CP_Init(&kZeroKey, 1, x_CP_Log_hook) != CP_OK) return MRV_START_FAILED;
    CPListener_SetPluginsKey();
    CPListenerInit();
    return MRV_OK;
}

void x_CP_Finit() {
    CPListenerFinit();
    CP_Finit();
}

void x_CP_Log_hook(const char* task, int, int level, const char* text) {
    const int system = get_subsystem_log_level(0).level;
    log_msg_id id;
    switch (level) {
        case 0: id = system > 0 ? LOG_MSG_CP_ERROR : LOG_MSG_NONE; break;
        case 1: id = system > 0 ? LOG_MSG_CP_NOTICE : LOG_MSG_NONE; break;
        case 2: id = system >= 2 ? LOG_MSG_CP_WARN : LOG_MSG_NONE; break;
        case 3: id = system >= 3 ? LOG_MSG_CP_INFO : LOG_MSG_NONE; break;
        default: id = LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue() ? LOG_MSG_CP_INFO : LOG_MSG_NONE; break;
    }
    if (id != LOG_MSG_NONE) TLogMessage(id, no_log_ident()).addStr(task != nullptr ? task : "").addStr(text);
}
