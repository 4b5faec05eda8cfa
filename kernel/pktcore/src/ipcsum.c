/* Internet checksum sums (RFC 1071), unrolled because they run over every
 * segment and every rewritten payload. */
#include "pktcore/ip_helpers.h"

static uint32_t word(const uint8_t* p) { return (uint32_t)(p[0] | p[1] << 8); }

uint32_t __cksum_partial(const void* start, uint32_t len) {
    const uint8_t* p = start;
    uint64_t sum = 0;
    for (; len >= 32; len -= 32, p += 32)
        for (int i = 0; i < 32; i += 2) sum += word(p + i);
    for (; len >= 8; len -= 8, p += 8) sum += word(p) + word(p + 2) + word(p + 4) + word(p + 6);
    for (; len >= 2; len -= 2, p += 2) sum += word(p);
    if (len) sum += p[0]; /* the low-addressed byte of a zero-padded word */
    while (sum >> 32) sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    return (uint32_t)sum;
}

uint16_t ipcsum_fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)sum;
}

void ipcsum_replace2(uint8_t* check, uint16_t old_word, uint16_t new_word) {
    uint16_t hc = (uint16_t)(check[0] | check[1] << 8);
    uint32_t sum = (uint32_t)(uint16_t)~hc + (uint16_t)~old_word + new_word;
    hc = (uint16_t)~ipcsum_fold(sum);
    check[0] = (uint8_t)hc;
    check[1] = (uint8_t)(hc >> 8);
}
