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

#include "ike/ike_payloads.h"
#include "ike2/ike2_payload_handlers.h"

// The IKEv2 codecs in the engine's payload table for a scope; the table and
// protocol slots are emptied again after.
struct Ike2HandlersInstalled {
    Ike2HandlersInstalled() { ike2SetPayloadHandlers(); }
    ~Ike2HandlersInstalled() {
        ikeResetPayloadHandlers();
        ikeProtocol.ike2NtfName = nullptr;
        ikeProtocol.notifyPeer = nullptr;
    }
};
