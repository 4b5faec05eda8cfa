// The process-wide interfaces manager as the daemon runs it: the policy's
// interfaces manager, the 5-second cycle of the start stage "pcap", and the
// real IKE sockets built over it, in a test namespace (root; skipped
// otherwise). An address added with `ip addr add` is pushed to the kernel,
// reloads the broadcast autopass filters and gets its own IKE sockets.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "ike/ike_socket.h"
#include "kt/wait.h"
#include "netns.h"
#include "niid/niid_manager.h"
#include "niid_fakes.h"
#include "policy_log.h"
#include "reactor.h"
#include "settingstore/server.h"

namespace {

uint32_t net(const char* dotted) { return htonl(rt::ip4(dotted)); }

// Replaces the whole list: an empty real name leaves it empty, which is how the test cleans up at
// its end.
void setNames(const std::string& real, const std::string& pseudo) {
    auto& list = LPARAMS::server.INTERFACES;
    basekit::ObjectLevelLockable::Lock guard(list);
    LPARAMS::Server::listClear(list);
    if (real.empty()) return;
    LPARAMS::Server::INTERFACE_t* item = LPARAMS::Server::listAdd(list);
    item->REAL_NAME.setValue(real);
    item->PSEUDO_NAME.setValue(pseudo);
    item->TYPE.setValue(0);
}

// Restores both ports in the destructor, so they also come back when a failed ASSERT leaves the
// test early.
struct SavedPorts {
    SavedPorts() : ike(LPARAMS::server.IKE.IKE_PORT.getValue()), natt(LPARAMS::server.IKE.NATT_PORT.getValue()) {}
    ~SavedPorts() {
        LPARAMS::server.IKE.IKE_PORT.setValue(ike);
        LPARAMS::server.IKE.NATT_PORT.setValue(natt);
    }
    uint16_t ike, natt;
};

TEST(InterfacesCycle, NewAddressIsPushedAndGetsItsIkeSockets) {
    rt::TestNetns ns;
    std::string why;
    if (!ns.open(&why)) GTEST_SKIP() << why;
    RNetworkInterfacesManager* manager = GetRNetworkInterfacesManager();
    EXPECT_EQ(GetVNetworkInterfacesManager(), manager) << "registered as the policy's interfaces manager";

    SavedPorts saved;
    // Ports of this process: several test runs share the machine.
    const uint16_t port = static_cast<uint16_t>(20000 + (getpid() % 10000) * 4 + 2);
    // Process id 12345 gives 20000 + 2345 * 4 + 2 = 29382; the highest result is 59998, so the
    // value always fits in 16 bits.
    LPARAMS::server.IKE.IKE_PORT.setValue(port);
    LPARAMS::server.IKE.NATT_PORT.setValue(0);
    setNames(ns.linkB, "wan");
    nt::calls().reset();
    pt::PolicyLog log{3};
    std::vector<log_msg_id> logged;
    // take() empties the log, so the ids are gathered in logged. A wait for 589 that also draws
    // 591 out of the log therefore does not lose it for the later wait.
    auto seen = [&](log_msg_id id) {
        for (const pt::logged_t& l : log.take()) logged.push_back(l.id);
        return std::find(logged.begin(), logged.end(), id) != logged.end();
    };

    ASSERT_EQ(InitReactor(), 0);
    ASSERT_EQ(mrv_pcap_init(), 0);
    std::unique_ptr<IkeSocketManager> sockets(new IkeSocketManager(manager));
    ikeSocketManager = sockets.get();
    auto bound = [&](const char* address) { return sockets->sockets().count(IkeIpPort(rt::ip4(address), port)) != 0; };
    const bool firstBound = bound("10.9.0.1") && !bound("10.6.0.1");
    const bool firstCycle = seen(589) && seen(591);
    // Without this the 589 and 591 of the first cycle would satisfy the waits below before the new
    // address had been noticed.
    logged.clear();
    const size_t pushes = nt::calls().pushCount();

    ns.ip({"addr", "add", "10.6.0.1/24", "brd", "10.6.0.255", "dev", ns.linkB});
    const bool changeSeen = kt::eventually([&] { return seen(589); });
    // Skipped when the change was not seen, which saves a second full wait that could not succeed.
    const bool rebound = changeSeen && kt::eventually([&] { return bound("10.6.0.1"); });
    const bool pushedAgain = kt::eventually([&] { return seen(591); });

    // The global pointer is cleared before its object goes, and everything is shut down before the
    // first check, because a failing ASSERT returns at once and would leave the cycle running.
    ikeSocketManager = nullptr;
    sockets.reset();
    mrv_pcap_fini();
    FreeReactor();
    setNames("", "");

    EXPECT_TRUE(firstBound);
    EXPECT_TRUE(firstCycle);
    ASSERT_TRUE(changeSeen) << "no 589 after the address was added";
    EXPECT_TRUE(rebound) << "the IKE sockets were not rebound to the new address";
    EXPECT_TRUE(pushedAgain);
    std::lock_guard<std::mutex> guard(nt::calls().lock);
    // Held directly instead of through pushCount(), which takes the same lock. Only link B is
    // named in the settings, so the single push carries one entry although the namespace has other
    // links.
    ASSERT_EQ(nt::calls().pushes.size(), pushes + 1);
    const std::vector<nt::pushed_entry_t>& push = nt::calls().pushes.back();
    ASSERT_EQ(push.size(), 1u);
    EXPECT_EQ(push[0].phys_name, ns.linkB);
    EXPECT_EQ(push[0].addrs, std::vector<uint32_t>{net("10.6.0.1")});
    ASSERT_FALSE(nt::calls().broadcastReloads.empty());
    EXPECT_EQ(nt::calls().broadcastReloads.back(), std::vector<uint32_t>{net("10.6.0.255")});
}

}  // namespace
