/*
 * Carries the SA database over to a changed policy, killing the kernel SAs of whatever cannot
 * follow. RebindIPsecSaListRules walks the kept IKE SAs alongside the stored records under the
 * write lock and hands each bundle to rebind_bundle. There the rule lookup writes the new filter
 * and rule into the bundle through a callback, and the later address check and kernel push depend
 * on those values. Kernel indices to kill gather in one vector, which is worked off only after the
 * lock is released.
 */
#include "sadb/sadb_rebind.h"

#include <string>

#include "filtdb/filtdb.h"
#include "iputils.h"
#include "policy/lp_cfg_services.h"
#include "sadb/sadb_create.h"
#include "sadb/sadb_delete.h"
#include "sadb/sadb_ike_delete.h"
#include "sadb/sadb_log.h"
#include "sadb/sadb_sel.h"

namespace LPSADB {

// A lookup that returns true must already have run the callback, because rebind_bundle reads the
// new filter and rule from the bundle straight afterwards.
bool (*rebind_rule_lookup)(const IkeTrSel&, uint32_t, uint32_t, uint32_t, uint32_t, bool, uint32_t,
                           const std::vector<IKE_RULE_ID>&, LPCFG::lp_rebind_ipsec_rule_cb_t, void*,
                           const TLogIdent&) = LPCFG::lpRebindIPsecSaRule;
bool (*rebind_bundle_push)(const FILTER_ID&, const kern_bundle_t*, const TLogIdent&) = lp_filtdb_bundle_push;

namespace {

void log_bundle(unsigned id, const sa_bundle_t& b, const std::string& text, const TLogIdent& ident) {
    TLogMessage m(id, ident);
    const uint32_t index = b.index;
    m.append_attr(elog::message_t::attr_t::u32, &index, sizeof index);
    m.addStr(text);
}

std::string dotted(uint32_t a) {
    char text[IPUtils::kIpTextSize];
    return IPUtils::ip2str(a, text);
}

// One pair that fails either sa_live test spoils the whole bundle; a bundle without pairs passes.
bool complete(const sa_bundle_t& b) {
    for (const sa_pair_t* p : {b.ah, b.esp, b.ipcomp})
        if (p != nullptr && (!sa_live(*p, true) || !sa_live(*p, false))) return false;
    return true;
}

// The new binding: filter and rule, then each pair with both its SPIs, as
// 8 hex digits for every protocol.
std::string rebound_text(const sa_bundle_t& b) {
    std::string out = b.filter_name + "->" + b.rule_name + " \t";
    for (const sa_pair_t* p : {b.ah, b.esp, b.ipcomp}) {
        if (p == nullptr) continue;
        out += std::string(proto_name(p->proto())) + "(" + spi_text(PROTO_ESP, p->in.spi) + "/" +
               spi_text(PROTO_ESP, p->out.spi) + "): " + p->rule_text + ", ";
    }
    // Drops the separator after the last pair. With no pairs the text ends in a tab and is left
    // alone.
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, ", ") == 0) out.erase(out.size() - 2);
    return out;
}

// False (logged, SAs collected) when the bundle cannot be carried over.
bool rebind_bundle(sa_bundle_t& b, const ike_sa_t& ike, const std::vector<IKE_RULE_ID>& rules, const TLogIdent& ident) {
    if (!complete(b)) {
        log_bundle(LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_DOES, b, "bundle incomplete", ident);
        return false;
    }
    // Absent protocols are passed as 0. AH uses transform place 1, ESP places 0 and 1, IPcomp
    // place 2.
    const uint32_t ah = b.ah != nullptr ? b.ah->transforms[1] : 0;
    const uint32_t esp_cipher = b.esp != nullptr ? b.esp->transforms[0] : 0;
    const uint32_t esp_integrity = b.esp != nullptr ? b.esp->transforms[1] : 0;
    const uint32_t ipcomp = b.ipcomp != nullptr ? b.ipcomp->transforms[2] : 0;
    // The bundle itself travels as the opaque argument for the callback to fill. An even mode
    // passes true, an odd one false.
    if (!rebind_rule_lookup(b.trsel, ah, esp_cipher, esp_integrity, ipcomp, b.mode % 2 == 0, b.local.address, rules,
                            lp_sadb_rebind_ipsec_rule_cb_, &b, ident)) {
        log_bundle(LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_DOES, b, "rule not found", ident);
        return false;
    }
    // Has to follow the lookup, since b.rule must already be the new rule. Address 0 means none
    // was assigned and skips the step.
    if (b.ikecfg_addr != 0 &&
        !LPCFG::ike_cfg_server_ipsec_rebind_client_addr(ike.idref, b.rule, b.ikecfg_addr, &ident)) {
        log_bundle(LOG_MSG_LPSADB_FAILED_SET_NEW_LSP, b, "IKE-CFG addr busy: " + dotted(b.ikecfg_addr), ident);
        return false;
    }
    // Stays false when no selector block can be built, so that case shares the push failure's
    // path. The block is freed only after the push, as the kernel bundle is built on a view of it.
    bool pushed = false;
    if (sel_block_t* block = create_bundle_selector_t_(ike.saref, b.trsel, ident)) {
        kbundle_t kb;
        lp_sadb_bundle_to_kbundle_(b, sel_block_view(block), kb);
        pushed = rebind_bundle_push(b.filter, &kb.bundle, ident);
        sel_block_free(block);
    }
    if (!pushed) {
        log_bundle(LOG_MSG_LPSADB_FAILED_SET_NEW_LSP, b, "can't push bundle to kernel", ident);
        return false;
    }
    log_bundle(LOG_MSG_LPSADB_SET_NEW_LSP_RULE, b, rebound_text(b), ident);
    return true;
}

}  // namespace

// The opaque pointer must be the sa_bundle_t given to the lookup. It is changed in place, under
// the write lock that RebindIPsecSaListRules holds.
void lp_sadb_rebind_ipsec_rule_cb_(const LPCFG::cfg_filter_t& filter, const LPCFG::rule_ipsec_t& rule,
                                   const LPCFG::rule_ipsec_t::cfg_bundle_t& bundle, void* opaque) {
    auto* b = static_cast<sa_bundle_t*>(opaque);
    b->filter = filter.id;
    b->rule = rule.id;
    b->filter_name = filter.name;
    b->rule_name = rule.name;
    if (b->ah != nullptr) b->ah->rule_text = bundle.ah_name;
    if (b->esp != nullptr) b->esp->rule_text = bundle.esp_name;
    if (b->ipcomp != nullptr) b->ipcomp->rule_text = bundle.ipcomp_name;
}

// Covers first up to but not including end, so equal iterators do nothing. Records stay in the
// map; only their live kernel indices are added to kill.
void lp_sadb_ikesa_to_del_(std::map<uint64_t, ike_sa_t*>::iterator first, std::map<uint64_t, ike_sa_t*>::iterator end,
                           std::vector<uint32_t>& kill) {
    for (auto it = first; it != end; ++it) {
        const TLogIdent ident = saref_log_ident(it->first);
        for (const sa_bundle_t* b : it->second->bundle_list) {
            log_bundle(LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_DOES, *b, "IKE SA deleted", ident);
            lp_sadb_bundle_get_alive_sa_idx_(b, kill);
        }
    }
}

// Both sequences are walked in ascending key order with a cursor that only moves forward. With
// records 1, 2, 3, 5 and rules for 2 and 5, record 1 is dropped, 2 rebound, 3 dropped and 5
// rebound.
void RebindIPsecSaListRules(const rebind_map_t& rules) {
    if (rules.empty()) {
        killall();
        return;
    }
    std::vector<uint32_t> kill;
    {
        write_lock_t lock;
        const sadb_stats_t& stats = g_sadb.stats;
        // Room for an inbound and an outbound index per pair.
        kill.reserve(2u * (stats.esp_pairs + stats.ah_pairs + stats.ipcomp_pairs));
        auto& records = g_sadb.ike_sas;
        auto cursor = records.begin();
        for (const auto& entry : rules) {
            // The cursor is not moved, so the record of an IKE SA left without rules falls into
            // the next dropped range.
            if (entry.second.empty()) continue;
            auto found = records.lower_bound(entry.first);
            if (found == records.end()) break;  // the rest is handled below the loop
            if (found->first != entry.first) continue;
            // Records the engine did not keep, below or between kept ones.
            lp_sadb_ikesa_to_del_(cursor, found, kill);
            // Stepping past the kept record keeps the next sweep from killing its bundles.
            cursor = std::next(found);
            const TLogIdent ident = saref_log_ident(found->first);
            for (sa_bundle_t* b : found->second->bundle_list)
                if (!rebind_bundle(*b, *found->second, entry.second, ident)) lp_sadb_bundle_get_alive_sa_idx_(b, kill);
        }
        // Records after the last kept one were not kept either.
        lp_sadb_ikesa_to_del_(cursor, records.end(), kill);
    }
    for (uint32_t sa_idx : kill) lp_sadb_mrv_sa_kill(sa_idx, "RebindIPsecSaListRules");
}

}  // namespace LPSADB
