/* AVL tree with parent links (see ktree.h). */
#include "pktcore/ktree.h"

static int32_t h(const ktree_node_t* n) { return n ? n->height : 0; }
static int32_t max32(int32_t a, int32_t b) { return a > b ? a : b; }
static void fix_height(ktree_node_t* n) { n->height = 1 + max32(h(n->left), h(n->right)); }

/* Puts child c where n was under n's parent. */
static void replace_child(ktree_t* t, ktree_node_t* n, ktree_node_t* c) {
    ktree_node_t* p = n->parent;
    if (c) c->parent = p;
    if (!p)
        t->root = c;
    else if (p->left == n)
        p->left = c;
    else
        p->right = c;
}

static ktree_node_t* rotate_left(ktree_t* t, ktree_node_t* n) {
    ktree_node_t* r = n->right;
    replace_child(t, n, r);
    n->right = r->left;
    if (r->left) r->left->parent = n;
    r->left = n;
    n->parent = r;
    fix_height(n);
    fix_height(r);
    return r;
}

static ktree_node_t* rotate_right(ktree_t* t, ktree_node_t* n) {
    ktree_node_t* l = n->left;
    replace_child(t, n, l);
    n->left = l->right;
    if (l->right) l->right->parent = n;
    l->right = n;
    n->parent = l;
    fix_height(n);
    fix_height(l);
    return l;
}

/* Restores balance from n up to the root. */
static void rebalance(ktree_t* t, ktree_node_t* n) {
    while (n) {
        fix_height(n);
        int32_t b = h(n->left) - h(n->right);
        if (b > 1) {
            if (h(n->left->left) < h(n->left->right)) rotate_left(t, n->left);
            n = rotate_right(t, n);
        } else if (b < -1) {
            if (h(n->right->right) < h(n->right->left)) rotate_right(t, n->right);
            n = rotate_left(t, n);
        }
        n = n->parent;
    }
}

ktree_node_t* ktree_insert(ktree_t* t, ktree_node_t* n, ktree_cmp_fn cmp) {
    ktree_node_t* p = NULL;
    ktree_node_t** link = &t->root;
    while (*link) {
        p = *link;
        int c = cmp(n, p);
        if (c == 0) return p;
        link = c < 0 ? &p->left : &p->right;
    }
    n->left = n->right = NULL;
    n->parent = p;
    n->height = 1;
    *link = n;
    t->count++;
    rebalance(t, p);
    return NULL;
}

void ktree_remove(ktree_t* t, ktree_node_t* n) {
    if (!ktree_node_linked(n)) return;
    ktree_node_t* from;
    if (!n->left || !n->right) {
        ktree_node_t* c = n->left ? n->left : n->right;
        from = n->parent;
        replace_child(t, n, c);
    } else {
        /* The successor takes n's place. */
        ktree_node_t* s = n->right;
        while (s->left) s = s->left;
        if (s->parent != n) {
            from = s->parent;
            replace_child(t, s, s->right);
            s->right = n->right;
            s->right->parent = s;
        } else {
            from = s;
        }
        replace_child(t, n, s);
        s->left = n->left;
        s->left->parent = s;
        s->height = n->height;
    }
    n->left = n->right = n->parent = NULL;
    n->height = 0;
    t->count--;
    rebalance(t, from);
}

ktree_node_t* ktree_find(const ktree_t* t, const void* key, ktree_key_cmp_fn cmp) {
    ktree_node_t* n = t->root;
    while (n) {
        int c = cmp(key, n);
        if (c == 0) return n;
        n = c < 0 ? n->left : n->right;
    }
    return NULL;
}

ktree_node_t* ktree_first(const ktree_t* t) {
    ktree_node_t* n = t->root;
    if (!n) return NULL;
    while (n->left) n = n->left;
    return n;
}

ktree_node_t* ktree_next(const ktree_node_t* n) {
    if (n->right) {
        n = n->right;
        while (n->left) n = n->left;
        return (ktree_node_t*)n;
    }
    const ktree_node_t* p = n->parent;
    while (p && p->right == n) {
        n = p;
        p = p->parent;
    }
    return (ktree_node_t*)p;
}

/* Unlinks a subtree iteratively (depth first, by parent links). */
void ktree_clear(ktree_t* t) {
    ktree_node_t* n = t->root;
    while (n) {
        if (n->left) {
            n = n->left;
            continue;
        }
        if (n->right) {
            n = n->right;
            continue;
        }
        ktree_node_t* p = n->parent;
        if (p) {
            if (p->left == n)
                p->left = NULL;
            else
                p->right = NULL;
        }
        n->parent = NULL;
        n->height = 0;
        n = p;
    }
    t->root = NULL;
    t->count = 0;
}

ktree_node_t* ktree_prev(const ktree_node_t* n) {
    if (n->left) {
        n = n->left;
        while (n->right) n = n->right;
        return (ktree_node_t*)n;
    }
    const ktree_node_t* p = n->parent;
    while (p && p->left == n) {
        n = p;
        p = p->parent;
    }
    return (ktree_node_t*)p;
}

ktree_node_t* ktree_lower_bound(const ktree_t* t, const void* key, ktree_key_cmp_fn cmp) {
    ktree_node_t *n = t->root, *best = NULL;
    while (n) {
        if (cmp(key, n) <= 0) {
            best = n;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return best;
}

ktree_node_t* ktree_floor(const ktree_t* t, const void* key, ktree_key_cmp_fn cmp) {
    ktree_node_t *n = t->root, *best = NULL;
    while (n) {
        if (cmp(key, n) >= 0) {
            best = n;
            n = n->right;
        } else {
            n = n->left;
        }
    }
    return best;
}
