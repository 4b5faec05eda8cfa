// Instances inside the packet module, over its device (open 0xC00C6FA0,
// close 0xC00C6FA1).
#include <cstring>
#include <vector>

#include "cp/cryptofront.h"
#include "pktcore/cp_template.h"

namespace {
constexpr unsigned long kOpen = 0xC00C6FA0u;
constexpr unsigned long kClose = 0xC00C6FA1u;

// An open waiting for CP_U2K_Flush: its instance and its request, key bytes included.
struct Deferred {
    CP_ALG_INSTANCE* inst;
    std::vector<uint8_t> buf;
};
// This thread's deferred opens; null while opens go at once.
thread_local std::vector<Deferred>* t_deferred = nullptr;

int cpmDevice() {
    int fd = -1;
    CP_Conf_GetCPMDevHandle(&fd);
    return fd;
}

// The open request of an instance into buf; CP_OK or the template's error.
int openRequest(const CP_ALG_INSTANCE* inst, const CP_ATTRIBUTE* tmpl, uint32_t count, std::vector<uint8_t>& buf) {
    uint32_t t = 0;
    if (tmpl && count) {
        t = GetTemplateSizeWithAlignment(tmpl, count, CP_TEMPLATE_ALIGN);
        if (t == 0) {
            CP_Log(0, "CP_U2K_Open: GetTemplateSizeWithAlignment, unsupported attribute type");
            return CP_INTERNAL_ERROR;
        }
    }
    buf.assign(std::max<size_t>(180 + t, 18), 0);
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
        if (rc != CP_OK) {
            memset(buf.data(), 0, buf.size());
            return rc;
        }
    }
    return CP_OK;
}

// The module's answer to an open (rc: the request's own), taken into the
// instance; the key bytes leave the buffer before anything else happens.
int openAnswer(CP_ALG_INSTANCE* inst, int rc, std::vector<uint8_t>& buf) {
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

}  // namespace

extern "C" {

int CP_U2K_Open(CP_ALG_INSTANCE* inst, const CP_ATTRIBUTE* tmpl, uint32_t count) {
    const int fd = cpmDevice();
    if (fd < 0) {
        CP_Log(0, "CP_U2K_Open: no CPM driver opened.");
        return CP_CANT_OPEN_DRIVER;
    }
    std::vector<uint8_t> buf;
    int rc = openRequest(inst, tmpl, count, buf);
    if (rc != CP_OK) return rc;
    if (t_deferred != nullptr) {
        // Sent with the others at CP_U2K_Flush; no handle until then.
        inst->khandle = 0;
        t_deferred->push_back(Deferred{inst, std::move(buf)});
        return CP_OK;
    }
    rc = CP_AppAskKernel(fd, kOpen, buf.data());
    return openAnswer(inst, rc, buf);
}

int CP_U2K_Defer(void) {
    if (t_deferred != nullptr) return 0;
    t_deferred = new std::vector<Deferred>;
    return 1;
}

int CP_U2K_Flush(void) {
    std::vector<Deferred>* deferred = t_deferred;
    t_deferred = nullptr;
    if (deferred == nullptr) return CP_OK;
    int first = CP_OK;
    if (!deferred->empty()) {
        std::vector<void*> blocks;
        for (Deferred& d : *deferred) blocks.push_back(d.buf.data());
        std::vector<int> rcs(blocks.size(), CP_IOCTL_ERROR);
        const int fd = cpmDevice();
        if (fd >= 0) CP_AppAskKernelMany(fd, kOpen, blocks.data(), rcs.data(), (uint32_t)blocks.size());
        for (size_t i = 0; i < deferred->size(); i++) {
            Deferred& d = (*deferred)[i];
            const int rc = openAnswer(d.inst, rcs[i], d.buf);
            if (first == CP_OK && rc != CP_OK) first = rc;
        }
    }
    delete deferred;
    return first;
}

void CP_U2K_Abandon(void) {
    std::vector<Deferred>* deferred = t_deferred;
    t_deferred = nullptr;
    if (deferred == nullptr) return;
    for (Deferred& d : *deferred) memset(d.buf.data(), 0, d.buf.size());
    delete deferred;
}

int CP_U2K_Close(CP_ALG_INSTANCE* inst) {
    CP_Log(3, "CP_U2K_Close");
    int fd = cpmDevice();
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
