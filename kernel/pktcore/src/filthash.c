/* The filter hash cache (see filth.h). */
#include "pktcore/filth.h"

#include "wire_reader.h"

typedef struct filth_line filth_line_t;

typedef struct filth_entry {
    _kpair_sel sel;
    uint16_t itf;
    filth_line_t* line;
    struct filth_entry* lnext; /* in the line, newest first; the free list uses lnext too */
    struct filth_entry* lprev;
    filt_t* filt;
    struct filth_entry* fnext; /* in the filter's list */
    struct filth_entry* fprev;
} filth_entry_t;

struct filth_line {
    filth_entry_t* head;
    filth_entry_t* tail;
    uint32_t free_places;
    int32_t generation;
    KRWSYNC lock;
};

#define HIST_INLINE 99u

static struct {
    filth_line_t* tables[FILTH_TABLES];
    filth_entry_t* free_list;
    uint32_t free_count;
    ki_atomic_t in_use;
    ki_atomic_t allocated;
    ki_atomic_t generation;
    ki_atomic64_cell_t hits, stale, misses;
    KSYNC mutex;
    uint32_t lines;
    uint32_t line_size;
    uint16_t shift;
    uint16_t mask;
    uint32_t reused, evicted, updated, calls; /* under the mutex */
    uint32_t* hist;                           /* [k]: lines with k free places */
    uint32_t hist_inline[HIST_INLINE];
    int on;
} g_filth;

static uint32_t log2u(uint32_t v) {
    uint32_t s = 0;
    while ((1u << s) < v) s++;
    return s;
}

static void free_tables(void) {
    for (uint32_t t = 0; t < FILTH_TABLES; t++) {
        filth_line_t* lines = g_filth.tables[t];
        if (!lines) continue;
        for (uint32_t i = 0; i < g_filth.lines; i++)
            if (lines[i].lock) i_KRWSYNC_DESTROY(lines[i].lock);
        _ki_vfree(lines);
        g_filth.tables[t] = NULL;
    }
    if (g_filth.hist && g_filth.hist != g_filth.hist_inline) _ki_kfree(g_filth.hist);
    g_filth.hist = NULL;
    if (g_filth.mutex) i_KSYNC_DESTROY(g_filth.mutex);
    g_filth.mutex = NULL;
}

int mrv_filth_init(uint32_t* lines, uint32_t* line_size) {
    ki_memset(&g_filth, 0, sizeof g_filth);
    if (*lines == 0 || *line_size == 0) {
        *lines = *line_size = 0;
        return 1;
    }
    uint32_t n = *lines > FILTH_MAX_LINES ? FILTH_MAX_LINES : *lines;
    uint32_t p = 1;
    while (p <= n / 2) p <<= 1;
    *lines = p;
    g_filth.lines = p;
    g_filth.line_size = *line_size;
    g_filth.shift = (uint16_t)log2u(p);
    g_filth.mask = (uint16_t)(p - 1);
    if (!_KSYNC_INIT_USER(&g_filth.mutex)) return 0;
    if (g_filth.line_size < HIST_INLINE) {
        g_filth.hist = g_filth.hist_inline;
    } else {
        g_filth.hist = _ki_kzalloc(((size_t)g_filth.line_size + 1) * sizeof(uint32_t), 1);
        if (!g_filth.hist) goto fail;
    }
    for (uint32_t t = 0; t < FILTH_TABLES; t++) {
        g_filth.tables[t] = _ki_vmalloc((size_t)p * sizeof(filth_line_t));
        if (!g_filth.tables[t]) goto fail;
        ki_memset(g_filth.tables[t], 0, (size_t)p * sizeof(filth_line_t));
        for (uint32_t i = 0; i < p; i++) {
            filth_line_t* l = &g_filth.tables[t][i];
            l->free_places = g_filth.line_size;
            if (!_KRWSYNC_INIT_USER(&l->lock)) goto fail;
        }
    }
    g_filth.hist[g_filth.line_size] = FILTH_TABLES * p;
    g_filth.on = 1;
    return 1;
fail:
    free_tables();
    return 0;
}

/* Every entry of a line back to the free list (writer mutex and line lock held). */
static void line_empty(filth_line_t* l) {
    uint32_t n = 0;
    while (l->head) {
        filth_entry_t* e = l->head;
        l->head = e->lnext;
        filt_t* f = e->filt;
        if (f) {
            if (e->fprev)
                e->fprev->fnext = e->fnext;
            else
                f->cache_entries = e->fnext;
            if (e->fnext) e->fnext->fprev = e->fprev;
            f->cache_count--;
        }
        e->filt = NULL;
        e->line = NULL;
        e->lnext = g_filth.free_list;
        g_filth.free_list = e;
        g_filth.free_count++;
        n++;
    }
    l->tail = NULL;
    if (n) {
        g_filth.hist[l->free_places]--;
        l->free_places += n;
        g_filth.hist[l->free_places]++;
        KI_ATOMIC_SUB(&g_filth.in_use, n);
    }
}

void mrv_filth_fini(void) {
    if (!g_filth.on) return;
    i_KSYNC_ENTER_USER_DISABLE_DISP(g_filth.mutex);
    for (uint32_t t = 0; t < FILTH_TABLES; t++)
        for (uint32_t i = 0; i < g_filth.lines; i++) line_empty(&g_filth.tables[t][i]);
    while (g_filth.free_list) {
        filth_entry_t* e = g_filth.free_list;
        g_filth.free_list = e->lnext;
        _ki_kfree(e);
    }
    i_KSYNC_EXIT_USER_ENABLE_DISP(g_filth.mutex);
    free_tables();
    g_filth.on = 0;
}

static filth_line_t* line_of(uint16_t itf, const _kpair_sel* sel) {
    uint32_t s = sel->remote_addr + sel->remote_pp + sel->local_addr + sel->local_pp;
    uint32_t t = (uint32_t)itf + s + (s >> 16);
    uint32_t index = (t + ((t & 0xFFFFu) >> g_filth.shift)) & g_filth.mask;
    return &g_filth.tables[itf & 3u][index];
}

static int key_equal(const filth_entry_t* e, uint16_t itf, const _kpair_sel* sel) {
    return e->itf == itf && ki_memcmp(&e->sel, sel, sizeof *sel) == 0;
}

filt_t* filt_hash_lookup(uint16_t itf, const _kpair_sel* sel) {
    if (!g_filth.on) return NULL;
    filth_line_t* l = line_of(itf, sel);
    i_KRWSYNC_ENTER_DISP(l->lock, 0);
    if (l->generation != KI_ATOMIC_GET(&g_filth.generation)) {
        i_KRWSYNC_EXIT_DISP(l->lock, 0);
        KI_ATOMIC64_CELL_ADD(&g_filth.stale, 1);
        return NULL;
    }
    for (filth_entry_t* e = l->head; e; e = e->lnext) {
        if (key_equal(e, itf, sel)) {
            filt_t* f = e->filt;
            filt_get(f);
            i_KRWSYNC_EXIT_DISP(l->lock, 0);
            KI_ATOMIC64_CELL_ADD(&g_filth.hits, 1);
            return f;
        }
    }
    i_KRWSYNC_EXIT_DISP(l->lock, 0);
    KI_ATOMIC64_CELL_ADD(&g_filth.misses, 1);
    return NULL;
}

static void entry_to_filter(filth_entry_t* e, filt_t* f) {
    e->filt = f;
    e->fprev = NULL;
    e->fnext = f->cache_entries;
    if (f->cache_entries) f->cache_entries->fprev = e;
    f->cache_entries = e;
    f->cache_count++;
}

static void entry_from_filter(filth_entry_t* e) {
    filt_t* f = e->filt;
    if (!f) return;
    if (e->fprev)
        e->fprev->fnext = e->fnext;
    else
        f->cache_entries = e->fnext;
    if (e->fnext) e->fnext->fprev = e->fprev;
    f->cache_count--;
    e->filt = NULL;
}

static void line_unlink(filth_line_t* l, filth_entry_t* e) {
    if (e->lprev)
        e->lprev->lnext = e->lnext;
    else
        l->head = e->lnext;
    if (e->lnext)
        e->lnext->lprev = e->lprev;
    else
        l->tail = e->lprev;
}

static void line_push_front(filth_line_t* l, filth_entry_t* e) {
    e->line = l;
    e->lprev = NULL;
    e->lnext = l->head;
    if (l->head)
        l->head->lprev = e;
    else
        l->tail = e;
    l->head = e;
}

int filth_create_entry(filt_t* f, uint16_t itf, const _kpair_sel* sel) {
    if (!g_filth.on) return 1;
    i_KSYNC_ENTER_DISP(g_filth.mutex);
    g_filth.calls++;
    filth_line_t* l = line_of(itf, sel);
    i_KRWSYNC_ENTER_DISP(l->lock, 1);
    int32_t gen = KI_ATOMIC_GET(&g_filth.generation);
    filth_entry_t* e = NULL;
    if (l->generation == gen) {
        for (e = l->head; e && !key_equal(e, itf, sel); e = e->lnext) {
        }
        if (e) {
            g_filth.updated++;
            if (e->filt != f) {
                entry_from_filter(e);
                entry_to_filter(e, f);
            }
            goto done;
        }
    } else {
        line_empty(l);
        l->generation = gen;
    }
    if (l->free_places) {
        if (g_filth.free_list) {
            e = g_filth.free_list;
            g_filth.free_list = e->lnext;
            g_filth.free_count--;
            g_filth.reused++;
        } else {
            e = _kdisp_malloc(sizeof *e, 1);
            if (e) KI_ATOMIC_INC(&g_filth.allocated);
        }
        if (e) {
            g_filth.hist[l->free_places]--;
            l->free_places--;
            g_filth.hist[l->free_places]++;
            e->filt = NULL;
            KI_ATOMIC_INC(&g_filth.in_use);
            line_push_front(l, e);
        }
    }
    if (!e) {
        /* Full, or no entry to be had: the oldest entry takes the new key. */
        e = l->tail;
        if (!e) {
            i_KRWSYNC_EXIT_DISP(l->lock, 1);
            i_KSYNC_EXIT_DISP(g_filth.mutex);
            return 0;
        }
        g_filth.evicted++;
        if (e->filt != f) entry_from_filter(e);
        line_unlink(l, e);
        line_push_front(l, e);
    }
    e->sel = *sel;
    e->itf = itf;
    if (e->filt != f) entry_to_filter(e, f);
done:
    i_KRWSYNC_EXIT_DISP(l->lock, 1);
    i_KSYNC_EXIT_DISP(g_filth.mutex);
    return 1;
}

void filth_table_invalidate(void) {
    if (g_filth.on) KI_ATOMIC_INC(&g_filth.generation);
}

void filth_cleanup(void) {
    if (!g_filth.on) return;
    i_KSYNC_ENTER_UNKNOWN_DISABLE_DISP(g_filth.mutex);
    if (KI_ATOMIC_GET(&g_filth.in_use) != 0) {
        for (uint32_t t = 0; t < FILTH_TABLES; t++) {
            for (uint32_t i = 0; i < g_filth.lines; i++) {
                filth_line_t* l = &g_filth.tables[t][i];
                if (!l->head) continue;
                i_KRWSYNC_ENTER_DISP(l->lock, 1);
                line_empty(l);
                i_KRWSYNC_EXIT_DISP(l->lock, 1);
            }
        }
    }
    i_KSYNC_EXIT_UNKNOWN_ENABLE_DISP(g_filth.mutex);
}

void filth_kill_dead_filters(filt_t* chain) {
    if (!g_filth.on) return;
    i_KSYNC_ENTER_UNKNOWN_DISABLE_DISP(g_filth.mutex);
    for (filt_t* f = chain; f; f = f->chain) {
        if (f->e.marker) continue;
        uint32_t n = 0;
        for (filth_entry_t* e = f->cache_entries; e;) {
            filth_entry_t* next = e->fnext;
            filth_line_t* l = e->line;
            i_KRWSYNC_ENTER_DISP(l->lock, 1);
            line_unlink(l, e);
            g_filth.hist[l->free_places]--;
            l->free_places++;
            g_filth.hist[l->free_places]++;
            i_KRWSYNC_EXIT_DISP(l->lock, 1);
            e->filt = NULL;
            e->line = NULL;
            e->lnext = g_filth.free_list;
            g_filth.free_list = e;
            g_filth.free_count++;
            n++;
            e = next;
        }
        KI_ATOMIC_SUB(&g_filth.in_use, n);
        f->cache_entries = NULL;
        f->cache_count = 0;
    }
    i_KSYNC_EXIT_UNKNOWN_ENABLE_DISP(g_filth.mutex);
}

static void put64(uint8_t* p, uint64_t v) { wire_store_u64(p, v); }
static void put32(uint8_t* p, uint32_t v) { ki_store_le32(p, v); }
static void put16(uint8_t* p, uint16_t v) { ki_store_le16(p, v); }

void filth_stats_get(uint8_t out[FILTH_STATS_SIZE]) {
    ki_memset(out, 0, FILTH_STATS_SIZE);
    uint32_t ctl = (uint32_t)sizeof g_filth;
    if (g_filth.line_size >= HIST_INLINE) ctl += 4u * (g_filth.line_size + 1);
    put32(out + 0, g_filth.lines);
    put32(out + 4, g_filth.line_size);
    put16(out + 8, FILTH_TABLES);
    put16(out + 10, (uint16_t)ctl);
    put16(out + 12, (uint16_t)sizeof(filth_line_t));
    put16(out + 14, (uint16_t)sizeof(filth_entry_t));
    if (g_filth.mutex) i_KSYNC_ENTER_UNKNOWN_DISABLE_DISP(g_filth.mutex);
    put64(out + 16, (uint64_t)(int64_t)KI_ATOMIC_GET(&g_filth.generation));
    put64(out + 24, (uint32_t)KI_ATOMIC_GET(&g_filth.allocated));
    put64(out + 32, (uint32_t)KI_ATOMIC_GET(&g_filth.in_use));
    put64(out + 40, g_filth.free_count);
    put64(out + 48, g_filth.reused);
    put64(out + 56, g_filth.evicted);
    put64(out + 64, g_filth.hist ? g_filth.hist[0] : 0);
    put64(out + 72, g_filth.hist ? g_filth.hist[g_filth.line_size] : 0);
    put64(out + 80, g_filth.updated);
    put64(out + 88, (uint64_t)KI_ATOMIC64_CELL_GET(&g_filth.hits));
    put64(out + 96, (uint64_t)KI_ATOMIC64_CELL_GET(&g_filth.stale));
    put64(out + 104, (uint64_t)KI_ATOMIC64_CELL_GET(&g_filth.misses));
    put64(out + 112, g_filth.calls);
    if (g_filth.mutex) i_KSYNC_EXIT_UNKNOWN_ENABLE_DISP(g_filth.mutex);
}

uint32_t filth_lines(void) { return g_filth.lines; }
uint32_t filth_line_size(void) { return g_filth.line_size; }
