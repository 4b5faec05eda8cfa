// Readers beside a writer: lookups by inbound and outbound ident, by index
// and row walks while bundles are inserted and destroyed (run under
// ThreadSanitizer as well).
#include <atomic>
#include <thread>

#include "sadb_fixture.h"

namespace {

using namespace LPSADB;

class Concurrency : public st::SadbTest {};

TEST_F(Concurrency, EightReadersBesideAWriterInsertingAndDestroying) {
    // Readers run a fixed number of lookups rather than until the writer is
    // done: the lock prefers readers, so eight busy readers could hold the
    // writer off for as long as they ran.
    constexpr int kRounds = 400, kReaders = 8, kLookups = 3000;
    std::atomic<uint64_t> seen{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            uint64_t found = 0;
            for (int n = 0; n < kLookups; ++n) {
                if (n % 16 == 0) std::this_thread::yield();
                read_lock_t lock;
                const uint32_t spi = 0x1000 + (uint32_t)(found + r) % kRounds;
                if (const sa_pair_t* p = lock.sa_pair_get_by_in_ident(PROTO_ESP, spi)) found += p->index != 0;
                if (lock.sa_pair_get_by_out_ident(PROTO_ESP, 0x7777, 0, IkeIpPort(0x0A000002, 500)) != nullptr) ++found;
                if (lock.sa_bundle_get(1 + (uint32_t)found % kRounds) != nullptr) ++found;
                for (const sa_pair_t* p = lock.sa_pair_get_next(0xFFFFFFFFu); p != nullptr;
                     p = lock.sa_pair_get_next(p->index))
                    found += p->in.spi != 0;
                found += lock.stats_get().bundles;
            }
            seen += found;
        });
    }
    std::vector<sa_bundle_t*> live;
    for (int i = 0; i < kRounds; ++i) {
        live.push_back(st::insert_bundle({0x1000u + (uint32_t)i, 0x7777}, 1 + (uint64_t)(i % 5),
                                         IkeIpPort(0x0A000002 + (uint32_t)(i % 3), 500)));
        if (i % 3 == 2) {
            // Destroy the oldest live bundle, outbound first.
            sa_bundle_t* b = live.front();
            live.erase(live.begin());
            const _destroyed_sa_info o = st::destroyed(b->esp->out.sa_idx), in = st::destroyed(b->esp->in.sa_idx);
            LPSADB_sa_destroyed_wrapper(&o);
            LPSADB_sa_destroyed_wrapper(&in);
        }
    }
    for (std::thread& t : readers) t.join();
    read_lock_t lock;
    EXPECT_EQ(lock.stats_get().bundles, live.size());
    EXPECT_EQ(lock.stats_get().esp_pairs, live.size());
    EXPECT_EQ(lock.stats_get().bundles_created, (uint64_t)kRounds);
    EXPECT_GT(seen.load(), 0u);
    // The ring of the shared outbound SPI still reaches every live pair's peer.
    for (const sa_bundle_t* b : live)
        EXPECT_NE(lock.sa_pair_get_by_out_ident(PROTO_ESP, 0x7777, 0, b->ike_sa->remote), nullptr);
}

}  // namespace
