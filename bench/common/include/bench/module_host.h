// The real packet module host without capture, started for benchmarks that
// call it over its device and stopped at the end. PKTCORE_BIN names the host.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "kdev/kdev.h"

namespace bench {

class ModuleHost {
public:
    ModuleHost() {
        char path[512];
        kdev_device_path("pktcore", path, sizeof path);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(PKTCORE_BIN, PKTCORE_BIN, "--no-capture", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The device appears once the host has loaded its modules.
        struct stat st;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !(ready_ = stat(path, &st) == 0) && alive() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~ModuleHost() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    ModuleHost(const ModuleHost&) = delete;
    ModuleHost& operator=(const ModuleHost&) = delete;

    bool ready() const { return ready_; }

private:
    bool alive() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace bench
