// Algorithm names as a policy text writes them.
#include <cstdint>
#include <string>

#include "cp/cryptofront.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string name(reinterpret_cast<const char*>(data), size);
    uint32_t id, mode, out, key;
    (void)cp_vpn_app_str2algorithm(name.c_str(), &id, &mode, &out, &key);  // only a crash counts here
    return 0;
}
