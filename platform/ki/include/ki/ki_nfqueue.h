/* The NFQUEUE capture back end for real traffic: iptables rules queue IPv4
 * at the earliest PREROUTING and the latest POSTROUTING place (and FORWARD)
 * to one queue; each queued packet runs through the registered hooks. ARP
 * is read from an AF_PACKET socket. Packets the module makes or re-sends
 * leave through raw sockets with a mark that the rules skip. */
#ifndef KI_KI_NFQUEUE_H
#define KI_KI_NFQUEUE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ki_nfq_config {
    uint16_t queue_num;
    uint32_t mark;   /* nonzero; packets carrying it are not queued */
    int forward;     /* queue FORWARD too (the bridge and forward hooks) */
    int arp;         /* read ARP from AF_PACKET */
} ki_nfq_config_t;

/* Installs the rules, opens the queue and starts reading: 0, or -1 with a
 * message in err (anything done is undone). */
int ki_nfq_start(const ki_nfq_config_t* cfg, char* err, size_t errlen);
/* Removes exactly the rules it installed and stops reading; packets still
 * held by the module can be handed back until ki_nfq_stop. */
void ki_nfq_quiesce(void);
/* Closes the queue and the sockets (held packets the kernel drops). */
void ki_nfq_stop(void);

/* The rules it installs: raw PREROUTING (first), mangle POSTROUTING and
 * mangle FORWARD (last), each of at most that many words. */
#define KI_NFQ_RULES 3
#define KI_NFQ_RULE_WORDS 24

#ifdef __cplusplus
}
#endif

#endif
