// The console's groups against the daemon's own groups of the local
// parameters store: a new group of each side writes the same values in the
// same order, and each side reads what the other wrote to its last byte.
// (A binary of its own: the store's library takes module 13 in the process.)
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "cmdlink/stream.h"
#include "consolekit/lparams_client.h"
#include "settingstore/groups.h"

namespace {

struct Pair {
    const char* name;
    std::function<std::unique_ptr<LPARAMS::Server::ParamGroup>()> server;
    std::function<std::unique_ptr<LPARAMS::Client::ParamGroup>()> client;
};

template <class S, class C>
Pair pair(const char* name) {
    return {name, [] { return std::unique_ptr<LPARAMS::Server::ParamGroup>(new S); },
            [] { return std::unique_ptr<LPARAMS::Client::ParamGroup>(new C); }};
}

TEST(LparamsWire, NewGroupsOfBothSidesWriteTheSameValues) {
    using namespace LPARAMS;
    const Pair pairs[] = {
        pair<Server::LOG_t, Client::LOG>("LOG"),
        pair<Server::ADMIN_t, Client::ADMIN>("ADMIN"),
        pair<Server::JK_t, Client::JK>("JK"),
        pair<Server::HA_t, Client::HA>("HA"),
        pair<Server::POLICY_t, Client::POLICY>("POLICY"),
        pair<Server::UPDATE_t, Client::UPDATE>("UPDATE"),
        pair<Server::IKE_t, Client::IKE>("IKE"),
        pair<Server::INTERFACE_t, Client::INTERFACE>("INTERFACE"),
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        std::unique_ptr<Server::ParamGroup> server = p.server();
        std::unique_ptr<Client::ParamGroup> client = p.client();
        ASSERT_EQ(server->wireChildren.size(), client->params().size());
        size_t i = 0;
        for (const Server::Param* param : server->wireChildren)
            EXPECT_STREQ(param->name, client->params()[i++]->name());

        std::string fromServer, fromClient;
        CommandStreamOut serverOut(fromServer);
        ASSERT_TRUE(server->write(serverOut));
        CommandStreamOut clientOut(fromClient);
        client->save(clientOut);
        EXPECT_EQ(fromServer, fromClient);

        CommandStreamIn clientIn(fromServer);
        client->load(clientIn);
        EXPECT_EQ(clientIn.remaining(), 0u);
        CommandStreamIn serverIn(fromClient);
        EXPECT_TRUE(server->read(serverIn));
        EXPECT_EQ(serverIn.remaining(), 0u);
    }
}

}  // namespace
