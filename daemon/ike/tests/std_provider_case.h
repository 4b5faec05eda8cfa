// A case over the real crypto provider with the standard user-level plug-in
// installed (STDPLUG_USER names it); derived cases add their own resets.
#pragma once

#include <gtest/gtest.h>

#include "../../../crypto/cp_src/tests/cp_fixture.h"

namespace ikt {

struct StdProviderCase : cptest::Registry {
    void SetUp() override {
        cptest::Registry::SetUp();
        ASSERT_EQ(CP_Conf_Init(3, 0, nullptr, 0), CP_OK);
        ASSERT_EQ(CP_Conf_InstallPlugin(STDPLUG_USER, nullptr, nullptr), CP_OK);
    }
};

}  // namespace ikt
