// Shared by the tests that need kernel instances: the packet module host as
// a process of its own, started as an administrator loads the module, and
// the description of the standard kernel plug-in to install into it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "kdev/kdev.h"
#include "kt/support.h"
#include "kt/wait.h"

extern char** environ;

namespace cptest {

inline std::string kernelDevicePath(const char* name) {
    char p[4096];
    return kdev_device_path(name, p, sizeof p) ? std::string(p) : std::string();
}

// The module host with the device alone (capturing traffic is its normal
// mode, not these tests'), loading plug-ins from plugin_dir; stopped when
// it goes.
class KernelHost {
public:
    // True once its devices are there; its standard error is in log().
    bool start(const std::string& dir, const char* program, const char* plugin_dir) {
        log_ = dir + "/host.log";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string dir_arg = std::string("--plugin-dir=") + plugin_dir;
        char* argv[] = {(char*)"pktcore", (char*)"--no-capture", (char*)dir_arg.c_str(), nullptr};
        const int spawned = posix_spawn(&pid_, program, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (spawned != 0) {
            pid_ = -1;
            return false;
        }
        return kt::eventually(
            [] { return kt::fileExists(kernelDevicePath("pktcore")) && kt::fileExists(kernelDevicePath("kmodctl")); });
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    ~KernelHost() { stop(); }
    std::string log() const { return kt::readFile(log_); }

private:
    pid_t pid_ = -1;
    std::string log_;
};

// Writes the standard kernel plug-in's description (as an administrator's
// installation has it) into dir and returns its path.
inline std::string writeStdplugDescription(const std::string& dir) {
    const std::string path = dir + "/stdplug.plg";
    kt::writeFile(path,
                  "[plg]\nName=stdplug\nCompanyName=Kormine\nVersion=1.0\nDate=01.06.2024\nAlgs=0\n"
                  "ActiveAlgs=0\nFlags=kernel,enable\nService=stdplug\nPath=\n");
    return path;
}

}  // namespace cptest
