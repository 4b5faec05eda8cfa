/* Selector groups (see filt_group.h). */
#include "pktcore/filt_group.h"

#include "filt_list.h"

static uint32_t g_markers;

uint32_t sel_group_markers(void) { return __atomic_load_n(&g_markers, __ATOMIC_RELAXED); }

static dfilt_t* as_d(filt_elem_t* e) { return (dfilt_t*)e; }
static dfilt_t* node_d(const ktree_node_t* n, int k) {
    return k ? KTREE_ENTRY(n, dfilt_t, gnode[1]) : KTREE_ENTRY(n, dfilt_t, gnode[0]);
}
static int cmp0(const ktree_node_t* a, const ktree_node_t* b) {
    return ki_memcmp(&node_d(a, 0)->sel.exact[0], &node_d(b, 0)->sel.exact[0], sizeof(_kpair_sel));
}
static int cmp1(const ktree_node_t* a, const ktree_node_t* b) {
    return ki_memcmp(&node_d(a, 1)->sel.exact[1], &node_d(b, 1)->sel.exact[1], sizeof(_kpair_sel));
}
static int key0(const void* k, const ktree_node_t* n) {
    return ki_memcmp(k, &node_d(n, 0)->sel.exact[0], sizeof(_kpair_sel));
}
static int key1(const void* k, const ktree_node_t* n) {
    return ki_memcmp(k, &node_d(n, 1)->sel.exact[1], sizeof(_kpair_sel));
}
static ktree_cmp_fn const k_cmp[2] = {cmp0, cmp1};
static ktree_key_cmp_fn const k_key[2] = {key0, key1};

/* An exact dynamic filter (the only kind a group takes). */
static int exact_filter(const filt_elem_t* e) {
    if (e->marker != 0) return 0;
    const filt_t* f = (const filt_t*)e;
    return (f->flags & (FILT_F_DYNAMIC | FILT_F_RANGE)) == FILT_F_DYNAMIC;
}

static int itf_lists_equal(const sfilt_t* a, const sfilt_t* b) {
    return a == b ||
           (a->itf_count == b->itf_count && ki_memcmp(a->itfs, b->itfs, (size_t)a->itf_count * sizeof(uint16_t)) == 0);
}
static int compatible(const dfilt_t* a, const dfilt_t* b) {
    return ((a->f.flags ^ b->f.flags) & FILT_F_TRANSLATED) == 0 && itf_lists_equal(a->root, b->root);
}

static int group_keys(const sel_group_t* g) { return g->has_second ? 2 : 1; }

static sel_group_t* group_new(int has_second) {
    sel_group_t* g = _kdisp_zalloc(sizeof *g, 1);
    if (!g) return NULL;
    g->e.marker = FILT_MARKER_GROUP;
    g->has_second = has_second;
    ktree_init(&g->tree[0]);
    ktree_init(&g->tree[1]);
    __atomic_add_fetch(&g_markers, 1, __ATOMIC_RELAXED);
    return g;
}

void sel_group_free(sel_group_t* g) {
    __atomic_sub_fetch(&g_markers, 1, __ATOMIC_RELAXED);
    _ki_kfree(g);
}

/* A new first member: refused when one of its selectors is in the group. */
static int insert_first_keys(sel_group_t* g, dfilt_t* f) {
    int n = group_keys(g);
    for (int k = 0; k < n; k++) {
        f->dup[k] = 0;
        if (ktree_insert(&g->tree[k], &f->gnode[k], k_cmp[k])) {
            while (--k >= 0) ktree_remove(&g->tree[k], &f->gnode[k]);
            return 0;
        }
    }
    f->group = g;
    return 1;
}

/* Added behind the others: an existing holder of a selector keeps it. */
static void add_at_end(sel_group_t* g, dfilt_t* f) {
    for (int k = 0; k < group_keys(g); k++) {
        f->dup[k] = ktree_insert(&g->tree[k], &f->gnode[k], k_cmp[k]) != NULL;
        if (f->dup[k]) g->dups[k]++;
    }
    f->group = g;
    g->last = f;
}

/* Added in front of the others: it holds its selectors, an old holder becomes a duplicate. */
static void add_at_front(sel_group_t* g, dfilt_t* f) {
    for (int k = 0; k < group_keys(g); k++) {
        ktree_node_t* old = ktree_insert(&g->tree[k], &f->gnode[k], k_cmp[k]);
        f->dup[k] = 0;
        if (old) {
            ktree_remove(&g->tree[k], old);
            node_d(old, k)->dup[k] = 1;
            g->dups[k]++;
            ktree_insert(&g->tree[k], &f->gnode[k], k_cmp[k]);
        }
    }
    f->group = g;
    if (!g->last) g->last = f;
}

/* Takes f's selectors out; a later member with the same selector takes it over. */
static void drop_keys(sel_group_t* g, dfilt_t* f) {
    for (int k = 0; k < group_keys(g); k++) {
        if (f->dup[k]) {
            f->dup[k] = 0;
            g->dups[k]--;
            continue;
        }
        ktree_remove(&g->tree[k], &f->gnode[k]);
        if (!g->dups[k]) continue;
        for (filt_elem_t* e = f->f.e.next;; e = e->next) {
            dfilt_t* m = as_d(e);
            if (m->dup[k] && ki_memcmp(&m->sel.exact[k], &f->sel.exact[k], sizeof(_kpair_sel)) == 0) {
                m->dup[k] = 0;
                g->dups[k]--;
                ktree_insert(&g->tree[k], &m->gnode[k], k_cmp[k]);
                break;
            }
            if (m == g->last) break;
        }
    }
}

dfilt_t* sel_group_search(sel_group_t* g, const _kpair_sel* sel, int second) {
    int k = second && g->has_second ? 1 : 0;
    ktree_node_t* n = ktree_find(&g->tree[k], sel, k_key[k]);
    return n ? node_d(n, k) : NULL;
}

int sel_group_maybe_matches(sel_group_t* g, const _kpair_sel* sel, int second) {
    int k = second && g->has_second ? 1 : 0;
    for (ktree_node_t* n = ktree_first(&g->tree[k]); n; n = ktree_next(n)) {
        if (sel_exact_test(&node_d(n, k)->sel.exact[k], sel, 0) != SEL_NONE) return 1;
    }
    return 0;
}

int check_sel_groups_filter_after_push_front(filt_elem_t* head, dfilt_t* f) {
    filt_elem_t* n = f->f.e.next;
    f->group = NULL;
    if (n == head || !exact_filter(&f->f.e)) return 1;
    if (!filt_elem_is_group(n) && !exact_filter(n)) return 1;
    dfilt_t* m = as_d(filt_elem_is_group(n) ? n->next : n);
    if (!compatible(f, m)) return 1;
    if (m->group) {
        /* n is m's marker: f becomes the group's first member. */
        filt_list_remove(&f->f.e);
        filt_list_insert_after(n, &f->f.e);
        return insert_first_keys(m->group, f);
    }
    sel_group_t* g = group_new((f->f.flags & FILT_F_TRANSLATED) != 0);
    if (!g) return 0;
    add_at_end(g, m);
    filt_list_insert_before(&f->f.e, &g->e);
    return insert_first_keys(g, f);
}

/* Takes f out of its group; 1 when that freed the group's marker. */
static int leave_group(dfilt_t* f) {
    sel_group_t* g = f->group;
    drop_keys(g, f);
    f->group = NULL;
    if (g->last != f) return 0;
    filt_elem_t* prev = f->f.e.prev;
    if (prev != &g->e) {
        g->last = as_d(prev);
        return 0;
    }
    filt_list_remove(&g->e);
    sel_group_free(g);
    return 1;
}

/* The next (or previous) element that may join a run of p's kind. */
static int joins_run(filt_elem_t* e, filt_elem_t* head, const dfilt_t* like) {
    return e != head && exact_filter(e) && !as_d(e)->group && compatible(as_d(e), like);
}

void check_sel_groups_filter_before_remove(filt_elem_t* head, dfilt_t* f) {
    if (f->group && !leave_group(f)) return;
    filt_elem_t* pe = f->f.e.prev;
    filt_elem_t* se = f->f.e.next;
    if (se != head && filt_elem_is_group(se)) se = se->next;
    if (pe == head || se == head || !exact_filter(pe) || !exact_filter(se)) return;
    dfilt_t* p = as_d(pe);
    dfilt_t* s = as_d(se);
    if (!compatible(p, s)) return;
    if (p->group) {
        sel_group_t* g = p->group;
        if (s->group && s->group != g) {
            sel_group_t* h = s->group;
            for (filt_elem_t* e = se;; e = e->next) {
                dfilt_t* m = as_d(e);
                int last = m == h->last;
                for (int k = 0; k < group_keys(h); k++) {
                    if (!m->dup[k]) ktree_remove(&h->tree[k], &m->gnode[k]);
                    m->dup[k] = 0;
                }
                add_at_end(g, m);
                if (last) break;
            }
            filt_list_remove(&h->e);
            sel_group_free(h);
        } else {
            for (filt_elem_t* e = se; joins_run(e, head, p); e = e->next) add_at_end(g, as_d(e));
        }
        return;
    }
    if (s->group) {
        sel_group_t* h = s->group;
        filt_elem_t* first = NULL;
        for (filt_elem_t* e = pe; joins_run(e, head, s); e = e->prev) {
            add_at_front(h, as_d(e));
            first = e;
        }
        filt_list_remove(&h->e);
        filt_list_insert_before(first, &h->e);
        return;
    }
    filt_elem_t* first = pe;
    while (joins_run(first->prev, head, p)) first = first->prev;
    sel_group_t* g = group_new((p->f.flags & FILT_F_TRANSLATED) != 0);
    if (!g) return; /* the run stays ungrouped: the lookup tests its filters one by one */
    for (filt_elem_t* e = first;; e = e->next) {
        add_at_end(g, as_d(e));
        if (e == pe) break;
    }
    for (filt_elem_t* e = se; joins_run(e, head, s); e = e->next) add_at_end(g, as_d(e));
    filt_list_insert_before(first, &g->e);
}
