/* The packet module's kernel crypto provider: algorithm instances that the
 * IPsec transforms run, opened and closed by user space through two device
 * commands, and the registration through which a kernel crypto plug-in loaded
 * into the module host offers its algorithm entry points.
 *
 * Entry points never cross the device channel as addresses: a kernel plug-in
 * registers each algorithm's five functions and its plug-in descriptor here
 * and reports the ids it gets back in its algorithm records; the open command
 * names them by those ids, and the provider resolves them by exact lookup.
 * Instances are reference counted (the user handle and every SA context that
 * names one) and handles are checked through the table of live instances. */
#ifndef PKTCORE_CP_KERNEL_H
#define PKTCORE_CP_KERNEL_H

#include <stdint.h>

#include "ki/ki.h"
#include "pktcore/kapi_ioctl.h"
#include "pktcore/cp_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CP_K2U_OPEN KAPI_IOCTL_CP_OPEN
#define CP_K2U_CLOSE KAPI_IOCTL_CP_CLOSE
/* Fixed data of the open command: descriptor (124) and six 8-byte slots. */
#define CP_K2U_OPEN_FIXED 172u
#define CP_K2U_OPEN_REPLY 14u

typedef struct CP_KALG CP_KALG;
typedef struct cp_kplugin cp_kplugin_t;

/* Entry point signatures; every result is a crypto status (CP_OK success).
 * transform and inverse: (instance, input, input length, output, output
 * length in/out, extra). A cipher encrypts in place and writes its IV at
 * extra, its inverse decrypts with the IV found there; a combined-mode
 * cipher takes the associated data with no output (extra = the IV position),
 * the data, then gives its ICV on a call with no input; a MAC writes its ICV
 * to output, or with extra naming an expected ICV verifies it (CP_NOT_EQUAL
 * on mismatch). reopen (instance, 0, 0) restarts a hash, MAC, combined-mode
 * cipher or compressor. */
typedef int (*cp_kopen_fn)(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count);
typedef int (*cp_kclose_fn)(CP_KALG* alg);
typedef int (*cp_ktransform_fn)(CP_KALG* alg, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len,
                                void* extra);

typedef struct cp_kalg_entries {
    cp_kopen_fn open;
    cp_kopen_fn reopen;
    cp_kclose_fn close;
    cp_ktransform_fn transform;
    cp_ktransform_fn inverse;
} cp_kalg_entries_t;

/* A kernel algorithm instance. */
struct CP_KALG {
    CP_ALG_INFO info;               /* the descriptor copy; Flags as opened */
    uint32_t reserved;              /* zeroed at open */
    cp_kalg_entries_t fn;           /* bound entry points (a provider HMAC's own wrappers) */
    cp_kplugin_t* plugin;           /* owner; none for the module's own algorithms */
    struct cp_hmac_area* hmac_area; /* provider HMAC: the hash it is built on and its pads */
    void* state;                    /* the algorithm's own state */
    /* Provider bookkeeping. */
    ki_atomic_t refs;
    ki_atomic_t user_open; /* 1 while the handle given to user space is open */
    uint64_t handle;
};

/* ---- kernel plug-ins ---- */

/* What a kernel plug-in registers: its name (for the log) and the hooks the
 * provider calls when an instance of it is opened and closed (pin and unpin
 * the plug-in's module). The provider counts open instances itself. */
typedef struct cp_kplugin_ops {
    const char* name;
    void (*pin)(void);
    void (*unpin)(void);
} cp_kplugin_ops_t;

/* Registers a plug-in; out receives it and *owner_id the id that its
 * algorithm records carry in the owner slot. 1, or 0 (no memory). */
int cpm_register_plugin(const cp_kplugin_ops_t* ops, cp_kplugin_t** out, uint64_t* owner_id);
/* Registers one algorithm's five entry points; slots[0..4] receive their ids
 * and slots[5] the plug-in's owner id, as the algorithm record reports them.
 * 1, or 0 (no memory or no such plug-in). */
int cpm_register_entries(cp_kplugin_t* plugin, const cp_kalg_entries_t* entries, uint64_t slots[6]);
/* Open instances of the plug-in. */
uint32_t cpm_plugin_use_count(const cp_kplugin_t* plugin);
/* Removes the plug-in and its entries: 1, or 0 while instances of it are
 * open (nothing changes then). */
int cpm_unregister_plugin(cp_kplugin_t* plugin);

/* ---- instances ---- */

/* The live instance named by handle with one more reference (for an SA
 * context that names it), or none. Drop it with cpm_instance_put. */
CP_KALG* cpm_instance_get(uint64_t handle);
/* Drops one reference; the last one closes the instance (CP_Close). */
void cpm_instance_put(CP_KALG* alg);

/* Opens an instance: CP_NOT_SUPPORTED for a multicore request on an
 * algorithm without CP_FLAG_MULTICORE, the HMAC statuses, or the open
 * entry's status. */
int CP_InitAlg(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count);
/* Closes and frees an instance outright (the provider's own use; owners of
 * a reference call cpm_instance_put). Always CP_OK. */
int CP_Close(CP_KALG* alg);
/* One step (the instance's transform entry). A MAC, the provider-built
 * HMAC included, finishes when output or extra is given: it writes *out_len
 * bytes of its value (the whole value when out_len is none), or compares
 * them with extra (CP_NOT_EQUAL on mismatch), and restarts for the next
 * packet under the same key. */
int CP_Transform(CP_KALG* alg, const uint8_t* in, uint32_t in_len, uint8_t* out, uint32_t* out_len, void* extra);
int CP_Init(void);
void CP_Finit(void);

/* The module's own algorithms (deflate, LZS, NULL): a row binds an id to
 * its entry points. */
typedef struct cp_builtin_alg {
    uint32_t id;
    cp_kalg_entries_t fn;
} cp_builtin_alg_t;
const cp_builtin_alg_t* cp_builtin_find(uint32_t id);

/* ---- device commands ---- */

/* Called by the device's ioctl for every command it does not serve itself:
 * -1 for a malformed buffer or a command that does not succeed. */
long kapi_drv_cp_process_command(unsigned int cmd, unsigned long arg);
/* Runs one command on a kernel copy of the buffer (8-byte head and data);
 * writes the reply length into the first word. 1 when the status was CP_OK. */
int cpm_drv_process_command(unsigned int cmd, uint8_t* buf);
int cpm_drv_init(void);
void cpm_drv_fini(void);

/* ---- crypto log ---- */
int CP_InitLog(void);
void CP_FinitLog(void);
int CP_SetLogLevel(int level);
int CP_GetLogLevel(void);
int CP_Log_k_(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
