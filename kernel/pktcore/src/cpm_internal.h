/* Provider internals shared by its sources (and its tests). */
#ifndef PKTCORE_CPM_INTERNAL_H
#define PKTCORE_CPM_INTERNAL_H

#include "pktcore/cp_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

void cpm_plugin_pin(cp_kplugin_t* p);
void cpm_plugin_unpin(cp_kplugin_t* p);
void cpm_plugin_release(cp_kplugin_t* p);
int cpm_resolve_entries(const uint64_t slots[6], cp_kalg_entries_t* out, cp_kplugin_t** plugin);
int cpm_instance_add(CP_KALG* alg);
int cpm_instance_close_user(uint64_t handle);
uint32_t cpm_live_instances(void);

#ifdef __cplusplus
}
#endif

#endif
