/* The packet module's own compression algorithms for IPComp, as kernel
 * algorithm instances: deflate (id 4097, raw RFC 1951 streams over zlib)
 * and LZS (id 4098). Every datagram is an independent stream. Results are
 * crypto statuses: CP_OK with *out_len the bytes produced; CP_BUFFER_TOO_SMALL
 * (compression: *out_len 0; LZS decompression: *out_len the length needed;
 * deflate decompression: *out_len doubled); CP_BAD_PARAMS for missing
 * arguments or corrupt input; CP_INVALID_HANDLE without an instance. Output
 * may overlap the input. */
#ifndef PKTCORE_COMPRESS_H
#define PKTCORE_COMPRESS_H

#include <stdint.h>

#include "pktcore/cp_kernel.h"
#include "pktcore/kdisp.h"

#ifdef __cplusplus
extern "C" {
#endif

int lzs_comp_open(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count);
int lzs_comp_reopen(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count);
int lzs_close(CP_KALG* alg);
int lzs_compress(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* extra);
int lzs_decompress(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* extra);

int alg_deflate_open(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count);
int alg_deflate_reopen(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count);
int alg_deflate_close(CP_KALG* alg);
int alg_deflate(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* extra);
int alg_inflate(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* extra);

/* ---- per-CPU states of an instance ---- */

/* One state per CPU when the instance runs on several CPUs, else one. Each
 * state begins with its mutex: a thread in user space can lose its CPU in
 * the middle of a call, so a call holds its state (uncontended for workers
 * bound to their CPUs). */
typedef struct cp_state_set {
    uint32_t count;
    void* states[];
} cp_state_set_t;

/* How many states the instance needs with this template (keeping the
 * multicore flag only when both ask for it), or 0 when the template asks
 * for several CPUs and the instance cannot. */
uint32_t cp_states_needed(CP_KALG* alg, const CP_ATTRIBUTE* tmpl, uint32_t count);
cp_state_set_t* cp_state_set_new(uint32_t count);
/* The calling CPU's state, locked; cp_state_give with its mutex ends the call. */
void* cp_state_take(cp_state_set_t* set);
void cp_state_give(KDISP_MUTEX lock);
int cp_ranges_overlap(const void* a, uint32_t alen, const void* b, uint32_t blen);

#ifdef __cplusplus
}
#endif

#endif
