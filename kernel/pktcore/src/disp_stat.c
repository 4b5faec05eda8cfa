/* The dispatcher statistics and their procedure module "disp_stat". */
#include "pktcore/disp_stat.h"

#include "ki/ki.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/subsystems.h"

static ki_atomic64_t* out_stats[DS_OUT_COUNT];
static ki_atomic64_t* in_stats[DS_IN_COUNT];

void disp_stat_out_add(enum disp_out_stat which, uint64_t n) {
    if (out_stats[which]) _ki_atomic64_add(out_stats[which], (int64_t)n);
}

void disp_stat_in_add(enum disp_in_stat which, uint64_t n) {
    if (in_stats[which]) _ki_atomic64_add(in_stats[which], (int64_t)n);
}

static void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static uint64_t get(ki_atomic64_t* a) { return a ? (uint64_t)_ki_atomic64_get(a) : 0; }

void disp_stat_read(uint8_t out[DISP_STAT_BLOCK_SIZE]) {
    for (int i = 0; i < DS_OUT_COUNT; i++) put_u64(out + 8 * i, get(out_stats[i]));
    for (int i = 0; i < DS_IN_COUNT; i++) put_u64(out + 8 * (DS_OUT_COUNT + i), get(in_stats[i]));
}

/* The daemon's call gives an answer area of exactly 160 bytes (capacity 152). */
static int disp_stat_get_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_capacity(block) != DISP_STAT_BLOCK_SIZE - 8) return 0;
    disp_stat_read(kapi_ask_answer(block));
    kapi_ask_set_answer_len(block, DISP_STAT_BLOCK_SIZE);
    return 1;
}

static const exported_proc_info_t disp_stat_procs[] = {
    {"disp_stat_get_wrapper", 0, KERN_PROC(disp_stat_get_wrapper)},
};
static const exported_module_t disp_stat_module = {"disp_stat", 1, disp_stat_procs};

static void free_all(void) {
    for (int i = 0; i < DS_IN_COUNT; i++) {
        if (in_stats[i]) _ki_atomic64_destroy(in_stats[i]);
        in_stats[i] = NULL;
    }
    for (int i = 0; i < DS_OUT_COUNT; i++) {
        if (out_stats[i]) _ki_atomic64_destroy(out_stats[i]);
        out_stats[i] = NULL;
    }
}

int mrv_disp_stat_init(void) {
    for (int i = 0; i < DS_OUT_COUNT; i++)
        if (!_ki_atomic64_init(&out_stats[i], 1, 0)) goto fail;
    for (int i = 0; i < DS_IN_COUNT; i++)
        if (!_ki_atomic64_init(&in_stats[i], 1, 0)) goto fail;
    if (!kern_wrap_expose_module(&disp_stat_module)) goto fail;
    return 1;
fail:
    free_all();
    return 0;
}

void mrv_disp_stat_fini(void) { free_all(); }
