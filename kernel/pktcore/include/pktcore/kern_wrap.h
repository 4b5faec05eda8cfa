/* The kernel's end of the module link: exposed procedure modules, required
 * daemon modules, call dispatch, the one daemon channel and posting to it. */
#ifndef PKTCORE_KERN_WRAP_H
#define PKTCORE_KERN_WRAP_H

#include "pktcore/kapi_drv_base.h"
#include "pktcore/klog.h"
#include "pktcore/mod_serial.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A kernel procedure: reads its input from offset 12, writes its answer from
 * offset 4 and sets the answer length; nonzero on success. */
typedef int (*kern_proc_fn)(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* proc);
#define KERN_PROC(fn) ((mrv_proc_fn)(fn))

static inline uint32_t kapi_ask_in_len(const uint8_t* b) { return ki_load_le32(b + 4); }
static inline uint32_t kapi_ask_capacity(const uint8_t* b) { return ki_load_le32(b + 8); }
static inline uint8_t* kapi_ask_input(uint8_t* b) { return b + 12; }
static inline uint8_t* kapi_ask_answer(uint8_t* b) { return b + 4; }
/* The answer area: output capacity + 8 bytes from offset 4. */
static inline uint32_t kapi_ask_answer_room(const uint8_t* b) { return kapi_ask_capacity(b) + 8; }
static inline void kapi_ask_set_answer_len(uint8_t* b, uint32_t n) { ki_store_le32(b, n); }

int kern_wrap_init(void (*disconnected)(void), void (*connected)(void));
void kern_wrap_fini(void);
int _kern_wrap_init(void);
void _kern_wrap_fini(void);
int kern_wrap_expose_module(const exported_module_t* module);
void kern_wrap_require_module(required_module_t* module);
const exported_modules_t* kern_wrap_exported_modules(void);

int _kern_wrap_post_to_daemon(required_module_t* m, uint32_t pos, kapi_msg_t* msg, int forced);
int _kern_wrap_post_to_user(kapi_channel_t* ch, required_module_t* m, uint32_t pos, kapi_msg_t* msg, int forced);
int _kern_wrap_prepare_event_for_user(kapi_channel_t* ch, required_module_t* m, uint32_t pos, kapi_prep_event_t* ev);
int _kern_wrap_prepare_event_for_daemon(required_module_t* m, uint32_t pos, kapi_prep_event_t* ev);
void _kern_wrap_add_event_for_user(kapi_channel_t* ch, required_module_t* m, uint32_t pos, kapi_prep_event_t* ev);
int _kern_wrap_try_add_event_for_daemon(required_module_t* m, uint32_t pos, kapi_prep_event_t* ev);
void kern_wrap_add_prepared_event_for_user(kapi_channel_t* ch, kapi_prep_event_t* ev);
int kern_wrap_try_add_prepared_event_for_daemon(kapi_prep_event_t* ev);
int kern_wrap_try_readd_event_for_user(kapi_channel_t* ch, kapi_prep_event_t* ev);
int kern_wrap_try_readd_event_for_daemon(kapi_prep_event_t* ev);
int kern_wrap_try_remove_event_from_user(kapi_channel_t* ch, kapi_prep_event_t* ev, kapi_removal_cb rm);
int kern_wrap_try_remove_event_from_daemon(kapi_prep_event_t* ev, kapi_removal_cb rm);
int kern_wrap_try_add_removed_event(required_module_t* m, uint32_t pos, kapi_channel_t* ch, kapi_prep_event_t* ev,
                                    kapi_removal_cb rm);
/* 1 while a daemon channel is attached. */
int kern_wrap_daemon_attached(void);

/* The daemon modules the kernel posts to (slot order 0..5). */
extern required_module_t app_wrap_required;
extern required_module_t sa_app_required;
extern required_module_t fwrap_required;
extern required_module_t disp_in_log_required;
extern required_module_t disp_out_log_required;
extern required_module_t pcap_wrap_required;

/* The log settings: bits 0-6 the level, bit 7 verbose mode. */
extern unsigned char ksystem_log_level;
extern uint32_t _k_is_verbose_mode;
int mrv_klog_init(void);
void mrv_klog_fini(void);

#ifdef __cplusplus
}
#endif

#endif
