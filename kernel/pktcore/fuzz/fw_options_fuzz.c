/* Options texts bound to every firewall procedure of the modules main and
 * legacy (the first byte picks the procedure, the rest is the text), and the
 * pair-list readers' counting and filling passes over the same text: the
 * filling pass must write exactly what the counting pass sized. */
#include <stddef.h>
#include <stdint.h>

#include "fuzz_procs.h"
#include "ki/ki.h"
#include "pktcore/fw_opts.h"
#include "pktcore/fw_procs.h"
#include "pktcore/pktcore.h"

int LLVMFuzzerInitialize(int* argc, char*** argv);
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    return fz_start_module() ? 0 : -1;
}

static const fw_proc_info_t* pick(uint8_t n) {
    uint32_t total = 0;
    for (fw_module_t* m = fw_modules(); m; m = m->next)
        if (ki_strcmp(m->name, "main") == 0 || ki_strcmp(m->name, "legacy") == 0) total += m->count;
    if (!total) return NULL;
    n = (uint8_t)(n % total);
    for (fw_module_t* m = fw_modules(); m; m = m->next) {
        if (ki_strcmp(m->name, "main") != 0 && ki_strcmp(m->name, "legacy") != 0) continue;
        if (n < m->count) return m->procs[n];
        n = (uint8_t)(n - m->count);
    }
    return NULL;
}

static void lists(const char* text) {
    static const int kinds[] = {FW_LIST_SEL, FW_LIST_TCP, FW_LIST_UDP, FW_LIST_ADDR};
    for (unsigned k = 0; k < 4; k++) {
        fw_err_t e;
        uint32_t bytes = 0;
        if (fw_parse_ranges_pairs(text, kinds[k], "ip", NULL, &bytes, &e)) continue;
        uint8_t* out = _ki_kmalloc(bytes, 1);
        if (!out) continue;
        if (fw_parse_ranges_pairs(text, kinds[k], "ip", out, NULL, &e)) __builtin_trap();
        _ki_kfree(out);
    }
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    char* text = _ki_kmalloc(size, 1);
    if (!text) return 0;
    ki_memcpy(text, data + 1, size - 1);
    text[size - 1] = 0;
    const fw_proc_info_t* p = pick(data[0]);
    if (p) {
        uint64_t block[(sizeof(_krange_sel) + 4 * sizeof(_sel_range)) / 8 + 1] = {0};
        _krange_sel* sel = (_krange_sel*)block;
        sel->split = 1;
        sel->count = 2;
        for (int i = 0; i < 2; i++) fw_range_any(&sel->ranges[i]);
        _krange_sel* s = sel;
        fw_aux_request_t* aux = NULL;
        nat_ranges_t* nat = NULL;
        fw_cb_arg_t* a = fw_bind_procedure("f", 1, p->name, text, &s, &aux, &nat);
        if (a) fw_release_cb_arg(a);
        fw_free_aux_request(aux);
        nat_ranges_free(nat);
        if (s != sel) _ki_kfree(s);
    }
    lists(text);
    fw_opt_t t[] = {{"a", NULL}, {"ip", NULL}};
    const char* cur = text;
    fw_get_options(NULL, &cur, t, 2);
    if (cur < text || cur > text + size - 1) __builtin_trap();
    _ki_kfree(text);
    return 0;
}
