/* What the channel base needs of the kernel side of the module link. */
#ifndef PKTCORE_KAPI_KERNEL_H
#define PKTCORE_KAPI_KERNEL_H

#include "pktcore/kapi_drv_base.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Allocates the kernel head and the channel in one block; returns the channel. */
kapi_channel_t* kapi_kernel_on_alloc(void);
void kapi_kernel_on_free(kapi_channel_t* ch);
int kapi_kernel_on_open(kapi_channel_t* ch);
void kapi_kernel_on_close(kapi_channel_t* ch, uint32_t emptied);
/* Dispatches one call block (head, then capacity bytes); 1 success, 0 failure. */
int kapi_kernel_on_ask(kapi_channel_t* ch, uint8_t* block);

#ifdef __cplusplus
}
#endif

#endif
