// The carriage over scripted queries: the operation received chooses the
// side, and without a relay a REQUEST or an ACK fails its query.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pmp/pmp.h"
#include "scripted_query.h"

namespace {

using pmpt::ScriptedQuery;

// The carriage: operations 0 and 2 reach the frame, 1 and 4 the relay, the
// rest nobody; without a relay a REQUEST or an ACK fails its query.
TEST(Carriage, OperationsReachTheirHandlers) {
    static std::vector<std::string> calls;
    PMP::relay_ops_t relay;
    relay.process_client_request = [](IkeQuery& q, void*) {
        calls.push_back("request");
        q.done(8, 0);
        return true;
    };
    relay.process_client_ack = [](IkeQuery& q) {
        calls.push_back("ack");
        q.done(8, 0);
        return true;
    };
    PMP::set_relay_ops(relay);
    struct Case {
        uint8_t op;
        const char* call;  // the relay's, or "" for the frame or nobody
        bool done;
    } cases[] = {{0, "", true}, {1, "request", true}, {2, "", true}, {3, "", false}, {4, "ack", true}, {9, "", false}};
    for (const Case& c : cases) {
        calls.clear();
        void* cell = nullptr;
        ScriptedQuery q(c.op, cell);
        PMP::process(q);
        EXPECT_EQ(c.call[0] != 0 ? std::vector<std::string>{c.call} : std::vector<std::string>{}, calls) << (int)c.op;
        const std::vector<std::pair<uint16_t, int>> reported =
            c.done ? decltype(reported){{8, 0}} : decltype(reported){};
        EXPECT_EQ(reported, q.dones) << (int)c.op;
    }
    PMP::set_relay_ops(PMP::relay_ops_t());
    for (uint8_t op : {PMP::OP_REQUEST, PMP::OP_ACK}) {
        void* cell = nullptr;
        ScriptedQuery q(op, cell);
        EXPECT_FALSE(PMP::process(q));
        EXPECT_EQ((std::vector<std::pair<uint16_t, int>>{{8, -1}}), q.dones);
    }
}

}  // namespace
