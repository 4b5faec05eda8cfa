/* The two crypto commands of the device: open (0xC00C6FA0) and close
 * (0xC00C6FA1) a kernel algorithm instance. Buffer: u32 input length N,
 * u32 output capacity C, N bytes of data; the reply (u32 length R, R bytes)
 * is copied back over its start. */
#include "cpm_internal.h"
#include "ki/ki_byteorder.h"
#include "pktcore/cp_template.h"

static uint64_t rd64(const uint8_t* p) { return (uint64_t)ki_load_le32(p) | (uint64_t)ki_load_le32(p + 4) << 32; }

/* Open: data = descriptor (124), five entry slots and the owner slot (8
 * bytes each), serialised template. Reply: u32 status, u16 flags, u64 handle. */
static int CP_K2U_Open(uint8_t* buf) {
    uint32_t n = ki_load_le32(buf);
    const uint8_t* data = buf + 8;
    CP_Log_k_(3, "CP_K2U_Open 0x%x, %d, 0x%x, 0x%x, %d\n", 0u, (int)n, 0u, 0u, (int)n);
    CP_ATTRIBUTE* tmpl = NULL;
    uint32_t count = 0, tlen = n - CP_K2U_OPEN_FIXED;
    int status = DeSerializeTemplate(data + CP_K2U_OPEN_FIXED, &tlen, &tmpl, &count);
    CP_KALG* alg = NULL;
    if (status == CP_OK && !(alg = _ki_kzalloc(sizeof *alg, 1))) status = CP_NO_MEMORY;
    if (status == CP_OK) {
        cp_alg_info_decode(&alg->info, data);
        const cp_builtin_alg_t* own = cp_builtin_find(alg->info.Id);
        if (own) {
            alg->fn = own->fn;
            alg->info.Flags |= CP_FLAG_MULTICORE;
        } else {
            uint64_t slots[6];
            for (int i = 0; i < 6; i++) slots[i] = rd64(data + CP_ALG_INFO_SIZE + 8 * i);
            if (!cpm_resolve_entries(slots, &alg->fn, &alg->plugin)) {
                CP_Log_k_(0, "CP_K2U_Open: entry points of %s are not those of a loaded plugin\n", alg->info.Name);
                status = CP_BAD_PARAMS;
            }
        }
    }
    if (status == CP_OK) {
        status = CP_InitAlg(alg, tmpl, count);
        if (status != CP_OK && alg->plugin) cpm_plugin_release(alg->plugin);
    }
    FreeTemplate(tmpl);
    if (status == CP_OK && !cpm_instance_add(alg)) {
        CP_Close(alg);
        alg = NULL;
        status = CP_NO_MEMORY;
    } else if (status != CP_OK && alg) {
        _ki_kfree(alg);
        alg = NULL;
    }
    /* Reply: u32 status, u16 flags, u32 handle low, u32 handle high (packed). */
    uint8_t* r = buf + 4;
    Serialize1(r, (uint32_t)status);
    uint16_t flags = alg ? (uint16_t)alg->info.Flags : 0;
    r[4] = (uint8_t)flags;
    r[5] = (uint8_t)(flags >> 8);
    Serialize2(r + 6, alg ? (uint32_t)alg->handle : 0, alg ? (uint32_t)(alg->handle >> 32) : 0);
    Serialize1(buf, CP_K2U_OPEN_REPLY);
    if (status == CP_OK) {
        CP_Log_k_(3, "handle=0x%0x\n", (unsigned)alg->handle);
        CP_Log_k_(3, "CP_K2U_Open: OK\n");
    }
    return status;
}

static int CP_K2U_Close(uint8_t* buf) {
    CP_Log_k_(3, "CP_K2U_Close\n");
    int status = cpm_instance_close_user(rd64(buf + 8));
    Serialize1(buf + 4, (uint32_t)status);
    Serialize1(buf, 4);
    if (status == CP_OK) CP_Log_k_(3, "CP_K2U_Close: OK\n");
    return status;
}

int cpm_drv_process_command(unsigned int cmd, uint8_t* buf) {
    switch (cmd) {
        case CP_K2U_OPEN: return CP_K2U_Open(buf) == CP_OK;
        case CP_K2U_CLOSE: return CP_K2U_Close(buf) == CP_OK;
        default: return 0;
    }
}

long kapi_drv_cp_process_command(unsigned int cmd, unsigned long arg) {
    uint32_t fixed, reply;
    if (cmd == CP_K2U_OPEN) {
        fixed = CP_K2U_OPEN_FIXED;
        reply = 4 + CP_K2U_OPEN_REPLY;
    } else if (cmd == CP_K2U_CLOSE) {
        fixed = 8;
        reply = 4 + 4;
    } else {
        return -1;
    }
    uint8_t head[8];
    void* ubuf = (void*)arg;
    if (ki_copy_from_user(head, ubuf, sizeof head)) return -1;
    uint32_t n = ki_load_le32(head), c = ki_load_le32(head + 4);
    if (n > c || n < fixed || reply > 8u + c || c > (1u << 20)) return -1;
    uint8_t* buf = _ki_kzalloc(8u + c, 1);
    if (!buf) return -1;
    long rc = -1;
    ki_memcpy(buf, head, sizeof head);
    if (ki_copy_from_user(buf + 8, (uint8_t*)ubuf + 8, n) == 0 && cpm_drv_process_command(cmd, buf)) {
        uint32_t r = ki_load_le32(buf);
        rc = ki_copy_to_user(ubuf, buf, 4 + r) ? -1 : 0;
    }
    ki_memset(buf, 0, 8u + c); /* key bytes */
    _ki_kfree(buf);
    return rc;
}
