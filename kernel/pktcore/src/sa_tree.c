/* The SA database's trees and lists. The trees are left-leaning red-black
 * trees over intrusive nodes (left, right, colour), searched by comparator
 * pairs; the lists are circular with a head in global storage. */
#include "sadb_internal.h"

#define BLACK 0
#define RED 1

static int is_red(const sa_node_t* n) { return n && n->colour == RED; }

static sa_node_t* rotate_left(sa_node_t* h) {
    sa_node_t* x = h->right;
    h->right = x->left;
    x->left = h;
    x->colour = h->colour;
    h->colour = RED;
    return x;
}

static sa_node_t* rotate_right(sa_node_t* h) {
    sa_node_t* x = h->left;
    h->left = x->right;
    x->right = h;
    x->colour = h->colour;
    h->colour = RED;
    return x;
}

static void flip(sa_node_t* h) {
    h->colour ^= 1;
    h->left->colour ^= 1;
    h->right->colour ^= 1;
}

static sa_node_t* balance(sa_node_t* h) {
    if (is_red(h->right) && !is_red(h->left)) h = rotate_left(h);
    if (is_red(h->left) && is_red(h->left->left)) h = rotate_right(h);
    if (is_red(h->left) && is_red(h->right)) flip(h);
    return h;
}

typedef struct cmp {
    const void* key;
    sa_cmp_fn less, bigger;
} cmp_t;

static int compare(const cmp_t* c, const sa_node_t* n) {
    if (c->less(c->key, n)) return -1;
    if (c->bigger(c->key, n)) return 1;
    return 0;
}

static sa_node_t* insert(sa_node_t* h, sa_node_t* n, const cmp_t* c, sa_node_t** existing) {
    if (!h) {
        n->left = n->right = NULL;
        n->colour = RED;
        return n;
    }
    int d = compare(c, h);
    if (d < 0)
        h->left = insert(h->left, n, c, existing);
    else if (d > 0)
        h->right = insert(h->right, n, c, existing);
    else
        *existing = h;
    return balance(h);
}

sa_node_t* sa_tree_insert(sa_node_t** root, sa_node_t* n, const void* key, sa_cmp_fn less, sa_cmp_fn bigger) {
    cmp_t c = {key, less, bigger};
    sa_node_t* existing = NULL;
    *root = insert(*root, n, &c, &existing);
    (*root)->colour = BLACK;
    return existing;
}

sa_node_t* sa_tree_find(sa_node_t* root, const void* key, sa_cmp_fn less, sa_cmp_fn bigger) {
    cmp_t c = {key, less, bigger};
    while (root) {
        int d = compare(&c, root);
        if (d == 0) return root;
        root = d < 0 ? root->left : root->right;
    }
    return NULL;
}

static sa_node_t* move_red_left(sa_node_t* h) {
    flip(h);
    if (is_red(h->right->left)) {
        h->right = rotate_right(h->right);
        h = rotate_left(h);
        flip(h);
    }
    return h;
}

static sa_node_t* move_red_right(sa_node_t* h) {
    flip(h);
    if (is_red(h->left->left)) {
        h = rotate_right(h);
        flip(h);
    }
    return h;
}

static sa_node_t* min_node(sa_node_t* h) {
    while (h->left) h = h->left;
    return h;
}

static sa_node_t* delete_min(sa_node_t* h) {
    if (!h->left) return NULL;
    if (!is_red(h->left) && !is_red(h->left->left)) h = move_red_left(h);
    h->left = delete_min(h->left);
    return balance(h);
}

/* The key is known to be in the tree. */
static sa_node_t* delete (sa_node_t* h, const cmp_t* c) {
    if (compare(c, h) < 0) {
        if (!is_red(h->left) && !is_red(h->left->left)) h = move_red_left(h);
        h->left = delete (h->left, c);
    } else {
        if (is_red(h->left)) h = rotate_right(h);
        if (compare(c, h) == 0 && !h->right) return NULL;
        if (!is_red(h->right) && !is_red(h->right->left)) h = move_red_right(h);
        if (compare(c, h) == 0) {
            /* The node goes; the least node of its right subtree takes its place. */
            sa_node_t* x = min_node(h->right);
            h->right = delete_min(h->right);
            x->left = h->left;
            x->right = h->right;
            x->colour = h->colour;
            h = x;
        } else {
            h->right = delete (h->right, c);
        }
    }
    return balance(h);
}

int sa_tree_remove(sa_node_t** root, sa_node_t* n, const void* key, sa_cmp_fn less, sa_cmp_fn bigger) {
    if (n->colour == SA_NODE_OUT || sa_tree_find(*root, key, less, bigger) != n) return 0;
    cmp_t c = {key, less, bigger};
    if (!is_red((*root)->left) && !is_red((*root)->right)) (*root)->colour = RED;
    *root = delete (*root, &c);
    if (*root) (*root)->colour = BLACK;
    n->left = n->right = NULL;
    n->colour = SA_NODE_OUT;
    return 1;
}

int _btree_walk_recursive(sa_node_t* node, sa_visit_fn visit, void* arg) {
    if (!node) return 0;
    int r = visit(node, arg);
    if (r) return r;
    if ((r = _btree_walk_recursive(node->left, visit, arg))) return r;
    return _btree_walk_recursive(node->right, visit, arg);
}

int _btree_walk_key_recursive(sa_cmp_fn less, sa_cmp_fn bigger, sa_node_t* root, const void* key, sa_visit_fn visit,
                              void* arg) {
    if (!root) return 0;
    if (less(key, root)) return _btree_walk_key_recursive(less, bigger, root->left, key, visit, arg);
    if (bigger(key, root)) return _btree_walk_key_recursive(less, bigger, root->right, key, visit, arg);
    int r = _btree_walk_key_recursive(less, bigger, root->left, key, visit, arg);
    if (r) return r;
    if ((r = visit(root, arg))) return r;
    return _btree_walk_key_recursive(less, bigger, root->right, key, visit, arg);
}

uint32_t sa_tree_height(const sa_node_t* root) {
    if (!root) return 0;
    uint32_t l = sa_tree_height(root->left), r = sa_tree_height(root->right);
    return 1 + (l > r ? l : r);
}

/* ---- lists ---- */

void sa_list_init(sa_link_t* head) { head->next = head->prev = head; }
int sa_list_empty(const sa_link_t* head) { return head->next == head; }

static void link_between(sa_link_t* link, sa_link_t* prev, sa_link_t* next) {
    link->prev = prev;
    link->next = next;
    prev->next = link;
    next->prev = link;
}

void sa_list_add_tail(sa_link_t* head, sa_link_t* link) { link_between(link, head->prev, head); }
void sa_list_add_head(sa_link_t* head, sa_link_t* link) { link_between(link, head, head->next); }

void sa_list_del(sa_link_t* link) {
    if (!link->prev) return;
    link->prev->next = link->next;
    link->next->prev = link->prev;
    link->next = link->prev = NULL;
}

void sa_list_splice_tail(sa_link_t* to, sa_link_t* from) {
    if (sa_list_empty(from)) return;
    sa_link_t* first = from->next;
    sa_link_t* last = from->prev;
    first->prev = to->prev;
    to->prev->next = first;
    last->next = to;
    to->prev = last;
    sa_list_init(from);
}

/* ---- expiry-sorted lists ----
 * The tree holds the list's members in list order: by expiry second and
 * among equal seconds by insertion. An insertion looks up its predecessor in
 * the tree and links the member behind it, where a walk from the tail would
 * stop. Seconds compare as offsets from the list's anchor (the first second
 * of a list that was empty): for seconds within 2^30 of it that is their
 * signed difference, so the clock may wrap, and it is a total order for any
 * seconds, so that a removal always finds its node. The member's second is
 * kept as it was at insertion for the same reason. */

static int32_t offset_of(const sa_expiry_list_t* list, uint32_t second) { return (int32_t)(second - list->anchor); }

static sa_expiry_link_t* expiry_member(const sa_node_t* n) { return SA_CONTAINER(n, sa_expiry_link_t, node); }

/* <0, 0 or >0 as the key member lies before, at or after the node's one. */
static int expiry_order(const sa_expiry_link_t* k, const sa_node_t* n) {
    const sa_expiry_link_t* m = expiry_member(n);
    int32_t a = offset_of(k->list, k->second), b = offset_of(k->list, m->second);
    if (a != b) return a < b ? -1 : 1;
    return k->seq < m->seq ? -1 : k->seq > m->seq;
}

static int expiry_less(const void* key, const sa_node_t* n) { return expiry_order(key, n) < 0; }
static int expiry_bigger(const void* key, const sa_node_t* n) { return expiry_order(key, n) > 0; }

void sa_expiry_list_init(sa_expiry_list_t* list) {
    sa_list_init(&list->head);
    list->root = NULL;
    list->next_seq = 0;
    list->anchor = 0;
}

void insert_into_lifetime_list_unlocked(sa_expiry_list_t* list, sa_expiry_link_t* member,
                                        uint32_t (*expiry_of)(const sa_link_t*)) {
    member->second = expiry_of(&member->link);
    member->seq = list->next_seq++;
    member->list = list;
    if (!list->root) list->anchor = member->second;
    /* The last member before the new one (all of them have a smaller seq). */
    sa_link_t* at = &list->head;
    for (sa_node_t* n = list->root; n;) {
        if (expiry_order(member, n) > 0) {
            at = &expiry_member(n)->link;
            n = n->right;
        } else {
            n = n->left;
        }
    }
    sa_tree_insert(&list->root, &member->node, member, expiry_less, expiry_bigger);
    link_between(&member->link, at, at->next);
}

void sa_expiry_del(sa_expiry_link_t* member) {
    if (member->list) {
        sa_tree_remove(&member->list->root, &member->node, member, expiry_less, expiry_bigger);
        member->list = NULL;
    }
    sa_list_del(&member->link);
}

uint32_t group_soft_exp_time_cb(const sa_link_t* l) { return SA_CONTAINER(l, sa_group_t, lifetime.link)->soft; }
uint32_t group_hard_exp_time_cb(const sa_link_t* l) { return SA_CONTAINER(l, sa_group_t, lifetime.link)->hard; }
uint32_t del_sa_exp_time_cb(const sa_link_t* l) { return SA_CONTAINER(l, del_context_t, del_link.link)->expiry; }
