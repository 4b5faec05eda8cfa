// Interface listing inside a network namespace, checked against ip(8).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/netlink.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "basekit/net_interfaces.h"
#include "kt/support.h"

namespace {

// A uniquely named namespace this process enters; removed at the end.
class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kt::isRoot()) GTEST_SKIP() << "needs root";
        if (!kt::haveProgram("ip")) GTEST_SKIP() << "needs ip";
        name_ = "kbk" + std::to_string(getpid());
        ASSERT_EQ(kt::shell("ip netns add " + name_).status, 0);
        int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
        close(fd);
    }
    void TearDown() override {
        if (!name_.empty()) kt::shell("ip netns del " + name_);
    }
    void sh(const std::string& command) { ASSERT_EQ(kt::shell(command).status, 0) << command; }

    std::string name_;
};

std::string dotted(uint32_t networkOrder) {
    in_addr a;
    a.s_addr = networkOrder;
    return inet_ntoa(a);
}

}  // namespace

TEST_F(NetnsTest, OnlyLoopbackGivesAnEmptyList) {
    std::vector<NetInterfaceInfo> list;
    ASSERT_TRUE(basekit::CollectNetInterfaceInfo(list));
    EXPECT_TRUE(list.empty());
}

TEST_F(NetnsTest, ListAgreesWithIpLinkAndAddr) {
    sh("ip link add kv0 type veth peer name kv1");
    sh("ip link set kv0 mtu 1400");
    sh("ip addr add 10.9.0.1/24 dev kv0");
    sh("ip addr add 10.9.1.1/24 broadcast 10.9.1.255 dev kv0");
    sh("ip addr add 10.9.2.1/24 dev kv0 label kv0:1");
    sh("ip link set kv0 up");

    std::vector<NetInterfaceInfo> list(1);  // what is there stays
    list[0].name = "kept";
    ASSERT_TRUE(basekit::CollectNetInterfaceInfo(list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "kept");

    // "ip -o link" order is the kernel's; ours is its reverse, loopback left out.
    std::vector<std::string> kernelOrder;
    std::map<std::string, std::string> mtuByName;
    std::istringstream links(kt::shell("ip -o link").output);
    for (std::string line; std::getline(links, line);) {
        std::istringstream words(line);
        std::string index, name, word;
        words >> index >> name;
        name = name.substr(0, name.find_first_of("@:"));
        while (words >> word)
            if (word == "mtu") words >> mtuByName[name];
        if (name != "lo") kernelOrder.push_back(name);
    }
    ASSERT_EQ(kernelOrder.size(), 2u);
    EXPECT_EQ(list[1].name, kernelOrder[1]);
    EXPECT_EQ(list[2].name, kernelOrder[0]);

    std::map<std::string, std::vector<std::string>> addressesByName;
    std::istringstream addrs(kt::shell("ip -4 -o addr").output);
    for (std::string line; std::getline(addrs, line);) {
        std::istringstream words(line);
        std::string index, name, family, cidr;
        words >> index >> name >> family >> cidr;
        if (name != "lo") addressesByName[name].push_back(cidr.substr(0, cidr.find('/')));
    }
    for (size_t i = 1; i < list.size(); ++i) {
        const NetInterfaceInfo& info = list[i];
        EXPECT_EQ(std::to_string(info.mtu), mtuByName[info.name]) << info.name;
        EXPECT_EQ(info.index, if_nametoindex(info.name.c_str()));
        EXPECT_TRUE(info.alias.empty());
        EXPECT_EQ(info.encapsulation, 0u);
        std::vector<std::string> ours;
        for (uint32_t a : info.addresses) ours.push_back(dotted(a));
        EXPECT_EQ(ours, addressesByName[info.name]) << info.name;
    }
    const NetInterfaceInfo& kv0 = list[1].name == "kv0" ? list[1] : list[2];
    EXPECT_EQ(kv0.addresses.size(), 3u);  // the kv0:1 label belongs to kv0
    std::set<std::string> broadcasts;
    for (uint32_t b : kv0.broadcasts) broadcasts.insert(dotted(b));
    EXPECT_TRUE(broadcasts.count("10.9.1.255"));
    const NetInterfaceInfo& kv1 = list[1].name == "kv1" ? list[1] : list[2];
    EXPECT_TRUE(kv1.addresses.empty());
    EXPECT_TRUE(kv1.broadcasts.empty());
}

TEST_F(NetnsTest, SecondListingWhileOneHoldsThePortIdFails) {
    sh("ip link add kv0 type veth peer name kv1");
    // Stand in for a listing in progress: a netlink socket already bound to our pid.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(fd, 0);
    sockaddr_nl local = {};
    local.nl_family = AF_NETLINK;
    local.nl_pid = uint32_t(getpid());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    sys_network_interfaces list = {nullptr, nullptr};
    EXPECT_EQ(get_system_network_interfaces(&list), -1);
    EXPECT_EQ(list.first, nullptr);
    close(fd);
    EXPECT_EQ(get_system_network_interfaces(&list), 0);
    EXPECT_NE(list.first, nullptr);
    sys_network_interfaces_destroy(&list);
    EXPECT_EQ(list.first, nullptr);
}

TEST_F(NetnsTest, ManyInterfacesSpanSeveralDatagrams) {
    // More links than one 4096-byte dump datagram holds.
    for (int i = 0; i < 12; ++i) {
        std::string n = std::to_string(i);
        sh("ip link add kda" + n + " type veth peer name kdb" + n);
    }
    std::vector<NetInterfaceInfo> list;
    ASSERT_TRUE(basekit::CollectNetInterfaceInfo(list));
    EXPECT_EQ(list.size(), 24u);
    std::set<std::string> names;
    for (const NetInterfaceInfo& info : list) names.insert(info.name);
    EXPECT_EQ(names.size(), 24u);
}
