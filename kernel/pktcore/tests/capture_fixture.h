// The module loaded into the test process with the injection back end in
// place of real traffic, devices to feed packets on, and a dispatcher
// override that holds packets until the test finishes them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_side.h"
#include "kt/wait.h"
#include "ki/ki_inject.h"
#include "packets.h"
#include "pktcore/pcap.h"

namespace pt {

inline ki_net_device_t device(const char* name, int ifindex, uint32_t flags = 0, uint32_t features = 0) {
    ki_net_device_t d{};
    strncpy(d.name, name, sizeof d.name - 1);
    d.hard_header_len = 14;
    d.has_header_ops = 1;
    for (int i = 0; i < 6; i++) d.dev_addr[i] = static_cast<uint8_t>(0x10 + ifindex + i);
    d.mtu = 1500;
    d.ifindex = ifindex;
    d.flags = flags;
    d.features = features;
    return d;
}

// Records the dispatcher is given, kept until the test finishes them.
struct Held {
    std::mutex m;
    std::condition_variable cv;
    std::vector<pcap_head_t*> heads;
    std::vector<pcap_arp_rec_t*> arps;
    bool waitFor(size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, kt::kWaitDeadline, [&] { return heads.size() + arps.size() >= n; });
    }
};
extern Held* g_held;

inline void holdHead(pcap_head_t* h) {
    std::lock_guard<std::mutex> l(g_held->m);
    g_held->heads.push_back(h);
    g_held->cv.notify_all();
}
inline void holdArp(pcap_arp_rec_t* r) {
    std::lock_guard<std::mutex> l(g_held->m);
    g_held->arps.push_back(r);
    g_held->cv.notify_all();
}

class Capture : public ::testing::Test {
protected:
    LoadedModule mod{false};
    Held held;
    ki_net_device_t eth0 = device("eth0", 2), eth1 = device("eth1", 3), lo = device("lo", 1, KI_IFF_LOOPBACK);

    // Loads with name=value parameters; the interface table starts empty.
    void load(const std::vector<std::pair<const char*, const char*>>& params = {}) {
        for (const auto& p : params) ASSERT_EQ(pktcore_param_set(p.first, p.second), 0) << p.first;
        g_held = &held;
        ki_inject_start();
        mod.rc = init_module();
        ASSERT_EQ(mod.rc, 0);
    }
    void TearDown() override {
        pcap_disp_set_override(nullptr);
        if (mod.rc == 0) cleanup_module();
        mod.rc = -1;
        ki_inject_stop();
        g_held = nullptr;
    }
    unsigned in(const Bytes& b, ki_net_device_t* dev, uint32_t id = 0, uint16_t proto = 0x0800, uint32_t mac = 0) {
        return ki_inject_packet(proto == 0x0806 ? KI_NFPROTO_ARP : KI_NFPROTO_IPV4, KI_NF_INET_PRE_ROUTING, b.data(),
                                static_cast<uint32_t>(b.size()), mac, proto, dev, nullptr, id);
    }
    unsigned out(const Bytes& b, ki_net_device_t* dev, uint32_t id = 0) {
        return ki_inject_packet(KI_NFPROTO_IPV4, KI_NF_INET_POST_ROUTING, b.data(), static_cast<uint32_t>(b.size()), 0,
                                0x0800, nullptr, dev, id);
    }
    // The ids of the outcomes so far, in order, with their kinds.
    std::vector<std::pair<int, uint32_t>> outcomes(unsigned n) {
        EXPECT_GE(ki_inject_wait(n, static_cast<unsigned>(kt::kWaitDeadline.count())), n);
        std::vector<std::pair<int, uint32_t>> v;
        for (unsigned i = 0; i < ki_inject_count(); i++)
            v.emplace_back(ki_inject_outcome(i)->kind, ki_inject_outcome(i)->packet_id);
        return v;
    }
    // A worker drops its device reference just after handing the packet back,
    // so the outcome can be seen first. A device of the test body must not go
    // out of scope before this is true.
    static bool released(const ki_net_device_t& dev) {
        return kt::eventually([&] { return __atomic_load_n(&dev.refcnt, __ATOMIC_SEQ_CST) == 0; });
    }
};

// The interface table in its serialized form: name, mode, addresses.
struct Iface {
    std::string name;
    uint8_t mode;
    std::vector<uint32_t> addrs;  // as in an IPv4 header, read as host words
};
inline Bytes niidTable(const std::vector<Iface>& ifs) {
    Bytes b(4);
    ki_store_le32(b.data(), static_cast<uint32_t>(ifs.size()));
    for (const auto& i : ifs) {
        size_t at = b.size();
        b.resize(at + 4 + 4 * i.addrs.size() + 4 + i.name.size() + 1);
        uint8_t* p = &b[at];
        ki_store_le32(p, static_cast<uint32_t>(i.addrs.size()));
        p += 4;
        for (uint32_t a : i.addrs) {
            ki_store_le32(p, a);
            p += 4;
        }
        ki_store_le32(p, static_cast<uint32_t>(i.name.size()));
        memcpy(p + 4, i.name.data(), i.name.size());
        p[4 + i.name.size()] = i.mode;
    }
    return b;
}

}  // namespace pt
