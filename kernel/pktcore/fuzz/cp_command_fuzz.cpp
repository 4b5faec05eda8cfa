// The crypto provider's open and close commands from an arbitrary buffer:
// the descriptor, entry ids and the serialised key template come from the
// device's user.
#include <cstdint>
#include <cstring>
#include <vector>

#include "../src/cpm_internal.h"
#include "pktcore/cp_template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = cpm_drv_init() == 1;
    if (!started || size < 1) return 0;
    unsigned cmd = data[0] & 1 ? CP_K2U_CLOSE : CP_K2U_OPEN;
    std::vector<uint8_t> buf(data + 1, data + size);
    buf.resize(std::max<size_t>(buf.size(), 8));
    uint32_t n = (uint32_t)(buf.size() - 8);
    Serialize2(buf.data(), n, n + 16);
    buf.resize(buf.size() + 16);
    if (kapi_drv_cp_process_command(cmd, (unsigned long)buf.data()) == 0 && cmd == CP_K2U_OPEN) {
        uint32_t lo, hi;
        DeSerialize2(buf.data() + 10, &lo, &hi);
        cpm_instance_close_user(lo | (uint64_t)hi << 32);
    }
    return 0;
}
