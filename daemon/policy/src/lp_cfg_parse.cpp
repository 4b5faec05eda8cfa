// The section grammar: the section index, fields, values, references and
// inline sections, enumerations, and the diagnostics.
#include <string.h>

#include <memory>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_parse.h"

using cfg::line_num_t;
using cfg::pos_t;
using cfg::rctx_t;
using cfg::reader_t;
using cfg::section_t;
using cfg::word_t;

// ---- diagnostics ----

TCfgLogMessage::TCfgLogMessage(log_msg_id id, type_t type, const reader_t& reader)
    : TLogMessage(id, no_log_ident()), type_(type), reader_(reader) {}

TCfgLogMessage::~TCfgLogMessage() {
    std::string* diagnostics = reader_.diagnostics;
    if (diagnostics == nullptr) return;
    std::string text;
    getText(text);
    // The catalogue row begins with its tag and a tab, which the event log's
    // file line shows in a column of its own.
    const size_t tab = text.find('\t');
    if (tab != std::string::npos) text.erase(0, tab + 1);
    if (!diagnostics->empty())
        diagnostics->push_back('\n');
    else if (type_ != error)
        diagnostics->append("#warn: ");
    diagnostics->append(text);
}

TCfgLogMessage& operator<<(TCfgLogMessage& message, const rctx_t& ctx) {
    message << line_num_t(ctx.reader, ctx.pos) << ctx.field << ctx.section->type << ctx.section->name;
    return message;
}

TCfgLogMessage& operator<<(TCfgLogMessage& message, const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& n : names) {
        if (!joined.empty()) joined += ", ";
        joined += n;
    }
    message.addStr(joined);
    return message;
}

TCfgLogMessage& operator<<(TCfgLogMessage& message, const word_t& word) {
    message.addStr(word.begin, static_cast<unsigned>(word.length()));
    return message;
}

TCfgLogMessage& operator<<(TCfgLogMessage& message, const std::string& text) {
    message.addStr(text);
    return message;
}

TCfgLogMessage& operator<<(TCfgLogMessage& message, const char* text) {
    message.addStr(text);
    return message;
}

TCfgLogMessage& operator<<(TCfgLogMessage& message, const line_num_t& line) {
    message.addStr(line.c_str());
    return message;
}

void throw_parse_error_() { throw cfg::parse_error_t(); }

void lp_cfg_ctx_error(const rctx_t& ctx, log_msg_id id, std::initializer_list<std::string> extra) {
    {
        TCfgLogMessage message(id, TCfgLogMessage::error, ctx.reader);
        message << ctx;
        for (const std::string& e : extra) message << e;
    }
    throw_parse_error_();
}

void lp_cfg_ctx_warning(const rctx_t& ctx, log_msg_id id, std::initializer_list<std::string> extra) {
    TCfgLogMessage message(id, TCfgLogMessage::warning, ctx.reader);
    message << ctx;
    for (const std::string& e : extra) message << e;
}

void CFGLOG_EXTREF_EXPECTED(const rctx_t& ctx) {
    lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_EXTREF_EXPECTED);
}
void CFGLOG_CHAIN_EXPECTED(const rctx_t& ctx) {
    lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_VALUE_MUST_LIST);
}
void CFGLOG_BOOL_EXPECTED(const rctx_t& ctx) {
    lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_BOOLEAN_VALUE_0);
}
void CFGLOG_FIELD_UNKNOWN(const rctx_t& ctx) {
    lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_FIELD_UNKNOWN);
}
void CFGLOG_STRING_EXPECTED(const rctx_t& ctx) {
    lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_STRING_EXPECTED);
}

void CFGLOG_RINT_EXPECTED(const rctx_t& ctx, uint32_t min, uint32_t max) {
    char range[32];
    snprintf(range, sizeof range, "[%u..%u]", min, max);
    lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_INTEGER_VALUE_RANGE, {range});
}

void CFGLOG_ENUM_DEPRECATED(const rctx_t& ctx, const word_t& value) {
    lp_cfg_ctx_warning(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_WARNING_DEPRECATED_ENUMERATION, {value.str()});
}

void CFGLOG_SECTION_WRONG_TYPE(const rctx_t& ctx) {
    const rctx_t& referring = ctx.parent != nullptr ? *ctx.parent : ctx;
    {
        TCfgLogMessage message(LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_UNEXPECTED_SECTION_TYPE, TCfgLogMessage::error,
                               ctx.reader);
        message << referring << ctx.section->type << ctx.section->name << line_num_t(ctx.reader, ctx.section->body);
    }
    throw_parse_error_();
}

// ---- the section index ----

namespace {

// A diagnostic of the section headers: position first, then the texts.
template <class... Attrs>
[[noreturn]] void header_error(const reader_t& reader, log_msg_id id, const pos_t& at, const Attrs&... attrs) {
    {
        TCfgLogMessage message(id, TCfgLogMessage::error, reader);
        message << line_num_t(reader, at);
        (void)std::initializer_list<int>{((void)(message << attrs), 0)...};
    }
    throw_parse_error_();
}

bool at_text_end(const reader_t& reader, pos_t pos) {
    (void)cfg::lp_cfg_reader_skip_blanks_and_comments_(reader, &pos);  // unterminated: pos is at the end
    return pos.p >= reader.text_end;
}

}  // namespace

namespace cfg {

section_t* reader_t::readNewSection() {
    pos_t pos;
    pos.p = last_section_ != nullptr ? last_section_->end.p : text_begin;
    if (pos.p == nullptr) return nullptr;
    word_t type;
    if (!readIdentifier(&pos, &type)) {
        if (at_text_end(*this, pos)) return nullptr;
        header_error(*this, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_TYPE, pos);
    }
    word_t name;
    if (!readIdentifier(&pos, &name)) header_error(*this, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_NAME, pos);
    if (!skipChar(&pos, '(')) header_error(*this, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_BEGIN_SECTION, pos, type, name);
    const pos_t body = pos;
    if (!lp_cfg_reader_skip_section_body_(*this, &pos))
        header_error(*this, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_END_SECTION_STARTED, pos, type, name,
                     line_num_t(*this, body));

    std::unique_ptr<section_t> record(new section_t);
    record->name = name;
    record->type = type;
    record->body = body;
    record->end = pos;
    auto inserted = sections.insert(record.get());
    if (!inserted.second) {
        const section_t* earlier = *inserted.first;
        header_error(*this, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_NAME_ALREADY_EXIST, body, name, earlier->type,
                     earlier->name, line_num_t(*this, earlier->body));
    }
    section_t* s = record.release();
    s->previous = last_section_;
    if (last_section_ != nullptr)
        last_section_->next = s;
    else
        first_section = s;
    last_section_ = s;
    return s;
}

section_t* reader_t::readSection() {
    section_t* next = cursor != nullptr ? cursor->next : first_section;
    if (next == nullptr) next = readNewSection();
    if (next != nullptr) cursor = next;
    return next;
}

section_t* reader_t::findSection(const word_t& name) {
    section_t* const saved = cursor;
    struct restore_t {
        reader_t& r;
        section_t* c;
        ~restore_t() { r.cursor = c; }
    } restore{*this, saved};
    section_t* s = readSection();
    if (s != nullptr && s->name.equal(name)) return s;
    section_t probe;
    probe.name = name;
    auto found = sections.find(&probe);
    if (found != sections.end()) return *found;
    // Everything read so far is indexed: read on after the last one.
    while ((s = readNewSection()) != nullptr)
        if (s->name.equal(name)) return s;
    return nullptr;
}

}  // namespace cfg

// ---- fields and values ----

bool __lpcfg_auto_read_next_field(rctx_t& ctx) {
    const reader_t& r = ctx.reader;
    if (r.skipChar(&ctx.pos, ')')) {
        section_t* s = ctx.section;
        s->used = true;
        if (s->end.p == nullptr) s->end = ctx.pos;
        if (s->outer != nullptr) *s->outer = ctx.pos;
        return false;
    }
    if (r.readIdentifier(&ctx.pos, &ctx.field)) return true;
    {
        TCfgLogMessage message(LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_STARTED_LINE_EXPECTED, TCfgLogMessage::error, r);
        message << line_num_t(r, ctx.pos) << ctx.section->type << ctx.section->name << line_num_t(r, ctx.section->body);
    }
    throw_parse_error_();
}

bool __lpcfg_auto_moveto_next_rvalue(rctx_t& ctx, bool single, unsigned index) {
    const reader_t& r = ctx.reader;
    if (index == 0) {
        pos_t star = ctx.pos;
        if (r.skipChar(&star, '*') && r.skipChar(&star, '=')) {
            ctx.pos = star;
            return true;
        }
        if (r.skipChar(&ctx.pos, '=')) return true;
        lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR);
    }
    pos_t comma = ctx.pos;
    if (!r.skipChar(&comma, ',')) return false;
    ctx.pos = comma;
    if (single) lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_MUST_ONE_VALUE);
    return true;
}

void lp_cfg_read_values(rctx_t& ctx, bool single, const std::function<void(rctx_t&)>& read) {
    for (unsigned i = 0; __lpcfg_auto_moveto_next_rvalue(ctx, single, i); ++i) read(ctx);
}

section_t* ___lpcfg_auto_read_type(rctx_t& ctx, section_t* inline_record) {
    const reader_t& r = ctx.reader;
    if (!r.readIdentifier(&ctx.pos, &ctx.value))
        lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_R_VALUE_EXPECTED);
    pos_t open = ctx.pos;
    if (r.skipChar(&open, '(')) {
        *inline_record = section_t();
        inline_record->type = ctx.value;
        inline_record->name.begin = inline_record->name.end = ctx.value.begin;
        inline_record->body = open;
        inline_record->outer = &ctx.pos;
        return inline_record;
    }
    section_t* found = ctx.reader.findSection(ctx.value);
    if (found == nullptr)
        lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_SECTION_NAME_NOT, {ctx.value.str()});
    return found;
}

void lp_cfg_read_section_value(rctx_t& ctx, const std::function<void(rctx_t&)>& parse) {
    section_t inline_record;
    section_t* section = ___lpcfg_auto_read_type(ctx, &inline_record);
    rctx_t child(ctx.reader, section, &ctx);
    parse(child);
}

void lp_cfg_check_type(rctx_t& ctx, const char* type) {
    if (!ctx.section->type.equal(type, strlen(type))) CFGLOG_SECTION_WRONG_TYPE(ctx);
}

bool ___lpcfg_auto_read_ipaddr(const reader_t& reader, pos_t* pos, uint32_t* address) {
    pos_t p = *pos;
    uint8_t part = 0;
    if (!reader.readUint<uint8_t>(&p, true, &part, 0, 255)) return false;
    uint32_t value = part;
    for (int i = 0; i < 3; ++i) {
        if (!reader.skipCharOnly(&p, '.') || !reader.readUint<uint8_t>(&p, false, &part, 0, 255)) return false;
        value = value << 8 | part;
    }
    *pos = p;
    *address = value;
    return true;
}

void lp_cfg_read_string(rctx_t& ctx, std::string& text) {
    if (!ctx.reader.readString(&ctx.pos, &text)) CFGLOG_STRING_EXPECTED(ctx);
}

bool lp_cfg_read_bool(rctx_t& ctx) {
    const reader_t& r = ctx.reader;
    if (r.skipToken(&ctx.pos, "TRUE", 4)) return true;
    if (r.skipToken(&ctx.pos, "FALSE", 5)) return false;
    uint32_t v = 0;
    if (!r.readUint<uint32_t>(&ctx.pos, true, &v, 0, 1)) CFGLOG_BOOL_EXPECTED(ctx);
    return v != 0;
}

uint32_t lp_cfg_read_uint(rctx_t& ctx, uint32_t min, uint32_t max) {
    uint32_t v = 0;
    if (!ctx.reader.readUint<uint32_t>(&ctx.pos, true, &v, min, max)) CFGLOG_RINT_EXPECTED(ctx, min, max);
    return v;
}

uint32_t lp_cfg_read_ipaddr(rctx_t& ctx) {
    uint32_t address = 0;
    if (!___lpcfg_auto_read_ipaddr(ctx.reader, &ctx.pos, &address))
        lp_cfg_ctx_error(ctx, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_ADDR_EXPECTED);
    return address;
}

word_t lp_cfg_read_extref(rctx_t& ctx) {
    if (!ctx.reader.readIdentifier(&ctx.pos, &ctx.value)) CFGLOG_EXTREF_EXPECTED(ctx);
    return ctx.value;
}

const void* lp_cfg_enum_lookup_(rctx_t& ctx, const std::vector<std::string>& names,
                                const std::function<const void*(const word_t&, bool*)>& match) {
    if (!ctx.reader.readIdentifier(&ctx.pos, &ctx.value)) {
        {
            TCfgLogMessage message(LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_ENUMERATION_EXPECTED_AVALIABLE,
                                   TCfgLogMessage::error, ctx.reader);
            message << ctx << names;
        }
        throw_parse_error_();
    }
    bool deprecated = false;
    const void* row = match(ctx.value, &deprecated);
    if (row == nullptr) {
        {
            TCfgLogMessage message(LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_UNKNOWN_ENUMERATION_AVALIABLE,
                                   TCfgLogMessage::error, ctx.reader);
            message << ctx << ctx.value << names;
        }
        throw_parse_error_();
    }
    if (deprecated) CFGLOG_ENUM_DEPRECATED(ctx, ctx.value);
    return row;
}

// ---- the process-wide reader and the parse's attachment ----

utf8_lsp_reader_t& lp_cfg_reader() {
    static utf8_lsp_reader_t* reader = new utf8_lsp_reader_t;  // outlives every static
    return *reader;
}

std::mutex& lp_cfg_parse_lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::string lp_cfg_text_encoding(const char* text, size_t size) {
    static const char kKey[] = "encoding: ";
    const char* end = text + size;
    for (const char* line = text; line < end;) {
        const char* feed = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        const char* line_end = feed != nullptr ? feed : end;
        const size_t length = static_cast<size_t>(line_end - line);
        // An empty line (a lone CR of a CR LF text too) lets the scan go on.
        const bool empty = length == 0 || (length == 1 && line[0] == '\r');
        if (!empty) {
            if (line[0] != '#') break;
            const std::string content(line, length);
            const size_t at = content.find(kKey);
            if (at != std::string::npos) return content.substr(at + sizeof kKey - 1);
        }
        line = feed != nullptr ? feed + 1 : end;
    }
    return "Windows-1251";
}

bool lp_cfg_parse_init(const char* text, size_t size, const TLogIdent* /*ident*/, std::string* diagnostics) {
    utf8_lsp_reader_t& reader = lp_cfg_reader();
    reader.init(text, size, lp_cfg_text_encoding(text, size).c_str());
    reader.diagnostics = diagnostics;
    return true;
}

void lp_cfg_parse_clear() { lp_cfg_reader().clear(); }

bool lp_cfg_parse_section_for_test(const char* text, size_t size, const char* name, LPCFG::lsp_t* policy,
                                   std::string* diagnostics, const std::function<void(rctx_t&)>& read) {
    std::lock_guard<std::mutex> lock(lp_cfg_parse_lock());
    std::unique_ptr<LPCFG::lsp_t> own;
    if (policy == nullptr) {
        own.reset(new LPCFG::lsp_t);
        policy = own.get();
    }
    struct cleared_t {
        ~cleared_t() { lp_cfg_parse_clear(); }
    } cleared;
    lp_cfg_parse_init(text, size, nullptr, diagnostics);
    utf8_lsp_reader_t& reader = lp_cfg_reader();
    reader.policy = policy;
    bool done = false;
    try {
        // As the top level walks the text: the sections up to this one are
        // read, the ones after it only when a reference reaches them.
        const size_t length = strlen(name);
        section_t* s = nullptr;
        while ((s = reader.readSection()) != nullptr && !s->name.equal(name, length)) {
        }
        if (s != nullptr) {
            rctx_t ctx(reader, s, nullptr);
            read(ctx);
            done = true;
        }
    } catch (const cfg::parse_error_t&) {
    }
    return done;
}
