// Filters and Ethernet filters, the roots of a policy, read by the top level.
#include <limits.h>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_parse.h"

using cfg::rctx_t;
using cfg::word_t;
using LPCFG::cfg_filter_t;
using LPCFG::eth_filter_t;

namespace {

void read_netobjs(rctx_t& ctx, std::vector<LPCFG::netobj_t>& list) {
    lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
        list.emplace_back();
        LPCFG::netobj_t& object = list.back();
        lp_cfg_read_section_value(c, [&](rctx_t& s) { ___lpcfg_auto_parse__netobj(s, object); });
    });
}

void read_log_level(rctx_t& ctx, __log_level& level) {
    lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ___lpcfg_auto_parse__enum_LOGLEVEL(c, level); });
}

const lp_cfg_field_t<cfg_filter_t> kFilterFields[] = {
    {"peer", [](rctx_t& ctx, cfg_filter_t& f) { read_netobjs(ctx, f.peer); }},
    {"local", [](rctx_t& ctx, cfg_filter_t& f) { read_netobjs(ctx, f.local); }},
    {"peer_modified", [](rctx_t& ctx, cfg_filter_t& f) { read_netobjs(ctx, f.peer_modified); }},
    {"local_modified", [](rctx_t& ctx, cfg_filter_t& f) { read_netobjs(ctx, f.local_modified); }},
    {"interfaces",
     [](rctx_t& ctx, cfg_filter_t& f) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
             f.interfaces.push_back(0);
             ___lpcfg_auto_parse__ifalias(c, f.interfaces.back());
         });
     }},
    {"rules",
     [](rctx_t& ctx, cfg_filter_t& f) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
             if (!c.reader.skipChar(&c.pos, '(')) CFGLOG_CHAIN_EXPECTED(c);
             ___lpcfg_auto_parse__chain_rule_ipsec(c, f.rules, f.verdict, true);
         });
     }},
    {"log_level", [](rctx_t& ctx, cfg_filter_t& f) { read_log_level(ctx, f.log_level); }},
    {"refuse_tcp",
     [](rctx_t& ctx, cfg_filter_t& f) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { f.refuse_tcp = lp_cfg_read_bool(c); });
     }},
    {"firewall",
     [](rctx_t& ctx, cfg_filter_t& f) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
             f.firewall.emplace_back();
             __lp_cfg_parse_fwproc(c, f.firewall.back());
         });
     }},
    {"schedule",
     [](rctx_t& ctx, cfg_filter_t& f) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
             f.schedule.emplace_back();
             LPCFG::schedule_t& schedule = f.schedule.back();
             lp_cfg_read_section_value(c, [&](rctx_t& s) { ___lpcfg_auto_parse__schedule(s, schedule); });
         });
     }},
};

// What the Ethernet filter reader keeps: which required fields were written.
struct efilter_state_t {
    eth_filter_t& filter;
    bool encap_interface = false;
    bool decap_interface = false;
};

const lp_cfg_field_t<efilter_state_t> kEfilterFields[] = {
    {"eth_peer",
     [](rctx_t& ctx, efilter_state_t& s) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ___lpcfg_auto_parse__macaddr(c, s.filter.eth_peer); });
     }},
    {"eth_local",
     [](rctx_t& ctx, efilter_state_t& s) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ___lpcfg_auto_parse__macaddr(c, s.filter.eth_local); });
     }},
    {"eth_type",
     [](rctx_t& ctx, efilter_state_t& s) {
         lp_cfg_read_values(
             ctx, true, [&](rctx_t& c) { s.filter.eth_type = static_cast<uint16_t>(lp_cfg_read_uint(c, 0, 65535)); });
     }},
    {"eth_vlan",
     [](rctx_t& ctx, efilter_state_t& s) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             s.filter.eth_vlan =
                 c.reader.skipToken(&c.pos, "ANY", 3) ? 4096 : static_cast<uint16_t>(lp_cfg_read_uint(c, 0, 4095));
         });
     }},
    {"encap",
     [](rctx_t& ctx, efilter_state_t& s) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             lp_cfg_read_section_value(c, [&](rctx_t& e) { ___lpcfg_auto_parse__ip4_encap(e, s.filter.encap); });
         });
     }},
    {"encap_interface",
     [](rctx_t& ctx, efilter_state_t& s) {
         s.encap_interface = true;
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ___lpcfg_auto_parse__ifalias(c, s.filter.encap_interface); });
     }},
    {"decap_interface",
     [](rctx_t& ctx, efilter_state_t& s) {
         s.decap_interface = true;
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ___lpcfg_auto_parse__ifalias(c, s.filter.decap_interface); });
     }},
    {"log_level", [](rctx_t& ctx, efilter_state_t& s) { read_log_level(ctx, s.filter.log_level); }},
};

std::string comment_of(const rctx_t& ctx) {
    word_t comment;
    return ctx.reader.readComment(ctx.section, &comment) ? comment.str() : std::string();
}

}  // namespace

void __lp_cfg_parse_fwproc(rctx_t& ctx, cfg_filter_t::fwproc_t& proc) {
    const cfg::reader_t& r = ctx.reader;
    word_t name;
    if (!r.readIdentifier(&ctx.pos, &name)) lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_NAME_EXPECTED);
    if (!r.skipChar(&ctx.pos, '<')) lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_ARGS_EXPECTED);
    const char* open = ctx.pos.p - 1;
    // The arguments run to the next ">" whatever stands between: quotes,
    // commas and line breaks are the procedure's.
    if (!r.waitChar(&ctx.pos, '>')) lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_ARGS_EXPECTED);
    proc.name = name.str();
    proc.args.assign(open, static_cast<size_t>(ctx.pos.p - open));
}

int32_t lp_cfg_changetime_of(time_t change, time_t now) {
    // A time already passed would have the policy activated again at once,
    // and its parse give the same time: over and over.
    if (now >= INT32_MAX) return 0;
    if (change <= now) return static_cast<int32_t>(now + 1);
    // Past 2038 the field holds its highest value: the policy is read again
    // then, before any later change could be missed.
    return change >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(change);
}

void ___lpcfg_auto_parse__filter(rctx_t& ctx) {
    LPCFG::lsp_t* policy = ctx.reader.policy;
    cfg::section_t* section = ctx.section;
    cfg_filter_t* filter = nullptr;
    if (!lp_cfg_section_object(ctx, policy->filters_, filter)) return;
    filter->comment = comment_of(ctx);
    lp_cfg_read_fields(ctx, kFilterFields, *filter);

    filter->has_ipsec_rules = !filter->rules.empty();
    if (filter->verdict == IPSEC_RULE_ID_INVALID && filter->rules.empty()) filter->verdict = IPSEC_RULE_ID_DROP;

    // Active with no schedule, or when one of them is in force now.
    bool active = filter->schedule.empty();
    time_t change = 0;
    for (const LPCFG::schedule_t& s : filter->schedule) {
        if (lp_cfg_filter_check_schedule_(s, ctx.reader.now, &change)) {
            active = true;
            break;
        }
    }
    if (active) {
        for (LPCFG::rule_ipsec_chain_t& chain : filter->rules)
            for (LPCFG::rule_ipsec_t* rule : chain.rules) rule->ref_filters.push_back(filter);
    } else {
        // The filter is the store's last object: its id is given back.
        policy->filters_.remove_last();
        filter->id = FILTER_ID_INVALID;
        policy->inactive_filters_.emplace_back(filter);
    }
    if (change != 0) {
        const int32_t at = lp_cfg_changetime_of(change, ctx.reader.now_seconds);
        if (at != 0 && (policy->changetime_ == 0 || at < policy->changetime_)) policy->changetime_ = at;
    }
    section->used = true;
}

void ___lpcfg_auto_parse__efilter(rctx_t& ctx) {
    cfg::section_t* section = ctx.section;
    eth_filter_t* filter = nullptr;
    if (!lp_cfg_section_object(ctx, ctx.reader.policy->eth_filters_, filter)) return;
    filter->comment = comment_of(ctx);
    efilter_state_t state{*filter};
    lp_cfg_read_fields(ctx, kEfilterFields, state);
    if (!state.encap_interface || !state.decap_interface) {
        const bool both = !state.encap_interface && !state.decap_interface;
        {
            TCfgLogMessage message(both ? LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_FIELDS_NOT_FOUND
                                        : LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_FIELD_NOT_FOUND,
                                   TCfgLogMessage::error, ctx.reader);
            message << cfg::line_num_t(ctx.reader, ctx.pos) << section->type << section->name;
            if (both)
                message << "encap_interface, decap_interface";
            else
                message << (state.encap_interface ? "decap_interface" : "encap_interface");
        }
        throw_parse_error_();
    }
    section->used = true;
}
