/* Selector groups: a run of exact dynamic filters in the dynamic list that
 * the lookup tests with one tree search. A group is a marker element in the
 * list directly before its members; its trees hold, for each selector, the
 * first member in list order with that selector (later ones are marked
 * duplicates). All changes run under the store's main lock for writing. */
#ifndef PKTCORE_FILT_GROUP_H
#define PKTCORE_FILT_GROUP_H

#include "pktcore/filt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sel_group {
    filt_elem_t e; /* marker FILT_MARKER_GROUP */
    dfilt_t* last;
    int has_second;
    ktree_t tree[2];  /* by first selector, by second selector */
    uint32_t dups[2]; /* members marked duplicate in each tree */
} sel_group_t;

static inline int filt_elem_is_group(const filt_elem_t* e) { return e->marker == FILT_MARKER_GROUP; }
static inline sel_group_t* filt_elem_group(filt_elem_t* e) { return (sel_group_t*)e; }

/* The member whose first (second 0) or second selector is the packet selector, or none. */
dfilt_t* sel_group_search(sel_group_t* g, const _kpair_sel* sel, int second);
/* Whether a member's selector has the remote and local addresses and the remote protocol. */
int sel_group_maybe_matches(sel_group_t* g, const _kpair_sel* sel, int second);
/* After the store put f at the head of the dynamic list: joins it to a group
 * when the rules allow. 0 when a marker cannot be made or f's selector is
 * already in the group it would join (f is then in no group), else 1. */
int check_sel_groups_filter_after_push_front(filt_elem_t* head, dfilt_t* f);
/* Before the store unlinks f from the dynamic list: takes it out of its
 * group and merges the groups or runs that become neighbours. */
void check_sel_groups_filter_before_remove(filt_elem_t* head, dfilt_t* f);
/* Frees a marker that left the store (its members' links are not touched). */
void sel_group_free(sel_group_t* g);
/* Markers in existence (tests). */
uint32_t sel_group_markers(void);

#ifdef __cplusplus
}
#endif

#endif
