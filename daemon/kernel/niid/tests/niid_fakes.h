// Recording stand-ins for what the manager calls in other parts: the kernel
// link's table push and cluster roles and the filter database's autopass
// reloads (niid_fakes.cpp), the IKE socket rebind (niid_ike_fake.cpp, left
// out where the real IKE sockets are tested).
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

namespace nt {

struct pushed_entry_t {
    std::string phys_name;
    std::vector<uint32_t> addrs;  // network order
    uint8_t flags;
};

struct Calls {
    std::mutex lock;
    bool accept = true;  // what niid_update answers
    std::vector<std::vector<pushed_entry_t>> pushes;
    int nullArrays = 0;  // pushes made with no array
    int rebinds = 0;
    std::vector<std::vector<uint32_t>> broadcastReloads;
    struct multicast_t {
        std::vector<uint32_t> locals;
        uint16_t port;
        uint32_t group;
        int level;
    };
    std::vector<multicast_t> multicastReloads;
    int haActive = 0, haPassive = 0;

    void reset();
    size_t pushCount();
    int rebindCount();
};
Calls& calls();

}  // namespace nt
