// ESP pairs as the SA database benchmarks make them: bundles of one ESP
// pair each, inserted into the storage and, for the walks through the real
// module host, loaded into the packet module too.
#pragma once

#include <stdint.h>

#include "cp/cryptofront.h"
#include "kernel/kern_calls.h"
#include "null_instance.h"
#include "sadb/sadb_delete.h"
#include "sadb/sadb_sel.h"
#include "sadb/sadb_storage.h"

namespace sadbbench {

using namespace LPSADB;

constexpr uint32_t kSpiBase = 0x10000;

inline bool no_kill(uint32_t) { return true; }

inline sa_pair_t* esp_pair(uint32_t bundle, uint32_t in_spi, uint32_t out_spi) {
    auto* p = new sa_pair_t(bundle * 4 + SLOT_ESP);
    p->in.proto = p->out.proto = PROTO_ESP;
    p->out.flags = 1;
    p->in.sa_idx = p->index * 2;
    p->out.sa_idx = p->index * 2 + 1;
    p->in.spi = in_spi;
    p->out.spi = out_spi;
    return p;
}

inline IkeIpPort peer_of(uint32_t i) { return IkeIpPort(0x0A000000 + (i % 1000), 500); }

// n ESP pairs loaded into the module and the storage.
// Bundle indexes go on from the last run: the destroy records of the SAs
// cleared here arrive later and must not name the new bundles.
inline bool load_pairs(uint32_t n) {
    lp_sadb_storage_clear();
    (void)mrv_sadb_clear();  // refused only without the module channel
    IkeTrSel trsel;
    trsel.first[0].kind = trsel.first[1].kind = IkeSingleTrSel::SINGLE;
    trsel.first[0].first = 0x0A000001;
    trsel.first[1].first = 0x0A000002;
    sel_block_t* sel = create_bundle_selector_t_(0, trsel, no_log_ident());
    const kern_sel_block_t view = sel_block_view(sel);
    bool ok = true;
    for (uint32_t i = 0; i < n && ok; ++i) {
        write_lock_t lock;
        auto* b = new sa_bundle_t;
        b->index = lock.get_next_index();
        b->esp = esp_pair(b->index, kSpiBase + i, kSpiBase + i);
        b->esp->bundle = b;
        b->esp->rule_text = "esp null";
        CP_HANDLE opened[2] = {nullptr, nullptr};
        int k = 0;
        for (kern_sa_context_t* c : {&b->esp->in, &b->esp->out}) {
            c->rule_text = b->esp->rule_text.c_str();
            c->ike_saref = 1;
            c->cipher_handle = st::null_cipher_handle(&opened[k++]);
            c->block_len = 1;
        }
        b->esp->in.selector = &view;
        ok = mrv_sadb_add_sa(&b->esp->in) && mrv_sadb_add_sa(&b->esp->out);
        b->esp->in.selector = nullptr;
        // The kernel SAs hold the instances now; the provider's handles go.
        for (CP_HANDLE h : opened)
            if (h != nullptr) cp_vpn_app_close(h);
        IkeId peer;
        lock.sa_bundle_insert(b, 1, peer, peer_of(i), no_log_ident());
    }
    sel_block_free(sel);
    return ok;
}

}  // namespace sadbbench
