/* The firewall procedure engine (see fwrun.h): registry, binding, the run
 * of a filter's procedures on a packet, and the services procedures use. */
#include "pktcore/fwrun.h"

#include "pktcore/disp_filt.h"
#include "pktcore/filt_chan.h"
#include "pktcore/fw_procs.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/nat_binding.h"
#include "wire_reader.h"

static fw_module_t* g_modules;

fw_module_t* fw_register_module(fw_module_t* module) {
    module->next = g_modules;
    g_modules = module;
    return module;
}

fw_module_t* fw_modules(void) { return g_modules; }

/* ---- arguments ---- */
static fw_cb_arg_t* arg_alloc(uint32_t size, unsigned alloc_context) {
    fw_cb_arg_t* a = _kdisp_malloc(sizeof *a + size, alloc_context);
    if (!a) return NULL;
    KI_ATOMIC_SET(&a->refs, 1);
    a->size = size;
    return a;
}

void fw_free_cb_arg(fw_cb_arg_t* arg, uint32_t size) {
    (void)size;
    _ki_kfree(arg);
}

void fw_release_cb_arg(fw_cb_arg_t* arg) {
    if (!KI_ATOMIC_DEC_AND_TEST(&arg->refs)) return;
    const fw_stage_t* st = fw_arg_stage(arg);
    if (st->delete_cb_arg)
        st->delete_cb_arg(arg);
    else
        fw_free_cb_arg(arg, arg->size);
}

fw_cb_arg_t* fw_alloc_static_arg(fw_load_ctx_t* ctx, uint32_t size) {
    fw_cb_arg_t* a = arg_alloc(size, 0);
    if (!a) _fw_log_message(3, ctx, "failed to allocate firewall procedure static argument of %u bytes", size);
    return a;
}

void fw_free_aux_request(fw_aux_request_t* req) {
    if (req) _ki_kfree(req);
}

/* ---- messages ---- */
static fw_message_tap_fn g_tap;

void fw_set_message_tap(fw_message_tap_fn fn) { __atomic_store_n(&g_tap, fn, __ATOMIC_SEQ_CST); }

void _fw_log_message(int level, fw_load_ctx_t* ctx, const char* fmt, ...) {
    va_list ap;
    fw_message_tap_fn tap = __atomic_load_n(&g_tap, __ATOMIC_SEQ_CST);
    char* text = tap ? _kdisp_malloc(FW_LOAD_MESSAGE_MAX, 0) : NULL;
    if (text) {
        va_start(ap, fmt);
        ki_vsnprintf(text, FW_LOAD_MESSAGE_MAX, fmt, ap);
        va_end(ap);
        tap(0, level, ctx->proc->name, text);
        _ki_kfree(text);
    }
    va_start(ap, fmt);
    vlog_fw_proc_load_message(ctx->filter_name, ctx->filter_name_len, ctx->proc->name, fmt, ap);
    va_end(ap);
}

#define FW_RUN_MESSAGE_MAX 1024u

void _cb_arg_log_message(int level, fw_run_ctx_t* ctx, unsigned alloc_context, const char* fmt, ...) {
    char text[FW_RUN_MESSAGE_MAX];
    va_list ap;
    va_start(ap, fmt);
    ki_vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fw_message_tap_fn tap = __atomic_load_n(&g_tap, __ATOMIC_SEQ_CST);
    if (tap) tap(1, level, ctx->stage_name, text);
    int inbound = (ctx->pkt->flags & PCAP_F_INBOUND) != 0;
    disp_log_fw_msg(level, ctx->filt, ctx->pkt, inbound ? ctx->in_sa : NULL, ctx->stage_name, text, alloc_context);
}

/* ---- services at binding time ---- */
int new_cb_request_selectors(fw_load_ctx_t* ctx, uint32_t split1, uint32_t count1, uint32_t split2, uint32_t count2,
                             _krange_sel** out1, _krange_sel** out2) {
    size_t first = krange_sel_size(count1);
    _krange_sel* b =
        count1 > 0x1000000u || count2 > 0x1000000u ? NULL : _kdisp_malloc(first + krange_sel_size(count2), 0);
    if (!b) {
        _fw_log_message(3, ctx, "failed to allocate new filter selectors of out_total_count=%d, in_total_count=%d",
                        (int)count1, (int)count2);
        return 0;
    }
    _krange_sel* second = (_krange_sel*)((uint8_t*)b + first);
    b->split = split1;
    b->count = count1;
    second->split = split2;
    second->count = count2;
    _ki_kfree(ctx->new_sel);
    ctx->new_sel = b;
    *out1 = b;
    *out2 = second;
    return 1;
}

char* new_cb_request_aux_fw(fw_load_ctx_t* ctx, const char* name, uint32_t name_len, uint32_t params_len) {
    fw_aux_request_t* r = params_len > 0x100000u ? NULL : _kdisp_zalloc(sizeof *r + params_len + 1, 0);
    if (!r) {
        _fw_log_message(3, ctx,
                        "failed to allocate request for another firewall procedure '%s' with parameters length %u",
                        name, params_len);
        return NULL;
    }
    r->name = name;
    r->name_len = name_len;
    r->params_len = params_len;
    fw_free_aux_request(ctx->aux);
    ctx->aux = r;
    return r->params;
}

int new_cb_add_nat_arp_range(fw_load_ctx_t* ctx, uint32_t low, uint32_t high) {
    if (high < low) return 1;
    return _nat_ranges_insert(ctx->nat, low, high);
}

int is_filt_action_drop(const fw_run_ctx_t* ctx) { return ctx->filt->action == FILT_ACTION_DROP; }
filt_t* fw_proc_filter(const fw_run_ctx_t* ctx) { return ctx->filt; }

/* ---- binding ---- */
static const fw_proc_info_t* find_proc(const char* name) {
    for (fw_module_t* m = g_modules; m; m = m->next)
        for (uint32_t i = 0; i < m->count; i++)
            if (ki_strcmp(m->procs[i]->name, name) == 0) return m->procs[i];
    return NULL;
}

fw_cb_arg_t* fw_bind_procedure(const char* filter_name, uint32_t filter_name_len, const char* proc, const char* options,
                               _krange_sel** sel, fw_aux_request_t** aux, nat_ranges_t** nat) {
    *aux = NULL;
    const fw_proc_info_t* p = find_proc(proc);
    if (!p) {
        if (ksystem_log_level) log_fw_proc_not_found(filter_name, filter_name_len, proc);
        return NULL;
    }
    fw_load_ctx_t ctx = {p, NULL, NULL, nat, filter_name, filter_name_len};
    _krange_sel* second = (_krange_sel*)((uint8_t*)(*sel)->ranges + (size_t)(*sel)->count * sizeof(_sel_range));
    fw_cb_arg_t* arg = p->new_cb_arg(&ctx, options, *sel, second);
    if (ctx.new_sel) *sel = ctx.new_sel;
    *aux = ctx.aux;
    if (!arg && ksystem_log_level) log_fw_proc_load_failed(filter_name, filter_name_len, proc, options);
    return arg;
}

/* ---- the run ---- */
static uint32_t log_threshold(uint8_t level) {
    if (level == 0) return 4;
    if (level == 1) return 3;
    if (level == 2) return 2;
    return 0;
}

int32_t fw_guard_matched(fw_run_ctx_t* ctx) {
    if (ctx->scratch & FW_SCRATCH_MATCHED) return FW_NEXT;
    ctx->scratch |= FW_SCRATCH_MATCHED;
    return ctx->scratch & FW_SCRATCH_SWITCHED ? FW_NEXT_PASS(0) : FW_NEXT;
}

int32_t fw_guard_unmatched(fw_run_ctx_t* ctx) {
    if (ctx->scratch & FW_SCRATCH_MATCHED) return FW_NEXT;
    if (ctx->default_pass) ctx->scratch |= FW_SCRATCH_SWITCHED;
    return FW_NEXT_DROP(0);
}

enum { RUN_ON, RUN_ENDED };

/* Calls the procedure at list index i as position p and applies its verdict
 * to the run; *skip receives the skip count of a NEXT verdict. */
static int call_one(fw_run_ctx_t* ctx, fw_cb_arg_t* arg, uint32_t i, uint32_t p, uint32_t initial, int32_t* v,
                    uint32_t* skip, const char** decided) {
    const fw_stage_t* st = fw_arg_stage(arg);
    ctx->pos = i;
    ctx->stage_name = st->name;
    *v = st->process(fw_arg_data(arg), ctx, p);
    *skip = 0;
    if (*v < 0 || *v == FW_PASS || *v == FW_DROP) {
        *decided = st->name;
        return RUN_ENDED;
    }
    if (*v == FW_STOP) return RUN_ENDED;
    if (*v & FW_SET_DEFAULT) {
        ctx->default_pass = (*v & FW_DEFAULT_DROP) ? 0 : 1;
        if (ctx->default_pass != initial) *decided = st->name;
    }
    *skip = (uint32_t)*v & FW_SKIP_MASK;
    return RUN_ON;
}

int32_t mrv_fwrun(filt_t* f, pcap_head_t* pkt, _kpair_sel* sel, int inner_present, _kpair_sel* inner, const void* in_sa,
                  const char** stage_out) {
    fw_run_ctx_t ctx;
    ctx.pkt = pkt;
    ctx.sel = sel;
    ctx.inner = inner_present ? inner : NULL;
    for (int i = 0; i < FW_CONN_SLOTS; i++) ctx.req[i].used = 0;
    ctx.log_threshold = log_threshold(f->log_level);
    ctx.default_pass = f->action != FILT_ACTION_DROP;
    ctx.scratch = 0;
    ctx.orig_sel = *sel;
    ctx.form = 0;
    ctx.pos = 0;
    ctx.stage_name = NULL;
    ctx.in_sa = in_sa;
    ctx.filt = f;
    uint32_t initial = ctx.default_pass;
    uint32_t n = f->proc_count;
    fw_cb_arg_t** procs = f->procs;
    int inbound = (pkt->flags & PCAP_F_INBOUND) != 0;
    const char* decided = NULL;
    int32_t v = FW_STOP;
    uint32_t skip;
    int state = RUN_ON;

    int64_t prio = -1;
    if (n >= 2) {
        for (uint32_t i = 0; i < n; i++) {
            if (fw_arg_stage(procs[i])->flags & FW_STAGE_NAT) {
                prio = i;
                break;
            }
        }
    }
    if (prio >= 0) state = call_one(&ctx, procs[prio], (uint32_t)prio, 0, initial, &v, &skip, &decided);
    for (uint32_t p = 0; state == RUN_ON && p < n; p++) {
        uint32_t i = inbound ? n - 1 - p : p;
        if ((int64_t)i == prio) continue;
        state = call_one(&ctx, procs[i], i, p, initial, &v, &skip, &decided);
        if (state == RUN_ON) p += skip < n ? skip : n;
    }
    int32_t result;
    if (v < 0) {
        fw_conn_drop_requests(&ctx);
        result = FW_ERROR;
    } else {
        if (v == FW_PASS || v == FW_DROP)
            result = v;
        else
            result = ctx.default_pass == initial ? FW_STOP : ctx.default_pass ? FW_PASS : FW_DROP;
        if (!fw_conn_create_requested(&ctx)) result = FW_ERROR;
    }
    if (decided) *stage_out = decided;
    return result;
}

/* ---- default stages ---- */
static int32_t def_pass(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)d, (void)c, (void)p;
    return FW_PASS;
}
static int32_t def_drop(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)d, (void)c, (void)p;
    return FW_DROP;
}
static int32_t def_next(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)d, (void)c, (void)p;
    return FW_NEXT;
}
static int32_t def_next_pass(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)d, (void)c, (void)p;
    return FW_NEXT_PASS(0);
}
static int32_t def_next_drop(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)d, (void)c, (void)p;
    return FW_NEXT_DROP(0);
}
static int32_t def_stop(void* d, fw_run_ctx_t* c, uint32_t p) {
    (void)d, (void)c, (void)p;
    return FW_STOP;
}

fw_stage_t _fw_def_pass = {def_pass, NULL, NULL, "pass", 0};
fw_stage_t _fw_def_drop = {def_drop, NULL, NULL, "drop", 0};
fw_stage_t _fw_def_next = {def_next, NULL, NULL, "next", 0};
fw_stage_t _fw_def_next_pass = {def_next_pass, NULL, NULL, "next_pass", 0};
fw_stage_t _fw_def_next_drop = {def_next_drop, NULL, NULL, "next_drop", 0};
fw_stage_t _fw_def_stop = {def_stop, NULL, NULL, "stop", 0};

enum { DEF_PASS, DEF_DROP, DEF_NEXT, DEF_NEXT_PASS, DEF_NEXT_DROP, DEF_STOP, DEF_COUNT };
static fw_stage_t* const k_def_stages[DEF_COUNT] = {&_fw_def_pass,      &_fw_def_drop,      &_fw_def_next,
                                                    &_fw_def_next_pass, &_fw_def_next_drop, &_fw_def_stop};
static fw_cb_arg_t* g_def_args[DEF_COUNT];

static fw_cb_arg_t* def_get(int which) {
    fw_retain_cb_arg(g_def_args[which]);
    return g_def_args[which];
}
fw_cb_arg_t* fw_get_default_pass_arg(void) { return def_get(DEF_PASS); }
fw_cb_arg_t* fw_get_default_drop_arg(void) { return def_get(DEF_DROP); }
fw_cb_arg_t* fw_get_default_next_arg(void) { return def_get(DEF_NEXT); }
fw_cb_arg_t* fw_get_default_next_pass_arg(void) { return def_get(DEF_NEXT_PASS); }
fw_cb_arg_t* fw_get_default_next_drop_arg(void) { return def_get(DEF_NEXT_DROP); }
fw_cb_arg_t* fw_get_default_stop_arg(void) { return def_get(DEF_STOP); }
void fw_release_default_arg(fw_cb_arg_t* arg) { fw_release_cb_arg(arg); }

static void free_default_args(int from) {
    for (int i = from; i-- > 0;) {
        if (g_def_args[i]) fw_release_cb_arg(g_def_args[i]);
        g_def_args[i] = NULL;
    }
}

/* ---- the procedure modules of the system ----
 * Each table lists its procedures in registration order. */
static const fw_proc_info_t* const k_main_procs[] = {&fw_proc_log_packet, &fw_proc_sel_action,  &fw_proc_range_action,
                                                     &fw_proc_iph_action, &fw_proc_tcph_action, &fw_proc_basic_nat,
                                                     &fw_proc_basic_natr, &fw_proc_basic_napt,  &fw_proc_tos_modify};
static const fw_proc_info_t* const k_legacy_procs[] = {
    &fw_proc_generic_ip,   &fw_proc_ip,          &fw_proc_generic_udp, &fw_proc_udp, &fw_proc_generic_tcp,
    &fw_proc_tcp,          &fw_proc_generic_ftp, &fw_proc_ftp,         &fw_proc_nat, &fw_proc_napt,
    &fw_proc_nat_redirect, &fw_proc_icmp,        &fw_proc_icmp_echo,   &fw_proc_sip};
#define FW_COUNT_OF(t) ((uint32_t)(sizeof(t) / sizeof((t)[0])))
static fw_module_t g_main_module = {NULL, "main", FW_COUNT_OF(k_main_procs), k_main_procs};
static fw_module_t g_legacy_module = {NULL, "legacy", FW_COUNT_OF(k_legacy_procs), k_legacy_procs};

static void fini_settings_from(const fw_module_t* m, uint32_t from) {
    for (uint32_t i = from; i-- > 0;)
        if (m->procs[i]->fini_settings) m->procs[i]->fini_settings();
}

static int legacy_mod_init(void) {
    for (uint32_t i = 0; i < g_legacy_module.count; i++) {
        const fw_proc_info_t* p = g_legacy_module.procs[i];
        if (p->init_settings && !p->init_settings()) {
            fini_settings_from(&g_legacy_module, i);
            return 0;
        }
    }
    fw_register_module(&g_legacy_module);
    return 1;
}

static void legacy_mod_fini(void) { fini_settings_from(&g_legacy_module, g_legacy_module.count); }

int fw_module_init(void) {
    for (uint32_t i = 0; i < g_main_module.count; i++) {
        const fw_proc_info_t* p = g_main_module.procs[i];
        if (p->init_settings && !p->init_settings()) {
            fini_settings_from(&g_main_module, i);
            return 0;
        }
    }
    if (!napt_binding_init()) {
        fini_settings_from(&g_main_module, g_main_module.count);
        return 0;
    }
    if (!legacy_mod_init()) {
        napt_binding_fini();
        fini_settings_from(&g_main_module, g_main_module.count);
        return 0;
    }
    fw_register_module(&g_main_module);
    return 1;
}

void fw_module_fini(void) {
    legacy_mod_fini();
    napt_binding_fini();
    fini_settings_from(&g_main_module, g_main_module.count);
    g_modules = NULL;
}

/* ---- the listing (module fwrun) ---- */
static int list_fw_procs_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* proc) {
    (void)ch;
    (void)proc;
    if (kapi_ask_in_len(block) != 8) return 0;
    const uint8_t* in = kapi_ask_input(block);
    uint32_t mod_index = ki_load_le32(in), proc_index = ki_load_le32(in + 4);
    fw_module_t* m = g_modules;
    for (uint32_t i = 0; m && i < mod_index; i++) m = m->next;
    if (!m || proc_index > m->count) return 0;
    uint32_t room = kapi_ask_answer_room(block);
    char* out = (char*)kapi_ask_answer(block);
    uint32_t len;
    if (proc_index == 0) {
        uint32_t n = (uint32_t)ki_strlen(m->name);
        len = n < room - 1 ? n : room - 1;
        ki_memcpy(out, m->name, len);
    } else {
        const fw_proc_info_t* p = m->procs[proc_index - 1];
        uint32_t name = (uint32_t)ki_strlen(p->name);
        uint32_t help = p->help ? (uint32_t)ki_strlen(p->help) : 0;
        if (name + 2 > room) {
            len = room - 1;
            ki_memcpy(out, p->name, len);
        } else {
            int whole = name + 1 + help + 1 <= room;
            if (!whole) help = room - 2 - name;
            ki_memcpy(out, p->name, name);
            len = name;
            if (whole || help) {
                out[len++] = '\n';
                ki_memcpy(out + len, p->help, help);
                len += help;
            }
        }
    }
    out[len] = 0;
    kapi_ask_set_answer_len(block, len + 1);
    return 1;
}

static const exported_proc_info_t fwrun_procs[] = {
    {"list_fw_procs_wrapper", 0, KERN_PROC(list_fw_procs_wrapper)},
};
static const exported_module_t fwrun_module = {"fwrun", 1, fwrun_procs};

/* ---- start and stop ---- */
int mrv_fwrun_init(void) {
    g_modules = NULL;
    if (!kern_wrap_expose_module(&fwrun_module)) return 0;
    for (int i = 0; i < DEF_COUNT; i++) {
        g_def_args[i] = arg_alloc(sizeof(const fw_stage_t*), 0);
        if (!g_def_args[i]) {
            free_default_args(i);
            return 0;
        }
        *(const fw_stage_t**)fw_arg_data(g_def_args[i]) = k_def_stages[i];
    }
    if (!fw_module_init()) {
        free_default_args(DEF_COUNT);
        return 0;
    }
    return 1;
}

void mrv_fwrun_fini(void) {
    fw_module_fini();
    free_default_args(DEF_COUNT);
}
