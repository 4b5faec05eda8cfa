/* Any call of the filter database's procedures on the channel, as the
 * module's call dispatch hands it over: byte 0 picks the procedure (modules
 * filt, filt_stat and fwrun in turn), bytes 1-2 the output capacity, the rest
 * is the input (static filter loads, bundle descriptions, Ethernet filter
 * loads, handles). Every input meets the same store: the outbound (index 1)
 * and inbound (index 2) context of one ESP SA, a pass filter with handle 1 and an on-demand filter with handle 2;
 * everything is removed again afterwards. */
#include <stddef.h>
#include <stdint.h>

#include "fuzz_procs.h"
#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/efilter.h"
#include "pktcore/filt.h"
#include "pktcore/filt_bundle.h"
#include "pktcore/kapi_drv_base.h"
#include "pktcore/kapi_kernel.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pktcore.h"
#include "pktcore/sadb.h"
#include "pktcore/subsystems.h"
#include "sa_fuzz_common.h"

int LLVMFuzzerInitialize(int* argc, char*** argv);
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static const char* const k_modules[] = {"filt", "filt_stat", "fwrun"};
static uint32_t g_ids[3], g_counts[3];
static uint64_t g_null1, g_null2;

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    if (!fz_start_module()) return -1;
    g_null1 = sa_fuzz_open_builtin(CP_ALG_NULL);
    g_null2 = sa_fuzz_open_builtin(CP_ALG_NULL);
    if (!g_null1 || !g_null2) return -1;
    const exported_modules_t* list = kern_wrap_exported_modules();
    for (uint32_t m = 0; m < 3; m++) {
        for (uint32_t i = 0; i < list->count; i++) {
            if (ki_strcmp(list->modules[i]->name, k_modules[m]) == 0) {
                g_ids[m] = i;
                g_counts[m] = list->modules[i]->proc_count;
            }
        }
    }
    return 0;
}

static void static_filter(uint32_t handle, uint8_t action) {
    sfilt_t* f = filt_alloc_sfilter(2, action, 0, 0, 0, "fz", 2);
    if (!f) return;
    f->f.handle[0] = handle;
    f->sel->split = 1;
    for (int i = 0; i < 2; i++) {
        f->sel->ranges[i].low.addr = f->sel->ranges[i].low.pp = 0;
        f->sel->ranges[i].high.addr = f->sel->ranges[i].high.pp = 0xFFFFFFFFu;
    }
    if (!filt_push_static_filter(f, FILT_KIND_ORDINARY, NULL)) filt_destroy_fields_and_free(&f->f);
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    uint32_t pick = data[0], m = 0;
    while (m < 3 && pick >= g_counts[m]) pick -= g_counts[m++];
    if (m == 3) return 0;
    uint32_t in_len = (uint32_t)(size - 3);
    uint32_t capacity = ki_load_le16(data + 1);
    if (capacity < in_len) capacity = in_len; /* the channel refuses less before any procedure */
    sa_writer_t w;
    uint32_t flags = SA_F_LEADER | (2u << SA_F_INTEG_SHIFT);
    sa_fuzz_context(&w, '2', 0, flags | SA_KIND_OUT, 0, 1, 0x11, 0x100, 16, 16, 12, g_null1, g_null2);
    mrv_sadb_add_sa(w.b, w.n);
    sa_fuzz_context(&w, '2', 1, flags, 0, 2, 0x12, 0x100, 16, 16, 12, g_null1, g_null2);
    mrv_sadb_add_sa(w.b, w.n);
    static_filter(1, FILT_ACTION_PASS);
    static_filter(2, FILT_ACTION_APPLY);
    /* As the channel allocates it: the head, the capacity and one byte. */
    uint8_t* block = _ki_kmalloc(KAPI_ASK_HEAD + capacity + 1, 1);
    if (block) {
        ki_store_le32(block, g_ids[m] | pick << 16);
        ki_store_le32(block + 4, in_len);
        ki_store_le32(block + 8, capacity);
        if (in_len) ki_memcpy(block + KAPI_ASK_HEAD, data + 3, in_len);
        if (kapi_kernel_on_ask(NULL, block) && ki_load_le32(block) > capacity + 8) __builtin_trap();
        _ki_kfree(block);
    }
    _filt_kill_filters(1);
    kill_all_eth_filters();
    cleanup_dead_dynamic_filters();
    mrv_sadb_clear();
    if (filt_static_records() || filt_dynamic_records() || eth_filter_records() || bundle_count() ||
        sadb_context_count())
        __builtin_trap(); /* whatever the call made is gone */
    return 0;
}
