/* The interface table: which interfaces are captured (with their mode bits)
 * and which IPv4 addresses are this host's own. */
#ifndef PKTCORE_NIID_H
#define PKTCORE_NIID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct niid_k {
    struct niid_k* next;
    int32_t mode; /* the mode byte, sign-extended */
    uint32_t addr_count;
    uint32_t* addrs; /* as in an IPv4 header */
    char* name;
} niid_k_t;

int import_niid_k_slist(const uint8_t** cursor, const uint8_t* end, niid_k_t** list);
void free_imported_niid_k_slist(niid_k_t* list);
void niid_reset(int all_interfaces);
/* The address as it stands in an IPv4 header (network order). */
int is_local_ipaddress(uint32_t addr);
/* Replaces the table from its serialized form; 1, or 0 leaving the old one. */
int niid_update(const uint8_t* in, uint32_t len);
uint32_t niid_local_addr_count(void);
/* Entries whose packets are captured in Ethernet-forward mode (mode bit 0). */
uint32_t niid_eth_forward_count(void);

#ifdef __cplusplus
}
#endif

#endif
