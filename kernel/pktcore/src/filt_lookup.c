/* The filter lookup (see filt_lookup.h). */
#include "pktcore/filt_lookup.h"

#include "filt_list.h"
#include "pktcore/disp_stat.h"
#include "pktcore/filt_group.h"
#include "pktcore/filth.h"
#include "pktcore/fwrun.h"

static int itf_allowed(const sfilt_t* root, uint16_t itf) {
    if (!root->itf_count) return 1;
    for (uint16_t i = 0; i < root->itf_count; i++)
        if (root->itfs[i] == itf) return 1;
    return 0;
}

/* One element against a selector: the filter that matches (a group's
 * member), SEL_MAYBE, or SEL_NONE. */
static int test_element(filt_elem_t* e, const _kpair_sel* p, int transport, int inbound, filt_t** out) {
    if (filt_elem_is_group(e)) {
        sel_group_t* g = filt_elem_group(e);
        int second = inbound && g->has_second;
        if (!transport) return sel_group_maybe_matches(g, p, second) ? SEL_MAYBE : SEL_NONE;
        dfilt_t* m = sel_group_search(g, p, second);
        *out = m ? &m->f : NULL;
        return m ? SEL_MATCH : SEL_NONE;
    }
    filt_t* f = filt_of_elem(e);
    int second = inbound && (f->flags & FILT_F_TRANSLATED);
    int r;
    if (!filt_is_dynamic(f)) {
        sfilt_t* s = filt_static(f);
        r = krange_sel_test(second ? s->sel2 : s->sel, p, transport);
    } else if (f->flags & FILT_F_RANGE) {
        r = sel_ranges_test(filt_dynamic(f)->sel.range[second], 1, 2, p, transport);
    } else {
        r = sel_exact_test(&filt_dynamic(f)->sel.exact[second], p, transport);
    }
    *out = f;
    return r;
}

enum { CB_MATCH, CB_NO_MATCH, CB_STATE };

/* The selector callbacks of the procedures of f's static root, in the order
 * the packet meets them. */
static int run_sel_callbacks(filt_t* f, pcap_head_t* pkt, const uint8_t* ip, const _kpair_sel* p,
                             const _kpair_sel* prev, uint32_t* state, int* may_cache, int inbound) {
    filt_t* root = &filt_root(f)->f;
    uint32_t n = root->proc_count;
    for (uint32_t k = 0; k < n; k++) {
        fw_cb_arg_t* arg = root->procs[inbound ? n - 1 - k : k];
        const fw_stage_t* st = fw_arg_stage(arg);
        if (!st->sel_cb) continue;
        int r = st->sel_cb(fw_arg_data(arg), pkt, ip, p, state, prev);
        if (r >= 1) {
            *state = (uint32_t)r;
            return CB_STATE;
        }
        if (r == 0) return CB_NO_MATCH;
        if (r == -1) {
            *may_cache = 0;
            return CB_NO_MATCH;
        }
        if (r == -3) *may_cache = 0;
    }
    return CB_MATCH;
}

static int icmp_error_type(uint32_t pp) {
    switch (sel_icmp_type(pp)) {
        case 3:
        case 4:
        case 5:
        case 11:
        case 12: return 1;
        default: return 0;
    }
}

static const int k_walk[] = {FILT_LIST_DEFAULT, FILT_LIST_DYNAMIC, FILT_LIST_AUX, FILT_LIST_ACTIVE};

filt_t* filt_table_lookup(pcap_head_t* pkt, const uint8_t* ip, const _kpair_sel* sel, uint32_t* state,
                          _kpair_sel* inner, int* inner_match) {
    uint16_t itf = pkt->index;
    int inbound = (pkt->flags & PCAP_F_INBOUND) != 0;
    filt_t* hit = filt_hash_lookup(itf, sel);
    if (hit) return hit;
    filt_db_read_lock();
    int may_cache = 1, inner_mode = 0;
    int walk_chance = sel_proto(sel->remote_pp) == 1;
    for (unsigned l = 0; l < sizeof k_walk / sizeof k_walk[0]; l++) {
        filt_elem_t* head = filt_db_list_head(k_walk[l]);
        for (filt_elem_t* e = head->next; e != head;) {
            filt_elem_t* next;
            const sfilt_t* root;
            if (filt_elem_is_group(e)) {
                dfilt_t* last = filt_elem_group(e)->last;
                next = last->f.e.next;
                root = last->root;
            } else {
                next = e->next;
                root = filt_root(filt_of_elem(e));
            }
            if (!itf_allowed(root, itf)) {
                e = next;
                continue;
            }
            int chance = walk_chance;
            const _kpair_sel* p = inner_mode ? inner : sel;
            const _kpair_sel* prev = NULL;
            for (;;) {
                filt_t* f = NULL;
                int r = test_element(e, p, *state != 0, inbound, &f);
                if (r == SEL_MAYBE) {
                    *state = 1;
                    filt_db_read_unlock();
                    return NULL;
                }
                if (r == SEL_MATCH) {
                    int cb = f->flags & FILT_F_SEL_CB
                                 ? run_sel_callbacks(f, pkt, ip, p, prev, state, &may_cache, inbound)
                                 : CB_MATCH;
                    if (cb == CB_STATE) {
                        filt_db_read_unlock();
                        return NULL;
                    }
                    if (cb == CB_MATCH) {
                        if (may_cache) filth_create_entry(f, itf, sel);
                        filt_get(f);
                        if (inner_mode) *inner_match = 1;
                        filt_db_read_unlock();
                        filt_count(f, inbound ? FILT_MISS_IN : FILT_MISS_OUT, 1);
                        if (inbound)
                            disp_stat_in_add(DS_IN_HASH_MISSES, 1);
                        else
                            disp_stat_out_add(DS_OUT_HASH_MISSES, 1);
                        return f;
                    }
                }
                /* No match: the ICMP step. */
                if (!chance) break;
                if (inner_mode) {
                    prev = p;
                    p = inner;
                    chance = 0;
                    continue;
                }
                if (*state == 0) {
                    *state = 1; /* the ICMP header is needed */
                    filt_db_read_unlock();
                    return NULL;
                }
                if (!icmp_error_type(sel->remote_pp)) {
                    walk_chance = chance = 0;
                    break;
                }
                if (inner->remote_pp == 0) {
                    if (*state <= 1) {
                        if (!_icmp_unreach_fill_inner_selector(pkt, ip, inner)) {
                            walk_chance = chance = may_cache = 0;
                            break;
                        }
                    } else {
                        int need = _icmp_unreach_partial_try_fill_inner_selector(pkt, ip, *state, inner);
                        if (need < 0) {
                            walk_chance = chance = may_cache = 0;
                            break;
                        }
                        if (need > 0) {
                            *state = (uint32_t)need;
                            filt_db_read_unlock();
                            return NULL;
                        }
                    }
                }
                int ours = inbound ? p->local_addr == inner->local_addr : p->remote_addr == inner->remote_addr;
                if (!ours) {
                    walk_chance = chance = may_cache = 0;
                    break;
                }
                inner_mode = 1;
                may_cache = 0;
                prev = p;
                p = inner;
            }
            e = next;
        }
    }
    filt_db_read_unlock();
    *state = 0;
    return NULL;
}

int _icmp_unreach_partial_try_fill_inner_selector(pcap_head_t* pkt, const uint8_t* ip, uint32_t avail,
                                                  _kpair_sel* inner) {
    if (avail <= 35) return (int)(36 - avail);
    pcap_data_t* b = pcap_capture_of_head(pkt)->buf;
    uint32_t ihl = (uint32_t)(ip[0] & 0x0F) * 4u;
    uint8_t q[60];
    _pcap_copy_bits(b, (int32_t)(ihl + 8), q, 20);
    uint32_t c = (uint32_t)(q[0] & 0x0F) * 4u;
    if (c < 20) return -1;
    if (c > 20 && avail < c + 16) return (int)(c + 16 - avail);
    uint8_t th[8];
    _pcap_copy_bits(b, (int32_t)(ihl + 8 + c), th, 8);
    icmp_quoted_selector(q, th, (pkt->flags & PCAP_F_INBOUND) != 0, inner);
    return 0;
}
