// Permanent SAs: IPsec SA bundles requested in advance for the protected
// filters of the active policy.
#include "journal/log_ids.h"
#include "policy/lp_cfg_permanent_sa.h"

#include <atomic>

#include "ike/ike_log.h"
#include "policy/lp_cfg.h"

namespace {

// Stored by ike_create_sa_register and loaded when a request runs, not when it is queued, so an
// engine registered in between still serves it. Null sends the request to the error message.
std::atomic<LPCFG::ike_create_sa_t> g_create_sa{nullptr};

// One request, owned by the asynchronous call that consumes it.
struct permanent_sa_request_t {
    // side[0] holds the local end and side[1] the remote end.
    IkeSimpleTrSel selector;
    FILTER_ID filter;
    IPSEC_RULE_ID rule;
    std::string text;
};

}  // namespace

namespace LPCFG {

void ike_create_sa_register(ike_create_sa_t function) { g_create_sa.store(function); }

void create_permanent_sa() {
    TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, no_log_ident()).addStr("Creating permanent SAs begin...");
    {
        // Held across the walk because the filters and rules are read through pointers into the
        // active policy.
        LPCFG_read_lock lock;
        for (const cfg_filter_t* filter : lp_cfg_get_filters()) lp_cfg_filter_create_sa_(*filter);
        TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, no_log_ident()).addStr("Creating permanent SAs end");
    }
}

}  // namespace LPCFG

void lp_cfg_netobj_fill_ike_sel_(const LPCFG::netobj_t& object, IkeSingleTrSel& selector) {
    // The reset matters for lists that are empty: protocol and ports then keep the defaults of a
    // fresh selector instead of values from an earlier call.
    selector = IkeSingleTrSel();
    if (object.ip.empty()) {
        selector.kind = IkeSingleTrSel::RANGE;
        selector.first = 0;
        selector.second = 0xFFFFFFFFu;
    } else {
        // Only the first entry of each list goes into the selector; later ones have no effect
        // here.
        const LPCFG::IPRange_t& range = object.ip.front();
        if (range.is_subnet) {
            selector.kind = IkeSingleTrSel::SUBNET;
            selector.first = range.first;
            selector.second = range.mask;
        } else {
            // A range whose first and last address are equal becomes SINGLE; second still gets
            // that same address.
            selector.kind = range.first == range.last ? IkeSingleTrSel::SINGLE : IkeSingleTrSel::RANGE;
            selector.first = range.first;
            selector.second = range.last;
        }
    }
    if (!object.protocol.empty()) selector.protocol = object.protocol.front();
    if (selector.protocol == 1) {
        // The port words hold type and code: first type and code, then last type and code.
        uint8_t type_first = 0, type_last = 0, code_first = 0, code_last = 0;
        if (!object.icmp_type.empty()) {
            type_first = object.icmp_type.front().first;
            type_last = object.icmp_type.front().last;
        }
        if (!object.icmp_code.empty()) {
            code_first = object.icmp_code.front().first;
            code_last = object.icmp_code.front().last;
        }
        // Type goes in the high byte: type 8 with code 0 gives 8 << 8 | 0 = 2048 in both words. A
        // list left empty contributes 0 to both.
        selector.portFrom = static_cast<uint16_t>(type_first << 8 | code_first);
        selector.portTo = static_cast<uint16_t>(type_last << 8 | code_last);
    } else if (!object.port.empty()) {
        selector.portFrom = object.port.front().first;
        selector.portTo = object.port.front().last;
    }
}

bool lp_cfg_filter_create_sa_(const LPCFG::cfg_filter_t& filter) {
    if (filter.verdict == IPSEC_RULE_ID_PASS || filter.verdict == IPSEC_RULE_ID_DROP) return false;
    if (filter.rules.empty() || filter.rules.front().rules.empty()) return false;
    // Ownership passes to IkeCreateSa_async_, which frees the request. It carries a copy of what
    // is needed there, ids and log text included, since the policy lock may be gone by then.
    permanent_sa_request_t* request = new permanent_sa_request_t;
    // Stands in for a missing peer or local object; having no addresses, it selects the whole
    // address range.
    const LPCFG::netobj_t none;
    lp_cfg_netobj_fill_ike_sel_(filter.peer.empty() ? none : filter.peer.front(), request->selector.side[1]);
    lp_cfg_netobj_fill_ike_sel_(filter.local.empty() ? none : filter.local.front(), request->selector.side[0]);
    const LPCFG::rule_ipsec_t* rule = filter.rules.front().rules.front();
    IkeLogBuffer text(1);
    text << "remote: ";
    request->selector.side[1].print(text);
    text << ", local: ";
    request->selector.side[0].print(text);
    text << ", filter: " << filter.name << ", ipsec rule: " << rule->name;
    request->text = text.text();
    TLogMessage(LOG_MSG_LPSADB_REQUEST_CREATE_IPSEC_SA, no_log_ident()).addStr(request->text);
    request->filter = filter.id;
    request->rule = rule->id;
    EM_AsyncCall(IkeCreateSa_async_, request);
    return false;
}

void IkeCreateSa_async_(const _em_dest_t* event) {
    permanent_sa_request_t* request = static_cast<permanent_sa_request_t*>(event->data);
    // On the caller's thread the walk still holds the policy lock: the engine
    // must not be entered from there.
    if (event->flag == 0) {
        LPCFG::ike_create_sa_t create = g_create_sa.load();
        if (create == nullptr || !create(request->selector, request->filter, request->rule))
            TLogMessage(LOG_MSG_LPSADB_ERROR_WHILE_PROCESSING_REQUEST, no_log_ident()).addStr(request->text);
    }
    // Reached with or without the engine call, so a request turned away because of its flag is
    // freed too.
    delete request;
}
