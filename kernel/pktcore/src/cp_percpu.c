/* Per-CPU states of the module's compression instances. */
#include "pktcore/compress.h"

uint32_t cp_states_needed(CP_KALG* alg, const CP_ATTRIBUTE* tmpl, uint32_t count) {
    int want = tmpl && count && (tmpl[0].flags & CP_ATTR_FLAG_MULTICORE);
    if (want && !(alg->info.Flags & CP_FLAG_MULTICORE)) return 0;
    if (!want) alg->info.Flags &= ~(uint32_t)CP_FLAG_MULTICORE;
    if (!(alg->info.Flags & CP_FLAG_MULTICORE)) return 1;
    int cpus = ki_online_cpus();
    return cpus > 0 ? (uint32_t)cpus : 1u;
}

cp_state_set_t* cp_state_set_new(uint32_t count) {
    cp_state_set_t* set = _ki_kzalloc(sizeof *set + count * sizeof(void*), 1);
    if (set) set->count = count;
    return set;
}

void* cp_state_take(cp_state_set_t* set) {
    int cpu = ki_get_cpu();
    void* s = set->states[set->count == 1 ? 0 : (uint32_t)cpu % set->count];
    i_KDISP_MUTEX_ENTER(*(KDISP_MUTEX*)s);
    return s;
}

void cp_state_give(KDISP_MUTEX lock) {
    i_KDISP_MUTEX_EXIT(lock);
    ki_put_cpu();
}

int cp_ranges_overlap(const void* a, uint32_t alen, const void* b, uint32_t blen) {
    uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
    return alen && blen && x < y + blen && y < x + alen;
}
