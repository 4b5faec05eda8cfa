#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include <gtest/gtest.h>

#include "kt/support.h"

namespace rt {

uint32_t ip4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

bool TestNetns::open(std::string* why) {
    if (!kt::isRoot()) return *why = "needs root (network namespaces)", false;
    if (!kt::haveProgram("ip")) return *why = "needs ip (iproute2)", false;
    static std::atomic<unsigned> counter{0};
    const std::string pid = std::to_string(getpid());
    name_ = "kt_rri_" + pid + "_" + std::to_string(++counter);
    linkA = "kr" + pid + "a";
    linkB = "kr" + pid + "b";
    if (kt::run({"ip", "netns", "add", name_}).status != 0) {
        name_.clear();
        return *why = "cannot make a network namespace", false;
    }
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    const bool moved = original_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!moved) return *why = "cannot enter the network namespace", false;
    entered_ = true;
    ipBatch(
        "link set lo up\n"
        "link add " +
        linkA + " type veth peer name " + linkB +
        "\n"
        "link set " +
        linkA +
        " up\n"
        "link set " +
        linkB +
        " up\n"
        "addr add 10.9.0.1/24 dev " +
        linkA + "\n");
    indexA = if_nametoindex(linkA.c_str());
    indexB = if_nametoindex(linkB.c_str());
    if (indexA == 0 || indexB == 0) return *why = "cannot make the veth pair", false;
    return true;
}

TestNetns::~TestNetns() {
    if (entered_ && original_ >= 0) setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
    if (!name_.empty()) kt::run({"ip", "netns", "del", name_});
}

std::string TestNetns::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    kt::CommandResult r = kt::run(argv);
    EXPECT_EQ(r.status, 0) << "ip " << testing::PrintToString(args);
    return r.output;
}

int TestNetns::ipStatus(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"ip", "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::run(argv).status;
}

void TestNetns::ipBatch(const std::string& lines) const {
    kt::CommandResult r = kt::run({"ip", "-n", name_, "-batch", "-"}, lines);
    EXPECT_EQ(r.status, 0) << "ip -batch failed";
}

std::vector<std::string> TestNetns::routes(unsigned table) const {
    std::istringstream in(ip({"route", "show", "table", std::to_string(table)}));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

}  // namespace rt
