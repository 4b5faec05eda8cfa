/* NAT address sets (see nat_ranges.h). */
#include "pktcore/nat_ranges.h"

#include "ki/ki.h"
#include "pktcore/kdisp.h"

static size_t set_size(uint32_t capacity) { return sizeof(nat_ranges_t) + (size_t)capacity * 2 * sizeof(uint32_t); }

static nat_ranges_t* set_alloc(uint32_t capacity) {
    nat_ranges_t* s = _kdisp_malloc(set_size(capacity), 0);
    if (!s) return NULL;
    s->count = 0;
    s->capacity = capacity;
    return s;
}

/* The first range whose high end is not below low - 1 (a touching range joins). */
static uint32_t first_reaching(const nat_ranges_t* s, uint32_t low) {
    uint32_t lo = 0, hi = s->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        uint32_t h = s->pairs[mid][1];
        if (h != 0xFFFFFFFFu && h + 1 < low)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int _nat_ranges_insert(nat_ranges_t** set, uint32_t low, uint32_t high) {
    if (high < low) return 1;
    nat_ranges_t* s = *set;
    if (!s) {
        s = set_alloc(NAT_RANGES_STEP);
        if (!s) return 0;
        *set = s;
    }
    uint32_t i = first_reaching(s, low);
    uint32_t j = i;
    /* Ranges [i, j) overlap or touch low..high. */
    while (j < s->count && (high == 0xFFFFFFFFu || s->pairs[j][0] <= high + 1)) j++;
    if (j > i) {
        if (s->pairs[i][0] < low) low = s->pairs[i][0];
        if (s->pairs[j - 1][1] > high) high = s->pairs[j - 1][1];
        s->pairs[i][0] = low;
        s->pairs[i][1] = high;
        ki_memmove(&s->pairs[i + 1], &s->pairs[j], (size_t)(s->count - j) * sizeof s->pairs[0]);
        s->count -= j - i - 1;
        return 1;
    }
    if (s->count == s->capacity) {
        nat_ranges_t* g = set_alloc(s->capacity + NAT_RANGES_STEP);
        if (!g) return 0;
        g->count = s->count;
        ki_memcpy(g->pairs, s->pairs, (size_t)s->count * sizeof s->pairs[0]);
        _ki_kfree(s);
        s = *set = g;
    }
    ki_memmove(&s->pairs[i + 1], &s->pairs[i], (size_t)(s->count - i) * sizeof s->pairs[0]);
    s->pairs[i][0] = low;
    s->pairs[i][1] = high;
    s->count++;
    return 1;
}

int nat_ranges_merge(nat_ranges_t** target, nat_ranges_t* source) {
    if (!source) return 1;
    if (!*target || (*target)->count == 0) {
        nat_ranges_free(*target);
        *target = source;
        return 1;
    }
    int ok = 1;
    for (uint32_t i = 0; i < source->count && ok; i++)
        ok = _nat_ranges_insert(target, source->pairs[i][0], source->pairs[i][1]);
    nat_ranges_free(source);
    return ok;
}

void nat_ranges_compact(nat_ranges_t** set) {
    nat_ranges_t* s = *set;
    if (!s || s->capacity == s->count) return;
    nat_ranges_t* c = set_alloc(s->count);
    if (!c) return; /* keeps the larger one */
    c->count = s->count;
    ki_memcpy(c->pairs, s->pairs, (size_t)s->count * sizeof s->pairs[0]);
    _ki_kfree(s);
    *set = c;
}

int nat_ranges_check(const nat_ranges_t* s, uint32_t addr) {
    if (!s) return 0;
    uint32_t lo = 0, hi = s->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (s->pairs[mid][1] < addr)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < s->count && s->pairs[lo][0] <= addr;
}

void nat_ranges_free(nat_ranges_t* s) {
    if (s) _ki_kfree(s);
}
