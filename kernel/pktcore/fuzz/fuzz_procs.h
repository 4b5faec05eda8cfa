/* Firewall procedures for the fuzz targets, so that descriptions with
 * procedure entries bind for real: one answering NEXT, one replacing the
 * selectors, one asking for another procedure, one adding NAT ranges, one
 * refusing its options; and the module's start for both targets. */
#ifndef PKTCORE_FUZZ_PROCS_H
#define PKTCORE_FUZZ_PROCS_H

#include <stdlib.h>
#include <string.h>

#include "ki/ki.h"
#include "pktcore/fwrun.h"
#include "pktcore/pktcore.h"
#include "pktcore/subsystems.h"

static int32_t fz_process(void* data, fw_run_ctx_t* ctx, uint32_t pos) {
    (void)data;
    (void)ctx;
    (void)pos;
    return FW_NEXT;
}
static const fw_stage_t fz_stage = {fz_process, NULL, NULL, "f_v:run", 0x31};

static fw_cb_arg_t* fz_arg(fw_load_ctx_t* c) {
    fw_cb_arg_t* a = fw_alloc_static_arg(c, sizeof(const fw_stage_t*));
    if (a) *(const fw_stage_t**)fw_arg_data(a) = &fz_stage;
    return a;
}
static fw_cb_arg_t* fz_new_v(fw_load_ctx_t* c, const char* o, _krange_sel* s, _krange_sel* s2) {
    (void)o, (void)s, (void)s2;
    return fz_arg(c);
}
static fw_cb_arg_t* fz_new_bad(fw_load_ctx_t* c, const char* o, _krange_sel* s, _krange_sel* s2) {
    (void)c, (void)o, (void)s, (void)s2;
    return NULL;
}
/* The options' length decides how many ranges each new block has. */
static fw_cb_arg_t* fz_new_sel(fw_load_ctx_t* c, const char* o, _krange_sel* s, _krange_sel* s2) {
    (void)s2;
    uint32_t n = (uint32_t)strlen(o) % 5 + 2;
    _krange_sel *b1, *b2;
    if (!new_cb_request_selectors(c, 1, n, n - 1, n, &b1, &b2)) return NULL;
    for (uint32_t i = 0; i < n; i++) {
        b1->ranges[i] = s->ranges[i % s->count];
        b2->ranges[i] = s->ranges[(i + 1) % s->count];
    }
    return fz_arg(c);
}
static fw_cb_arg_t* fz_new_aux(fw_load_ctx_t* c, const char* o, _krange_sel* s, _krange_sel* s2) {
    (void)s, (void)s2;
    uint32_t n = (uint32_t)strlen(o);
    char* p = new_cb_request_aux_fw(c, "f_v", 3, n);
    if (!p) return NULL;
    memcpy(p, o, n);
    return fz_arg(c);
}
static fw_cb_arg_t* fz_new_arp(fw_load_ctx_t* c, const char* o, _krange_sel* s, _krange_sel* s2) {
    (void)s, (void)s2;
    char* end;
    uint32_t lo = (uint32_t)strtoul(o, &end, 0);
    uint32_t hi = *end == '-' ? (uint32_t)strtoul(end + 1, NULL, 0) : lo;
    if (!new_cb_add_nat_arp_range(c, lo, hi)) return NULL;
    return fz_arg(c);
}

static const fw_proc_info_t fz_v = {"f_v", "", fz_new_v, NULL, NULL, NULL};
static const fw_proc_info_t fz_bad = {"f_bad", "", fz_new_bad, NULL, NULL, NULL};
static const fw_proc_info_t fz_sel = {"f_sel", "", fz_new_sel, NULL, NULL, NULL};
static const fw_proc_info_t fz_aux = {"f_aux", "", fz_new_aux, NULL, NULL, NULL};
static const fw_proc_info_t fz_arp = {"f_arp", "", fz_new_arp, NULL, NULL, NULL};
static const fw_proc_info_t* const fz_table[] = {&fz_v, &fz_bad, &fz_sel, &fz_aux, &fz_arp};
static fw_module_t fz_module = {NULL, "fuzz", 5, fz_table};

static void fz_quiet(int level, const char* text, void* arg) {
    (void)level;
    (void)text;
    (void)arg;
}

/* The module, quiet and on one processing thread, with these procedures. */
static int fz_start_module(void) {
    ki_set_log_sink(fz_quiet, NULL);
    pktcore_param_set("threads_mask", "1");
    if (init_module() != 0) return 0;
    fw_register_module(&fz_module);
    return 1;
}

#endif
