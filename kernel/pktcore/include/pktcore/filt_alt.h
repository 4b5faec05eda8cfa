/* What the default policy needs of the filter database: its own filters,
 * added and removed by handle, and the full clean-up. */
#ifndef PKTCORE_FILT_ALT_H
#define PKTCORE_FILT_ALT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct filt filt_t;

/* The 40-byte description: u32 action, u32 element count, then the elements
 * (low bound: u32 address, u16 port, u8, u8 protocol; high bound the same). */
#define DDP_FILTER_DESC_SIZE 40u
filt_t* _filt_alt_add_ddp_filter(const uint8_t* desc, const char* name);
int _filt_alt_kill_ddp_filter(filt_t* f);
void _filt_kill_filters(int full);
void kill_all_eth_filters(void);
/* The SA database's clearing. */
void mrv_sadb_clear(void);

/* The default list's filters, head first: their count, names and selector
 * blocks (for inspection). */
struct _krange_sel;
uint32_t filt_db_static_count(void);
const char* filt_db_static_name(uint32_t i);
const struct _krange_sel* filt_db_static_sel(uint32_t i);

#ifdef __cplusplus
}
#endif

#endif
