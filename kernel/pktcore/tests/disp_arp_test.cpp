// Proxy ARP for the addresses only the module owns, through the capture path:
// a captured ARP frame goes to the dispatcher's ARP entry on a worker.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>

#include "capture_fixture.h"
#include "filt_fixture.h"
#include "fw_test_procs.h"
#include "kdev/kdev.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pktcore_dev.h"

namespace {

using pt::Bytes;

const uint8_t kAsker[6] = {0x02, 0, 0, 0, 0, 0x11};

// An Ethernet frame from the asker carrying an ARP packet.
Bytes arpFrame(uint16_t op, const Bytes& senderIp, const Bytes& targetIp, uint16_t htype = 1) {
    Bytes f = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    f.insert(f.end(), kAsker, kAsker + 6);
    f.insert(f.end(),
             {0x08, 0x06, uint8_t(htype >> 8), uint8_t(htype), 0x08, 0x00, 6, 4, uint8_t(op >> 8), uint8_t(op)});
    f.insert(f.end(), kAsker, kAsker + 6);
    f.insert(f.end(), senderIp.begin(), senderIp.end());
    f.insert(f.end(), 6, 0);
    f.insert(f.end(), targetIp.begin(), targetIp.end());
    return f;
}

class Arp : public pt::Capture {
protected:
    std::string path;
    int w = -1;
    unsigned char savedLevel = 0;

    void SetUp() override {
        load({{"pcap_defcfg", "1"}});
        savedLevel = ksystem_log_level;
        char p[512];
        ASSERT_TRUE(kdev_device_path("pktcore", p, sizeof p));
        path = p;
        ASSERT_EQ(kdev_register_inproc(p, &pktcore_dev_ops), 0);
        w = kdev_open(p, O_WRONLY);
        ASSERT_EQ(kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, w), 0);
        setActive(true);
        pt::registerTestProcs();
        // The NAT ranges 10.0.0.1-10.0.0.5 through a procedure of a loaded filter.
        pt::SfiltDesc d(1);
        d.flags = FILT_F_PROCS;
        d.procs = {"t_arp<0x0A000001-0x0A000005>"};
        ASSERT_TRUE(pt::loadStatic(FILT_KIND_ORDINARY, d));
    }
    void TearDown() override {
        ksystem_log_level = savedLevel;
        if (w >= 0) kdev_close(w);
        w = -1;
        if (!path.empty()) kdev_unregister_inproc(path.c_str());
        pt::Capture::TearDown();
    }
    void setActive(bool active) {
        ASSERT_EQ(pt::callProc(w, "ldef", active ? "pktcore_disp_ha_set_active" : "pktcore_disp_ha_set_passive", {}, 0),
                  0);
    }
    // Injects one frame and gives its outcome, the sent bytes for a reply.
    int outcome(const Bytes& frame, uint32_t id, Bytes* sent = nullptr) {
        unsigned before = ki_inject_count();
        EXPECT_EQ(in(frame, &eth0, id, 0x0806, 14), static_cast<unsigned>(KI_NF_STOLEN));
        auto o = outcomes(before + 1);
        if (o.size() <= before) return -1;
        const ki_inject_outcome_t* got = ki_inject_outcome(before);
        if (sent) *sent = Bytes(got->bytes, got->bytes + got->len);
        return got->kind;
    }
};

TEST_F(Arp, ARequestForANatAddressIsAnsweredWithTheInterfacesAddress) {
    Bytes asker = {10, 0, 0, 99}, owned = {10, 0, 0, 3};
    Bytes reply;
    ASSERT_EQ(outcome(arpFrame(1, asker, owned), 1, &reply), KI_OUT_ARP);
    ASSERT_EQ(reply.size(), 42u);
    const uint8_t* hw = eth0.dev_addr;
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), Bytes(kAsker, kAsker + 6)) << "back to the asker";
    EXPECT_EQ(Bytes(reply.begin() + 6, reply.begin() + 12), Bytes(hw, hw + 6));
    const uint8_t* a = reply.data() + 14;
    EXPECT_EQ(ki_load_be16(a + 6), 2) << "a reply";
    EXPECT_EQ(Bytes(a + 8, a + 14), Bytes(hw, hw + 6)) << "the sender is the interface";
    EXPECT_EQ(Bytes(a + 14, a + 18), owned);
    EXPECT_EQ(Bytes(a + 18, a + 24), Bytes(kAsker, kAsker + 6));
    EXPECT_EQ(Bytes(a + 24, a + 28), asker);
}

TEST_F(Arp, WhatTheModuleDoesNotOwnOrCannotReadIsPassedOrDropped) {
    Bytes asker = {10, 0, 0, 99}, owned = {10, 0, 0, 3};
    Bytes full = arpFrame(1, asker, owned);
    struct Case {
        const char* what;
        Bytes frame;
        int kind;
    } cases[] = {{"an address of no range", arpFrame(1, asker, {10, 0, 0, 6}), KI_OUT_CONTINUED},
                 {"an announcement of an owned address", arpFrame(1, owned, owned), KI_OUT_CONTINUED},
                 {"a reply", arpFrame(2, asker, owned), KI_OUT_CONTINUED},
                 {"not Ethernet", arpFrame(1, asker, owned, 6), KI_OUT_CONTINUED},
                 {"27 bytes of request", Bytes(full.begin(), full.end() - 1), KI_OUT_DROPPED},
                 {"7 bytes", Bytes(full.begin(), full.begin() + 14 + 7), KI_OUT_DROPPED}};
    uint32_t id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(c.frame, id++), c.kind);
    }
    setActive(false);
    EXPECT_EQ(outcome(full, id++), KI_OUT_CONTINUED) << "a passive cluster node answers nothing";
}

}  // namespace
