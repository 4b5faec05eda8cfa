// The kernel plug-in's device requests from an arbitrary block: the first
// byte picks the request, the rest is the block as user space sends it
// (u32 input length, u32 output room, input). A successful open is closed
// again, so that nothing piles up between inputs.
#include <cstdint>
#include <cstring>
#include <vector>

#include "cp/cp_plugin.h"
#include "gp_kern.h"
#include "pktcore/cp_template.h"

extern "C" int kmod_init(void);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = cpm_drv_init() == 1 && kmod_init() == 0;
    static const unsigned int cmds[] = {
        IOCTL_CP_GETPLUGINCONF, IOCTL_CP_REMOVE_PLUGIN, IOCTL_CP_LOAD_PLUGIN, IOCTL_CP_TEST,
        IOCTL_CP_ALG_OPEN,      IOCTL_CP_ALG_PUTKEY,    IOCTL_CP_ALG_CLOSE,   0xC00C6FCBu};
    if (!started || size < 9) return 0;
    unsigned int cmd = cmds[data[0] % (sizeof cmds / sizeof cmds[0])];
    uint32_t inlen, outlen;
    DeSerialize2(data + 1, &inlen, &outlen);
    // The block user space would send: its head, then the larger of the two lengths (bounded here).
    size_t body = size - 9;
    if (inlen > body) inlen = uint32_t(body);
    if (outlen > 8192) outlen = 8192;
    std::vector<uint8_t> block(8 + std::max<size_t>(inlen, outlen), 0);
    Serialize2(block.data(), inlen, outlen);
    memcpy(block.data() + 8, data + 9, inlen);
    long rc = gp_kdev_ioctl(cmd, reinterpret_cast<unsigned long>(block.data()));
    uint32_t reply;
    DeSerialize1(block.data(), &reply);
    if (rc == 0 && cmd == IOCTL_CP_ALG_OPEN && reply == GOSTPLUG_ALG_OPEN_REPLY) {
        uint8_t close[16];
        memcpy(close + 8, block.data() + 10, 8);
        Serialize2(close, 8, 8);
        gp_kdev_ioctl(IOCTL_CP_ALG_CLOSE, reinterpret_cast<unsigned long>(close));
    }
    return 0;
}
