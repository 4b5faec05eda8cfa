/* The kernel GOST plug-in's internals, shared by its sources and its tests:
 * the module's algorithm table, its CSP provider and plug-in context, the
 * exchange key, and the per-CPU lanes of multicore instances. */
#ifndef GOSTPLUG_GP_KERN_H
#define GOSTPLUG_GP_KERN_H

#include <stdint.h>

#include "csp/drvcsp.h"
#include "gp_glue.h"
#include "gostplug/gostplug.h"
#include "ki/ki.h"
#include "pktcore/cp_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the module's table: its descriptor (Flags as the provider
 * marked it), its functions and the ids the packet module gave them. */
typedef struct gp_kentry {
    CP_ALG_INFO info;
    cp_kalg_entries_t fn;
    uint64_t slots[6];
} gp_kentry_t;

extern gp_kentry_t gp_kalgs[GOSTPLUG_KERNEL_ALGS];
extern cp_kplugin_t* gp_plugin;
/* The module's CSP: hCSP, the plug-in context in gp_kcsp.ctx, the exchange key. */
extern CPC_PROVIDER* gp_hcsp;
extern gp_csp_t gp_kcsp;
extern HCRYPTKEY gp_exch_key;
/* The module parameter: handles the CSP may hold (default 262140). */
extern unsigned long max_handles;

/* The plug-in's log line (the line end is added). */
void gp_klog(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* The device's ioctl on a block at arg (user memory): 0, or -1 when the
 * request fails (nothing is written back then). */
long gp_kdev_ioctl(unsigned int cmd, unsigned long arg);
/* Open algorithm instances of the module. */
uint32_t gp_kuse_count(void);

/* ---- the CSP back end (gp_kern_csp.c) ---- */

/* LOAD_PLUGIN: the provider (on the first request) and the exchange key;
 * the module's public key blob into reply (capacity bytes), its size into
 * *reply_len. CP_OK, CP_FAILURE or GP_CANT_INIT. */
int gp_kinit_plugin(const uint8_t* in, uint32_t inlen, uint8_t* reply, uint32_t capacity, uint32_t* reply_len);
/* Releases exchange key, context and provider when no instance is open:
 * CP_OK, or CP_IN_USE with the count in *count (when given). */
int gp_kfinit_plugin(uint32_t* count);

/* The memory functions and lock callbacks given to the CSP. */
DWORD stdInitMemory(const CPC_MEMORY_FUNCS** cell);
DWORD gp_init_section(void* section, size_t size);

/* ---- keys of an open ---- */

/* ALG_OPEN imports the session key and names it for the open it runs on
 * this thread; a CSP key handle reaches an open only that way, never from
 * a template that came over a device. The handle, or 0. */
HCRYPTKEY gp_open_key(const CP_ATTRIBUTE* a);
void gp_set_open_key(HCRYPTKEY key);

/* ---- per-CPU lanes ---- */

/* A multicore instance keeps one lane per CPU online at open (one lane
 * otherwise); a call works in the lane of the CPU it runs on, under the
 * lane's lock (threads of the module host are not pinned to a CPU while
 * they run a call, as a kernel's are). */
typedef struct gp_lanes {
    unsigned count;
    ki_mutex_t** locks;
} gp_lanes_t;
/* CP_OK, CP_NO_MEMORY. */
int gp_lanes_init(gp_lanes_t* l, unsigned count);
void gp_lanes_free(gp_lanes_t* l);
/* Enters the running CPU's lane: its index. */
unsigned gp_lane_enter(const gp_lanes_t* l);
void gp_lane_exit(const gp_lanes_t* l, unsigned lane);
/* The lanes of an open: the online CPUs for a multicore request (attribute
 * flag) that the entry allows, 1 without one (the instance's multicore bit
 * is cleared then). CP_OK, or CP_NOT_SUPPORTED (logged as "<who>: Algorithm
 * %s don't support multicore") when the entry does not allow it. */
int gp_open_lanes(CP_KALG* alg, const CP_ATTRIBUTE* tmpl, uint32_t count, const char* who, unsigned* lanes);

/* ---- the algorithm functions ---- */

int gost_cipher_open(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_cipher_close(CP_KALG* alg);
int gost_encrypt(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* iv);
int gost_decrypt(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* iv);
int gost_diver_open(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_diver_close(CP_KALG* alg);
int gost_diver_encrypt(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* iv);
int gost_diver_decrypt(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* iv);
int gost_hmac_open(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_hmac_close(CP_KALG* alg);
int gost_hmac_transform(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* expected);
int imit_open(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count);
int imit_close(CP_KALG* alg);
int imit_transform(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* expected);
/* reopen of the ciphers (not offered: 2) and of the MACs (nothing to do, as
 * every value restarts them: 1). */
int gost_reopen_not_offered(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_reopen_nothing(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count);
int gost_dummy_transform(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* extra);

/* Tests: the failed checks an imitation instance has counted. */
uint32_t gp_imit_failures(const CP_KALG* alg);
void gp_imit_set_failures(CP_KALG* alg, uint32_t failures);
/* Tests: a diversifying instance's slot (state, bytes and packets under
 * its working key). 0, or -1 for no such slot. */
int gp_diver_slot(const CP_KALG* alg, unsigned slot, uint32_t* dstate, uint32_t* len, uint32_t* ttl);
int gp_diver_set_slot(CP_KALG* alg, unsigned slot, uint32_t dstate, uint32_t len, uint32_t ttl);

#ifdef __cplusplus
}
#endif

#endif
