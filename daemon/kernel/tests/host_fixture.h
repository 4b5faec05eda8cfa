// The real packet module host, started by the test (without capture) and
// stopped at the end; its device is this test process's own.
#pragma once

#include <sys/stat.h>

#include "netns.h"

namespace kt45 {

class RealModule : public nt::Host {
public:
    RealModule() : nt::Host("", {"--no-capture"}) {
        char p[512];
        kdev_device_path("pktcore", p, sizeof p);
        path_ = p;
    }
    // True once the device socket is there; false when the host exited first.
    bool ready() {
        struct stat st;
        kt::eventually([&] { return stat(path_.c_str(), &st) == 0 || !running(); });
        return running() && stat(path_.c_str(), &st) == 0;
    }

private:
    std::string path_;
};

}  // namespace kt45
