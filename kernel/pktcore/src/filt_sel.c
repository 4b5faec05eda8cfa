/* Matching packet selectors against ranges (see filt_sel.h). */
#include "pktcore/filt_sel.h"

#include "ki/ki.h"

int sel_range_holds(const _sel_range* r, sel_point_t p) {
    return r->low.addr <= p.addr && p.addr <= r->high.addr && r->low.pp <= p.pp && p.pp <= r->high.pp;
}

int sel_range_grade(const _sel_range* r, sel_point_t p) {
    if (p.addr < r->low.addr || p.addr > r->high.addr) return SEL_NONE;
    if (r->low.pp <= p.pp && (p.pp | 0x00FFFFFFu) <= r->high.pp) return SEL_MATCH;
    if (sel_proto(r->low.pp) == sel_proto(p.pp)) return SEL_MAYBE;
    return SEL_NONE;
}

/* The first range of [from, to) that holds the point, or that grades it. */
static int side_grade(const _sel_range* ranges, uint32_t from, uint32_t to, sel_point_t p, int transport) {
    for (uint32_t i = from; i < to; i++) {
        if (transport) {
            if (sel_range_holds(&ranges[i], p)) return SEL_MATCH;
        } else {
            int g = sel_range_grade(&ranges[i], p);
            if (g != SEL_NONE) return g;
        }
    }
    return SEL_NONE;
}

int sel_ranges_test(const _sel_range* ranges, uint32_t split, uint32_t count, const _kpair_sel* p, int transport) {
    int remote = side_grade(ranges, 0, split, sel_remote(p), transport);
    if (remote == SEL_NONE) return SEL_NONE;
    int local = side_grade(ranges, split, count, sel_local(p), transport);
    if (local == SEL_NONE) return SEL_NONE;
    return remote == SEL_MATCH && local == SEL_MATCH ? SEL_MATCH : SEL_MAYBE;
}

int sel_exact_test(const _kpair_sel* f, const _kpair_sel* p, int transport) {
    if (transport) return ki_memcmp(f, p, sizeof *f) == 0 ? SEL_MATCH : SEL_NONE;
    if (f->remote_addr == p->remote_addr && f->local_addr == p->local_addr &&
        sel_proto(f->remote_pp) == sel_proto(p->remote_pp))
        return SEL_MAYBE;
    return SEL_NONE;
}

int krange_sel_equal(const _krange_sel* a, const _krange_sel* b) {
    return a->split == b->split && a->count == b->count &&
           ki_memcmp(a->ranges, b->ranges, (size_t)a->count * sizeof(_sel_range)) == 0;
}
