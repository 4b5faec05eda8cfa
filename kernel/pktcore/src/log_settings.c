/* The kernel log settings and the log-settings module the daemon calls. */
#include "pktcore/kern_wrap.h"
#include "pktcore/subsystems.h"

unsigned char ksystem_log_level = 3;
uint32_t _k_is_verbose_mode;

static int system_log_level_set_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) < 1) return 0;
    uint8_t level = kapi_ask_input(block)[0];
    if (level > 3) return 0;
    ksystem_log_level = (unsigned char)(level | (_k_is_verbose_mode ? 0x80 : 0));
    return 1;
}

static int verbose_log_level_change_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 1) return 0;
    int on = kapi_ask_input(block)[0] != 0;
    _k_is_verbose_mode = (uint32_t)on;
    ksystem_log_level = (unsigned char)(on ? (ksystem_log_level | 0x80) : (ksystem_log_level & 0x7F));
    sadb_change_verbose_mode(on);
    filt_db_change_verbose_mode(on);
    return 1;
}

static const exported_proc_info_t klog_procs[] = {
    {"system_log_level_set_wrapper", 0, KERN_PROC(system_log_level_set_wrapper)},
    {"verbose_log_level_change_wrapper", 0, KERN_PROC(verbose_log_level_change_wrapper)},
};
static const exported_module_t klog_module = {"klog_settings", 2, klog_procs};

int mrv_klog_init(void) {
    ksystem_log_level = 3;
    return kern_wrap_expose_module(&klog_module);
}
void mrv_klog_fini(void) {}
