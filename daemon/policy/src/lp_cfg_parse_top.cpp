// The top level of a policy text: the header first, the filters and Ethernet
// filters as roots, unused sections, the filters the schedules leave
// inactive and the time the policy must be read again.
#include <ctype.h>

#include "journal/log_ids.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_parse.h"

using cfg::rctx_t;
using cfg::section_t;
using cfg::word_t;
using LPCFG::header_t;

namespace {

// The unnamed first row carries the default, and IMMEDIATELY is listed again by name so that it
// can also be written out.
const enum_row_t<header_t::update_mode_t> kUpdateModes[] = {
    {nullptr, header_t::IMMEDIATELY, false},       {"IMMEDIATELY", header_t::IMMEDIATELY, false},
    {"ON_SCHEDULE", header_t::ON_SCHEDULE, false}, {"DOWNLOAD_ONLY", header_t::DOWNLOAD_ONLY, false},
    {"NOTIFY_ONLY", header_t::NOTIFY_ONLY, false},
};
// The count is written by hand and has to follow the number of rows above.
const enum_map_t<header_t::update_mode_t> kUpdateModeMap = {kUpdateModes, 5};

// The event-log messages sent as SNMP traps. A named row and the unnamed
// rows after it form one group: the name selects all of their ids.
const enum_row_t<log_msg_id> kSnmpTraps[] = {
    {nullptr, LOG_MSG_NONE, false},
    {"LOG_MESSAGE", 0, false},
    {"IPSEC_SA_CREATED", LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_CREATED, false},
    {"IPSEC_SA_DELETED", LOG_MSG_LPSADB_IPSEC_SA_DELETED_OUT, false},
    {"IKE_ISAKMP_SA_CREATED", LOG_MSG_IKE_IKEV_SA_CREATED_CAUSE, false},
    {"IKE_ISAKMP_SA_DELETED", LOG_MSG_IKE_IKEV_SA_DELETED_REASON, false},
    {"VPNSERVICE_LOADED", LOG_MSG_SYSTEM_VPN_SERVICE_STARTED_NORMALLY, false},
    {"VPNSERVICE_UNLOADED", LOG_MSG_SYSTEM_VPN_SERVICE_STOPPED_NORMALLY, false},
    {"ADMIN_LOGIN_OK", LOG_MSG_ADMIN_ADMINISTRATOR_LOGIN_OK_NAME, false},
    {"ADMIN_LOGIN_ERROR", LOG_MSG_ADMIN_ADMINISTRATOR_LOGIN_FAIL_NAME, false},
    {"ADMIN_LOGOFF", LOG_MSG_ADMIN_ADMINISTRATOR_LOGOUT_REASON_EXPIRE, false},
    {nullptr, LOG_MSG_ADMIN_ADMINISTRATOR_LOGOUT_REASON_CLOSE, false},
    {nullptr, LOG_MSG_ADMIN_ADMINISTRATOR_LOGOUT_REASON_GUI, false},
    {"LSP_LOADED", LOG_MSG_LP_DEFAULT_DRIVER_POLICY_ACTIVATED_PASS_ALL, false},
    {nullptr, LOG_MSG_LP_DEFAULT_DRIVER_POLICY_ACTIVATED, false},
    {nullptr, LOG_MSG_LP_SECURITY_POLICY_ACTIVATED_SUCCESSFULLY_LOACAL_POLICY_MANAGEMENT, false},
    {nullptr, LOG_MSG_LP_SECURITY_POLICY_ACTIVATED_CONFIG_LOCAL_POLICY_MANAGEMENT, false},
    {nullptr, LOG_MSG_LP_SECURITY_POLICY_ACTIVATED_SUCCESSFULLY_FILE_TITLE_HASH_3ARGS, false},
    {nullptr, LOG_MSG_LP_SECURITY_POLICY_ACTIVATED_CONFIG_FILE_TITLE_HASH_4ARGS, false},
    {nullptr, LOG_MSG_LP_SECURITY_POLICY_ACTIVATED_SUCCESSFULLY_POLICY_MANAGEMENT_SERVER, false},
    {nullptr, LOG_MSG_LP_SECURITY_POLICY_ACTIVATED_CONFIG_POLICY_MANAGEMENT_SERVER, false},
    {"IKE_NEG_FAILURE", LOG_MSG_IKE_FAILED_CREATE_IKEV_SA_ERROR, false},
    {"IKE_INVALID_COOKIE", LOG_MSG_IKE_RCVD_MESSAGE_OUTSIDE_ANY, false},
    {"IPSEC_NEG_FAILURE", LOG_MSG_LPSADB_ERROR_WHILE_PROCESSING_REQUEST, false},
    {nullptr, LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_CREATE_WIDE_DROP_BUNDLE, false},
    {nullptr, LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_CREATE_DROP_BUNDLE_LOADED, false},
    {"IPSEC_AUTH_FAILURE", LOG_MSG_DRV_DROP_SA_INTEGRITY_CHECK, false},
    {"IPSEC_REPLAY_FAILURE", LOG_MSG_DRV_DROP_SA_WRONG_SEQUENCE, false},
    {"IPSEC_INVALID_SPI", LOG_MSG_DRV_DROP_SPI_NO_SA, false},
    {nullptr, LOG_MSG_DRV_DROP_FAILED_EXTRACT_SPI, false},
    {"IPSEC_INVALID_TUNNEL_TCP", LOG_MSG_DRV_DROP_SA_PACKET_EXTRACTED, false},
    {nullptr, LOG_MSG_DRV_DROP_INVALID_TCP_HEADER, false},
    {"IPSEC_INVALID_TUNNEL_ICMP", LOG_MSG_DRV_DROP_SA_PACKET_EXTRACTED, false},
    {"IPSEC_INVALID_TUNNEL_OTHER", LOG_MSG_DRV_DROP_SA_MISPLACED_TUNNEL, false},
    {nullptr, LOG_MSG_DRV_DROP_SA_IP_PACKET, false},
    {nullptr, LOG_MSG_DRV_DROP_SA_INNER_TUNNEL, false},
    {nullptr, LOG_MSG_DRV_DROP_SA_INVALID_IP, false},
    {nullptr, LOG_MSG_DRV_DROP_SA_TRYING_DECAPSULATE_MISSING_OUTER_NONOPTIONAL, false},
    {nullptr, LOG_MSG_DRV_DROP_SA_TUNNEL_CONTAINS, false},
    {nullptr, LOG_MSG_DRV_DROP_SA_FAILED_ADD, false},
    {"IPSEC_ENCAPS_ERROR", LOG_MSG_DRV_DROP_SA_DECAPSULATION_ERROR, false},
    {nullptr, LOG_MSG_DRV_DROP_SA_ENCAPSULATION_ERROR, false},
    {"TCP_SYN_REJECTED", LOG_MSG_DRV_DROP_SYN_TCP_PACKET, false},
    {"IPSEC_POLICY_FAILURE", LOG_MSG_DRV_DROP_UNKNOWN_IPSEC_TRAFFIC, false},
    // Names of older policies: accepted with a warning, they select no message.
    {"LOCAL_PARAMS_CHANGING", LOG_MSG_NONE, true},
    {"LSP_SETTING", LOG_MSG_NONE, true},
    {"USER_LOGIN_OK", LOG_MSG_NONE, true},
    {"USER_LOGIN_ERROR", LOG_MSG_NONE, true},
    {"USER_LOGIN_STATUS", LOG_MSG_NONE, true},
    {"USER_LOGOFF", LOG_MSG_NONE, true},
    {"LOG_FILE_ERROR", LOG_MSG_NONE, true},
};
constexpr size_t kSnmpTrapRows = sizeof kSnmpTraps / sizeof kSnmpTraps[0];
// Adding or removing a row means changing this number too. It guards the count only; the order
// matters as well, since an unnamed row belongs to the nearest named row above it.
static_assert(kSnmpTrapRows == 51, "the default row and 50 rows");

// Appends the ids of one written name to ids. ADMIN_LOGOFF adds three, its own and those of the
// two unnamed rows below it. Repeats are not removed: IPSEC_INVALID_TUNNEL_TCP and
// IPSEC_INVALID_TUNNEL_ICMP share an id, which is then listed twice when both are named.
void read_snmp_trap(rctx_t& ctx, std::vector<log_msg_id>& ids) {
    std::vector<std::string> names;
    ___lpcfg_auto_function_enum_map_get_names(enum_map_t<log_msg_id>{kSnmpTraps, kSnmpTrapRows}, names);
    const void* row = lp_cfg_enum_lookup_(ctx, names, [](const word_t& word, bool* deprecated) -> const void* {
        // Row 0 is the unnamed default and can never be selected by a word, so the search starts
        // after it.
        for (size_t i = 1; i < kSnmpTrapRows; ++i) {
            // Unnamed rows are skipped before strlen, which must not be given a null pointer.
            if (kSnmpTraps[i].name == nullptr || !word.equal(kSnmpTraps[i].name, strlen(kSnmpTraps[i].name))) continue;
            *deprecated = kSnmpTraps[i].deprecated;
            // The address inside the static table is returned, not a copy, because the caller goes
            // on from this row to the ones below it.
            return &kSnmpTraps[i];
        }
        return nullptr;
    });
    // The test r == row lets the named row itself through; after it the walk lasts while rows have
    // no name. The bound on the table's end is needed for the last name, which has no named row
    // after it to stop at. The first step reads through row at once, so the lookup must have
    // yielded a real row.
    for (const enum_row_t<log_msg_id>* r = static_cast<const enum_row_t<log_msg_id>*>(row);
         r < kSnmpTraps + kSnmpTrapRows && (r == row || r->name == nullptr); ++r)
        ids.push_back(r->value);
}

// What text held before, such as a default, is dropped once a value is present, so the new string
// replaces it.
void read_one_string(rctx_t& ctx, std::string& text) {
    lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
        text.clear();
        lp_cfg_read_string(c, text);
    });
}

void read_log_level(rctx_t& ctx, __log_level& level) {
    lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ___lpcfg_auto_parse__enum_LOGLEVEL(c, level); });
}

// Fills both smc and smc_ask. Each value is read as a section that sets the rule pointer, and the
// pointer is stored only after that, in the order written.
void read_rules(rctx_t& ctx, std::vector<LPCFG::rule_isakmp_t*>& rules) {
    lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
        LPCFG::rule_isakmp_t* rule = nullptr;
        lp_cfg_read_section_value(c, [&](rctx_t& s) { ___lpcfg_auto_parse__rule_isakmp(s, rule); });
        rules.push_back(rule);
    });
}

// A name that is not in this table is no error for the header: ___lpcfg_auto_parse__header hands
// such fields to skip_unknown_field.
const lp_cfg_field_t<header_t> kHeaderFields[] = {
    {"title", [](rctx_t& ctx, header_t& h) { read_one_string(ctx, h.title); }},
    {"version", [](rctx_t& ctx, header_t& h) { read_one_string(ctx, h.version); }},
    {"host_id", [](rctx_t& ctx, header_t& h) { read_one_string(ctx, h.host_id); }},
    {"update_url", [](rctx_t& ctx, header_t& h) { read_one_string(ctx, h.update_url); }},
    {"sn",
     [](rctx_t& ctx, header_t& h) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             word_t raw;
             // Two digits make a byte, so an odd count is refused before the digits are looked at:
             // "0A1B" goes on, "0A1" does not.
             if (!c.reader.readString(&c.pos, &raw) || raw.length() % 2 != 0)
                 lp_cfg_ctx_error(c, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_EXPECTED);
             // The cast matters because isxdigit is undefined for negative values, which a plain
             // char may hold for bytes above 0x7F.
             for (const char* p = raw.begin; p < raw.end; ++p)
                 if (!isxdigit(static_cast<unsigned char>(*p)))
                     lp_cfg_ctx_error(c, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_EXPECTED);
             h.sn = raw.str();
             // Runs after the checks, so it is only ever given an even number of hexadecimal
             // digits.
             LPCFG::lp_cfg_hex_normalize_(h.sn);
         });
     }},
    {"snmp_remote",
     [](rctx_t& ctx, header_t& h) {
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
             // Every value gets its own new peer, filled in place. The reference is taken again
             // each time, since adding another element may move the earlier ones.
             h.snmp_remote.emplace_back();
             LPCFG::netpeer_t& peer = h.snmp_remote.back();
             lp_cfg_read_section_value(c, [&](rctx_t& s) { ___lpcfg_auto_parse__netpeer(s, peer); });
         });
     }},
    {"snmp_local",
     [](rctx_t& ctx, header_t& h) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             lp_cfg_read_section_value(c, [&](rctx_t& s) { ___lpcfg_auto_parse__netpeer(s, h.snmp_local); });
         });
     }},
    {"snmp_autopass",
     [](rctx_t& ctx, header_t& h) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { h.snmp_autopass = lp_cfg_read_bool(c); });
     }},
    {"snmp_traps",
     [](rctx_t& ctx, header_t& h) {
         // One value may add several ids, so snmp_traps can end up longer than the list in the
         // text.
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) { read_snmp_trap(c, h.snmp_traps); });
     }},
    {"log_ldap", [](rctx_t& ctx, header_t& h) { read_log_level(ctx, h.log_ldap); }},
    {"log_system", [](rctx_t& ctx, header_t& h) { read_log_level(ctx, h.log_system); }},
    {"log_policy", [](rctx_t& ctx, header_t& h) { read_log_level(ctx, h.log_policy); }},
    {"log_certs", [](rctx_t& ctx, header_t& h) { read_log_level(ctx, h.log_certs); }},
    {"smc", [](rctx_t& ctx, header_t& h) { read_rules(ctx, h.smc); }},
    {"smc_ask", [](rctx_t& ctx, header_t& h) { read_rules(ctx, h.smc_ask); }},
    {"update_mode",
     [](rctx_t& ctx, header_t& h) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { ___lpcfg_auto_parse__enum(c, kUpdateModeMap, h.update_mode); });
     }},
    {"update_schedule",
     [](rctx_t& ctx, header_t& h) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             lp_cfg_read_section_value(c, [&](rctx_t& s) { ___lpcfg_auto_parse__schedule(s, h.update_schedule); });
         });
     }},
};

// A header field of another program or version: its values are passed over.
void skip_unknown_field(rctx_t& ctx, header_t&) {
    // Nothing is stored, but each value must still have a valid form: one that cannot be skipped
    // is a parse error even in an unknown field.
    for (unsigned i = 0; __lpcfg_auto_moveto_next_rvalue(ctx, false, i); ++i)
        if (!ctx.reader.skipRValue(&ctx.pos))
            lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_R_VALUE_EXPECTED);
}

// Builds one message and adds the attributes in the order of the arguments; the braced list
// guarantees that left-to-right evaluation. The order therefore has to suit the message id.
template <class... Attrs>
void notice(const cfg::reader_t& reader, log_msg_id id, TCfgLogMessage::type_t type, const Attrs&... attrs) {
    TCfgLogMessage message(id, type, reader);
    (void)std::initializer_list<int>{((void)(message << attrs), 0)...};
}

}  // namespace

// There is no type check here, as other section parsers have, because lp_cfg_parse has already
// compared the type with "header".
void ___lpcfg_auto_parse__header(rctx_t& ctx, header_t& header) {
    lp_cfg_read_fields(ctx, kHeaderFields, header, skip_unknown_field);
}

// Fills policy from the sections the shared reader delivers, judging schedules as of now. The
// steps depend on each other: unused sections can be told only after the filters and the header
// have been read, and the post-processing needs the rules and pools they brought in. An error ends
// the parse by an exception and leaves policy partly filled.
void lp_cfg_parse(LPCFG::lsp_t* policy, time_t now) {
    utf8_lsp_reader_t& reader = lp_cfg_reader();
    // Zero stands for no pending change; any other value at the end leads to the reload notice.
    policy->changetime_ = 0;
    // The same instant is kept as local calendar fields and as seconds, taken once so that all
    // schedules are judged by one time.
    localtime_r(&now, &reader.now);
    reader.now_seconds = now;
    // Must be set before any section is parsed, since parsers such as ___lpcfg_auto_parse__ifalias
    // write to the policy through the reader.
    reader.policy = policy;

    section_t* header = reader.readSection();
    if (header == nullptr) return;  // no section at all: an empty policy
    if (!header->type.equal("header")) {
        // The message names the section found in the header's place; the throw after it ends the
        // parse before any filter is read.
        notice(reader, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_HEADER_MUST_FIRST, TCfgLogMessage::error, header->type,
               header->name);
        throw_parse_error_();
    }
    // The roots, in text order; everything else is read when they name it.
    for (section_t* s = reader.readSection(); s != nullptr; s = reader.readSection()) {
        // A section that already has an object has been built, so it is not parsed a second time.
        if (s->object != nullptr) continue;
        rctx_t ctx(reader, s, nullptr);
        if (s->type.equal("filter"))
            ___lpcfg_auto_parse__filter(ctx);
        else if (s->type.equal("efilter"))
            ___lpcfg_auto_parse__efilter(ctx);
    }
    // The header comes last, so the diagnostics of filters come first.
    rctx_t header_ctx(reader, header, nullptr);
    ___lpcfg_auto_parse__header(header_ctx, policy->header_);
    // No other section names the header, so without this mark the loop below would report it as
    // unused.
    header->used = true;

    // Has to follow the header's parse, because peers, rules or a schedule may be named by the
    // header alone and would otherwise be reported wrongly. The walk goes through the reader's own
    // list, which still holds the sections passed over above.
    for (section_t* s = reader.first_section; s != nullptr; s = s->next)
        if (!s->used)
            notice(reader, LOG_MSG_LP_LOCAL_POLICY_PARSE_WARNING_UNUSED_SECTION, TCfgLogMessage::warning,
                   cfg::line_num_t(reader, s->body), s->type, s->name);
    if (!policy->inactive_filters_.empty()) {
        std::vector<std::string> names;
        // All names are gathered into one list, giving a single notice for the policy instead of
        // one for each filter.
        for (const auto& f : policy->inactive_filters_) names.push_back(f->name);
        notice(reader, LOG_MSG_LP_FILTERS_LOCAL_POLICY_NOT, TCfgLogMessage::notice, names);
    }
    if (policy->changetime_ != 0) {
        TCfgLogMessage message(LOG_MSG_LP_LOCAL_POLICY_RELOADED_SCHEDULE, TCfgLogMessage::notice, reader);
        const uint32_t at = static_cast<uint32_t>(policy->changetime_);
        message.append_attr(elog::message_t::attr_t::time, &at, sizeof at);
    }
    // Emptied only after the notice has taken the names, and before the post-processing, which
    // finds no inactive filters here.
    policy->inactive_filters_.clear();

    // Both steps wait until the roots and the header are complete: the header can still bring in
    // ISAKMP rules through smc and smc_ask.
    policy->post_process_isakmp_rules(reader);
    policy->post_process_ikecfg_pools(reader);
}
