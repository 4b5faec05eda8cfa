/* The records the daemon and the module exchange about filters: the static
 * filter description (and the answer to its load), the SA bundle
 * description and the dynamic filter description. Every field is in host
 * order at its place; a reader refuses a record at its first failed check
 * and leaves nothing of it behind. */
#ifndef PKTCORE_FILT_WIRE_H
#define PKTCORE_FILT_WIRE_H

#include <stdint.h>

#include "pktcore/filt.h"
#include "pktcore/nat_ranges.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DFILT_DESC_SIZE 91u
#define BUNDLE_REQUEST_SIZE 24u

/* Flag bits of a static filter description that only the kernel sets. */
#define SFILT_WIRE_KERNEL_BITS 0x11u
#define SFILT_WIRE_STAGE_BITS 0x1FFC0u

/* Reads a static filter description of the given kind: the filter with its
 * procedures bound, or none. *aux receives the auxiliary procedure list
 * (entries "name<options>" each followed by a NUL, then one more NUL;
 * *aux_len bytes) when a procedure asked for one; *nat the NAT ranges the
 * procedures added (the caller frees both). The cursor stops after the
 * record; the caller checks that it stands at the end. */
sfilt_t* import_sfilter(const uint8_t** cursor, const uint8_t* limit, uint8_t kind, char** aux, uint32_t* aux_len,
                        nat_ranges_t** nat);
/* The length of the load answer of a filter with procedures. */
uint32_t sfilt_load_answer_size(const sfilt_t* f, uint32_t aux_len);
/* Writes the load answer (sfilt_load_answer_size bytes). */
void sfilt_write_load_answer(const sfilt_t* f, const char* aux, uint32_t aux_len, uint8_t* out);
/* The 91-byte dynamic filter description. */
void dfilt_write_desc(const dfilt_t* f, uint8_t out[DFILT_DESC_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
