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

#include "ike/ike_out_message.h"
#include "ike_fakes.h"

// A row handler's case: an exchange of a fake stub and SA, the stub's
// message being formed after room for its header.
struct RowCase : CodecCase {
    void SetUp() override {
        CodecCase::SetUp();
        stub.sa = &sa;
        stub.exchange = &x;
        x.stub = &stub;
        x.result = 0;
        out().allocate(IKE_NON_ESP_MARKER_SIZE + IKE_HEADER_SIZE);
    }
    void TearDown() override {
        x.result = IKE_RESULT_NOT_STARTED;
        stub.exchange = nullptr;
        x.stub = nullptr;
        CodecCase::TearDown();
    }
    IkeOutMessage& out() { return stub.lastMessage; }
    void responder(bool r) { x.flags = r ? (x.flags | IKE_XF_RESPONDER) : (x.flags & ~IKE_XF_RESPONDER); }

    ikt::FakeSa sa;
    ikt::FakeStub stub;
    ikt::FakeExchange x;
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
