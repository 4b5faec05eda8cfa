// Server names resolved through a real DNS server (dnsmasq in a network
// namespace, reached through /etc/netns/NAME/resolv.conf) while the filter
// database holds the DNS autopass filter in the real packet module host.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "filtdb_fixture.h"
#include "ip4text.h"
#include "kt/support.h"
#include "lsp/lsp_pmp_params.h"

namespace {

const char* const kInnerEnv = "LSP_DNS_INNER_EXPECT";  // the oracle's addresses, set for the inner run

// What the resolver saw of the filter while it ran.
struct DuringResolution {
    bool listed = false;
    bool held = false;
    unsigned calls = 0;
};
DuringResolution g_during;

std::vector<uint32_t> watchingResolve(const std::string& name) {
    ++g_during.calls;
    const std::vector<std::string> listed = ft::names(g_filtdb.static_list);
    g_during.listed = std::find(listed.begin(), listed.end(), "autopass dns") != listed.end();
    g_during.held = ft::moduleHas(filtdb_aux(AUX_DNS)->cookie);
    return lsp_resolve_host_(name);
}

std::string dotted(uint32_t a) { return ip4text::format(a); }

struct LspDnsInner : ft::FiltdbHost {
    void SetUp() override {
        if (std::getenv(kInnerEnv) == nullptr) GTEST_SKIP() << "runs inside the namespace of LspDns.ThreeRecords";
        ft::FiltdbHost::SetUp();
    }
};

}  // namespace

TEST_F(LspDnsInner, NameResolvedWithTheFilterLoaded) {
    g_lsp_resolve = watchingResolve;
    std::vector<LPCFG::netpeer_t> out;
    std::string error;
    ASSERT_TRUE(lp_cfg_tunnels_from_ip_list_str_with_dns_filter_(out, "three.test:4500", __log_level{1}, no_log_ident(),
                                                                 &error));
    EXPECT_EQ(g_during.calls, 1u);
    EXPECT_TRUE(g_during.listed);
    EXPECT_TRUE(g_during.held);
    std::string got;
    for (const LPCFG::netpeer_t& p : out) {
        got += (got.empty() ? "" : " ") + dotted(p.address);
        EXPECT_EQ(p.port, 4500);
    }
    EXPECT_EQ(got, std::getenv(kInnerEnv));
    EXPECT_FALSE(ft::moduleHas(filtdb_aux(AUX_DNS)->cookie)) << "unloaded after the list";

    // The other ways out unload it too: a name without an answer, a bad port.
    for (const char* list : {"nowhere.test", "nowhere.test 10.0.0.9:0"}) {
        SCOPED_TRACE(list);
        g_during = DuringResolution();
        std::vector<LPCFG::netpeer_t> none;
        EXPECT_FALSE(
            lp_cfg_tunnels_from_ip_list_str_with_dns_filter_(none, list, __log_level{1}, no_log_ident(), &error));
        EXPECT_TRUE(g_during.held);
        EXPECT_FALSE(ft::moduleHas(filtdb_aux(AUX_DNS)->cookie));
    }
    g_lsp_resolve = lsp_resolve_host_;
}

TEST(LspDns, ThreeRecordsInTheResolversOrder) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    KT_REQUIRE_PROGRAM("dnsmasq");
    KT_REQUIRE_PROGRAM("/usr/bin/python3");
    if (std::getenv(kInnerEnv) != nullptr) GTEST_SKIP() << "the inner run";
    const std::string ns = "lsp50-" + std::to_string(getpid());
    const std::string etc = "/etc/netns/" + ns;
    const std::string dir = kt::makeTempDir("dns");
    struct Cleanup {
        std::string ns, etc, pidFile;
        ~Cleanup() {
            kt::shell("[ -s '" + pidFile + "' ] && kill $(cat '" + pidFile + "') 2>/dev/null; ip netns del " + ns +
                      " 2>/dev/null; rm -rf '" + etc + "'");
        }
    } cleanup{ns, etc, dir + "/dnsmasq.pid"};
    ASSERT_EQ(kt::shell("ip netns add " + ns + " && ip -n " + ns + " link set lo up").status, 0);
    ASSERT_EQ(kt::shell("mkdir -p '" + etc + "'").status, 0);
    kt::writeFile(etc + "/resolv.conf", "nameserver 127.0.0.1\n");
    kt::writeFile(dir + "/hosts", "10.0.0.3 three.test\n10.0.0.1 three.test\n10.0.0.2 three.test\n");
    ASSERT_EQ(kt::shell("ip netns exec " + ns + " dnsmasq --pid-file='" + cleanup.pidFile +
                        "' --no-resolv --no-hosts --addn-hosts='" + dir +
                        "/hosts' --no-round-robin --listen-address=127.0.0.1 --bind-interfaces -u root")
                  .status,
              0);
    ASSERT_TRUE(kt::eventually([&] { return kt::fileExists(cleanup.pidFile); }));

    // The oracle: the system resolver's answer inside the namespace (the server does not
    // rotate its records, so every query sees one order).
    std::string expected;
    ASSERT_TRUE(kt::eventually([&] {
        expected = kt::run({"ip", "netns", "exec", ns, "/usr/bin/python3", "-c",
                            "import socket; print(' '.join(socket.gethostbyname_ex('three.test')[2]))"})
                       .output;
        return !expected.empty();
    }));
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    ASSERT_EQ(std::count(expected.begin(), expected.end(), ' '), 2) << expected;
    ASSERT_NE(expected, "10.0.0.1 10.0.0.2 10.0.0.3") << "an order a sorting resolver would also give";

    kt::CommandResult inner = kt::runWithEnv(
        {std::string(kInnerEnv) + "=" + expected},
        {"ip", "netns", "exec", ns, "/proc/" + std::to_string(getpid()) + "/exe", "--gtest_filter=LspDnsInner.*"});
    EXPECT_EQ(inner.status, 0) << inner.output;
    EXPECT_NE(inner.output.find("[  PASSED  ] 1 test"), std::string::npos) << inner.output;
}
