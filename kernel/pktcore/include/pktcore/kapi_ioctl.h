/* The ioctls of the module's device as user space sees them: numbers, the
 * build number the first one answers, and the records the others name. The
 * daemon and the crypto provider include this; the module declares the same
 * layouts to the device layer (pktcore_dev.c). */
#ifndef PKTCORE_KAPI_IOCTL_H
#define PKTCORE_KAPI_IOCTL_H

#include "product_version.h"

/* The answer of KAPI_IOCTL_BUILD: a client refuses a module of another build. */
#define KAPI_BUILD_NUMBER PRODUCT_BUILD_NUMBER

/* Argument: none. Result: KAPI_BUILD_NUMBER. */
#define KAPI_IOCTL_BUILD 0x6F01u
/* Argument: none. Result: the size of the next event to read, 0 when none. */
#define KAPI_IOCTL_TOP_SIZE 0x6F05u
/* Argument: the key (the value itself). Opens the descriptor's writer channel. */
#define KAPI_IOCTL_OPEN_WRITER 0x40046F02u
/* Argument: a writer's key (the value itself). Attaches the descriptor as its reader. */
#define KAPI_IOCTL_ATTACH_READER 0x40046F03u
/* Argument: a call block (kapi_ask_t): u32 link word, u32 input length, u32
 * output capacity, then capacity bytes (input, then answer space). */
#define KAPI_IOCTL_CALL 0xC19C6F04u
/* Arguments of the kernel crypto provider's commands: u32 data length N, u32
 * output capacity C, then max(N, C) bytes (data, then the reply). */
#define KAPI_IOCTL_CP_OPEN 0xC00C6FA0u
#define KAPI_IOCTL_CP_CLOSE 0xC00C6FA1u

/* The head of a call block; the output capacity is the u32 at offset 8. */
#define KAPI_ASK_HEAD 12u
#define KAPI_ASK_CAPACITY_AT 8u
/* Largest output capacity of a call: the largest answer any procedure gives
 * (a module description) fits in 64 KiB. */
#define KAPI_MAX_CALL_CAPACITY 65536u
/* The head of a crypto command buffer: data length at 0, capacity at 4. */
#define KAPI_CP_HEAD 8u
/* Largest output capacity of a crypto command. */
#define KAPI_CP_MAX (1u << 20)

#endif
