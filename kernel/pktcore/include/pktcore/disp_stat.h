/* The dispatcher's twenty counters, outbound first; their order is the
 * 160-byte block the daemon reads. */
#ifndef PKTCORE_DISP_STAT_H
#define PKTCORE_DISP_STAT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum disp_out_stat {
    DS_OUT_PACKETS,
    DS_OUT_BYTES,
    DS_OUT_PLAIN,
    DS_OUT_ERRORS,
    DS_OUT_DROPPED,
    DS_OUT_ENCAPSULATED,
    DS_OUT_FRAGS_CONSUMED,
    DS_OUT_FRAGS_CREATED,
    DS_OUT_MTU_REQUESTS,
    DS_OUT_HASH_MISSES,
    DS_OUT_COUNT
};
enum disp_in_stat {
    DS_IN_PACKETS,
    DS_IN_BYTES,
    DS_IN_PLAIN,
    DS_IN_ERRORS,
    DS_IN_DROPPED,
    DS_IN_DECAPSULATED,
    DS_IN_FRAGS_CONSUMED,
    DS_IN_HASH_MISSES,
    DS_IN_AUTH_FAILURES,
    DS_IN_REPLAY_FAILURES,
    DS_IN_COUNT
};

#define DISP_STAT_BLOCK_SIZE 160u

void disp_stat_out_add(enum disp_out_stat which, uint64_t n);
void disp_stat_in_add(enum disp_in_stat which, uint64_t n);
/* The 160-byte block as the daemon gets it (little-endian counters). */
void disp_stat_read(uint8_t out[DISP_STAT_BLOCK_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
