// The IKE SA table: SPIs, admission, repeated first messages, half-open
// counting, error-notification limits, lookups by partner, killing by
// identity, heirs and orphaned IPsec SAs, clear, pause and the counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "ike/ike_sa_index.h"
#include "sa_fixture.h"

using namespace ikt;

namespace {

struct SaTable : SaCore {};

uint8_t firstByte(uint64_t spi) {
    uint8_t b[8];
    memcpy(b, &spi, 8);
    return b[0];
}

uint64_t spiOf(std::initializer_list<uint8_t> bytes) {
    uint8_t b[8] = {0};
    size_t i = 0;
    for (uint8_t v : bytes) b[i++] = v;
    uint64_t spi;
    memcpy(&spi, b, 8);
    return spi;
}

TEST_F(SaTable, SpisAreUniqueReferencesWithBitZeroClear) {
    std::set<uint64_t> seen;
    std::vector<FakeSa*> sas;
    for (int i = 0; i < 200; ++i) {
        FakeSa* sa = add(IKE_VERSION_2, false, IkeIpPort(0x0A000002, (uint16_t)(1000 + i)));
        EXPECT_EQ(0, firstByte(sa->mySpi) & 1);
        EXPECT_NE(0u, sa->mySpi);
        seen.insert(sa->mySpi);
        sas.push_back(sa);
    }
    EXPECT_EQ(200u, seen.size());
    for (FakeSa* sa : sas) ikeSaList.releaseSa(sa);

    // A draw that collides (bit 0 set makes it the same reference) draws again.
    host().randomSpis = {spiOf({0x12, 1, 2, 3, 4, 5, 6, 7}), spiOf({0x13, 1, 2, 3, 4, 5, 6, 7}),
                         spiOf({0x20, 9, 9, 9, 9, 9, 9, 9})};
    FakeSa* first = add();
    FakeSa* second = add();
    EXPECT_EQ(spiOf({0x12, 1, 2, 3, 4, 5, 6, 7}), first->mySpi);
    EXPECT_EQ(spiOf({0x20, 9, 9, 9, 9, 9, 9, 9}), second->mySpi);
    ikeSaList.releaseSa(first);
    ikeSaList.releaseSa(second);
}

// The hashed SPI index against an ordered map, through growth, shrinking
// and deletions that must shift later entries of a probe run back: every
// live SPI is found, every removed or never added one is missed.
TEST(SpiIndex, FindsMissesAndRemovesLikeAMap) {
    struct Case {
        const char* what;
        uint64_t step;  // SPIs are i * step: 2 spreads them, 1 << 40 repeats the low bits
        size_t count;
        unsigned removeEvery;  // every n-th SPI leaves again, then the rest
    };
    const Case cases[] = {
        {"few", 2, 5, 2},
        {"many", 2, 20000, 3},
        {"low bits alike", 1ull << 40, 5000, 2},
        {"random", 0, 20000, 4},
        // 262,144 slots of 16 bytes: the huge-page storage, grown into and shrunk out of
        {"past 2 MiB of slots", 0, 70000, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IkeSpiIndex index;
        std::map<uint64_t, IkeSa*> model;
        uint64_t x = 0x2545F4914F6CDD1Dull;
        std::vector<uint64_t> spis;
        for (size_t i = 1; i <= c.count; ++i) {
            if (c.step == 0) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
            }
            const uint64_t spi = c.step == 0 ? x & ~1ull : i * c.step;
            auto* sa = reinterpret_cast<IkeSa*>(i * 16);
            ASSERT_EQ(model.emplace(spi, sa).second, index.insert(spi, sa));
            spis.push_back(spi);
        }
        EXPECT_FALSE(index.insert(spis.front(), nullptr)) << "a taken SPI";
        EXPECT_FALSE(index.insert(0, nullptr)) << "0 names no SA";
        EXPECT_EQ(model.size(), index.size());
        const auto agrees = [&] {
            for (uint64_t spi : spis) {
                auto it = model.find(spi);
                if (index.find(spi) != (it != model.end() ? it->second : nullptr)) return false;
            }
            return index.find(0) == nullptr && index.find(1ull << 63) == nullptr && index.size() == model.size();
        };
        EXPECT_TRUE(agrees());
        for (size_t i = 0; i < spis.size(); i += c.removeEvery) {
            EXPECT_EQ(model.erase(spis[i]) == 1, index.erase(spis[i]));
        }
        EXPECT_FALSE(index.erase(spis.front())) << "already gone";
        EXPECT_TRUE(agrees());
        for (uint64_t spi : spis) EXPECT_EQ(model.erase(spi) == 1, index.erase(spi));
        EXPECT_TRUE(agrees());
        EXPECT_EQ(0u, index.size());
        EXPECT_LE(index.slots(), 16u) << "shrinks once the SAs have gone";
    }
}

// The hashed groups against a model: many keys, several SAs each, newest
// first; places stay good while other keys make the array grow and
// shrink, and removals in mixed order leave the others in order.
TEST(SaGroups, KeepEachKeysSasNewestFirstThroughGrowthAndRemovals) {
    struct Case {
        const char* what;
        uint32_t step;  // keys are i * step
        unsigned keys, perKey;
    };
    const Case cases[] = {
        {"one key, many SAs", 1, 1, 3000},
        {"many keys", 1, 5000, 3},
        {"low bits alike", 1u << 20, 2000, 2},
        {"past 2 MiB of slots", 7, 40000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IkeSaGroups<uint32_t> groups;
        std::map<uint32_t, std::vector<IkeSa*>> model;  // newest first
        std::vector<std::pair<uint32_t, IkeSaGroup::iterator>> places;
        uintptr_t next = 16;
        for (unsigned round = 0; round < c.perKey; ++round)
            for (unsigned k = 1; k <= c.keys; ++k) {
                auto* sa = reinterpret_cast<IkeSa*>(next += 16);
                const uint32_t key = k * c.step;
                places.emplace_back(key, groups.add(key, sa));
                model[key].insert(model[key].begin(), sa);
            }
        const auto agrees = [&] {
            for (auto& entry : model) {
                const IkeSaGroup& g = groups[entry.first];
                if (std::vector<IkeSa*>(g.begin(), g.end()) != entry.second) return false;
            }
            return groups[0].empty() && groups[0xFFFFFFFFu].empty() && groups.size() == model.size();
        };
        EXPECT_TRUE(agrees());
        // Every third SA leaves, then the rest: keys empty out one by one.
        for (int pass = 0; pass < 2; ++pass)
            for (size_t i = 0; i < places.size(); ++i) {
                if ((i % 3 == 0) != (pass == 0) || places[i].first == 0) continue;
                const uint32_t key = places[i].first;
                auto& list = model[key];
                list.erase(std::find(list.begin(), list.end(), *places[i].second));
                if (list.empty()) model.erase(key);
                groups.remove(key, places[i].second);
                places[i].first = 0;
                if (i % 997 == 0) {
                    EXPECT_TRUE(agrees());
                }
            }
        EXPECT_TRUE(agrees());
        EXPECT_EQ(0u, groups.size());
        EXPECT_LE(groups.slots(), 16u) << "shrinks once the groups have gone";
    }
}

// Many SAs: each found by its SPI, the listing in reference order, and
// after half of them left in mixed order the others still found.
TEST_F(SaTable, ManySasFoundByTheirSpiListedInOrder) {
    std::vector<FakeSa*> sas;
    for (uint32_t i = 0; i < 3000; ++i) sas.push_back(add(IKE_VERSION_2, false, IkeIpPort(0x0A100000 + i, 500)));
    for (FakeSa* sa : sas) {
        IkeSa* found = ikeSaList.getSa(sa->mySpi);
        ASSERT_EQ(sa, found);
        ikeSaList.releaseSa(found);
    }
    std::vector<uint64_t> refs;
    ikeSaList.getSaList(refs);
    ASSERT_EQ(3000u, refs.size());
    EXPECT_TRUE(std::is_sorted(refs.begin(), refs.end()));
    std::vector<FakeSa*> kept;
    for (size_t i = 0; i < sas.size(); ++i) {
        if (i % 2 == 0) {
            kept.push_back(sas[i]);
            continue;
        }
        const uint64_t spi = sas[i]->mySpi;
        ASSERT_TRUE(sas[i]->destroy(ikeReason(IKE_DEL_SYSTEM)));
        ikeSaList.releaseSa(sas[i]);
        EXPECT_EQ(nullptr, ikeSaList.getSa(spi)) << "a deleted SA is missed";
    }
    for (FakeSa* sa : kept) {
        IkeSa* found = ikeSaList.getSa(sa->mySpi);
        EXPECT_EQ(sa, found);
        if (found != nullptr) ikeSaList.releaseSa(found);
    }
    ikeSaList.getSaList(refs);
    EXPECT_EQ(kept.size(), refs.size());
    EXPECT_TRUE(std::is_sorted(refs.begin(), refs.end()));
    for (FakeSa* sa : kept) ikeSaList.releaseSa(sa);
}

TEST_F(SaTable, NoSpiWithoutTheSecureGenerator) {
    LogCapture log;
    ikeLogger->level = 2;
    host().randomFails = true;
    auto* sa = new FakeSa(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500));
    EXPECT_EQ(nullptr, ikeSaList.addSa(sa, nullptr, nullptr));
    EXPECT_EQ(0u, ikeSaList.size());
    EXPECT_TRUE(host().infoNew.empty());
    EXPECT_EQ(1, log.count("Reason: Random source failed"));
}

TEST_F(SaTable, RepeatedFirstMessageReturnsTheExistingSa) {
    const IkeIpPort peer(0xC0000201, 500);
    FakeSa* first = add(IKE_VERSION_2, true, peer, 0xABCD);
    auto* again = new FakeSa(IKE_VERSION_2, true, peer, 0xABCD);
    EXPECT_EQ(static_cast<IkeSa*>(first), ikeSaList.addSa(again, nullptr, "the same first message"));
    EXPECT_EQ(1u, ikeSaList.size());
    auto* other = new FakeSa(IKE_VERSION_2, true, peer, 0xABCE);  // another initiator SPI
    EXPECT_EQ(static_cast<IkeSa*>(other), ikeSaList.addSa(other, nullptr, "a new first message"));
    ikeSaList.releaseSa(first);  // the duplicate's reference
    ikeSaList.releaseSa(first);
    ikeSaList.releaseSa(other);
}

TEST_F(SaTable, AdmissionByModeAndClusterNode) {
    LogCapture log;
    ikeLogger->level = 2;
    ikeSaList.setHaMode(IKE_HA_PASSIVE);
    struct Row {
        IkeSaGoal goal;
        bool accepted;
    } rows[] = {{IKE_GOAL_GENERIC, false}, {IKE_GOAL_IPSEC, false}, {IKE_GOAL_PMP, true}, {IKE_GOAL_PMPV2, true}};
    for (const Row& r : rows) {
        auto* sa = new FakeSa(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500), 0, 7, r.goal);
        IkeSa* got = ikeSaList.addSa(sa, nullptr, nullptr);
        EXPECT_EQ(r.accepted, got != nullptr) << +r.goal;
        if (got != nullptr) ikeSaList.releaseSa(got);
    }
    EXPECT_EQ(2, log.count("Ignored request from system to create/rekey/delete SA. Reason: Node is passive"));
    EXPECT_FALSE(ikeSaList.initiatePublic());
    EXPECT_TRUE(ikeSaList.initiatePrivate());
    // A responder SA is not refused by the node's mode.
    auto* responder = new FakeSa(IKE_VERSION_2, true, IkeIpPort(0x0A000009, 500));
    IkeSa* accepted = ikeSaList.addSa(responder, nullptr, "msg");
    EXPECT_NE(nullptr, accepted);
    ikeSaList.releaseSa(accepted);
    ikeSaList.setHaMode(IKE_HA_SINGLE);

    ikeSaList.setMode(IKE_MODE_INITIATE);
    EXPECT_FALSE(ikeSaList.acceptNewSa("msg"));
    EXPECT_EQ(1, log.count("Reason: IKE is disabled to respond"));
    EXPECT_TRUE(ikeSaList.initiatePrivate());
    ikeSaList.setMode(IKE_MODE_OFF);
    EXPECT_STREQ("IKE is disabled", ikeSaList.isoff());
    ikeSaList.setMode(IKE_MODE_ON);
    EXPECT_EQ(nullptr, ikeSaList.isoff());
}

TEST_F(SaTable, ResponderIsHalfOpenUntilAcknowledged) {
    const IkeIpPort peer(0xC0000201, 500);
    FakeSa* acked = add(IKE_VERSION_2, true, peer, 0x11);
    FakeSa* silent = add(IKE_VERSION_1, true, peer, 0x22);
    FakeSa* initiator = add(IKE_VERSION_2, false, peer);
    EXPECT_EQ(2u, ikeSaList.halfOpen());
    IkeSa* found = ikeSaList.getSa(peer, acked->mySpi, 0, false);
    EXPECT_EQ(static_cast<IkeSa*>(acked), found);
    EXPECT_EQ(IKE_STATE_ACKED, acked->getState());
    EXPECT_EQ(1u, ikeSaList.halfOpen());
    ikeSaList.releaseSa(found);
    found = ikeSaList.getSa(peer, acked->mySpi, 0, false);  // acknowledged once only
    EXPECT_EQ(1u, ikeSaList.halfOpen());
    ikeSaList.releaseSa(found);
    // Without the own SPI the responder is found by the peer's.
    EXPECT_EQ(static_cast<IkeSa*>(silent), found = ikeSaList.getSa(peer, 0, 0x22, false));
    EXPECT_EQ(1u, ikeSaList.halfOpen()) << "that lookup acknowledges nothing";
    ikeSaList.releaseSa(found);
    EXPECT_EQ(nullptr, ikeSaList.getSa(peer, 0, 0x99, false));

    silent->destroy(ikeReason(IKE_DEL_NO_ACTIVITY));
    ikeSaList.releaseSa(silent);
    EXPECT_EQ(0u, ikeSaList.halfOpen());
    IkeInfo info;
    ikeSaList.getInfo(info);
    EXPECT_EQ(1u, info.w[IKE_STAT_FAILED_SAS + 1 * 2 + 1]) << "deleted before it became active";
    ikeSaList.releaseSa(acked);
    ikeSaList.releaseSa(initiator);
}

// Many responders of one peer address and port: each is found by its
// peer's SPI (not on another port), and one that left the table is no
// longer found, so a new first message with its SPI makes a new SA.
TEST_F(SaTable, PeerSpiLookupsAmongManySasOfOnePeer) {
    const IkeIpPort peer(0xC0000202, 500), otherPort(0xC0000202, 4500);
    std::vector<FakeSa*> sas;
    for (uint64_t i = 0; i < 64; ++i) sas.push_back(add(IKE_VERSION_2, true, peer, 0x5000 + i));
    FakeSa* initiator = add(IKE_VERSION_2, false, peer);
    for (uint64_t i = 0; i < sas.size(); ++i) {
        IkeSa* found = ikeSaList.getSa(peer, 0, 0x5000 + i, false);
        EXPECT_EQ(static_cast<IkeSa*>(sas[i]), found) << i;
        ikeSaList.releaseSa(found);
    }
    EXPECT_EQ(nullptr, ikeSaList.getSa(otherPort, 0, 0x5000, false)) << "another port";
    EXPECT_EQ(nullptr, ikeSaList.getSa(peer, 0, 0x5000 + sas.size(), false)) << "an unknown SPI";

    sas[5]->destroy(ikeReason(IKE_DEL_NO_ACTIVITY));
    ikeSaList.releaseSa(sas[5]);
    EXPECT_EQ(nullptr, ikeSaList.getSa(peer, 0, 0x5005, false));
    auto* again = new FakeSa(IKE_VERSION_2, true, peer, 0x5005);
    EXPECT_EQ(static_cast<IkeSa*>(again), ikeSaList.addSa(again, nullptr, "a first message again"))
        << "the SA that left is not its duplicate";
    ikeSaList.releaseSa(again);
    for (size_t i = 0; i < sas.size(); ++i)
        if (i != 5) ikeSaList.releaseSa(sas[i]);
    initiator->destroy(ikeReason(IKE_DEL_SYSTEM));
    ikeSaList.releaseSa(initiator);
}

// Hundreds of SAs of one peer address and identity (responders keyed by
// the peer's SPI, initiators that learnt it after indexing, some moved to
// another identity) leave in a mixed order. After each departure every
// index still finds exactly the SAs left: by own SPI, by peer SPI, the
// newest by identity and by address, and the duplicate check of a first
// message, which for initiators goes by address.
TEST_F(SaTable, IndexesHoldAsManySasOfOnePeerLeaveInMixedOrder) {
    const IkeIpPort peer(0xC0000203, 500);
    const uint8_t id[] = "crowd.example", moved[] = "moved.example";
    IkeId ident, movedIdent;
    ident.set(IKE_ID_FQDN, id, sizeof id - 1);
    movedIdent.set(IKE_ID_FQDN, moved, sizeof moved - 1);
    struct Member {
        FakeSa* sa;
        uint64_t peerSpi;
        bool responder, moved;
    };
    std::vector<Member> left;
    for (int i = 0; i < 240; ++i) {
        g_now = 100000 + i;  // later SAs are newer
        const bool responder = i % 3 != 0;
        const uint64_t peerSpi = 0x7000 + (uint64_t)i;
        FakeSa* sa = add(IKE_VERSION_2, responder, peer, responder ? peerSpi : 0);
        if (responder)
            ikeSaList.releaseSa(ikeSaList.getSa(IkeIpPort(), sa->mySpi, 0, false));  // acknowledged
        else
            sa->peerSpi = peerSpi;  // learnt from the response
        sa->peerId(IKE_ID_FQDN, id, sizeof id - 1);
        const bool isMoved = i % 7 == 0;
        if (isMoved) sa->peerId(IKE_ID_FQDN, moved, sizeof moved - 1);
        setState(sa, IKE_STATE_ESTABLISHED);
        left.push_back({sa, peerSpi, responder, isMoved});
    }
    auto newest = [&](bool wantMoved, bool any) {
        IkeSa* best = nullptr;
        for (const Member& m : left)
            if (any || m.moved == wantMoved) best = m.sa;  // in creation order
        return best;
    };
    auto partnerLookup = [&](const IkePartner& partner) {
        IkeSa* found = ikeSaList.getSa(partner, false, IKE_VERSION_ANY, IKE_GOAL_IPSEC, IKE_RULE_ID_INVALID);
        if (found != nullptr) ikeSaList.releaseSa(found);
        return found;
    };
    IkePartner byId, byMoved, byAddress;
    byId.idRef = ident.idref();
    byMoved.idRef = movedIdent.idref();
    byAddress.address = peer;
    // A first message repeated with that peer SPI: the SA it names, or a new one.
    auto duplicateOf = [&](uint64_t peerSpi) {
        auto* probe = new FakeSa(IKE_VERSION_2, true, peer, peerSpi, 7, IKE_GOAL_IPSEC);
        IkeSa* got = ikeSaList.addSa(probe, nullptr, "a first message again");
        if (got == probe) {
            probe->destroy(ikeReason(IKE_DEL_SYSTEM));
            ikeSaList.releaseSa(probe);
            return static_cast<IkeSa*>(nullptr);
        }
        ikeSaList.releaseSa(got);
        return got;
    };

    uint64_t mix = 12345;
    while (!left.empty()) {
        mix = mix * 6364136223846793005ull + 1442695040888963407ull;
        const size_t pick = (size_t)(mix >> 33) % left.size();
        const Member gone = left[pick];
        left.erase(left.begin() + (long)pick);
        gone.sa->destroy(ikeReason(IKE_DEL_NO_ACTIVITY));
        ikeSaList.releaseSa(gone.sa);
        SCOPED_TRACE(testing::Message() << left.size() << " left");

        ASSERT_EQ(left.size(), ikeSaList.size());
        EXPECT_EQ(nullptr, ikeSaList.getSa(peer, 0, gone.peerSpi, true));
        EXPECT_EQ(nullptr, duplicateOf(gone.peerSpi)) << "the SA that left is nobody's duplicate";
        for (const Member& m : left) {
            IkeSa* own = ikeSaList.getSa(m.sa->mySpi);
            ASSERT_EQ(static_cast<IkeSa*>(m.sa), own);
            ikeSaList.releaseSa(own);
            if (!m.responder) continue;
            IkeSa* keyed = ikeSaList.getSa(peer, 0, m.peerSpi, true);
            ASSERT_EQ(static_cast<IkeSa*>(m.sa), keyed);
            ikeSaList.releaseSa(keyed);
        }
        for (const Member& m : left)
            if (!m.responder) {
                EXPECT_EQ(static_cast<IkeSa*>(m.sa), duplicateOf(m.peerSpi)) << "an initiator, by address";
                break;
            }
        EXPECT_EQ(newest(false, false), partnerLookup(byId));
        EXPECT_EQ(newest(true, false), partnerLookup(byMoved));
        EXPECT_EQ(newest(false, true), partnerLookup(byAddress));
        if (left.size() == 1) {
            EXPECT_TRUE(ikeSaList.isTheOnlySa(left[0].moved ? movedIdent : ident, left[0].sa));
        }
    }
}

TEST_F(SaTable, MessageLookupBySecondSpiFindsOnlyInitiators) {
    FakeSa* initiator = add();
    FakeSa* responder = add(IKE_VERSION_2, true);
    IkeSa* sa = ikeSaList.getSa(IkeIpPort(), 0x1234, initiator->mySpi, true);
    EXPECT_EQ(static_cast<IkeSa*>(initiator), sa);
    ikeSaList.releaseSa(sa);
    EXPECT_EQ(nullptr, ikeSaList.getSa(IkeIpPort(), 0x1234, responder->mySpi, true));
    EXPECT_EQ(nullptr, ikeSaList.getSa(IkeIpPort(), initiator->mySpi + 2, 0, false));
    initiator->destroy(ikeReason(IKE_DEL_SYSTEM));
    EXPECT_EQ(nullptr, ikeSaList.getSa(initiator->mySpi)) << "a dead SA is never returned";
    ikeSaList.releaseSa(initiator);
    ikeSaList.releaseSa(responder);
}

TEST_F(SaTable, ErrorNotificationsPerKindAndSecond) {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(ikeSaList.sendErrNtf(1, 10)) << i;
    EXPECT_FALSE(ikeSaList.sendErrNtf(1, 10)) << "the eleventh in the same second";
    EXPECT_TRUE(ikeSaList.sendErrNtf(2, 10)) << "another kind counts apart";
    g_now += 1;
    EXPECT_TRUE(ikeSaList.sendErrNtf(1, 10)) << "a new second starts at 0";
    EXPECT_FALSE(ikeSaList.sendErrNtf(3, 0)) << "ERRNTF_POLICY 0 sends none";
    EXPECT_TRUE(ikeSaList.sendErrNtf(3, 0xFFFFFFFFu));
}

TEST_F(SaTable, PartnerLookupTakesTheHighestStateThenTheNewest) {
    const uint8_t id[] = "peer.example";
    std::vector<FakeSa*> sas;
    auto withState = [&](uint8_t s, time_t created, IkeSaGoal goal, IkeIpPort remote) {
        g_now = created;
        FakeSa* sa = add(IKE_VERSION_2, false, remote, 0, goal);
        sa->peerId(IKE_ID_FQDN, id, sizeof id - 1);
        setState(sa, s);
        sas.push_back(sa);
        return sa;
    };
    const IkeIpPort peer(0xC0000201, 500);
    withState(0xF7, 100000, IKE_GOAL_IPSEC, peer);
    withState(0xFA, 100001, IKE_GOAL_IPSEC, peer);
    FakeSa* newest = withState(0xFA, 100002, IKE_GOAL_IPSEC, peer);
    withState(0xF4, 100003, IKE_GOAL_IPSEC, peer);  // not authenticated
    withState(0xFF, 100004, IKE_GOAL_PMP, peer);    // another goal

    IkePartner byId;
    byId.idRef = newest->peerIdent.idref();
    IkeSa* found = ikeSaList.getSa(byId, false, IKE_VERSION_ANY, IKE_GOAL_IPSEC, IKE_RULE_ID_INVALID);
    EXPECT_EQ(static_cast<IkeSa*>(newest), found);
    ikeSaList.releaseSa(found);
    IkePartner asRef;  // an identity reference where an SA reference is accepted
    asRef.saRef = byId.idRef;
    found = ikeSaList.getSa(asRef, false, IKE_VERSION_2, IKE_GOAL_IPSEC, 7);
    EXPECT_EQ(static_cast<IkeSa*>(newest), found);
    ikeSaList.releaseSa(found);
    IkePartner byAddress;
    byAddress.address = IkeIpPort(peer.address, 0);
    found = ikeSaList.getSa(byAddress, false, IKE_VERSION_2, IKE_GOAL_IPSEC, IKE_RULE_ID_INVALID);
    EXPECT_EQ(static_cast<IkeSa*>(newest), found);
    ikeSaList.releaseSa(found);
    EXPECT_EQ(nullptr, ikeSaList.getSa(byId, false, IKE_VERSION_1, IKE_GOAL_IPSEC, IKE_RULE_ID_INVALID));
    EXPECT_EQ(nullptr, ikeSaList.getSa(byId, false, IKE_VERSION_2, IKE_GOAL_IPSEC, 99));
    IkePartner bySa;
    bySa.saRef = sas[3]->mySpi;
    found = ikeSaList.getSa(bySa, false, IKE_VERSION_ANY, IKE_GOAL_IPSEC, IKE_RULE_ID_INVALID);
    EXPECT_EQ(static_cast<IkeSa*>(sas[3]), found) << "an SA reference names its SA in any state";
    ikeSaList.releaseSa(found);
    for (FakeSa* sa : sas) ikeSaList.releaseSa(sa);
}

// Whether an SA is the only one of its peer identity, among many of that
// identity and one of another.
TEST_F(SaTable, OnlySaOfAnIdentity) {
    const uint8_t many[] = "many.example", one[] = "one.example";
    IkeId manyId, oneId;
    manyId.set(IKE_ID_FQDN, many, sizeof many - 1);
    oneId.set(IKE_ID_FQDN, one, sizeof one - 1);
    std::vector<FakeSa*> sas;
    for (int i = 0; i < 32; ++i) {
        sas.push_back(add());
        sas.back()->peerId(IKE_ID_FQDN, many, sizeof many - 1);
    }
    FakeSa* single = add();
    single->peerId(IKE_ID_FQDN, one, sizeof one - 1);
    for (FakeSa* sa : {sas.front(), sas[16], sas.back()}) EXPECT_FALSE(ikeSaList.isTheOnlySa(manyId, sa));
    EXPECT_TRUE(ikeSaList.isTheOnlySa(oneId, single));
    EXPECT_FALSE(ikeSaList.isTheOnlySa(oneId, sas[0])) << "another SA holds that identity";
    for (FakeSa* sa : sas) ikeSaList.releaseSa(sa);
    ikeSaList.releaseSa(single);
}

TEST_F(SaTable, KillByIdentitySparesWhatItMust) {
    const uint8_t id[] = "roaming.example";
    auto make = [&](time_t created, uint16_t localPort, uint32_t vendors) {
        g_now = created;
        FakeSa* sa = add();
        sa->peerId(IKE_ID_FQDN, id, sizeof id - 1);
        sa->local.port = localPort;
        sa->peerVendors = vendors;
        setState(sa, IKE_STATE_ESTABLISHED);
        ikeSaList.releaseSa(sa);  // idle: only the table knows it
        return sa;
    };
    const uint64_t key = [&] {
        IkeId ident;
        ident.set(IKE_ID_FQDN, id, sizeof id - 1);
        return ident.idref();
    }();
    make(1000, 500, 0);       // old, same local end: destroyed
    make(1000, 4500, 0);      // another local port: spared
    make(100000, 500, 0);     // created just now: spared
    make(1000, 500, 0x4000);  // both of this vendor family: spared
    g_now = 100000;
    FakeSa* current = make(100000, 500, 0x4000);
    ASSERT_TRUE(ikeSaList.addRef(current));
    bool spared = false;
    EXPECT_EQ(1u, ikeSaList.killById(current, key, ikeReason(IKE_DEL_INITIAL_CONTACT), &spared));
    EXPECT_TRUE(spared);
    EXPECT_EQ(4u, ikeSaList.size()) << "the destroyed idle SA is deleted at once";
    spared = false;
    EXPECT_EQ(3u, ikeSaList.killById(current, key, ikeReason(IKE_DEL_SYSTEM), nullptr));
    EXPECT_EQ(1u, ikeSaList.size());
    ikeSaList.releaseSa(current);
}

TEST_F(SaTable, InitialContactNamesTheNewSaAsSuccessor) {
    LogCapture log;
    const uint8_t id[] = "restarted.example";
    g_now = 1000;
    FakeSa* old = add(IKE_VERSION_1);
    old->peerId(IKE_ID_FQDN, id, sizeof id - 1);
    setState(old, IKE_STATE_ESTABLISHED);
    g_now = 100000;
    FakeSa* fresh = add(IKE_VERSION_1);
    fresh->peerId(IKE_ID_FQDN, id, sizeof id - 1);
    EXPECT_EQ(1u, ikeSaList.killById(fresh, old->peerIdent.idref(), ikeReason(IKE_DEL_INITIAL_CONTACT), nullptr));
    char spi[17];
    printIKESPI(fresh->mySpi, spi);
    EXPECT_EQ(fresh->mySpi, old->successor);
    EXPECT_FALSE(ikeSaList.addRef(old)) << "dead: no new reference";
    ikeSaList.releaseSa(old);  // deleted now: its report names the successor
    const std::vector<std::string> lines = plainLines(log);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos,
              lines[0].find(std::string("Reason:\tINITIAL-CONTACT Notification from peer (") + spi + ")"));
    EXPECT_NE(std::string::npos, lines[0].find(" \\\n\tSuccessor:\tNone")) << "cleared once reported";
    ikeSaList.releaseSa(fresh);
}

TEST_F(SaTable, DeletedSaLeavesItsIPsecSasToHeirIdentityOrNobody) {
    const uint8_t id[] = "peer.example";
    auto established = [&](uint8_t version) {
        FakeSa* sa = add(version);
        sa->peerId(IKE_ID_FQDN, id, sizeof id - 1);
        setState(sa, IKE_STATE_WITH_IPSEC);
        host().refsWithSas.insert(sa->mySpi);
        return sa;
    };
    const uint32_t byPeer = ikeReason(17) | 0x10000u;  // DELETE from the peer, heir wanted

    FakeSa* v1 = established(IKE_VERSION_1);
    const uint64_t v1Ref = v1->mySpi, idRef = v1->peerIdent.idref();
    v1->destroy(byPeer);
    ikeSaList.releaseSa(v1);
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint64_t>>{{v1Ref, idRef}}), host().movedRefs)
        << "IKEv1 without heir: kept under the identity";
    EXPECT_TRUE(host().deletedGroups.empty());

    FakeSa* v2 = established(IKE_VERSION_2);
    const uint64_t v2Ref = v2->mySpi;
    v2->destroy(byPeer);
    ikeSaList.releaseSa(v2);
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint32_t>>{{v2Ref, IKE_DELSA_IKE_SA_DELETED}}), host().deletedGroups)
        << "IKEv2 without heir: deleted";
    EXPECT_EQ(std::vector<uint64_t>{idRef}, host().releasedParams);

    FakeSa* heir = established(IKE_VERSION_1);
    FakeSa* gone = established(IKE_VERSION_1);
    const uint64_t goneRef = gone->mySpi;
    gone->destroy(byPeer);
    ikeSaList.releaseSa(gone);
    ASSERT_EQ(2u, host().movedRefs.size());
    EXPECT_EQ(goneRef, host().movedRefs[1].first);
    EXPECT_EQ(heir->mySpi, host().movedRefs[1].second) << "an established SA of the identity inherits";
    ikeSaList.releaseSa(heir);
}

void recordProgress(unsigned left) { host().clusterRecords.push_back(1000 + left); }

TEST_F(SaTable, ClearOfAnEmptyTableCallsBackAtOnce) {
    EXPECT_TRUE(ikeSaList.clear(IKE_CLEAR_ALL, recordProgress, IKE_RULE_ID_INVALID));
    EXPECT_EQ(std::vector<unsigned>{1000}, host().clusterRecords);
    EXPECT_EQ(nullptr, ikeSaList.isoff());
}

TEST_F(SaTable, ClearDeletesEverySaButTheKeptOnes) {
    FakeSa* fresh = add();
    FakeSa* established = add(IKE_VERSION_2, false, IkeIpPort(0x0A000002, 500), 0, IKE_GOAL_IPSEC);
    setState(established, IKE_STATE_ESTABLISHED);
    FakeSa* pmp = add(IKE_VERSION_2, false, IkeIpPort(0x0A000003, 500), 0, IKE_GOAL_PMP);
    setState(pmp, IKE_STATE_ESTABLISHED);
    for (FakeSa* sa : {fresh, established, pmp}) ikeSaList.releaseSa(sa);
    // The established one runs its delete exchange; end it when it starts.
    established->makeExchanges = false;
    EXPECT_TRUE(ikeSaList.clear(IKE_CLEAR_KEEP_PMP, recordProgress, IKE_RULE_ID_INVALID));
    EXPECT_EQ(1u, ikeSaList.size()) << "the live management SA stays";
    EXPECT_EQ(std::vector<unsigned>{1000}, host().clusterRecords);
    EXPECT_EQ(0u, ikeSaList.pendingDeleteCount());
}

// The engine's stop: every SA goes at once, one still referenced with its
// last reference, and the clear returns only then.
TEST_F(SaTable, ClearAtOnceEndsEverySaAndAReferencedOneWithItsLastReference) {
    std::vector<FakeSa*> sas;
    for (int i = 0; i < 64; ++i) sas.push_back(add(IKE_VERSION_2, i % 2 == 0));
    FakeSa* held = sas[20];
    for (FakeSa* sa : sas)
        if (sa != held) ikeSaList.releaseSa(sa);
    kt::BackgroundCall clear([] { EXPECT_TRUE(ikeSaList.clear(IKE_CLEAR_NOW, nullptr, IKE_RULE_ID_INVALID)); });
    EXPECT_TRUE(kt::eventually([] { return ikeSaList.size() == 1; }));
    EXPECT_TRUE(held->dead());
    EXPECT_EQ(1u, ikeSaList.pendingDeleteCount()) << "the clear waits for it";
    ikeSaList.releaseSa(held);
    clear.join();
    EXPECT_EQ(0u, ikeSaList.size());
    EXPECT_EQ(0u, ikeSaList.halfOpen());
    EXPECT_EQ(0u, ikeSaList.pendingDeleteCount());
}

TEST_F(SaTable, PauseWaitsForRunningNegotiations) {
    FakeSa* sa = add();
    EXPECT_EQ(1u, ikeSaList.negotiations());
    kt::BackgroundCall pause([] { EXPECT_TRUE(ikeSaList.pause(nullptr)); });
    EXPECT_TRUE(pause.waitsOnLock());
    EXPECT_STREQ("IKE is paused", ikeSaList.isoff());
    EXPECT_FALSE(ikeSaList.pause(nullptr)) << "one pause at a time";
    sa->status(IKE_STATE_AUTHENTICATED);  // authenticated: no longer an unfinished negotiation
    pause.join();
    EXPECT_EQ(0u, ikeSaList.negotiations());
    ikeSaList.resume();
    EXPECT_EQ(nullptr, ikeSaList.isoff());
    ikeSaList.releaseSa(sa);
}

TEST_F(SaTable, ResumeEndsAWaitingPause) {
    FakeSa* sa = add();
    kt::BackgroundCall pause([] { (void)ikeSaList.pause(nullptr); });
    EXPECT_TRUE(pause.waitsOnLock());
    ikeSaList.resume();
    pause.join();
    EXPECT_EQ(1u, ikeSaList.negotiations());
    EXPECT_EQ(nullptr, ikeSaList.isoff());
    ikeSaList.releaseSa(sa);
}

TEST_F(SaTable, CountersAndTheirTotals) {
    std::vector<FakeSa*> sas = {add(IKE_VERSION_1), add(IKE_VERSION_1, true), add(IKE_VERSION_2),
                                add(IKE_VERSION_2, true), add(IKE_VERSION_2, true)};
    // Exchanges of earlier cases in this process counted their starts too.
    IkeInfo before;
    ikeSaList.getInfo(before);
    ikeSaList.count(IKE_STAT_STARTED + IKE_XCHG_SA_INIT * 2, 3);
    ikeSaList.count(IKE_STAT_STARTED + IKE_XCHG_MAIN * 2, 2);
    ikeSaList.count(IKE_STAT_STARTED + IKE_XCHG_UNKNOWN * 2, 5);  // type 6 is left out of the total
    ikeSaList.incDeniedIkeSa(IKE_VERSION_1);
    IkeInfo info;
    ikeSaList.getInfo(info);
    EXPECT_EQ(2u, info.w[0]);
    EXPECT_EQ(3u, info.w[1]);
    EXPECT_EQ(1u, info.w[2]);
    EXPECT_EQ(2u, info.w[5]);
    EXPECT_EQ(3u, info.w[IKE_STAT_HALF_OPEN]);
    EXPECT_EQ(before.w[IKE_STAT_STARTED] + 5u, info.w[IKE_STAT_STARTED]);
    EXPECT_EQ(1u, info.w[IKE_STAT_DENIED]);

    std::vector<uint64_t> refs;
    ikeSaList.getSaList(refs);
    ASSERT_EQ(5u, refs.size());
    EXPECT_TRUE(std::is_sorted(refs.begin(), refs.end()));
    EXPECT_EQ(refs[2], ikeSaList.getSaRef(2));
    EXPECT_EQ(0u, ikeSaList.getSaRef(5)) << "n = the number of SAs";
    EXPECT_EQ(refs[1], ikeSaList.getNextSaRef(refs[0]));
    EXPECT_EQ(0u, ikeSaList.getNextSaRef(refs[4]));
    for (FakeSa* sa : sas) ikeSaList.releaseSa(sa);
}

}  // namespace

namespace {

TEST_F(SaTable, ClusterModeSwitches) {
    host().clusterWriter = true;
    ikeSaList.setHaMode(IKE_HA_ACTIVE);
    FakeSa* established = add();  // made on the active node
    setState(established, IKE_STATE_ESTABLISHED);
    FakeSa* negotiating = add();
    auto* restored = new FakeSa(IKE_VERSION_2, IKE_SA_V2_A | IKE_SA_V2_B | IKE_SA_FROM_CLUSTER);
    restored->mySpi = 0x0A0B0C0D0E0F1010ull;
    restored->state = IKE_STATE_ESTABLISHED;
    restored->clusterSync = true;
    ASSERT_TRUE(ikeSaList.importSa(restored, IkeIpPort(0x0A000009, 500)));
    auto* taken = new FakeSa(IKE_VERSION_2, IKE_SA_FROM_CLUSTER);
    taken->mySpi = restored->mySpi;
    EXPECT_FALSE(ikeSaList.importSa(taken, IkeIpPort(0x0A000009, 500))) << "the SPI is taken";
    delete taken;

    ikeSaList.setHaMode(IKE_HA_PASSIVE);
    EXPECT_TRUE(negotiating->dead());
    EXPECT_EQ(ikeReason(IKE_DEL_NODE_PASSIVE), negotiating->getDeleteWord());
    EXPECT_FALSE(established->dead()) << "an established SA is only cleared";
    EXPECT_EQ(0, restored->saTimerSets);

    ikeSaList.setHaMode(IKE_HA_ACTIVE);  // taking over: the restored SA gets going
    EXPECT_EQ(1, restored->saTimerSets);
    EXPECT_EQ(std::vector<unsigned>{IKE_REQ_HA_SYNC}, restored->requests) << "IKEv2 resynchronises";
    EXPECT_EQ(0, established->saTimerSets) << "only restored SAs";
    for (FakeSa* sa : {established, negotiating, restored}) ikeSaList.releaseSa(sa);
}

TEST_F(SaTable, TwinsOfAnIdentityAreCheckedForLiveness) {
    const uint8_t id[] = "twin.example";
    std::vector<FakeSa*> sas;
    for (int i = 0; i < 3; ++i) {
        FakeSa* sa = add();
        sa->peerId(IKE_ID_FQDN, id, sizeof id - 1);
        setState(sa, IKE_STATE_ESTABLISHED);
        sas.push_back(sa);
    }
    FakeSa* stranger = add();
    setState(stranger, IKE_STATE_ESTABLISHED);
    ikeSaList.checkTwins(sas[0]);
    EXPECT_TRUE(sas[0]->requests.empty());
    EXPECT_EQ(std::vector<unsigned>{IKE_REQ_CHECK_LIVENESS}, sas[1]->requests);
    EXPECT_EQ(std::vector<unsigned>{IKE_REQ_CHECK_LIVENESS}, sas[2]->requests);
    EXPECT_TRUE(stranger->requests.empty());
    ikeSaList.checkTwins(stranger);  // no identity: no twins
    EXPECT_TRUE(sas[1]->requests.size() == 1 && stranger->requests.empty());
    for (FakeSa* sa : sas) ikeSaList.releaseSa(sa);
    ikeSaList.releaseSa(stranger);
}

}  // namespace
