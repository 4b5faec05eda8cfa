// The routes injected for a bundle are released when its last SA is
// destroyed (in a test network namespace, read back with ip route).
#include "ike/ike_ipsec_encap.h"
#include "netns.h"
#include "rri/rri.h"
#include "sadb_fixture.h"

namespace {

using namespace LPSADB;

class BundleRoutes : public st::SadbTest {
protected:
    void SetUp() override {
        st::SadbTest::SetUp();
        std::string why;
        if (!ns.open(&why)) GTEST_SKIP() << why;
        ns.ipBatch("route add 192.0.2.0/24 via 10.9.0.254 dev " + ns.linkA + "\n");
        ike.RRI.setValue(true);
        ike.IKECFG_AUTO_ROUTE.setValue(false);
        ike.RRI_TABLE_ID.setValue(111);
        ASSERT_TRUE(rri::init());
        started = true;
    }
    void TearDown() override {
        if (started) rri::fini();
        ike.RRI.setValue(false);
        st::SadbTest::TearDown();
    }

    rt::TestNetns ns;
    decltype(LPARAMS::server.IKE)& ike = LPARAMS::server.IKE;
    bool started = false;
};

TEST_F(BundleRoutes, TheLastSaOfABundleReleasesItsRoutes) {
    IkeTrSel ts;
    ts.first[0].kind = ts.first[1].kind = IkeSingleTrSel::SUBNET;
    ts.first[0].first = 0x0A090000;
    ts.first[0].second = 0xFFFFFF00;
    ts.first[1].first = 0xAC100000;  // 172.16.0.0/16
    ts.first[1].second = 0xFFFF0000;
    IkeIPsecEncap encap;
    encap.mode = 1;
    encap.localAddr = 0x0A090001;
    encap.localPort = 500;
    encap.remote = IkeIpPort(0xC0000207, 500);  // 192.0.2.7

    sa_bundle_t* b = st::insert_bundle({0x100, 0x200}, 1);
    {
        write_lock_t lock;
        b->routes = rri::manager_route_alloc(encap, ts, no_log_ident());
    }
    ASSERT_NE(b->routes, nullptr);
    auto has_route = [this] {
        for (const std::string& line : ns.routes(111))
            if (line.rfind("172.16.0.0/16 via 10.9.0.254", 0) == 0) return true;
        return false;
    };
    ASSERT_TRUE(has_route());
    const _destroyed_sa_info out = st::destroyed(b->esp->out.sa_idx), in = st::destroyed(b->esp->in.sa_idx);
    LPSADB_sa_destroyed_wrapper(&out);
    EXPECT_TRUE(has_route()) << "the inbound SA still lives";
    LPSADB_sa_destroyed_wrapper(&in);
    EXPECT_FALSE(has_route());
    EXPECT_EQ(read_lock_t().stats_get().bundles, 0u);
}

}  // namespace
