// The link's start and stop (see kern_link.h).
#include "journal/log_ids.h"
#include "kernel/kern_link.h"

#include "journal/elog.h"
#include "journal/log_queue.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_events.h"

namespace {

bool import(required_module_t* m) { return app_wrap_import_module(&_app_wrap_channel, m); }
bool expose(const exported_module_t* m) { return app_wrap_export_module(&_app_wrap_channel, m); }

bool kmain_init() { return import(&kmain_required); }
void kmain_fini() {}
bool mrv_klog_init() { return import(&klog_settings_required); }
void mrv_klog_fini() {}
bool mrv_niid_init() { return import(&niid_required); }
void mrv_niid_fini() {}
bool mrv_sadb_init() {
    if (!import(&mrv_sa_required) || !import(&sa_stat_required) || !expose(&sa_app_module)) return false;
    saref_queue_init();
    return true;
}
void mrv_sadb_fini() { saref_queue_fini(); }
bool mrv_fwrap_init() { return import(&filt_required) && import(&filt_stat_required) && expose(&fwrap_module); }
void mrv_fwrap_fini() {}
bool mrv_disp_log_init() {
    return expose(&disp_in_log_module) && expose(&disp_out_log_module) && expose(&pcap_wrap_module);
}
void mrv_disp_log_fini() {}
bool mrv_disp_stat_init() { return import(&disp_stat_required); }
void mrv_disp_stat_fini() {}
bool mrv_ldef_init() { return import(&ldef_required); }
void mrv_ldef_fini() {}

// Finalisations from entry `last` down to entry `first`.
void finalise(int last, int first) {
    for (int i = last; i >= first; i--) app_subsystems[i].fini();
}

int set_level(int level) { return klog_set_system_log_level(static_cast<uint8_t>(level)); }
int set_verbose(int on) { return klog_change_verbose_mode(on ? 1 : 0); }
const _elog_kernel_callbacks k_kernel_log = {set_level, set_verbose};

}  // namespace

const app_subsystem_t app_subsystems[8] = {
    {"kmain", kmain_init, kmain_fini},
    {"klog", mrv_klog_init, mrv_klog_fini},
    {"niid", mrv_niid_init, mrv_niid_fini},
    {"sadb", mrv_sadb_init, mrv_sadb_fini},
    {"fwrap", mrv_fwrap_init, mrv_fwrap_fini},
    {"disp_log", mrv_disp_log_init, mrv_disp_log_fini},
    {"disp_stat", mrv_disp_stat_init, mrv_disp_stat_fini},
    {"ldef", mrv_ldef_init, mrv_ldef_fini},
};

bool mrv_kern_init(app_wrap_lost_events_fn lost_events, MRV_STATUS* status) {
    // The required descriptors are static: a previous start left them linked to a closed channel.
    for (required_module_t* m : kern_required_modules) m->index = MOD_LINK_UNASSIGNED;
    if (!app_wrap_open(&_app_wrap_channel, lost_events, status)) return false;
    for (int i = 0; i < 8; i++) {
        if (!app_subsystems[i].init()) {
            finalise(i - 1, 0);
            app_wrap_close(&_app_wrap_channel);
            return false;
        }
    }
    if (!app_wrap_spawn_listener(&_app_wrap_channel) || !app_wrap_daemon_initialized(&_app_wrap_channel)) {
        finalise(7, 1);
        app_wrap_close(&_app_wrap_channel);
        return false;
    }
    return true;
}

void mrv_kern_fini() {
    finalise(7, 1);
    app_wrap_close(&_app_wrap_channel);
}

void log_driver_info() {
    char text[256];
    if (kmain_get_version(text, sizeof text) && text[0])
        add_log_message(nullptr, LOG_MSG_SYSTEM_VPN_DRIVER_VERSION, text);
}

MRV_STATUS kern_link_stage_init() {
    MRV_STATUS status = MRV_FAILED;
    if (!mrv_kern_init(kapi_app_messages_lost, &status)) return status;
    log_driver_info();
    elog::init_kernel(&k_kernel_log);
    return MRV_OK;
}

void kern_link_stage_fini() {
    elog::fini_kernel();
    mrv_kern_fini();
}
