// Run markers: pid files and the liveness of the marked program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kt/support.h"
#include "kt/wait.h"
#include "textkit/rundetector.h"

namespace {

std::string ownName() {
    char buffer[4096];
    const char* name = RunDetector::getProcessNameByPid(static_cast<uint64_t>(getpid()), buffer);
    return name != nullptr ? name : "";
}

// A child process running another executable; killed and reaped at the end.
struct Sleeper {
    pid_t pid;
    bool running = false;
    Sleeper() {
        pid = fork();
        if (pid == 0) {
            execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait until the child runs the new executable.
        running = kt::eventually([this] {
            char buffer[4096];
            const char* n = RunDetector::getProcessNameByPid(static_cast<uint64_t>(pid), buffer);
            return n != nullptr && std::string(n) == "sleep";
        });
    }
    ~Sleeper() { stop(); }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

std::string markerName() { return "kt-marker-" + std::to_string(getpid()); }

TEST(RunDetector, LockUnlockOwnPidFile) {
    RunDetector d(markerName().c_str());
    EXPECT_EQ(d.getState(), RunDetector::NOT_MARKED);
    ASSERT_TRUE(d.lock());
    EXPECT_EQ(kt::readFile(d.pidFile()), std::to_string(getpid()));
    EXPECT_EQ(d.getState(), RunDetector::RUNNING);  // our own pid and name

    RunDetector second(markerName().c_str());
    EXPECT_FALSE(second.lock());  // a live instance is marked
    second.unlock();              // not locked: the file stays
    EXPECT_TRUE(kt::fileExists(d.pidFile()));

    d.unlock();
    EXPECT_FALSE(kt::fileExists(d.pidFile()));
    {
        RunDetector scoped(markerName().c_str());
        ASSERT_TRUE(scoped.lock());
    }
    EXPECT_EQ(d.getState(), RunDetector::NOT_MARKED);
}

TEST(RunDetector, StaleMarkers) {
    RunDetector d(markerName().c_str());
    Sleeper other;
    ASSERT_GT(other.pid, 0);
    ASSERT_TRUE(other.running);
    struct Case {
        std::string content;
        int state;
    } cases[] = {
        {"not a number", RunDetector::STALE},
        {"", RunDetector::STALE},
        {"0", RunDetector::STALE},
        {"-1", RunDetector::STALE},
        {"99999999999", RunDetector::STALE},
        {std::to_string(other.pid), RunDetector::STALE},  // alive, another executable
        {std::to_string(getpid()), RunDetector::RUNNING},
    };
    for (const Case& c : cases) {
        kt::writeFile(d.pidFile(), c.content);
        EXPECT_EQ(d.getState(), c.state) << c.content;
    }

    // Expecting the other executable's name makes it the live instance.
    RunDetector expectingSleep(markerName().c_str(), "sleep");
    kt::writeFile(d.pidFile(), std::to_string(other.pid));
    EXPECT_EQ(expectingSleep.getState(), RunDetector::RUNNING);
    EXPECT_FALSE(expectingSleep.lock());

    // A marker left by a process that ended is stale and is overwritten by lock.
    pid_t gone = other.pid;
    other.stop();
    other.pid = 0;
    kt::writeFile(d.pidFile(), std::to_string(gone));
    EXPECT_EQ(expectingSleep.getState(), RunDetector::STALE);
    ASSERT_TRUE(d.lock());
    EXPECT_EQ(kt::readFile(d.pidFile()), std::to_string(getpid()));
}

TEST(RunDetector, ProcessNames) {
    EXPECT_FALSE(ownName().empty());
    char buffer[4096];
    EXPECT_EQ(RunDetector::getProcessNameByPid(0, buffer), nullptr);
    RunDetector d(markerName().c_str());
    // The marker lies in the per-user common directory.
    EXPECT_NE(std::string(d.pidFile()).find("/Common/" + markerName() + ".pid"), std::string::npos);
}

}  // namespace
