/* The firewall procedure engine: procedure modules and their descriptors,
 * the binding of a named procedure to a static filter, the per-packet run
 * over a filter's bound procedures, the verdicts procedures answer with and
 * the services they use (arguments, selector replacement, auxiliary
 * procedures, NAT address ranges, messages to the daemon). */
#ifndef PKTCORE_FWRUN_H
#define PKTCORE_FWRUN_H

#include <stdint.h>

#include "pktcore/filt.h"
#include "pktcore/nat_ranges.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Verdicts: bits 0-28 a skip count; bit 30 sets the run's default action,
 * to drop with bit 29, to pass without it; negative values are errors. */
#define FW_NEXT 0
#define FW_SKIP_MASK 0x1FFFFFFF
#define FW_SET_DEFAULT 0x40000000
#define FW_DEFAULT_DROP 0x20000000
#define FW_NEXT_PASS(n) (FW_SET_DEFAULT + (int32_t)(n))
#define FW_NEXT_DROP(n) (FW_SET_DEFAULT + FW_DEFAULT_DROP + (int32_t)(n))
#define FW_STOP 0x1FFFFFFF
#define FW_PASS 0x5FFFFFFF
#define FW_DROP 0x7FFFFFFF
#define FW_ERROR (-1)

/* Stage flags (OR-ed into the filter flags: 0x01-0x80 to bits 6-13, 0x100 to bit 16). */
#define FW_STAGE_WHOLE 0x001u      /* fragments are reassembled before the run */
#define FW_STAGE_LENGTH 0x002u     /* a procedure may change the packet's length */
#define FW_STAGE_EVERY_FRAG 0x004u /* the run covers every fragment */
#define FW_STAGE_PORTS 0x008u      /* transport fields of every protocol */
#define FW_STAGE_TCP_HEADER 0x010u
#define FW_STAGE_ICMP_HEADER 0x020u
#define FW_STAGE_NAT 0x040u     /* translates addresses: runs first */
#define FW_STAGE_HEADERS 0x080u /* rewrites headers */
#define FW_STAGE_INSIDE_PARENT 0x100u

/* A callback argument: reference count and size, then the data, whose first
 * word is the stage through which the engine calls the procedure. */
typedef struct fw_cb_arg {
    ki_atomic_t refs;
    uint32_t size;
} fw_cb_arg_t;

struct fw_run_ctx;
struct fw_load_ctx;

typedef struct fw_stage {
    int32_t (*process)(void* data, struct fw_run_ctx* ctx, uint32_t pos);
    void (*delete_cb_arg)(fw_cb_arg_t* arg);
    /* The selector callback of the lookup, when the stage has one: 1 or more
     * a new lookup state, 0 no match, -1 no match and no cache entry, -3 no
     * cache entry, other values go on. */
    int (*sel_cb)(void* data, pcap_head_t* pkt, const uint8_t* ip, const _kpair_sel* sel, uint32_t* state,
                  const _kpair_sel* prev);
    const char* name;
    uint32_t flags;
} fw_stage_t;

static inline void* fw_arg_data(fw_cb_arg_t* a) { return a + 1; }
static inline const fw_stage_t* fw_arg_stage(fw_cb_arg_t* a) { return *(const fw_stage_t* const*)fw_arg_data(a); }

typedef struct fw_proc_info {
    const char* name;
    const char* help;
    /* Binds the procedure to one filter: a new argument, or none (options refused). */
    fw_cb_arg_t* (*new_cb_arg)(struct fw_load_ctx* ctx, const char* options, _krange_sel* sel, _krange_sel* sel2);
    int (*init_settings)(void);
    void (*fini_settings)(void);
    /* Applies a settings text: none, or the failure text. */
    const char* (*set_settings)(const char* text);
} fw_proc_info_t;

typedef struct fw_module {
    struct fw_module* next;
    const char* name;
    uint32_t count;
    const fw_proc_info_t* const* procs;
} fw_module_t;

/* A request to bind another procedure after the one being bound. */
typedef struct fw_aux_request {
    struct fw_aux_request* next;
    const char* name;
    uint32_t name_len; /* characters of name to use */
    uint32_t params_len;
    char params[];
} fw_aux_request_t;

typedef struct fw_load_ctx {
    const fw_proc_info_t* proc;
    _krange_sel* new_sel; /* replacement blocks: the second directly behind the first's ranges */
    fw_aux_request_t* aux;
    nat_ranges_t** nat;
    const char* filter_name;
    uint32_t filter_name_len;
} fw_load_ctx_t;

/* Connection requests of a run (made by the connection services of the
 * firewall procedures; turned into dynamic filters when the run ends). */
typedef struct fw_repl_entry {
    struct fw_repl_entry* next;
    fw_cb_arg_t* arg;
    uint32_t pos;
} fw_repl_entry_t;

typedef struct fw_conn_request {
    uint8_t used;
    uint8_t attach;
    uint8_t lock;
    uint32_t ttl;          /* all ones: no time-out */
    _sel_range sel[4];     /* first pair (remote, local), second pair */
    fw_repl_entry_t* repl; /* newest first */
} fw_conn_request_t;

#define FW_CONN_SLOTS 16

typedef struct fw_run_ctx {
    pcap_head_t* pkt;
    _kpair_sel* sel;   /* the packet's current selector (translating stages rewrite it) */
    _kpair_sel* inner; /* the quoted packet's selector of an ICMP error, or none */
    fw_conn_request_t req[FW_CONN_SLOTS];
    uint32_t log_threshold; /* a message of level L is logged when the threshold is at most L */
    uint32_t default_pass;  /* the current default action: 1 pass, 0 drop */
    uint32_t scratch;       /* procedure scratch flags */
    _kpair_sel orig_sel;    /* the selector as the run began */
    uint32_t form;
    uint32_t pos; /* list index of the procedure now running */
    const char* stage_name;
    const void* in_sa; /* inbound SA context, handed on to log events */
    filt_t* filt;
} fw_run_ctx_t;

/* Scratch flags of the guarding procedures. */
#define FW_SCRATCH_MATCHED 0x1u
#define FW_SCRATCH_SWITCHED 0x2u

/* ---- registry and binding ---- */
/* Puts the module at the head of the list (at start only) and returns it. */
fw_module_t* fw_register_module(fw_module_t* module);
/* The registered modules, newest first. */
fw_module_t* fw_modules(void);
/* Binds a named procedure for a static filter being loaded: its argument (a
 * reference), or none when no module has the name or the options were
 * refused (both reported to the daemon while the system log level is not 0).
 * *sel is replaced by a replacement block the procedure made; *aux receives
 * its request for another procedure or none. */
fw_cb_arg_t* fw_bind_procedure(const char* filter_name, uint32_t filter_name_len, const char* proc, const char* options,
                               _krange_sel** sel, fw_aux_request_t** aux, nat_ranges_t** nat);
/* Drops a reference; at 0 the stage's delete operation frees the argument. */
void fw_release_cb_arg(fw_cb_arg_t* arg);
static inline void fw_retain_cb_arg(fw_cb_arg_t* arg) { KI_ATOMIC_INC(&arg->refs); }
void fw_free_aux_request(fw_aux_request_t* req);

/* ---- the run ---- */
/* Runs the filter's procedures on a packet: PASS, DROP, STOP or ERROR.
 * *stage_out receives the deciding stage's name (not written otherwise). */
int32_t mrv_fwrun(filt_t* f, pcap_head_t* pkt, _kpair_sel* sel, int inner_present, _kpair_sel* inner, const void* in_sa,
                  const char** stage_out);
/* The connection requests of a run: turned into dynamic filters (0 when a
 * creation failed), or all dropped. */
int fw_conn_create_requested(fw_run_ctx_t* ctx);
void fw_conn_drop_requests(fw_run_ctx_t* ctx);
/* The match convention of the guarding procedures. */
int32_t fw_guard_matched(fw_run_ctx_t* ctx);
int32_t fw_guard_unmatched(fw_run_ctx_t* ctx);

/* ---- services for procedures ---- */
fw_cb_arg_t* fw_alloc_static_arg(fw_load_ctx_t* ctx, uint32_t size);
void fw_free_cb_arg(fw_cb_arg_t* arg, uint32_t size);
void _fw_log_message(int level, fw_load_ctx_t* ctx, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void _cb_arg_log_message(int level, fw_run_ctx_t* ctx, unsigned alloc_context, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
/* Tests: every binding message (kind 0, with the procedure's name) and run
 * message (kind 1, with the stage's name) is also handed here while set. */
typedef void (*fw_message_tap_fn)(int kind, int level, const char* who, const char* text);
void fw_set_message_tap(fw_message_tap_fn fn);
/* One allocation replacing both selector blocks; 0 on failure (logged). */
int new_cb_request_selectors(fw_load_ctx_t* ctx, uint32_t split1, uint32_t count1, uint32_t split2, uint32_t count2,
                             _krange_sel** out1, _krange_sel** out2);
/* A request to bind another procedure: its parameters area (filled by the caller), or none. */
char* new_cb_request_aux_fw(fw_load_ctx_t* ctx, const char* name, uint32_t name_len, uint32_t params_len);
/* Adds low..high to the filter's NAT ARP set (nothing when high < low); 0 when memory is short. */
int new_cb_add_nat_arp_range(fw_load_ctx_t* ctx, uint32_t low, uint32_t high);
int is_filt_action_drop(const fw_run_ctx_t* ctx);
filt_t* fw_proc_filter(const fw_run_ctx_t* ctx);

/* The six default arguments (with one more reference) and their release. */
fw_cb_arg_t* fw_get_default_pass_arg(void);
fw_cb_arg_t* fw_get_default_drop_arg(void);
fw_cb_arg_t* fw_get_default_next_arg(void);
fw_cb_arg_t* fw_get_default_next_pass_arg(void);
fw_cb_arg_t* fw_get_default_next_drop_arg(void);
fw_cb_arg_t* fw_get_default_stop_arg(void);
void fw_release_default_arg(fw_cb_arg_t* arg);

/* ---- start and stop ---- */
int mrv_fwrun_init(void);
void mrv_fwrun_fini(void);
/* The procedure modules of the system (main, legacy), with their settings starts. */
int fw_module_init(void);
void fw_module_fini(void);

#ifdef __cplusplus
}
#endif

#endif
