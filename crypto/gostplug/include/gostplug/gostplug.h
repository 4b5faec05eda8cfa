/* The GOST plug-ins over the GOST CSP: gostplug_user, the user-level
 * plug-in that the registry loads (GOST 28147-89 ciphers, GOST R 34.11
 * hashes and their HMAC, VKO key agreement, at user level for IKE), and
 * gostplug, the kernel plug-in inside the packet module host that the user
 * plug-in loads and drives over its device /dev/gostplug (ciphers with and
 * without key diversification, HMAC and the imitation, for ESP and AH).
 *
 * Conventions beyond cp/cp_plugin.h and pktcore/cp_kernel.h:
 * - Keys: key bytes (type 4098, 32 bytes), a CSP key handle (type
 *   GOSTPLUG_ATTR_CSP_KEY: value names a 32-bit cell holding the handle, mark
 *   GOSTPLUG_KEY_MARK), and at user level a key wrapped under the cluster
 *   key (type 4097, a simple key blob). Keys the user plug-in makes (HMAC
 *   and key-agreement outputs) stay inside the CSP as handles.
 * - Ciphers: the IV travels in extra: 8 bytes, or for the diversifying
 *   ciphers GOSTPLUG_DIVER_IV_SIZE bytes (the diversification state
 *   big-endian, the 8-byte IV, 4 zero bytes). Encryption writes the IV it
 *   used; decryption takes it.
 * - Kernel MACs: a call with output writes *out_len bytes of the value, a
 *   call with an expected value in extra compares *out_len bytes of it
 *   (CP_NOT_EQUAL when they differ); either restarts the MAC.
 * - Kernel instances that user space asks for (ALG_OPEN) live in the packet
 *   module's table of instances: the handle ALG_OPEN answers is the one the
 *   packet module resolves (cpm_instance_get). */
#ifndef GOSTPLUG_GOSTPLUG_H
#define GOSTPLUG_GOSTPLUG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GOSTPLUG_USER_NAME "gostplug_user"
#define GOSTPLUG_KERNEL_NAME "gostplug_kernel"
/* The kernel module and its device; a build for one CSP version carries a
 * suffix ("gostplug-40"). */
#define GOSTPLUG_MODULE "gostplug"
#define GOSTPLUG_USER_ALGS 15u
#define GOSTPLUG_KERNEL_ALGS 7u

#define GOSTPLUG_ATTR_CSP_KEY 32769u
#define GOSTPLUG_KEY_MARK 4u
#define GOSTPLUG_DIVER_IV_SIZE 16u

/* The kernel plug-in's entries, by the index ALG_OPEN names them with. */
enum {
    GOSTPLUG_K_CBC = 0,
    GOSTPLUG_K_CTR = 1,
    GOSTPLUG_K_DIVER_CBC = 2,
    GOSTPLUG_K_DIVER_CTR = 3,
    GOSTPLUG_K_IMIT = 4,
    GOSTPLUG_K_HMAC_94 = 5,
    GOSTPLUG_K_HMAC_2012 = 6
};

/* Device requests beyond those of cp/cp_plugin.h; the block is that of the
 * crypto commands (u32 input length, u32 output capacity, input; the reply,
 * u32 length and its bytes, over it). */
#define IOCTL_CP_TEST 0xC00C6FCDu
#define IOCTL_CP_ALG_OPEN 0xC00C6FCEu /* u16 index, u16 attribute flags, u32 blob length, wrapped key blob */
#define IOCTL_CP_ALG_PUTKEY 0xC00C6FCFu
#define IOCTL_CP_ALG_CLOSE 0xC00C6FD0u /* u32 handle low, u32 handle high */
/* ALG_OPEN reply: u32 status, u16 algorithm flags, u32 handle low, u32 high. */
#define GOSTPLUG_ALG_OPEN_REPLY 14u

/* Renewals: the user plug-in's exchange key and cluster key after this many
 * wrapped keys; the kernel's diversified working key after this many
 * packets or past GOSTPLUG_DIVER_MAX_BYTES bytes. */
#define GOSTPLUG_KEY_USES 65535u
#define GOSTPLUG_DIVER_PACKETS 4096u
#define GOSTPLUG_DIVER_MAX_BYTES 0x3FFFFFu
/* Failed imitation checks after which a key counts as under attack. */
#define GOSTPLUG_IMIT_FAILURE_LIMIT 40000000u

#ifdef __cplusplus
}
#endif

#endif
