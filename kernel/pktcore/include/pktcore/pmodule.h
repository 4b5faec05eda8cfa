/* The protocol modules (AH, ESP, IPComp): one constant record of operations
 * each, which the SA database and the dispatcher call without knowing the
 * protocol, and the import of the serialized SA contexts the daemon sends. */
#ifndef PKTCORE_PMODULE_H
#define PKTCORE_PMODULE_H

#include <stdint.h>

#include "pktcore/pcap_data.h"
#include "pktcore/sadb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Transform verdicts of encapsulate and decapsulate. */
enum {
    SA_V_DONE = 0,
    SA_V_NO_MEMORY = 1,  /* dropped: memory or a general failure */
    SA_V_HARD_LIMIT = 2, /* dropped: hard traffic or key-usage limit */
    SA_V_SOFT_LIMIT = 3, /* done; a soft traffic or key-usage limit was crossed */
    SA_V_ALG_FAILED = 4,
    SA_V_MALFORMED = 5,
    SA_V_REPLAY = 6, /* status block: the packet's number, the window's top */
    SA_V_ICV_MISMATCH = 7,
    SA_V_WEAK_KEY = 8,
    SA_V_AH_LENGTH = 9,
    SA_V_SEQ_EXHAUSTED = 10,
    SA_V_SEQ_SOFT = 11 /* done; the sequence number crossed its soft threshold */
};

typedef struct pmodule {
    const char* name;
    uint32_t proto; /* low byte the IP protocol; IPComp also sets bit 16 */
    /* Reads one serialized context from *pos (advanced) up to end; the new
     * context, or none (nothing left behind). inbound: 1 for kind 0. */
    in_out_context_t* (*import_ctx)(int inbound, const uint8_t** pos, const uint8_t* end);
    /* Frees everything the import made, the allocation from its true start. */
    void (*free_ctx)(in_out_context_t* ctx);
    int (*init)(void);
    void (*fini)(void);
    /* The SPI of an inbound packet from its protocol header, as the database stores SPIs. */
    uint32_t (*get_spi)(const uint8_t* hdr);
    /* The length after encapsulation of a packet of len bytes; *fixed (when
     * given) the fixed overhead. */
    uint32_t (*encap_size)(uint32_t udp_len, uint32_t len, const in_out_context_t* ctx, uint32_t* fixed);
    /* Protects the packet named by ref in place. *status in: non-zero when the
     * caller rebuilds the IP header checksum itself; out: the reason of a
     * failure or a notice. A verdict. */
    int (*encapsulate)(pcap_data_t** ref, uint32_t udp_len, in_out_context_t* ctx, uint32_t* status);
    /* Removes the protection in place; status is two words. A verdict. */
    int (*decapsulate)(pcap_data_t** ref, uint32_t udp_len, in_out_context_t* ctx, uint32_t status[2]);
    /* Checks and normalises the protocol data and takes a reference on each
     * algorithm instance it names: 1 accept, 0 refuse (nothing held then). */
    int (*open_ctx)(in_out_context_t* ctx);
    /* Releases what open_ctx made besides the instance references. */
    void (*close_ctx)(in_out_context_t* ctx);
    /* Drops the context's references on its algorithm instances and clears them. */
    void (*close_crypto)(in_out_context_t* ctx);
} pmodule_t;

extern const pmodule_t ah_pmodule;
extern const pmodule_t esp_pmodule;
extern const pmodule_t pcp_pmodule;
/* AH, ESP, IPComp: the position is the protocol index of the SA database. */
extern const pmodule_t* const _mrv_pmodule_tab[SA_PROTO_COUNT];

/* Starts AH, ESP and IPComp in that order (stopping the started ones in
 * reverse when one fails): 1 or 0. Stops them IPComp, ESP, AH. */
int mrv_pmodules_init(void);
void mrv_pmodules_fini(void);

/* ---- import of serialized contexts (every module imports the same form) ---- */

/* The protocol tail a module reads after the common fields. */
typedef enum sa_tail_kind { SA_TAIL_AH, SA_TAIL_ESP, SA_TAIL_PCP } sa_tail_kind_t;
/* Imports an inbound or outbound context with its pair, group and IKE SA
 * record. None on any fault: too few bytes for a field or a skip, kind bits
 * that do not match the direction, a replay window size that disagrees with
 * the replay mode or is not a power of two and a multiple of 32, a log level
 * above 3, no name, selectors that an inbound context lacks or an outbound
 * one carries, more ranges than bytes, an address mode without icfg address
 * or without tunnel mode, no memory. */
in_out_context_t* import_in_out_context(sa_tail_kind_t tail, int inbound, const uint8_t** pos, const uint8_t* end);
void free_imported_in_out_context(in_out_context_t* ctx);
/* The delayed-delete form (96 bytes). */
#define SA_DEL_CONTEXT_SIZE 96u
del_context_t* import_del_context(const uint8_t** pos, const uint8_t* end);
void free_imported_del_context(del_context_t* ctx);
void free_imported_ike_sa(ike_sa_t* ike);
/* The modules' own import and release operations. */
in_out_context_t* import_ah_context(int inbound, const uint8_t** pos, const uint8_t* end);
in_out_context_t* import_esp_context(int inbound, const uint8_t** pos, const uint8_t* end);
in_out_context_t* import_pcp_context(int inbound, const uint8_t** pos, const uint8_t* end);
void free_imported_ah_context(in_out_context_t* ctx);
void free_imported_esp_context(in_out_context_t* ctx);
void free_imported_pcp_context(in_out_context_t* ctx);

#ifdef __cplusplus
}
#endif

#endif
