/* The filter hash cache: for a packet selector seen on an interface, the
 * filter the lookup's walk found. Four tables of lines, each line a bounded
 * list of entries, newest first; a generation number invalidates every line
 * at once. Entries hold no reference: each filter lists the entries that
 * point to it, and the store removes them before the filter is freed.
 * Lock order: the store's main lock, the writer mutex, a line's lock. */
#ifndef PKTCORE_FILTH_H
#define PKTCORE_FILTH_H

#include <stdint.h>

#include "pktcore/filt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FILTH_TABLES 4u
#define FILTH_MAX_LINES 65536u
#define FILTH_STATS_SIZE 120u

/* Builds the cache: *lines rounded down to a power of two (at most 65536),
 * both written back as 0 when either is 0 (the cache is then off). 0 when a
 * table, a lock or the histogram cannot be made (nothing is left), else 1. */
int mrv_filth_init(uint32_t* lines, uint32_t* line_size);
void mrv_filth_fini(void);
/* The cached filter for the key with one more reference, or none. */
filt_t* filt_hash_lookup(uint16_t itf, const _kpair_sel* sel);
/* Records that the key leads to the filter. 0 only when no entry could be
 * had for the line; 1 otherwise (also when the cache is off). */
int filth_create_entry(filt_t* f, uint16_t itf, const _kpair_sel* sel);
/* Every line becomes stale (the next creation in a line empties it). */
void filth_table_invalidate(void);
/* Empties every line now. */
void filth_cleanup(void);
/* Removes the entries of every filter of a chain (linked through chain). */
void filth_kill_dead_filters(filt_t* chain);
/* The 120-byte statistics record. */
void filth_stats_get(uint8_t out[FILTH_STATS_SIZE]);
/* Lines per table and entries per line in effect (0 when off). */
uint32_t filth_lines(void);
uint32_t filth_line_size(void);

#ifdef __cplusplus
}
#endif

#endif
