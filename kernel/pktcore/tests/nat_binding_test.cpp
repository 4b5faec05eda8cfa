// The NAPT binding store: results, the choice of translated endpoints, port
// reuse through holes, reservations and their resolution, index entries.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "pktcore/nat_binding.h"

namespace {

constexpr uint32_t ip4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

constexpr uint32_t kDst = ip4(10, 0, 0, 1), kOut = ip4(203, 0, 113, 1);

// A record as a procedure fills it before an add or a reservation.
std::unique_ptr<napt_binding_rec> rec(uint32_t oa, uint16_t op, uint32_t lo_addr, uint16_t lo, uint16_t hi) {
    auto r = std::make_unique<napt_binding_rec>();
    *r = napt_binding_rec{};
    r->orig_addr = oa;
    r->orig_port = op;
    r->trans_addr = lo_addr;
    r->trans_port = lo;
    napt_binding_set_port_end(r.get(), hi);
    return r;
}

std::pair<uint32_t, uint32_t> counts(int proto) {
    uint32_t a = 0, d = 0;
    napt_binding_counts(proto, &a, &d);
    return {a, d};
}

class NaptBinding : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(napt_binding_init(), 1); }
    void TearDown() override {
        for (auto& [proto, r] : bound) napt_tcp_udp_binding_remove(proto, r.get());
        for (auto& r : icmp) napt_icmp_binding_remove(r.get());
        for (auto& [proto, r] : reserved) napt_tcp_udp_binding_unreserve_port(proto, r.get());
        EXPECT_EQ(counts(0), std::make_pair(0u, 0u));
        EXPECT_EQ(counts(1), std::make_pair(0u, 0u));
        EXPECT_EQ(counts(2).first, 0u);
        napt_binding_fini();
    }
    // Adds a TCP/UDP binding; an entered record stays for TearDown to remove.
    int add(int proto, uint32_t dst, uint16_t dport, std::unique_ptr<napt_binding_rec>& r, uint32_t addr_end = kOut) {
        int v = _napt_tcp_udp_binding_add(addr_end, dst, dport, proto, r.get());
        if (v == NAPT_BIND_NEW) bound.emplace_back(proto, std::move(r));
        return v;
    }
    napt_binding_rec* last() { return bound.back().second.get(); }
    void remove(napt_binding_rec* r) {
        for (auto it = bound.begin(); it != bound.end(); ++it)
            if (it->second.get() == r) {
                napt_tcp_udp_binding_remove(it->first, r);
                bound.erase(it);
                return;
            }
        FAIL() << "not bound";
    }
    std::vector<std::pair<int, std::unique_ptr<napt_binding_rec>>> bound, reserved;
    std::vector<std::unique_ptr<napt_binding_rec>> icmp;
};

TEST_F(NaptBinding, FirstBindingsTakeTheRangeStartAvoidingReservationsTowardTheAddress) {
    // Reservations toward the destination address hold ports 1000 and 1001 of the start address.
    for (uint16_t p : {1000, 1001}) {
        auto r = rec(ip4(192, 168, 1, 9), p, kOut, 1000, 1001);
        ASSERT_EQ(_napt_tcp_udp_binding_reserve_port(kDst, NAPT_PROTO_TCP, r.get()), 1);
        reserved.emplace_back(NAPT_PROTO_TCP, std::move(r));
    }
    std::set<uint16_t> held{reserved[0].second->trans_port, reserved[1].second->trans_port};
    ASSERT_EQ(held, (std::set<uint16_t>{1000, 1001}));

    auto b = rec(ip4(192, 168, 1, 5), 4000, kOut, 1000, 1010);
    ASSERT_EQ(add(NAPT_PROTO_TCP, kDst, 80, b, kOut + 3), 1);
    EXPECT_EQ(last()->trans_addr, kOut);
    EXPECT_EQ(last()->trans_port, 1002);
    // UDP has its own sets: the same endpoint gets the range start there.
    auto u = rec(ip4(192, 168, 1, 5), 4000, kOut, 1000, 1010);
    ASSERT_EQ(add(NAPT_PROTO_UDP, kDst, 80, u, kOut + 3), 1);
    EXPECT_EQ(last()->trans_port, 1000);
    // ICMP: the start address and the first id.
    auto e = rec(ip4(192, 168, 1, 5), 77, kOut, 500, 600);
    ASSERT_EQ(_napt_icmp_binding_add(kOut + 3, kDst, e.get()), 1);
    EXPECT_EQ(e->trans_addr, kOut);
    EXPECT_EQ(e->trans_port, 500);
    icmp.push_back(std::move(e));
    EXPECT_EQ(counts(NAPT_PROTO_TCP), std::make_pair(1u, 1u));
}

TEST_F(NaptBinding, TheSameUntranslatedEndpointIsReusedOrRefusedByItsRange) {
    auto a = rec(ip4(192, 168, 1, 5), 4000, kOut, 1000, 2000);
    ASSERT_EQ(add(NAPT_PROTO_UDP, kDst, 53, a), 1);
    auto other = rec(ip4(192, 168, 1, 6), 4000, kOut, 1000, 2000);
    ASSERT_EQ(add(NAPT_PROTO_UDP, kDst, 53, other), 1);
    EXPECT_EQ(last()->trans_port, 1001);

    auto again = rec(ip4(192, 168, 1, 5), 4000, kOut, 1000, 2000);
    EXPECT_EQ(add(NAPT_PROTO_UDP, kDst, 53, again), 0);
    EXPECT_EQ(again->trans_addr, kOut);
    EXPECT_EQ(again->trans_port, 1000);
    // Another procedure's address range does not hold that translation.
    auto foreign = rec(ip4(192, 168, 1, 5), 4000, kOut + 10, 1000, 2000);
    EXPECT_EQ(add(NAPT_PROTO_UDP, kDst, 53, foreign, kOut + 20), -1);
    EXPECT_EQ(foreign->trans_addr, kOut);
    EXPECT_EQ(foreign->trans_port, 1000);
    EXPECT_EQ(counts(NAPT_PROTO_UDP), std::make_pair(1u, 1u));
}

TEST_F(NaptBinding, AFreedPortIsReusedThroughItsHole) {
    std::vector<napt_binding_rec*> r;
    for (uint16_t i = 0; i < 4; i++) {
        auto b = rec(ip4(192, 168, 1, 5), static_cast<uint16_t>(5000 + i), kOut, 99, 200);
        ASSERT_EQ(add(NAPT_PROTO_TCP, kDst, 80, b), 1);
        r.push_back(last());
        EXPECT_EQ(r.back()->trans_port, 99 + i);
    }
    remove(r[2]);  // port 101
    auto b = rec(ip4(192, 168, 1, 5), 6000, kOut, 99, 200);
    ASSERT_EQ(add(NAPT_PROTO_TCP, kDst, 80, b), 1);
    EXPECT_EQ(last()->trans_port, 101);
    auto c = rec(ip4(192, 168, 1, 5), 6001, kOut, 99, 200);
    ASSERT_EQ(add(NAPT_PROTO_TCP, kDst, 80, c), 1);
    EXPECT_EQ(last()->trans_port, 103) << "102 is still bound: its hole was filled";
    remove(r[0]);  // the range start itself
    auto d = rec(ip4(192, 168, 1, 5), 6002, kOut, 99, 200);
    ASSERT_EQ(add(NAPT_PROTO_TCP, kDst, 80, d), 1);
    EXPECT_EQ(last()->trans_port, 99);
}

TEST_F(NaptBinding, AOnePortRangeIsExhaustedWithoutATrace) {
    const uint32_t end = kOut + 1;  // two addresses
    std::vector<uint32_t> got;
    for (uint16_t i = 0; i < 2; i++) {
        auto b = rec(ip4(192, 168, 1, 5), static_cast<uint16_t>(7000 + i), kOut, 3000, 3000);
        ASSERT_EQ(add(NAPT_PROTO_UDP, kDst, 53, b, end), 1);
        got.push_back(last()->trans_addr);
        EXPECT_EQ(last()->trans_port, 3000);
    }
    EXPECT_EQ(std::set<uint32_t>(got.begin(), got.end()), (std::set<uint32_t>{kOut, kOut + 1}));
    auto full = rec(ip4(192, 168, 1, 5), 7002, kOut, 3000, 3000);
    EXPECT_EQ(add(NAPT_PROTO_UDP, kDst, 53, full, end), -2);
    // Nothing of the refused record stays: the same endpoint binds once a port is free.
    remove(bound[0].second.get());
    EXPECT_EQ(add(NAPT_PROTO_UDP, kDst, 53, full, end), 1);
    // A new destination port is a new destination: the same port again.
    auto other = rec(ip4(192, 168, 1, 5), 7002, kOut, 3000, 3000);
    EXPECT_EQ(add(NAPT_PROTO_UDP, kDst, 54, other, end), 1);
}

TEST_F(NaptBinding, AWideAddressRangeTries256AddressesFromTheHashedStartWrapping) {
    const uint32_t low = ip4(100, 64, 0, 0), high = low + 999;
    // Every endpoint below has the same address + port sum, so the same start: 10 below the range end.
    const uint32_t sum = 999 - 10 + 1000 * 100000u;
    std::set<uint32_t> got;
    auto first = rec(sum - 1, 1, low, 40000, 40000);
    ASSERT_EQ(add(NAPT_PROTO_TCP, kDst, 443, first, high), 1);
    EXPECT_EQ(last()->trans_addr, low) << "the first binding of a destination takes the range start";
    got.insert(low);
    int i = 2;
    for (;; i++) {
        auto b = rec(sum - static_cast<uint32_t>(i), static_cast<uint16_t>(i), low, 40000, 40000);
        int v = add(NAPT_PROTO_TCP, kDst, 443, b, high);
        if (v != 1) {
            EXPECT_EQ(v, -2);
            break;
        }
        EXPECT_TRUE(got.insert(last()->trans_addr).second);
        ASSERT_LT(i, 400);
    }
    EXPECT_EQ(got.size(), 256u);
    std::set<uint32_t> want{low};
    for (uint32_t a = high - 10; a <= high; a++) want.insert(a);
    for (uint32_t a = low + 1; want.size() < 256; a++) want.insert(a);
    EXPECT_EQ(got, want);
}

TEST_F(NaptBinding, RandomBindingsStayUniqueAndUseEveryFreePort) {
    // A small space (4 addresses x 6 ports) toward one destination, against a model.
    std::mt19937 rng(24);
    const uint32_t end = kOut + 3;
    std::map<napt_binding_rec*, std::pair<uint32_t, uint16_t>> live;
    for (int step = 0; step < 3000; step++) {
        if (!live.empty() && (rng() % 3 == 0 || live.size() == 24)) {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            remove(it->first);
            live.erase(it);
            continue;
        }
        auto b = rec(ip4(192, 168, 0, 0) + rng() % 5000, static_cast<uint16_t>(rng()), kOut, 20, 25);
        int v = add(NAPT_PROTO_UDP, kDst, 53, b, end);
        if (v == 0) continue;  // the same random endpoint twice
        ASSERT_EQ(v, 1) << "a free port exists: " << live.size() << " of 24 bound";
        napt_binding_rec* r = last();
        ASSERT_GE(r->trans_addr, kOut);
        ASSERT_LE(r->trans_addr, end);
        ASSERT_GE(r->trans_port, 20);
        ASSERT_LE(r->trans_port, 25);
        for (auto& [other, ep] : live) ASSERT_NE(ep, std::make_pair(r->trans_addr, r->trans_port));
        live[r] = {r->trans_addr, r->trans_port};
    }
    auto over = rec(ip4(172, 16, 0, 1), 1, kOut, 20, 25);
    while (live.size() < 24) {
        auto b = rec(ip4(172, 17, 0, 0) + static_cast<uint32_t>(live.size()), 9, kOut, 20, 25);
        ASSERT_EQ(add(NAPT_PROTO_UDP, kDst, 53, b, end), 1);
        live[last()] = {};
    }
    EXPECT_EQ(add(NAPT_PROTO_UDP, kDst, 53, over, end), -2);
}

TEST_F(NaptBinding, ReservationsKeepTheirPortAndResolveIntoBindings) {
    const uint32_t client = ip4(192, 168, 1, 20), server = ip4(10, 1, 1, 1);
    auto r1 = rec(server, 20, kOut, 5000, 5100);
    ASSERT_EQ(_napt_tcp_udp_binding_reserve_port(client, NAPT_PROTO_TCP, r1.get()), 1);
    EXPECT_EQ(r1->trans_port, 5000) << "the first reservation toward an address takes the range start";
    auto r2 = rec(server, 20, kOut, 5000, 5100);
    ASSERT_EQ(_napt_tcp_udp_binding_reserve_port(client, NAPT_PROTO_TCP, r2.get()), 1);
    EXPECT_EQ(r2->trans_port, 5000) << "the same endpoint and address keep the reserved port";
    auto r3 = rec(ip4(10, 1, 1, 2), 20, kOut, 5000, 5100);
    ASSERT_EQ(_napt_tcp_udp_binding_reserve_port(client, NAPT_PROTO_TCP, r3.get()), 1);
    EXPECT_NE(r3->trans_port, 5000);
    EXPECT_EQ(counts(NAPT_PROTO_TCP), std::make_pair(1u, 0u));

    // The data connection arrives from client port 40000.
    auto b1 = std::make_unique<napt_binding_rec>();
    ASSERT_EQ(napt_tcp_udp_binding_resolve(40000, NAPT_PROTO_TCP, r1.get(), b1.get()), 1);
    EXPECT_EQ(std::make_tuple(b1->orig_addr, b1->orig_port, b1->trans_addr, b1->trans_port),
              std::make_tuple(server, uint16_t{20}, kOut, uint16_t{5000}));
    bound.emplace_back(NAPT_PROTO_TCP, std::move(b1));
    // The duplicate reservation resolves to the binding now there.
    auto b2 = std::make_unique<napt_binding_rec>();
    ASSERT_EQ(napt_tcp_udp_binding_resolve(40000, NAPT_PROTO_TCP, r2.get(), b2.get()), 0);
    EXPECT_EQ(b2->trans_port, 5000);
    EXPECT_EQ(counts(NAPT_PROTO_TCP), std::make_pair(1u, 1u));
    napt_tcp_udp_binding_unreserve_port(NAPT_PROTO_TCP, r3.get());
    // Bindings toward the address keep a later reservation off their ports.
    auto r4 = rec(server, 20, kOut, 5000, 5001);
    ASSERT_EQ(_napt_tcp_udp_binding_reserve_port(client, NAPT_PROTO_TCP, r4.get()), 1);
    EXPECT_EQ(r4->trans_port, 5001);
    auto r5 = rec(ip4(10, 1, 1, 3), 20, kOut, 5000, 5001);
    EXPECT_EQ(_napt_tcp_udp_binding_reserve_port(client, NAPT_PROTO_TCP, r5.get()), -2);
    reserved.emplace_back(NAPT_PROTO_TCP, std::move(r4));
}

TEST_F(NaptBinding, AResolutionOntoABoundTranslatedEndpointIsRefused) {
    const uint32_t client = ip4(192, 168, 1, 20);
    auto first = rec(ip4(10, 1, 1, 1), 1111, kOut, 5000, 5100);
    ASSERT_EQ(add(NAPT_PROTO_TCP, client, 40000, first), 1);
    EXPECT_EQ(last()->trans_port, 5000);
    auto res = rec(ip4(10, 1, 1, 2), 20, kOut, 5000, 5100);
    ASSERT_EQ(_napt_tcp_udp_binding_reserve_port(client, NAPT_PROTO_TCP, res.get()), 1);
    ASSERT_NE(res->trans_port, 5000);
    // A binding toward the same destination takes the reserved port meanwhile.
    napt_binding_rec* taker = nullptr;
    for (uint16_t p = 2000; !taker; p++) {
        auto b = rec(ip4(10, 1, 2, 0), p, kOut, 5000, 5100);
        ASSERT_EQ(add(NAPT_PROTO_TCP, client, 40000, b), 1);
        if (last()->trans_port == res->trans_port) taker = last();
        ASSERT_LT(p, 2200);
    }
    auto out = std::make_unique<napt_binding_rec>();
    EXPECT_EQ(napt_tcp_udp_binding_resolve(40000, NAPT_PROTO_TCP, res.get(), out.get()), -2);
    // The store is consistent: the taker still binds and removes cleanly, the reservation is gone.
    remove(taker);
    auto again = rec(ip4(10, 1, 3, 0), 1, kOut, 5000, 5100);
    ASSERT_EQ(add(NAPT_PROTO_TCP, client, 40000, again), 1);
}

TEST_F(NaptBinding, IndexEntriesLiveWithTheirLastBindingOrReservation) {
    auto b = rec(ip4(192, 168, 1, 5), 1, kOut, 100, 200);
    ASSERT_EQ(add(NAPT_PROTO_UDP, kDst, 53, b), 1);
    napt_binding_rec* b1 = last();
    auto c = rec(ip4(192, 168, 1, 5), 1, kOut, 100, 200);
    ASSERT_EQ(add(NAPT_PROTO_UDP, kDst, 54, c), 1);
    napt_binding_rec* b2 = last();
    auto res = rec(ip4(192, 168, 1, 5), 9, kOut, 100, 200);
    ASSERT_EQ(_napt_tcp_udp_binding_reserve_port(kDst, NAPT_PROTO_UDP, res.get()), 1);
    EXPECT_EQ(counts(NAPT_PROTO_UDP), std::make_pair(1u, 2u));
    remove(b1);
    EXPECT_EQ(counts(NAPT_PROTO_UDP), std::make_pair(1u, 1u));
    remove(b2);
    EXPECT_EQ(counts(NAPT_PROTO_UDP), std::make_pair(1u, 0u)) << "the reservation holds the address entry";
    napt_tcp_udp_binding_unreserve_port(NAPT_PROTO_UDP, res.get());
    EXPECT_EQ(counts(NAPT_PROTO_UDP), std::make_pair(0u, 0u));

    auto e1 = rec(ip4(192, 168, 1, 5), 7, kOut, 1, 10), e2 = rec(ip4(192, 168, 1, 6), 7, kOut, 1, 10);
    ASSERT_EQ(_napt_icmp_binding_add(kOut, kDst, e1.get()), 1);
    ASSERT_EQ(_napt_icmp_binding_add(kOut, kDst, e2.get()), 1);
    EXPECT_EQ(e2->trans_port, 2);
    napt_icmp_binding_remove(e1.get());
    EXPECT_EQ(counts(2).first, 1u);
    napt_icmp_binding_remove(e2.get());
    EXPECT_EQ(counts(2).first, 0u);
}

TEST_F(NaptBinding, ConcurrentWorkersNeverShareATranslatedEndpoint) {
    constexpr int kThreads = 4, kPer = 300;
    std::vector<std::vector<std::unique_ptr<napt_binding_rec>>> kept(kThreads);
    std::vector<std::thread> th;
    for (int t = 0; t < kThreads; t++)
        th.emplace_back([t, &kept] {
            for (int i = 0; i < kPer; i++) {
                auto b =
                    rec(ip4(192, 168, 2, static_cast<uint32_t>(t)), static_cast<uint16_t>(1000 + i), kOut, 1024, 65535);
                uint32_t dst = kDst + static_cast<uint32_t>(i % 3);
                if (_napt_tcp_udp_binding_add(kOut + 1, dst, 80, NAPT_PROTO_TCP, b.get()) != 1) continue;
                if (i % 4 == 0)
                    napt_tcp_udp_binding_remove(NAPT_PROTO_TCP, b.get());
                else
                    kept[t].push_back(std::move(b));
            }
        });
    for (auto& x : th) x.join();
    std::set<std::tuple<uint32_t, uint32_t, uint16_t>> seen;
    size_t n = 0;
    for (int t = 0; t < kThreads; t++) {
        n += kept[t].size();
        for (auto& b : kept[t]) {
            const int i = b->orig_port - 1000;
            EXPECT_TRUE(seen.emplace(kDst + static_cast<uint32_t>(i % 3), b->trans_addr, b->trans_port).second);
        }
    }
    EXPECT_EQ(n, static_cast<size_t>(kThreads * kPer * 3 / 4));
    for (auto& v : kept)
        for (auto& b : v) napt_tcp_udp_binding_remove(NAPT_PROTO_TCP, b.get());
}

}  // namespace
