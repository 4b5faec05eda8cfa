// Test support of the SA database: injected random bytes, recorded kernel
// kills, bundles built in code, destroy records, the event log recorded.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "kern_log.h"
#include "sadb/sadb_delete.h"
#include "sadb/sadb_log.h"
#include "sadb/sadb_spi.h"
#include "sadb/sadb_storage.h"
#include "settingstore/server.h"

namespace st {

// Bytes the random source hands out; empty: the source fails.
inline std::deque<uint8_t>& random_bytes() {
    static std::deque<uint8_t> q;
    return q;
}
inline bool injected_random(void* buffer, uint32_t length) {
    auto& q = random_bytes();
    if (q.size() < length) return false;
    for (uint32_t i = 0; i < length; ++i) {
        static_cast<uint8_t*>(buffer)[i] = q.front();
        q.pop_front();
    }
    return true;
}
inline void push_random(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) random_bytes().push_back(b);
}

inline std::vector<uint32_t>& kills() {
    static std::vector<uint32_t> v;
    return v;
}
inline bool recorded_kill(uint32_t sa_idx) {
    kills().push_back(sa_idx);
    return true;
}

class ScopedVerbose {
public:
    explicit ScopedVerbose(bool on) : old_(LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue()) {
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(on);
    }
    ~ScopedVerbose() { LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(old_); }

private:
    bool old_;
};

// A pair of a protocol with its SPIs; its SA indexes follow from the index.
inline LPSADB::sa_pair_t* make_pair(uint32_t bundle_index, uint32_t slot, uint32_t in_spi, uint32_t out_spi) {
    static const uint8_t protos[4] = {0, LPSADB::PROTO_AH, LPSADB::PROTO_ESP, LPSADB::PROTO_IPCOMP};
    auto* p = new LPSADB::sa_pair_t(bundle_index * 4 + slot);
    p->in.proto = p->out.proto = protos[slot];
    p->in.flags = 0;
    p->out.flags = 1;
    p->in.sa_idx = p->index * 2;
    p->out.sa_idx = p->index * 2 + 1;
    p->in.spi = in_spi;
    p->out.spi = out_spi;
    return p;
}

struct BundleSpec {
    uint32_t esp_in = 0, esp_out = 0;
    uint32_t ah_in = 0, ah_out = 0;
    uint32_t cpi_in = 0, cpi_out = 0;
    LPSADB::sa_pair_t* shared_ipcomp = nullptr;  // an older bundle's pair
    uint32_t esp_rekey = 0;
};

// Builds a bundle under the next index and inserts it as bundle creation does.
inline LPSADB::sa_bundle_t* insert_bundle(const BundleSpec& s, uint64_t saref, IkeIpPort peer = {0x0A000002, 500}) {
    LPSADB::write_lock_t lock;
    auto* b = new LPSADB::sa_bundle_t;
    b->index = lock.get_next_index();
    b->filter_name = "flt";
    b->rule_name = "rule";
    b->pfs_text = "from IKE SA";
    b->mode = 1;
    b->filter = 7;
    b->rule = 9;
    if (s.esp_in != 0) {
        b->esp = make_pair(b->index, LPSADB::SLOT_ESP, s.esp_in, s.esp_out);
        b->esp->rekey_spi = s.esp_rekey;
    }
    if (s.ah_in != 0) b->ah = make_pair(b->index, LPSADB::SLOT_AH, s.ah_in, s.ah_out);
    if (s.shared_ipcomp != nullptr)
        b->ipcomp = s.shared_ipcomp;
    else if (s.cpi_in != 0)
        b->ipcomp = make_pair(b->index, LPSADB::SLOT_IPCOMP, s.cpi_in, s.cpi_out);
    for (LPSADB::sa_pair_t* p : {b->ah, b->esp})
        if (p != nullptr) p->bundle = b;
    if (b->ipcomp != nullptr && s.shared_ipcomp == nullptr) b->ipcomp->bundle = b;
    IkeId peer_id;
    peer_id.set(IKE_ID_FQDN, "peer", 4);
    lock.sa_bundle_insert(b, saref, peer_id, peer, no_log_ident());
    return b;
}

// The kernel's record of one destroyed SA.
inline _destroyed_sa_info destroyed(uint32_t sa_idx, std::vector<uint64_t> counters = {}) {
    _destroyed_sa_info info;
    memset(&info, 0, sizeof info);
    info.bytes[0] = (uint8_t)(sa_idx & 1);
    memcpy(info.bytes + 4, &sa_idx, 4);
    for (size_t i = 0; i < counters.size() && i < 9; ++i) memcpy(info.bytes + 24 + 8 * i, &counters[i], 8);
    return info;
}

// Every IKE SA record is under its peer's key once, and the index holds
// nothing else.
inline void expect_peer_index_matches() {
    LPSADB::read_lock_t lock;
    size_t indexed = 0;
    for (const auto& entry : LPSADB::g_sadb.peers) {
        EXPECT_FALSE(entry.second.empty()) << "an empty key is erased";
        indexed += entry.second.size();
    }
    EXPECT_EQ(indexed, LPSADB::g_sadb.ike_sas.size());
    for (const auto& entry : LPSADB::g_sadb.ike_sas) {
        const std::vector<LPSADB::ike_sa_t*>& same = LPSADB::g_sadb.peer_records(*entry.second);
        EXPECT_EQ(std::count(same.begin(), same.end(), entry.second), 1) << std::hex << entry.first;
    }
}

// Every case starts on an empty database with injected random bytes and
// recorded kills, and leaves it so; the peer index must match the records
// at its end.
class SadbTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        expect_peer_index_matches();
        reset();
    }
    static void reset() {
        LPSADB::lp_sadb_storage_clear();
        {
            LPSADB::write_lock_t lock;
            LPSADB::g_sadb.last_index = 0;
        }
        LPSADB::clearSPI_LISTS();
        LPSADB::spi_random_source = injected_random;
        LPSADB::kernel_sa_kill = recorded_kill;
        random_bytes().clear();
        kills().clear();
    }
    kt45::KernLog log_;
};

}  // namespace st
