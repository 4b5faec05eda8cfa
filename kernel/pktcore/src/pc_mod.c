/* Module parameters, the version text, the kmain module and the ordered
 * start and stop of the kernel subsystems. */
#include <errno.h>
#include <stdlib.h>

#include "pktcore/kern_wrap.h"
#include "pktcore/pktcore.h"
#include "product_version.h"
#include "pktcore/subsystems.h"

#define THREADS_MASK_MAX 17
#define DEFAULT_THREADS_MASK "00000000,00000000"
#define FEATURES_TAIL " -thr -seq -ds"

static char threads_mask[THREADS_MASK_MAX + 1];
static uint32_t diffserv, filth_line_size, filth_max_count, pcap_defcfg, log_mask, pkt_queue_order, pkt_queue;
static char pkt_core_features[13 + THREADS_MASK_MAX + sizeof FEATURES_TAIL];
unsigned char pkt_core_param_var_diffserv;
pkt_core_params_t _pkt_core_params;
pkt_core_params_t g_pktcore_init_params;

void pktcore_params_reset(void) {
    ki_strcpy(threads_mask, DEFAULT_THREADS_MASK);
    diffserv = 0;
    filth_line_size = 8;
    filth_max_count = 8192;
    pcap_defcfg = 2;
    log_mask = 0;
    pkt_queue_order = 0;
    pkt_queue = 64;
    ki_snprintf(pkt_core_features, sizeof pkt_core_features, "threads_mask=%s%s", DEFAULT_THREADS_MASK, FEATURES_TAIL);
}

/* Loaded state starts at the defaults, as a module's static data does. */
__attribute__((constructor)) static void params_defaults(void) { pktcore_params_reset(); }

/* Unsigned numbers as the kernel parses them: decimal, 0x hex or 0 octal. */
static int parse_u32(const char* text, uint32_t* out) {
    if (!text || !*text || *text == '-' || *text == '+' || *text == ' ') return 0;
    char* end;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (*end == '\n') end++;
    if (errno || *end || v > 0xFFFFFFFFull) return 0;
    *out = (uint32_t)v;
    return 1;
}

/* The parameters as insmod takes them and modinfo shows them: name, type,
 * help text, and where the value lives (threads_mask is the one string). */
static const struct {
    pktcore_param_info_t info;
    uint32_t* value;
} k_params[] = {
    {{"threads_mask", "string",
      "CPUs on which to spawn threads, by default 00000000,00000000 (spawn thread on each available cpu)"},
     NULL},
    {{"diffserv", "uint", "Enable/disable diffserv, default 0(disabled)"}, &diffserv},
    {{"filth_line_size", "uint", "Maximum number of entries in hash table line, 8 by default"}, &filth_line_size},
    {{"filth_max_count", "uint",
      "Maximum number of lines in filters hash table, must be the power of 2, 8192 by default"},
     &filth_max_count},
    {{"pcap_defcfg", "uint", "Default driver policy: 2 - PASS(default), 1 - DROP(all, except DHCP), 0 - DROP ALL"},
     &pcap_defcfg},
    {{"log_mask", "uint", "log_mask"}, &log_mask},
    {{"pkt_queue_order", "uint", "pkt_queue_order"}, &pkt_queue_order},
    {{"pkt_queue", "uint", "pkt_queue"}, &pkt_queue},
};
#define PARAM_COUNT (sizeof k_params / sizeof k_params[0])

const pktcore_param_info_t* pktcore_param_info(size_t i) { return i < PARAM_COUNT ? &k_params[i].info : NULL; }

int pktcore_param_set(const char* name, const char* value) {
    for (size_t i = 0; i < PARAM_COUNT; i++) {
        if (ki_strcmp(name, k_params[i].info.name) != 0) continue;
        if (k_params[i].value) return parse_u32(value, k_params[i].value) ? 0 : -EINVAL;
        if (!value) return -EINVAL;
        if (ki_strlen(value) > THREADS_MASK_MAX) return -ENOSPC;
        ki_strcpy(threads_mask, value);
        return 0;
    }
    return -ENOENT;
}

static int is_pow2(uint32_t v) { return (v & (v - 1)) == 0; }

/* 0 would give rings without slots that drop every packet: taken as invalid. */
uint32_t pkt_core_param_pkt_queue(void) { return pkt_queue != 0 && is_pow2(pkt_queue) ? pkt_queue : 64; }
uint32_t pkt_core_param_pkt_queue_order(void) { return is_pow2(pkt_queue_order) ? pkt_queue_order : 0; }
uint32_t pkt_core_param_pcap_defcfg(void) { return pcap_defcfg <= 1 ? pcap_defcfg : 2; }
uint32_t pkt_core_param_filth_max_count(void) { return filth_max_count; }
uint32_t pkt_core_param_filth_line_size(void) { return filth_line_size; }
uint32_t pkt_core_param_diffserv(void) { return diffserv; }
uint32_t pkt_core_param_log_mask(void) { return log_mask; }
const char* pkt_core_param_features(void) { return pkt_core_features; }
const char* pkt_core_param_threads_mask(void) { return threads_mask; }

/* Called at load: the features text shows the mask in force. */
void pktcore_params_apply(void) {
    pkt_core_param_var_diffserv = (unsigned char)diffserv;
    ki_snprintf(pkt_core_features, sizeof pkt_core_features, "threads_mask=%s%s", threads_mask, FEATURES_TAIL);
}

/* Logged once the message counter has been reset for this load. */
void pktcore_params_report(void) {
    if (pkt_queue == 0) log_print_krnl(0, "pktcore: pkt_queue=0 is invalid, using %u\n", 64u);
}

/* ---- version text ---- */
typedef struct {
    char* buf;
    size_t size;
    size_t len;
    int cut;
} ver_out_t;

static void ver_piece(ver_out_t* o, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void ver_piece(ver_out_t* o, const char* fmt, ...) {
    if (o->cut || o->len >= o->size) {
        o->cut = 1;
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    int n = ki_vsnprintf(o->buf + o->len, o->size - o->len, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= o->size - o->len) {
        o->buf[o->size - 1] = 0;
        o->cut = 1;
        return;
    }
    o->len += (size_t)n;
}

static const char* policy_name(uint32_t p) { return p == 2 ? "PASS" : p == 1 ? "DROP" : "DROP_ALL"; }

size_t kmain_snpritf_drv_ver_(char* buf, size_t size, const pkt_core_params_t* params) {
    if (size == 0) return 0;
    ver_out_t o = {buf, size, 0, 0};
    buf[0] = 0;
    ver_piece(&o, "LINUX BRIM " PRODUCT_FULL_VERSION_TEXT " 2021/05/25 17:58, pcap_defcfg=%s (%u)",
              policy_name(params->default_policy), params->default_policy);
    ver_piece(&o, ", filth_max_count=%u, filth_line_size=%u", params->filth_max_count, params->filth_line_size);
    ver_piece(&o, ", diffserv=%u", params->diffserv);
    ver_piece(&o, ", pkt_queue=%u", pkt_core_param_pkt_queue());
    ver_piece(&o, ", pkt_queue_order=%u", pkt_core_param_pkt_queue_order());
    if (params->features && params->features[0]) ver_piece(&o, ", %s", params->features);
    return o.cut ? size : o.len + 1;
}

static int kmain_drv_ver_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 0) return 0;
    char* out = (char*)kapi_ask_answer(block);
    size_t n = kmain_snpritf_drv_ver_(out, kapi_ask_answer_room(block), &g_pktcore_init_params);
    kapi_ask_set_answer_len(block, (uint32_t)n);
    log_print_krnl(0, "pktcore: requested version info: %s\n", out);
    return 1;
}

static const exported_proc_info_t kmain_procs[] = {
    {"kmain_drv_ver_wrapper", 0, KERN_PROC(kmain_drv_ver_wrapper)},
};
static const exported_module_t kmain_module = {"kmain", 1, kmain_procs};

int kmain_init(void) { return kern_wrap_expose_module(&kmain_module); }
void kmain_fini(void) {}

/* ---- ordered start and stop ---- */
static void on_daemon_disconnected_(void) {
    mrv_ldef_load();
    cleanup_dead_dynamic_filters();
}

int _kern_wrap_init(void) { return kern_wrap_init(on_daemon_disconnected_, mrv_ldef_unload); }
void _kern_wrap_fini(void) { kern_wrap_fini(); }

kern_subsystem_t kern_subsystems1[KERN_SUBSYSTEMS1_COUNT] = {
    {_kern_wrap_init, _kern_wrap_fini},     {kmain_init, kmain_fini},       {mrv_klog_init, mrv_klog_fini},
    {mrv_pmodules_init, mrv_pmodules_fini}, {mrv_sadb_init, mrv_sadb_fini},
};

kern_subsystem_t kern_subsystems2[KERN_SUBSYSTEMS2_COUNT] = {
    {mrv_filt_init, mrv_filt_fini},
    {mrv_fwrun_init, mrv_fwrun_fini},
    {eth_filter_table_init, eth_filter_table_fini},
    {mrv_bundles_init, mrv_bundles_fini},
    {mrv_fwrap_init, mrv_fwrap_fini},
    {mrv_disp_log_init, mrv_disp_log_fini},
    {mrv_disp_in_init, mrv_disp_in_fini},
    {mrv_disp_out_init, mrv_disp_out_fini},
    {mrv_disp_stat_init, mrv_disp_stat_fini},
    {mrv_ldef_init, mrv_ldef_fini},
};

kern_policy_steps_t kern_policy_steps = {mrv_ldef_init_policy, mrv_niid_init, mrv_niid_fini};

static void stop_range(kern_subsystem_t* table, int from) {
    for (int i = from; i >= 0; i--) table[i].stop();
}

static int start_table(kern_subsystem_t* table, int count) {
    for (int i = 0; i < count; i++) {
        if (!table[i].start()) {
            stop_range(table, i - 1);
            return 0;
        }
    }
    return 1;
}

int mrv_kern_init(pkt_core_params_t* params) {
    char text[1024];
    g_pktcore_init_params = *params;
    kmain_snpritf_drv_ver_(text, sizeof text, &g_pktcore_init_params);
    log_print_krnl(0, "pktcore: init: %s\n", text);
    if (!start_table(kern_subsystems1, KERN_SUBSYSTEMS1_COUNT)) goto failed;
    if (!mrv_filth_init(&params->filth_max_count, &params->filth_line_size)) {
        log_print_krnl(0, "pktcore: filth init failed: filth_max_count=%u, filth_line_size=%u\n",
                       params->filth_max_count, params->filth_line_size);
        goto stop1;
    }
    if (!start_table(kern_subsystems2, KERN_SUBSYSTEMS2_COUNT)) goto stop_filth;
    if (!kern_policy_steps.ldef_init_policy(params->default_policy) ||
        !kern_policy_steps.niid_init(params->default_policy != 2)) {
        log_print_krnl(0, "pktcore: setting default policy failed: %s\n", policy_name(params->default_policy));
        stop_range(kern_subsystems2, KERN_SUBSYSTEMS2_COUNT - 1);
        goto stop_filth;
    }
    return 1;
stop_filth:
    mrv_filth_fini();
stop1:
    stop_range(kern_subsystems1, KERN_SUBSYSTEMS1_COUNT - 1);
failed:
    log_print_krnl(0, "pktcore: subsystems init failed\n");
    return 0;
}

void mrv_kern_fini(void) {
    char text[1024];
    kern_policy_steps.niid_fini();
    stop_range(kern_subsystems2, KERN_SUBSYSTEMS2_COUNT - 1);
    mrv_filth_fini();
    stop_range(kern_subsystems1, KERN_SUBSYSTEMS1_COUNT - 1);
    kmain_snpritf_drv_ver_(text, sizeof text, &g_pktcore_init_params);
    log_print_krnl(0, "pktcore: finit: %s\n", text);
}
