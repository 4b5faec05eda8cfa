/* The store's circular filter lists: a sentinel head and elements linked
 * both ways. Callers hold the lock of the list. */
#ifndef PKTCORE_FILT_LIST_H
#define PKTCORE_FILT_LIST_H

#include "pktcore/filt.h"

#define FILT_MARKER_HEAD 0xFEu

static inline void filt_list_init(filt_elem_t* h) {
    h->next = h->prev = h;
    h->marker = FILT_MARKER_HEAD;
}
static inline int filt_list_empty(const filt_elem_t* h) { return h->next == h; }
static inline void filt_list_insert_after(filt_elem_t* pos, filt_elem_t* e) {
    e->prev = pos;
    e->next = pos->next;
    pos->next->prev = e;
    pos->next = e;
}
static inline void filt_list_insert_before(filt_elem_t* pos, filt_elem_t* e) { filt_list_insert_after(pos->prev, e); }
/* Unlinks e; its links are left as they were (the caller clears or reuses them). */
static inline void filt_list_remove(filt_elem_t* e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
}
/* Moves every element of from (in order) to the front of to; from ends empty. */
static inline void filt_list_splice_front(filt_elem_t* to, filt_elem_t* from) {
    if (filt_list_empty(from)) return;
    filt_elem_t* first = from->next;
    filt_elem_t* last = from->prev;
    last->next = to->next;
    to->next->prev = last;
    to->next = first;
    first->prev = to;
    filt_list_init(from);
}
static inline filt_t* filt_of_elem(filt_elem_t* e) { return (filt_t*)e; }

#endif
