// The section grammar of the policy text and its diagnostics.
//
// A policy text is a sequence of sections: a type identifier, a name, "(",
// fields and ")". A field is a name, "=" (or "*=") and one value or several
// separated by ","; a value may refer to another section by name (also one
// written later) or hold one inline. Every problem becomes a numbered
// diagnostic with line, field and section, appended to the caller's
// diagnostics text and logged; the first error ends the parse with
// cfg::parse_error_t, warnings let it go on.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "journal/log_message.h"
#include "journal/log_ids.h"
#include "policy/lp_cfg_algs.h"
#include "policy/lp_cfg_reader.h"
#include "policy/lp_cfg_types.h"

namespace cfg {

// The one exception of the parser, thrown after the diagnostic that explains it.
struct parse_error_t {
    const char* const text = "parse error";
};

// The reading context of a field or section reader.
struct rctx_t {
    rctx_t(reader_t& r, section_t* s, rctx_t* p) : reader(r), section(s), parent(p) { pos = s->body; }
    reader_t& reader;
    pos_t pos;
    section_t* section;
    word_t field;  // the field being read
    word_t value;  // the identifier read last as a value
    rctx_t* parent;
};

}  // namespace cfg

// A diagnostic: an event-log message without a log identity whose text, when
// finished, is appended to the reader's diagnostics ("#warn: " before a first
// warning or notice, a line feed between diagnostics) and which is then logged.
class TCfgLogMessage : public TLogMessage {
public:
    enum type_t { error = 0, warning = 1, notice = 2 };
    TCfgLogMessage(log_msg_id id, type_t type, const cfg::reader_t& reader);
    ~TCfgLogMessage() override;

private:
    type_t type_;
    const cfg::reader_t& reader_;
};

// Position, field, section type and section name of the context.
TCfgLogMessage& operator<<(TCfgLogMessage& message, const cfg::rctx_t& ctx);
// The names joined by ", " as one attribute.
TCfgLogMessage& operator<<(TCfgLogMessage& message, const std::vector<std::string>& names);
TCfgLogMessage& operator<<(TCfgLogMessage& message, const cfg::word_t& word);
TCfgLogMessage& operator<<(TCfgLogMessage& message, const std::string& text);
TCfgLogMessage& operator<<(TCfgLogMessage& message, const char* text);
// The line and column of a position.
TCfgLogMessage& operator<<(TCfgLogMessage& message, const cfg::line_num_t& line);

[[noreturn]] void throw_parse_error_();

// A diagnostic with the context's four attributes and then `extra`; an
// error throws after it.
[[noreturn]] void lp_cfg_ctx_error(const cfg::rctx_t& ctx, log_msg_id id,
                                   std::initializer_list<std::string> extra = {});
void lp_cfg_ctx_warning(const cfg::rctx_t& ctx, log_msg_id id, std::initializer_list<std::string> extra = {});

[[noreturn]] void CFGLOG_EXTREF_EXPECTED(const cfg::rctx_t& ctx);                            // 405
[[noreturn]] void CFGLOG_CHAIN_EXPECTED(const cfg::rctx_t& ctx);                             // 400
[[noreturn]] void CFGLOG_BOOL_EXPECTED(const cfg::rctx_t& ctx);                              // 419
[[noreturn]] void CFGLOG_FIELD_UNKNOWN(const cfg::rctx_t& ctx);                              // 420
[[noreturn]] void CFGLOG_STRING_EXPECTED(const cfg::rctx_t& ctx);                            // 410
[[noreturn]] void CFGLOG_RINT_EXPECTED(const cfg::rctx_t& ctx, uint32_t min, uint32_t max);  // 414
void CFGLOG_ENUM_DEPRECATED(const cfg::rctx_t& ctx, const cfg::word_t& value);               // 402
// 396, with the referring context (the section's own at top level).
[[noreturn]] void CFGLOG_SECTION_WRONG_TYPE(const cfg::rctx_t& ctx);

// Fields: true with the field name read into ctx.field, false at the
// section's ")" (the section is then marked used and its holder moves on).
[[nodiscard]] bool __lpcfg_auto_read_next_field(cfg::rctx_t& ctx);
// Index 0 reads "=" or "*="; index 1, 2, ... true when "," announces another value.
[[nodiscard]] bool __lpcfg_auto_moveto_next_rvalue(cfg::rctx_t& ctx, bool single, unsigned index);
// A value that is a section: a reference by name, or an inline section
// (type "(" fields ")"), for which `inline_record` is filled and returned.
cfg::section_t* ___lpcfg_auto_read_type(cfg::rctx_t& ctx, cfg::section_t* inline_record);
// A dotted IPv4 address; on failure the position stays where it was.
[[nodiscard]] bool ___lpcfg_auto_read_ipaddr(const cfg::reader_t& reader, cfg::pos_t* pos, uint32_t* address);

// Reads a section value and runs `parse` on it with a context whose parent is ctx.
void lp_cfg_read_section_value(cfg::rctx_t& ctx, const std::function<void(cfg::rctx_t&)>& parse);
// Every value of the current field, each read by `read` (several unless single).
void lp_cfg_read_values(cfg::rctx_t& ctx, bool single, const std::function<void(cfg::rctx_t&)>& read);
// 396 unless the section is of this type.
void lp_cfg_check_type(cfg::rctx_t& ctx, const char* type);

// Value readers; each writes its diagnostic and throws on a bad value.
void lp_cfg_read_string(cfg::rctx_t& ctx, std::string& text);             // 410
bool lp_cfg_read_bool(cfg::rctx_t& ctx);                                  // 419
uint32_t lp_cfg_read_uint(cfg::rctx_t& ctx, uint32_t min, uint32_t max);  // 414
uint32_t lp_cfg_read_ipaddr(cfg::rctx_t& ctx);                            // 409
// A bare identifier (an interface alias, an Ethernet address, an algorithm name); 405 when none.
cfg::word_t lp_cfg_read_extref(cfg::rctx_t& ctx);

// Keyword tables: one row per field of a section type, whose handler reads
// every value of one occurrence of the field into the reader's state.
template <class S>
struct lp_cfg_field_t {
    const char* keyword;
    void (*read)(cfg::rctx_t& ctx, S& state);
};

// Reads the section's fields through the table; a field the table does not
// have is `unknown`'s (420 when there is none).
template <class S>
void lp_cfg_read_fields(cfg::rctx_t& ctx, const lp_cfg_field_t<S>* table, size_t count, S& state,
                        void (*unknown)(cfg::rctx_t& ctx, S& state) = nullptr) {
    while (__lpcfg_auto_read_next_field(ctx)) {
        const lp_cfg_field_t<S>* hit = nullptr;
        for (size_t i = 0; i < count && hit == nullptr; ++i)
            if (ctx.field.equal(table[i].keyword, strlen(table[i].keyword))) hit = &table[i];
        if (hit != nullptr)
            hit->read(ctx, state);
        else if (unknown != nullptr)
            unknown(ctx, state);
        else
            CFGLOG_FIELD_UNKNOWN(ctx);
    }
}

template <class S, size_t N>
void lp_cfg_read_fields(cfg::rctx_t& ctx, const lp_cfg_field_t<S> (&table)[N], S& state,
                        void (*unknown)(cfg::rctx_t& ctx, S& state) = nullptr) {
    lp_cfg_read_fields(ctx, table, N, state, unknown);
}

// Enumerations: rows of {name, value, deprecated}; row 0 has no name and
// holds the default value.
template <class V>
struct enum_row_t {
    const char* name;
    V value;
    bool deprecated;
};
template <class V>
struct enum_map_t {
    const enum_row_t<V>* rows;
    size_t count;
};

// The named, non-deprecated rows in table order.
template <class V>
void ___lpcfg_auto_function_enum_map_get_names(const enum_map_t<V>& map, std::vector<std::string>& names) {
    for (size_t i = 1; i < map.count; ++i)
        if (map.rows[i].name != nullptr && !map.rows[i].deprecated) names.push_back(map.rows[i].name);
}

// The row an identifier names, or none; 401 when no identifier is there, 403
// for an unknown one, warning 402 for a deprecated one.
const void* lp_cfg_enum_lookup_(cfg::rctx_t& ctx, const std::vector<std::string>& names,
                                const std::function<const void*(const cfg::word_t&, bool*)>& match);

template <class V>
void ___lpcfg_auto_parse__enum(cfg::rctx_t& ctx, const enum_map_t<V>& map, V& value) {
    std::vector<std::string> names;
    ___lpcfg_auto_function_enum_map_get_names(map, names);
    const void* row = lp_cfg_enum_lookup_(ctx, names, [&](const cfg::word_t& word, bool* deprecated) -> const void* {
        for (size_t i = 1; i < map.count; ++i) {
            if (map.rows[i].name == nullptr || !word.equal(map.rows[i].name, strlen(map.rows[i].name))) continue;
            *deprecated = map.rows[i].deprecated;
            return &map.rows[i];
        }
        return nullptr;
    });
    value = static_cast<const enum_row_t<V>*>(row)->value;
}

// The process-wide reader of the parser. One parse uses it at a time:
// lp_cfg_parse_lock() serialises its users.
class utf8_lsp_reader_t : public cfg::reader_t {};
utf8_lsp_reader_t& lp_cfg_reader();
std::mutex& lp_cfg_parse_lock();

// The encoding named by the text's leading "#" lines ("encoding: " up to the
// line feed), or "Windows-1251".
std::string lp_cfg_text_encoding(const char* text, size_t size);
// Attaches the process-wide reader to the text in its encoding, with the
// caller's diagnostics text. Always true.
bool lp_cfg_parse_init(const char* text, size_t size, const TLogIdent* ident, std::string* diagnostics);
void lp_cfg_parse_clear();

// For tests and the fuzz target: attaches the reader to the text, reads the
// sections up to the named one, then runs `read` on it with a top-level
// context (no parent); later sections are read when references reach them.
// False when a parse error ended it or no section has that name. The
// reader's policy (interface aliases, algorithms) is `policy`, or a
// temporary one when none is given.
[[nodiscard]] bool lp_cfg_parse_section_for_test(const char* text, size_t size, const char* name, LPCFG::lsp_t* policy,
                                                 std::string* diagnostics,
                                                 const std::function<void(cfg::rctx_t&)>& read);

// The section readers of network objects, pools and schedules.
void ___lpcfg_auto_parse__netobj(cfg::rctx_t& ctx, LPCFG::netobj_t& object);
void ___lpcfg_auto_parse__netpeer(cfg::rctx_t& ctx, LPCFG::netpeer_t& peer);
void ___lpcfg_auto_parse__netip(cfg::rctx_t& ctx, LPCFG::netip_t& ip);
void ___lpcfg_auto_parse__ip4_encap(cfg::rctx_t& ctx, LPCFG::ip4_encap_t& encap);
void ___lpcfg_auto_parse__ip_pool(cfg::rctx_t& ctx, LPCFG::cfg_pool_t& pool);
void ___lpcfg_auto_parse__schedule(cfg::rctx_t& ctx, LPCFG::schedule_t& schedule);
// Implicit types: the value is one word, read by the holder's field.
void ___lpcfg_auto_parse__macaddr(cfg::rctx_t& ctx, LPCFG::macaddr_t& address);
void ___lpcfg_auto_parse__ifalias(cfg::rctx_t& ctx, uint32_t& index);
// One address range value: A, A..B, A/M or A/N (409 on every failure).
void lp_cfg_read_ip_range(cfg::rctx_t& ctx, LPCFG::IPRange_t& range);

// The log levels of the policy (LOGLEVEL): DISABLED 0, DETAILS 2, VERBOSE 3,
// EVENTS 1; FATALS and ERRORS are deprecated names of 1.
void ___lpcfg_auto_parse__enum_LOGLEVEL(cfg::rctx_t& ctx, __log_level& level);

// IKE parameter sets, authentications, identities, certificate patterns.
// One algorithm name of an algorithm field, into the policy's store; 423
// when "NONE" is refused.
void ___lpcfg_auto_parse__alg(cfg::rctx_t& ctx, std::vector<const LPCFG::alg_t*>& list, LPCFG::alg_type_t type,
                              LPCFG::alg_level_t level, bool none_allowed);
void ___lpcfg_auto_parse__params_ike(cfg::rctx_t& ctx, LPCFG::params_ike_t& params);
void ___lpcfg_auto_parse__auth_ike(cfg::rctx_t& ctx, LPCFG::auth_ike_t& auth);
void ___lpcfg_auto_parse__ipsecid(cfg::rctx_t& ctx, std::vector<LPCFG::ipsecid_t>& ids);
void ___lpcfg_auto_parse__cert(cfg::rctx_t& ctx, LPCFG::cert_t& cert, uint32_t key_alg);
void ___lpcfg_auto_parse__cert_dn(cfg::rctx_t& ctx, std::string& dn);
// ISAKMP rules (one shared object per section) and their IKE settings.
void ___lpcfg_auto_parse__rule_isakmp(cfg::rctx_t& ctx, LPCFG::rule_isakmp_t*& rule);
void ___lpcfg_auto_parse__proto_ike(cfg::rctx_t& ctx, LPCFG::proto_ike_t& proto);
// IPsec rules (one shared object per section), bundles and tunnels.
void ___lpcfg_auto_parse__rule_ipsec(cfg::rctx_t& ctx, LPCFG::rule_ipsec_t*& rule);
void ___lpcfg_auto_parse__tunnel(cfg::rctx_t& ctx, LPCFG::tunnel_t& tunnel);
void ___lpcfg_auto_parse__PROTO_IPSEC(cfg::rctx_t& ctx, LPCFG::rule_ipsec_t::cfg_bundle_t& bundle);
// One chain after its "(" up to and including ")": of a bundle, or of a
// filter's IPsec rules (which also sets the filter's verdict).
void ___lpcfg_auto_parse__chain_PROTO_IPSEC(cfg::rctx_t& ctx, LPCFG::rule_ipsec_t::cfg_bundle_t& bundle);
void ___lpcfg_auto_parse__chain_rule_ipsec(cfg::rctx_t& ctx, std::vector<LPCFG::rule_ipsec_chain_t>& chains,
                                           IPSEC_RULE_ID& verdict, bool new_chain);
// Filters and Ethernet filters, read by the top level.
void ___lpcfg_auto_parse__filter(cfg::rctx_t& ctx);
void ___lpcfg_auto_parse__efilter(cfg::rctx_t& ctx);
void __lp_cfg_parse_fwproc(cfg::rctx_t& ctx, LPCFG::cfg_filter_t::fwproc_t& proc);
// The header section.
void ___lpcfg_auto_parse__header(cfg::rctx_t& ctx, LPCFG::header_t& header);

// Appends a new object to its store; a store out of ids (2^32 objects) is
// out of memory long before.
template <class Store, class T>
void lp_cfg_store_append(Store& store, T* object) {
    if (!store.append(object)) {
        delete object;
        throw std::bad_alloc();
    }
}

// The one object of a rule or filter section however often it is named: the
// one built already (false), or a new one with the section's name, appended
// to its store (true: its fields are to be read).
template <class T, class Store>
[[nodiscard]] bool lp_cfg_section_object(cfg::rctx_t& ctx, Store& store, T*& object) {
    if (ctx.section->object != nullptr) {
        object = static_cast<T*>(ctx.section->object);
        return false;
    }
    object = new T;
    object->name = ctx.section->name.str();
    lp_cfg_store_append(store, object);
    ctx.section->object = object;
    return true;
}

// The top level: fills the policy from the attached text or throws
// cfg::parse_error_t. `now` is the one time every schedule test of this
// parse uses.
void lp_cfg_parse(LPCFG::lsp_t* policy, time_t now);

// Schedules: whether the schedule is in force at the local time `now`,
// lowering *change (seconds since the epoch, 0 none) to the next moment it
// switches when that is earlier.
[[nodiscard]] bool lp_cfg_filter_check_schedule_(const LPCFG::schedule_t& schedule, const struct tm& now,
                                                 time_t* change);
// The policy's 32-bit change time for a schedule's change (seconds since the
// epoch) found at `now`: at least now + 1, at most the field's largest
// value; 0 (none) when the field holds no time after now.
[[nodiscard]] int32_t lp_cfg_changetime_of(time_t change, time_t now);
void ___lpcfg_auto_parse__enum_DAYS(cfg::rctx_t& ctx, LPCFG::schedule_t::day_t& day);
[[nodiscard]] bool ___lpcfg_auto_read_time(cfg::rctx_t& ctx, LPCFG::schedule_t::hhmm_t& time, bool range,
                                           bool optional);
[[nodiscard]] bool ___lpcfg_auto_read_date(cfg::rctx_t& ctx, LPCFG::schedule_t::yyyymmdd_t& date, bool range,
                                           bool optional);
