// The catalogue: a fresh tree's file form, type ids, the positional forms and
// which members stay out of them.
#include <gtest/gtest.h>

#include <cstring>

#include "store_fixture.h"

using namespace store_test;

class Catalogue : public StoreCase {};

namespace {

std::vector<std::string> namesOf(const std::list<Param*>& members) {
    std::vector<std::string> names;
    for (const Param* p : members) names.push_back(p->name);
    return names;
}

std::string wireOf(ParamGroup& group) {
    std::string bytes;
    CommandStreamOut out(bytes);
    group.write(out);
    return bytes;
}

}  // namespace

TEST_F(Catalogue, FreshTreeWritesTheGoldenFile) { EXPECT_EQ(golden(), LPARAMS::server.rawSettings()); }

TEST_F(Catalogue, RootOrderAndTypeIds) {
    EXPECT_EQ((std::vector<std::string>{"INTERFACES", "IKE", "LOG", "UPDATE", "POLICY", "HA", "JK", "ADMIN"}),
              namesOf(LPARAMS::server.children));
    EXPECT_EQ(std::vector<std::string>{"INTERFACES"}, namesOf(LPARAMS::server.wireChildren));

    Server_t& s = LPARAMS::server;
    const struct {
        Param* param;
        int typeId;
    } ids[] = {
        {&s.LOG.SYSLOG_ON, 0},
        {&s.IKE.IKE_PORT, 1},
        {&s.LOG.MAX_LOG_SIZE, 2},
        {&s.HA.MULTICAST_GROUP, 3},
        {&s.LOG.LOG_LEVEL, 4},
        {&s.HA.KEY, 6},
        {&s.IKE, 7},
        {&s.INTERFACES, 8},
        {&s.HA.MULTICAST_ADDRS, 8},
        {&s.IKE.QCD_SECRET, 10},
        {&s.IKE.ANYCONNECT, 0},
        {&s, 7},
    };
    for (const auto& entry : ids) EXPECT_EQ(entry.typeId, entry.param->getTypeId()) << entry.param->name;
    MaskParam mask(nullptr, "M", 1, LOG_LEVEL_VARIANTS);
    EXPECT_EQ(5, mask.getTypeId());
}

TEST_F(Catalogue, PositionalMembersLeaveTheFileOnlyOnesOut) {
    Server_t& s = LPARAMS::server;
    EXPECT_EQ(38u, s.IKE.children.size());
    EXPECT_EQ((std::vector<std::string>{"IKE1_STATUS",
                                        "IKE2_STATUS",
                                        "IKE_PORT",
                                        "NATT_PORT",
                                        "EXCHANGE_TIMEOUT",
                                        "SHORT_EXCHANGE_TIMEOUT",
                                        "MAX_HALFOPEN",
                                        "WNDSIZE_INITIATOR",
                                        "WNDSIZE_RESPONDER",
                                        "SERVERS_POLICY",
                                        "NATT_POLICY",
                                        "ERRNTF_POLICY",
                                        "IKE1_FRAGM_ENABLED",
                                        "IKE2_FRAGMENTATION",
                                        "IKE_LIFETIME_JITTER",
                                        "IPSEC_LIFETIME_JITTER",
                                        "QCD_SECRET",
                                        "NATKA_INTERVAL",
                                        "IPSEC_PROV_TRAFFIC",
                                        "IPSEC_DELAYED_DELETE_IN_SA",
                                        "IPSEC_ANTI_REPLAY_WINDOW",
                                        "IPSEC_TFC_PADDING",
                                        "SAVE_SA_ON_RELOAD_LSP",
                                        "PERSISTENT_SA",
                                        "IKECFG_MOST_UNUSED",
                                        "IKECFG_AUTO_ROUTE",
                                        "RRI",
                                        "RRI_TABLE_ID",
                                        "CRL_PROCESSING"}),
              namesOf(s.IKE.wireChildren));
    EXPECT_EQ(15u, s.UPDATE.children.size());
    EXPECT_EQ(13u, s.UPDATE.wireChildren.size());
    EXPECT_EQ("VERIFY_DOWNLOADS", std::string(s.UPDATE.wireChildren.back()->name));
    for (ParamGroup* group :
         {static_cast<ParamGroup*>(&s.LOG), static_cast<ParamGroup*>(&s.ADMIN), static_cast<ParamGroup*>(&s.JK),
          static_cast<ParamGroup*>(&s.HA), static_cast<ParamGroup*>(&s.POLICY)})
        EXPECT_EQ(namesOf(group->children), namesOf(group->wireChildren)) << group->name;
}

TEST_F(Catalogue, HaPositionalFormFieldByField) {
    Server_t& s = LPARAMS::server;
    s.HA.KEY.setValue("k3y");
    {
        basekit::ObjectLevelLockable::Lock guard(s.HA.MULTICAST_ADDRS);
        listAdd(s.HA.MULTICAST_ADDRS)->setValue("eth2");
    }
    const std::string bytes = wireOf(s.HA);

    std::string expected;
    CommandStreamOut out(expected);
    out << std::string("") << int32_t(0) << std::string("k3y") << std::string("234.56.78.90") << uint32_t(35476)
        << int32_t(1) << uint32_t(1) << std::string("eth2");
    EXPECT_EQ(expected, bytes);
}

TEST_F(Catalogue, PositionalSizes) {
    // Bools take one byte, ports two, numbers and value names four, texts a
    // length word and their bytes, lists a count word.
    Server_t& s = LPARAMS::server;
    EXPECT_EQ(8u * 1 + 2 * 2 + 18 * 4 + 4, wireOf(s.IKE).size());
    EXPECT_EQ(6u * 1 + 8 * 4, wireOf(s.LOG).size());
    EXPECT_EQ(4u, wireOf(s.INTERFACES).size());
}

TEST_F(Catalogue, PositionalReadTakesOnlyByteOneAsTrue) {
    LOG_t group;
    std::string bytes = wireOf(group);
    // FILELOG_ON, the third member, follows two four-byte value names.
    ASSERT_EQ(1, bytes[8]);
    bytes[8] = 2;
    CommandStreamIn in(bytes);
    EXPECT_TRUE(group.read(in));
    EXPECT_FALSE(group.FILELOG_ON.getValue());
    EXPECT_EQ(0u, in.remaining());
}

TEST_F(Catalogue, ListFunctions) {
    ParamVector<MULTICAST_ADDR_t> list(nullptr, "MULTICAST_ADDRS");
    basekit::ObjectLevelLockable::Lock guard(list);
    MULTICAST_ADDR_t* a = listAdd(list);
    MULTICAST_ADDR_t* b = listAdd(list);
    EXPECT_EQ("MULTICAST_ADDR", std::string(a->name));
    EXPECT_EQ("", a->getValue());
    list.items.push_back(a);  // the same element twice: every occurrence goes
    listDel(list, a);
    EXPECT_EQ(std::vector<MULTICAST_ADDR_t*>{b}, list.items);
    listDel(list, static_cast<MULTICAST_ADDR_t*>(nullptr));
    EXPECT_EQ(1u, list.items.size());
    listClear(list);
    EXPECT_TRUE(list.items.empty());
}
