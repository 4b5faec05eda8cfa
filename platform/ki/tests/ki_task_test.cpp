// The placement slots of the module hosts on one machine and the CPU each
// slot's threads start from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ki/ki.h"
#include "kt/support.h"

namespace {

// Another host's hold on a slot: a lock on its own open file.
struct OtherHost {
    int fd = -1;
    OtherHost(const std::string& dir, int slot) {
        fd = open((dir + "/pktcore-cpus." + std::to_string(slot) + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~OtherHost() {
        if (fd >= 0) close(fd);
    }
};

bool slotFree(const std::string& dir, int slot) { return OtherHost(dir, slot).fd >= 0; }

}  // namespace

TEST(KiCpuSlots, AHostTakesTheFirstSlotNoOtherHostHoldsAndFreesItAtTheRelease) {
    const struct {
        std::vector<int> held;  // by other hosts
        int slot;
    } cases[] = {
        {{}, 0}, {{0}, 1}, {{0, 1}, 2}, {{1}, 0}, {{0, 2}, 1},
    };
    for (const auto& c : cases) {
        const std::string dir = kt::makeTempDir("cpuslots");
        std::vector<std::unique_ptr<OtherHost>> others;
        for (int s : c.held) {
            others.push_back(std::make_unique<OtherHost>(dir, s));
            ASSERT_GE(others.back()->fd, 0);
        }
        EXPECT_EQ(ki_claim_cpu_slot(dir.c_str()), c.slot);
        EXPECT_FALSE(slotFree(dir, c.slot)) << "held while the host runs";
        ki_release_cpu_slot();
        EXPECT_TRUE(slotFree(dir, c.slot)) << "free again";
    }
    EXPECT_EQ(ki_claim_cpu_slot("/nonexistent/dir"), -1);
}

TEST(KiCpuSlots, EachFurtherSlotStartsInTheWidestGapTheOthersLeave) {
    const struct {
        int slot, online, first;
    } cases[] = {
        {0, 15, 0}, {1, 15, 7}, {2, 15, 3}, {3, 15, 11}, {1, 16, 8},
        {4, 16, 2}, {1, 2, 1},  {1, 1, 0},  {-1, 8, 0},  {63, 8, 7},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ki_cpu_slot_first_cpu(c.slot, c.online), c.first) << c.slot << " of " << c.online;
}
