// Each daemon case: root, a product tree, a sandbox and the packet module
// host started before the daemon.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "kt/support.h"
#include "sandbox.h"

namespace dt {

class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_ROOT();
        host.reset(new ModuleHost);
        ASSERT_TRUE(host->ready());
    }
    Product product;
    Sandbox sandbox;
    std::unique_ptr<ModuleHost> host;
};

}  // namespace dt
