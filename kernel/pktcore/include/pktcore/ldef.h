/* The local default policy that holds while no daemon is attached, and the
 * module's cluster role. */
#ifndef PKTCORE_LDEF_H
#define PKTCORE_LDEF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { LDEF_DROP_ALL = 0, LDEF_DROP = 1, LDEF_PASS = 2 };

uint32_t mrv_ldef_policy(void);
int pktcore_disp_ha_is_passive(void);

#ifdef __cplusplus
}
#endif

#endif
