// The kernel's requests for a missing bundle: IKE is asked to negotiate for
// the filter's first IPsec rule; whenever it cannot be asked, and when its
// negotiation fails, the waiting flow gets a drop bundle.
#include "filtdb/filtdb.h"
#include "ike/ike_interface.h"
#include "ike/ike_log.h"
#include "ike/ike_neighbours.h"
#include "journal/log_ids.h"
#include "kernel/kern_receivers.h"
#include "policy/lp_cfg_queries.h"
#include "sadb/sadb_create.h"
#include "sadb/sadb_events.h"
#include "sadb/sadb_log.h"
#include "sadb/sadb_sel.h"

namespace LPSADB {

namespace {

// "remote: <remote>, local: <local>" in the engine's selector text.
std::string selector_text(const IkeSimpleTrSel& selector) {
    IkeLogBuffer remote(1), local(1);
    selector.side[1].print(remote);
    selector.side[0].print(local);
    return "remote: " + remote.text() + ", local: " + local.text();
}

kern_bundle_t drop_bundle(const kern_sel_range_t ranges[2]) {
    kern_bundle_t b{};
    b.sel = kern_sel_block_t{1, 2, ranges};
    b.flags = BUNDLE_DROP;
    return b;
}

}  // namespace

void sadbErrorCreateSaBundle(const FILTER_ID& filter, const IkeSimpleTrSel& selector, bool wide, const TLogIdent& ident,
                             const std::string& why) {
    {
        TLogMessage m(wide ? LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_CREATE_WIDE_DROP_BUNDLE
                           : LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_CREATE_DROP_BUNDLE_LOADED,
                      ident);
        m.addStr(selector_text(selector));
        std::string name;
        LPCFG::lpGetFilterName(filter, name);
        // What failed, on a line of its own before the format's end.
        if (!why.empty()) name += " \\\n\tReason:\t" + why;
        m.addStr(name);
    }
    kern_sel_range_t ranges[2];
    if (wide) {
        ranges[0] = ranges[1] = kern_sel_range_t{0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
    } else {
        IkeSingleTrSel_to_sel_range_t_(&ranges[0], selector.side[1]);
        IkeSingleTrSel_to_sel_range_t_(&ranges[1], selector.side[0]);
    }
    const kern_bundle_t drop = drop_bundle(ranges);
    (void)lp_filtdb_bundle_push(filter, &drop, ident);  // a refusal is logged (386); a filter not live needs none
}

}  // namespace LPSADB

using namespace LPSADB;

void filtwcb_sfilt_bundle_request(uint32_t cookie1, uint32_t cookie2, const kern_sel_range_t* packet) {
    (void)cookie2;  // the filter database names its static filters by the first word
    const uint32_t words[4] = {packet->addr_from, packet->key_from, packet->addr_to, packet->key_to};
    kern_sel_range_t ranges[2];
    packet_sel_to_drop_ranges(words, ranges);
    const kern_bundle_t drop = drop_bundle(ranges);
    if (lp_sadb_is_paused()) {
        log_info("process bundle request: reload lsp in progress -> push drop bundle", no_log_ident());
        (void)lp_filtdb_bundle_push(cookie1, &drop, no_log_ident());  // a refusal is logged (386)
        return;
    }
    IkeSimpleTrSel selector;
    packet_sel_to_simple(words, selector);
    std::string text = selector_text(selector);
    bool asked = false;
    if (IkeRequestsInterface* ike = lp_sadb_ike_interface()) {
        text += ",  filter: ";
        const FILTER_ID filter = lp_filtdb_get_filter_id(cookie1);
        if (filter == FILTER_ID_INVALID) {
            text += "invalid id";
        } else {
            std::string name;
            LPCFG::lpGetFilterName(filter, name);
            text += name + ", ipsec rule: ";
            const IPSEC_RULE_ID rule = LPCFG::filter_get_first_rule_id(filter);
            if (rule == IPSEC_RULE_ID_INVALID) {
                text += "invalid id";
            } else {
                LPCFG::lpGetIPsecRuleName(rule, &name);
                text += name;
                TLogMessage(LOG_MSG_LPSADB_REQUEST_CREATE_IPSEC_SA, no_log_ident()).addStr(text);
                asked = ike->IkeCreateSa(selector, filter, rule);
                if (asked) return;
            }
        }
    }
    TLogMessage(LOG_MSG_LPSADB_ERROR_WHILE_PROCESSING_REQUEST, no_log_ident()).addStr(text);
    (void)lp_filtdb_bundle_push(cookie1, &drop, no_log_ident());  // a refusal is logged (386)
}

// Dynamic filters get no bundle from the daemon.
void filtwcb_dfilt_bundle_request() {}
