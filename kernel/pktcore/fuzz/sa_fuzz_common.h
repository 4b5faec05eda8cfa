/* What the SA fuzz targets share: the module loaded once, instances of the
 * module's own algorithms, and SA contexts written as the daemon writes them. */
#ifndef PKTCORE_SA_FUZZ_COMMON_H
#define PKTCORE_SA_FUZZ_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "ki/ki_inject.h"
#include "pktcore/cp_kernel.h"
#include "pktcore/cp_template.h"
#include "pktcore/pktcore.h"
#include "pktcore/sadb.h"

static inline void sa_fuzz_quiet(int level, const char* text, void* arg) {
    (void)level;
    (void)text;
    (void)arg;
}

/* Opens one of the module's own algorithms (NULL, deflate, LZS) for several
 * CPUs: its handle, 0 on failure. The first three opened after load are
 * 0x100001, 0x100002 and 0x100003 (what the seeds name). */
static inline uint64_t sa_fuzz_open_builtin(uint32_t id) {
    uint8_t buf[8 + 172 + 16 + 16] = {0};
    CP_ATTRIBUTE a = {CP_ATTR_KEY, CP_ATTR_FLAG_MULTICORE, NULL, 0, 0, 0};
    uint32_t t = GetTemplateSizeWithAlignment(&a, 1, 8);
    Serialize2(buf, 172 + t, sizeof buf - 8);
    CP_ALG_INFO info = {0};
    info.Id = id;
    info.Type = id == CP_ALG_NULL ? CP_TYPE_CIPHER : CP_TYPE_COMPRESSION;
    cp_alg_info_encode(buf + 8, &info);
    uint32_t cap = t;
    if (SerializeTemplate(buf + 180, &cap, &a, 1) != CP_OK) return 0;
    if (cpm_drv_process_command(CP_K2U_OPEN, buf) != 1) return 0;
    return ki_load_le32(buf + 10) | (uint64_t)ki_load_le32(buf + 14) << 32;
}

static inline int sa_fuzz_load(void) {
    ki_set_log_sink(sa_fuzz_quiet, NULL);
    pktcore_param_set("threads_mask", "1");
    ki_inject_start();
    return init_module() == 0;
}

/* An SA context request: protocol character, kind, then the context. */
typedef struct sa_writer {
    uint8_t b[512];
    uint32_t n;
} sa_writer_t;

static inline void w8(sa_writer_t* w, uint8_t v) { w->b[w->n++] = v; }
static inline void w16(sa_writer_t* w, uint16_t v) {
    ki_store_le16(w->b + w->n, v);
    w->n += 2;
}
static inline void w32(sa_writer_t* w, uint32_t v) {
    ki_store_le32(w->b + w->n, v);
    w->n += 4;
}
static inline void w64(sa_writer_t* w, uint64_t v) {
    w32(w, (uint32_t)v);
    w32(w, (uint32_t)(v >> 32));
}

/* A context of protocol proto ('2', '3', 'l') under IKE SA reference ike;
 * an inbound one allows every range. Handles a (cipher or compressor) and b
 * (integrity). */
static inline void sa_fuzz_context(sa_writer_t* w, char proto, int inbound, uint32_t flags, uint32_t window,
                                   uint32_t idx, uint32_t spi, uint64_t ike, uint16_t block, uint16_t iv, uint16_t icv,
                                   uint64_t a, uint64_t b) {
    w->n = 0;
    w8(w, (uint8_t)proto);
    w8(w, inbound ? 0 : 1);
    if (proto != 'l') w32(w, window);
    w32(w, flags);
    w32(w, idx);
    w32(w, spi);
    w32(w, 0);
    w64(w, ike);
    w32(w, 0x010200C0);
    w16(w, 0);
    w32(w, 0);
    w32(w, 0);
    w64(w, 0);
    w64(w, 0);
    w8(w, 0);
    w8(w, 1);
    w32(w, 4);
    w32(w, 0x7A7A7A7A);
    for (int i = 0; i < 20; i++) w8(w, 0);
    w8(w, 0);
    w16(w, 0);
    w32(w, 0);
    w32(w, 0);
    w32(w, 0);
    w32(w, 0);
    w8(w, inbound ? 1 : 0);
    if (inbound) {
        w32(w, 2);
        w32(w, 1);
        for (int r = 0; r < 2; r++) {
            w32(w, 0);
            w32(w, 0);
            w32(w, 0xFFFFFFFFu);
            w32(w, 0xFFFFFFFFu);
        }
    }
    if (proto == '2') {
        w16(w, block);
        w16(w, iv);
        w16(w, icv);
        w64(w, a);
        w64(w, b);
    } else if (proto == '3') {
        w16(w, icv);
        w64(w, b);
    } else {
        w64(w, a);
    }
}

/* An inbound context under reference 0x100 + idx. */
static inline void sa_fuzz_inbound(sa_writer_t* w, char proto, uint32_t flags, uint32_t window, uint32_t idx,
                                   uint32_t spi, uint16_t block, uint16_t iv, uint16_t icv, uint64_t a, uint64_t b) {
    sa_fuzz_context(w, proto, 1, flags, window, idx, spi, 0x100 + idx, block, iv, icv, a, b);
}

#endif
