// The daemon's control of the data plane: the interface table, the local
// default policy with the cluster role, and the dispatcher statistics.
#include <fcntl.h>

#include <string>

#include "capture_fixture.h"
#include "pktcore/disp_stat.h"
#include "pktcore/filt_alt.h"
#include "pktcore/filt_sel.h"
#include "pktcore/ldef.h"
#include "pktcore/niid.h"
#include "pktcore/pktcore_dev.h"
#include "pktcore/subsystems.h"

namespace pt {
Held* g_held;
}

using namespace pt;

namespace {

class Control : public Capture {
protected:
    std::string path;
    int w = -1, r = -1;
    void open(bool attach) {
        char p[512];
        ASSERT_TRUE(kdev_device_path("pktcore", p, sizeof p));
        path = p;
        ASSERT_EQ(kdev_register_inproc(p, &pktcore_dev_ops), 0);
        w = kdev_open(p, O_WRONLY);
        ASSERT_EQ(kdev_ioctl(w, KAPI_IOCTL_OPEN_WRITER, w), 0);
        r = kdev_open(p, O_RDONLY);
        ASSERT_EQ(kdev_ioctl(r, KAPI_IOCTL_ATTACH_READER, w), 0);
        if (attach) {
            ASSERT_EQ(offer(w, modInfo("app_wrap", {"dropped_count_wrapper"}, 0)), 0);
            ASSERT_EQ(callProc(w, "kern_wrap", "set_daemon_wrapper", {}, 400), 0);
        }
    }
    void closeChannel() {
        if (r >= 0) kdev_close(r);
        if (w >= 0) kdev_close(w);
        r = w = -1;
    }
    void TearDown() override {
        closeChannel();
        if (!path.empty()) kdev_unregister_inproc(path.c_str());
        Capture::TearDown();
    }
    long niid(const Bytes& table) { return callProc(w, "niid", "niid_update_wrapper", table, 0); }
    std::vector<std::string> filters() {
        std::vector<std::string> v;
        for (uint32_t i = 0; i < filt_db_static_count(); i++) v.push_back(filt_db_static_name(i));
        return v;
    }
};

Bytes u32Input(uint32_t v) {
    Bytes b(4);
    ki_store_le32(b.data(), v);
    return b;
}

}  // namespace

TEST_F(Control, InterfaceTableFromTheDaemon) {
    load();
    open(false);
    const uint32_t a1 = 0x0100000A, a2 = 0x0200000A;  // 10.0.0.1 and 10.0.0.2 as header bytes
    ASSERT_EQ(niid(niidTable({{"eth0", 0, {a1, a2}}, {"eth1", 1, {a1}}})), 0);
    EXPECT_EQ(pcap_wrap_query_interface_mapping(&eth1), 0x01010001);
    EXPECT_EQ(niid_local_addr_count(), 2u) << "a shared address once";
    EXPECT_EQ(is_local_ipaddress(a1), 1);
    EXPECT_EQ(is_local_ipaddress(a2), 1);
    EXPECT_EQ(is_local_ipaddress(0x0300000A), 0);

    Bytes cut = niidTable({{"eth9", 0, {}}});
    cut.pop_back();
    Bytes extra = niidTable({{"eth9", 0, {}}});
    extra.push_back(0);
    Bytes many = niidTable({{"eth9", 0, {}}});
    ki_store_le32(&many[4], 0x40000000);  // an address count beyond the input
    for (const Bytes& bad : {cut, extra, many, Bytes{1, 0}}) {
        EXPECT_EQ(niid(bad), -1);
        EXPECT_EQ(pcap_wrap_query_interface_mapping(&eth1), 0x01010001) << "the old table stays";
    }
    ASSERT_EQ(niid(niidTable({{"eth0", 0, {}}})), 0);
    ki_net_device_t eth2 = device("eth2", 4);
    EXPECT_EQ(pcap_wrap_query_interface_mapping(&eth2), PCAP_ACTION_ACCEPT);
    niid_reset(1);
    ASSERT_EQ(niid(niidTable({})), 0);
    EXPECT_EQ(pcap_wrap_query_interface_mapping(&eth2), PCAP_ACTION_CAPTURE) << "empty, all interfaces: index 0";
}

TEST_F(Control, DropPolicyKeepsOnlyTheDhcpFiltersWhileNoDaemonIsAttached) {
    load({{"pcap_defcfg", "1"}});
    EXPECT_EQ(filters(), (std::vector<std::string>{"ddp pass boot serv", "ddp pass boot clnt"}));
    // The client filter: UDP to or from port 68 with any peer.
    // The client filter passes UDP to or from port 68 with any peer, the server filter UDP of port 67.
    struct Range {
        uint32_t lo_addr, lo_pp, hi_addr, hi_pp;
    };
    auto ranges = [](const _krange_sel* b) {
        std::vector<Range> v;
        for (uint32_t i = 0; i < b->count; i++)
            v.push_back({b->ranges[i].low.addr, b->ranges[i].low.pp, b->ranges[i].high.addr, b->ranges[i].high.pp});
        return v;
    };
    const _krange_sel* clnt = filt_db_static_sel(1);
    const _krange_sel* serv = filt_db_static_sel(0);
    ASSERT_TRUE(clnt && serv);
    EXPECT_EQ(clnt->split, 1u) << "one remote range, one local range";
    const uint32_t udp = 17u << 24;
    auto clntRanges = ranges(clnt), servRanges = ranges(serv);
    ASSERT_EQ(clntRanges.size(), 2u);
    ASSERT_EQ(servRanges.size(), 2u);
    EXPECT_EQ(clntRanges[0].lo_pp, udp);
    EXPECT_EQ(clntRanges[0].hi_pp, udp | 0xFFFFFFu) << "any UDP peer";
    EXPECT_EQ(clntRanges[1].lo_pp, udp | 68);
    EXPECT_EQ(clntRanges[1].hi_pp, udp | 68);
    EXPECT_EQ(clntRanges[1].hi_addr, 0xFFFFFFFFu);
    EXPECT_EQ(servRanges[0].lo_pp, udp | 67);
    EXPECT_EQ(servRanges[0].hi_pp, udp | 67);
    EXPECT_EQ(servRanges[1].hi_pp, udp | 0xFFFFFFu) << "then any port";

    open(true);
    EXPECT_TRUE(filters().empty()) << "the daemon installs its own";
    ASSERT_EQ(niid(niidTable({{"eth0", 0, {}}})), 0);
    closeChannel();
    EXPECT_EQ(filters().size(), 2u) << "back when the daemon goes";
    EXPECT_EQ(pcap_wrap_query_interface_mapping(&eth1), PCAP_ACTION_CAPTURE) << "the emptied table captures all";
}

TEST_F(Control, PolicyIsSetAndReadAndTakesEffectWhenTheDaemonGoes) {
    load({{"pcap_defcfg", "0"}});
    open(true);
    Block get;
    ASSERT_EQ(callProc(w, "ldef", "ldef_get_wrapper", {}, 0, &get), 0);
    EXPECT_EQ(get.answer(), u32Input(0));
    EXPECT_EQ(callProc(w, "ldef", "ldef_set_wrapper", u32Input(3), 0), -1);
    Bytes eight(8, 0);
    EXPECT_EQ(callProc(w, "ldef", "ldef_set_wrapper", eight, 0), -1);
    EXPECT_EQ(mrv_ldef_policy(), 0u) << "unchanged";
    ASSERT_EQ(callProc(w, "ldef", "ldef_set_wrapper", u32Input(2), 0), 0);
    ASSERT_EQ(callProc(w, "ldef", "ldef_get_wrapper", {}, 0, &get), 0);
    EXPECT_EQ(get.answer(), u32Input(2));
    ASSERT_EQ(niid(niidTable({{"eth0", 0, {}}})), 0);
    closeChannel();
    EXPECT_TRUE(filters().empty());
    EXPECT_EQ(pcap_wrap_query_interface_mapping(&eth0), PCAP_ACTION_ACCEPT) << "PASS: every interface let through";
}

TEST_F(Control, ClusterRoleStartsPassive) {
    load();
    open(false);
    EXPECT_EQ(pktcore_disp_ha_is_passive(), 1);
    ASSERT_EQ(callProc(w, "ldef", "pktcore_disp_ha_set_active", {}, 0), 0);
    EXPECT_EQ(pktcore_disp_ha_is_passive(), 0);
    ASSERT_EQ(callProc(w, "ldef", "pktcore_disp_ha_set_passive", {}, 0), 0);
    EXPECT_EQ(pktcore_disp_ha_is_passive(), 1);
}

TEST_F(Control, StatisticsBlockOnlyForItsExactSize) {
    load({{"pcap_defcfg", "1"}});
    open(false);
    Block b;
    ASSERT_EQ(callProc(w, "disp_stat", "disp_stat_get_wrapper", {}, 152, &b), 0);
    EXPECT_EQ(b.answer(), Bytes(160, 0)) << "every counter 0 after start";
    EXPECT_EQ(callProc(w, "disp_stat", "disp_stat_get_wrapper", {}, 160), -1);
    in(ipPacket(100, 17), &eth0);
    outcomes(1);
    ASSERT_EQ(callProc(w, "disp_stat", "disp_stat_get_wrapper", {}, 152, &b), 0);
    Bytes a = b.answer();
    EXPECT_EQ(ki_load_le32(&a[80]), 1u) << "inbound packets";
    EXPECT_EQ(ki_load_le32(&a[88]), 100u) << "inbound bytes";
}

TEST(DispStat, AFailedCounterAllocationUndoesTheRest) {
    ki_fault_inject_alloc(14);  // ten outbound, four inbound, then the fifth inbound fails
    EXPECT_EQ(mrv_disp_stat_init(), 0);
    ki_fault_inject_alloc(-1);
    uint8_t block[DISP_STAT_BLOCK_SIZE];
    disp_stat_out_add(DS_OUT_PACKETS, 1);  // a freed counter is not touched
    disp_stat_read(block);
    EXPECT_EQ(Bytes(block, block + DISP_STAT_BLOCK_SIZE), Bytes(DISP_STAT_BLOCK_SIZE, 0));
}
