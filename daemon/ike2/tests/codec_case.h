// The fixture of the IKEv2 codec tests: the engine's logger at level 3 for
// the case (the codecs' events are written through it), restored after.
#pragma once

#include <gtest/gtest.h>

#include "ike/ike_log.h"

struct CodecCase : ::testing::Test {
    void SetUp() override {
        level_ = ikeLogger->level;
        ikeLogger->level = 3;
    }
    void TearDown() override { ikeLogger->level = level_; }
    int level_ = 0;
};
