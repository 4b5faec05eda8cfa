/* The packet module's entry points: parameters, load and unload, and the
 * ordered subsystem tables. */
#ifndef PKTCORE_PKTCORE_H
#define PKTCORE_PKTCORE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sets one module parameter from its text, as insmod passes name=value:
 * 0, or -2 unknown name, -22 bad value, -28 text too long. */
int pktcore_param_set(const char* name, const char* value);
/* Back to the defaults (a fresh load). */
void pktcore_params_reset(void);
/* Parameter i as modinfo shows it: its name, its type ("string" or "uint")
 * and its help text; none past the last. */
typedef struct pktcore_param_info {
    const char* name;
    const char* type;
    const char* help;
} pktcore_param_info_t;
const pktcore_param_info_t* pktcore_param_info(size_t i);

uint32_t pkt_core_param_pkt_queue(void);
uint32_t pkt_core_param_pkt_queue_order(void);
uint32_t pkt_core_param_pcap_defcfg(void);
uint32_t pkt_core_param_filth_max_count(void);
uint32_t pkt_core_param_filth_line_size(void);
uint32_t pkt_core_param_diffserv(void);
uint32_t pkt_core_param_log_mask(void);
const char* pkt_core_param_features(void);
const char* pkt_core_param_threads_mask(void);
extern unsigned char pkt_core_param_var_diffserv;

typedef struct pkt_core_params_t {
    uint32_t default_policy; /* 0 drop all, 1 drop all but DHCP, 2 pass */
    uint32_t filth_max_count;
    uint32_t filth_line_size;
    uint32_t diffserv;
    const char* features;
} pkt_core_params_t;

extern pkt_core_params_t _pkt_core_params;
extern pkt_core_params_t g_pktcore_init_params;

int init_module(void);
void cleanup_module(void);
int pcap_wrap_init(void);
void pcap_wrap_fini(void);
int mrv_kern_init(pkt_core_params_t* params);
void mrv_kern_fini(void);
int kmain_init(void);
void kmain_fini(void);
/* The version text; the result is its length + 1, or the size when cut. */
size_t kmain_snpritf_drv_ver_(char* buf, size_t size, const pkt_core_params_t* params);

typedef struct kern_subsystem_t {
    int (*start)(void);
    void (*stop)(void);
} kern_subsystem_t;
#define KERN_SUBSYSTEMS1_COUNT 5
#define KERN_SUBSYSTEMS2_COUNT 10
extern kern_subsystem_t kern_subsystems1[KERN_SUBSYSTEMS1_COUNT];
extern kern_subsystem_t kern_subsystems2[KERN_SUBSYSTEMS2_COUNT];
/* The default-policy and interface-table starts that follow the tables. */
typedef struct kern_policy_steps_t {
    int (*ldef_init_policy)(uint32_t policy);
    int (*niid_init)(int all_interfaces);
    void (*niid_fini)(void);
} kern_policy_steps_t;
extern kern_policy_steps_t kern_policy_steps;

struct ki_skb;

/* Packet rings (slots per ring from pkt_queue). */
#define PKTCORE_RING_COUNT 8
int process_threads_init(void);
void pcap_stop_threads(void);
/* Stops the workers only (they drain the rings); the rings stay. */
void pcap_stop_workers(void);
uint32_t pcap_ring_slots(void);
/* Nonzero when the ring the captured packet would go to (its flow's
 * worker's, by its precedence) might overflow if it and the packets of
 * `hands` other capturing threads came now: it holds packets and has no
 * more than `hands` free slots. An empty ring always takes one; rings
 * without slots count as never full (every packet there is an overflow). */
int pcap_ring_busy(const struct ki_skb* skb, unsigned hands);

#ifdef __cplusplus
}
#endif

#endif
