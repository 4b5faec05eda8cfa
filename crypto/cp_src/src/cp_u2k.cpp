// Instances inside the packet module, over its device (open 0xC00C6FA0,
// close 0xC00C6FA1).
#include <cstring>
#include <vector>

#include "cp/cryptofront.h"
#include "pktcore/cp_template.h"

namespace {
constexpr unsigned long kOpen = 0xC00C6FA0u;
constexpr unsigned long kClose = 0xC00C6FA1u;
}  // namespace

extern "C" {

int CP_U2K_Open(CP_ALG_INSTANCE* inst, const CP_ATTRIBUTE* tmpl, uint32_t count) {
    int fd = -1;
    CP_Conf_GetCPMDevHandle(&fd);
    if (fd < 0) {
        CP_Log(0, "CP_U2K_Open: no CPM driver opened.");
        return CP_CANT_OPEN_DRIVER;
    }
    uint32_t t = 0;
    if (tmpl && count) {
        t = GetTemplateSizeWithAlignment(tmpl, count, CP_TEMPLATE_ALIGN);
        if (t == 0) {
            CP_Log(0, "CP_U2K_Open: GetTemplateSizeWithAlignment, unsupported attribute type");
            return CP_INTERNAL_ERROR;
        }
    }
    std::vector<uint8_t> buf(std::max<size_t>(180 + t, 18), 0);
    Serialize2(buf.data(), 172 + t, 172 + t);
    cp_alg_info_encode(buf.data() + 8, &inst->info);
    const bool ids = inst->info.Flags & CP_FLAG_IN_MODULE;
    for (int i = 0; i < 6; i++) {
        uint64_t v = ids ? inst->slots.id[i] : 0;
        Serialize2(buf.data() + 8 + CP_ALG_INFO_SIZE + 8 * i, (uint32_t)v, (uint32_t)(v >> 32));
    }
    if (t) {
        uint32_t cap = t;
        int rc = SerializeTemplate(buf.data() + 180, &cap, tmpl, count);
        if (rc != CP_OK) return rc;
    }
    int rc = CP_AppAskKernel(fd, kOpen, buf.data());
    // Key bytes leave the buffer before anything else happens.
    uint32_t answer_len = 0, status = 0, lo = 0, hi = 0;
    DeSerialize2(buf.data(), &answer_len, &status);
    uint16_t flags = (uint16_t)(buf[8] | buf[9] << 8);
    DeSerialize2(buf.data() + 10, &lo, &hi);
    memset(buf.data(), 0, buf.size());
    if (rc != CP_OK) {
        CP_Log(0, "CP_U2K_Open: CP_AppAskKernel failed, error: %d", rc);
        return rc;
    }
    if (answer_len != 14) {
        CP_Log(0, "CP_U2K_Open: CP_AppAskKernel failed, wrong data size");
        return CP_INTERNAL_ERROR;
    }
    inst->khandle = lo | (uint64_t)hi << 32;
    inst->info.Flags = (inst->info.Flags & ~(uint32_t)CP_FLAG_MULTICORE) | (flags & CP_FLAG_MULTICORE);
    if (status != CP_OK) CP_Log(3, "CP_U2K_Open: CP_AppAskKernel return status: %d", (int)status);
    return (int)status;
}

int CP_U2K_Close(CP_ALG_INSTANCE* inst) {
    CP_Log(3, "CP_U2K_Close");
    int fd = -1;
    CP_Conf_GetCPMDevHandle(&fd);
    if (fd < 0) {
        CP_Log(0, "CP_U2K_Close: no CPM driver opened.");
        return CP_CANT_OPEN_DRIVER;
    }
    uint8_t block[16];
    Serialize4(block, 8, 8, (uint32_t)inst->khandle, (uint32_t)(inst->khandle >> 32));
    int rc = CP_AppAskKernel(fd, kClose, block);
    if (rc != CP_OK) return rc;
    uint32_t status;
    DeSerialize1(block + 4, &status);
    if (status == CP_OK) CP_Log(3, "CP_U2K_Close: OK");
    return (int)status;
}

}  // extern "C"
