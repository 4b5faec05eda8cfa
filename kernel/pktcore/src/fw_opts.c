/* The option language of the firewall procedures (see fw_opts.h). Parsing
 * happens only when a procedure is bound, never per packet. */
#include "pktcore/fw_opts.h"

#include <stdarg.h>

static const char* fail(fw_err_t* e, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static const char* fail(fw_err_t* e, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ki_vsnprintf(e->text, sizeof e->text, fmt, ap);
    va_end(ap);
    return e->text;
}

static int is_digit(char c) { return c >= '0' && c <= '9'; }
static int is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
static int is_name_char(char c) { return is_name_start(c) || is_digit(c); }

/* ---- the options text ---- */
const char* fw_get_options(fw_load_ctx_t* ctx, const char** cursor, fw_opt_t* table, uint32_t count) {
    const char* s = *cursor;
    for (;;) {
        while (*s == ' ') s++;
        if (!*s) break;
        if (!is_name_start(*s)) {
            *cursor = s;
            return "expecting option name";
        }
        const char* name = s;
        while (is_name_char(*s)) s++;
        size_t len = (size_t)(s - name);
        while (*s == ' ') s++;
        if (*s != '=') {
            *cursor = s;
            return "expecting '=' after option name";
        }
        s++;
        while (*s == ' ') s++;
        fw_opt_t* hit = NULL;
        for (uint32_t i = 0; i < count; i++)
            if (ki_strlen(table[i].name) == len && ki_memcmp(table[i].name, name, len) == 0) hit = &table[i];
        if (hit) {
            hit->value = s;
        } else if (ctx) {
            char shown[64];
            size_t n = len < sizeof shown - 1 ? len : sizeof shown - 1;
            ki_memcpy(shown, name, n);
            shown[n] = 0;
            _fw_log_message(1, ctx, "unknown option: %s\n", shown);
        }
        if (*s == '"') {
            const char* end = _fw_read_quoted_string(s + 1);
            if (!end) {
                *cursor = s;
                return "unterminated string";
            }
            s = end + 1;
        } else {
            while (*s && *s != ' ') s++;
        }
    }
    *cursor = s;
    return NULL;
}

const char* fw_opt_value(const fw_opt_t* table, uint32_t count, const char* name) {
    for (uint32_t i = 0; i < count; i++)
        if (ki_strcmp(table[i].name, name) == 0) return table[i].value;
    return NULL;
}

const char* _fw_read_quoted_string(const char* s) {
    for (; *s; s++) {
        if (*s == '\\') {
            if (!*++s) return NULL;
        } else if (*s == '"') {
            return s;
        }
    }
    return NULL;
}

/* ---- numbers ---- */
static const char* parse_digits(const char* s, unsigned max_digits, uint64_t max, uint64_t* out) {
    if (!s || !is_digit(*s)) return NULL;
    uint64_t v = 0;
    unsigned n = 0;
    while (n < max_digits && is_digit(*s)) {
        v = v * 10 + (uint64_t)(*s - '0');
        s++;
        n++;
    }
    if (v > max) return NULL;
    *out = v;
    return s;
}

const char* _fw_parse_uint8_t(const char* s, uint8_t* out) {
    uint64_t v;
    s = parse_digits(s, 3, 255, &v);
    if (s) *out = (uint8_t)v;
    return s;
}

const char* _fw_parse_uint16_t(const char* s, uint16_t* out) {
    uint64_t v;
    s = parse_digits(s, 5, 65535, &v);
    if (s) *out = (uint16_t)v;
    return s;
}

const char* _fw_parse_uint32_t(const char* s, uint32_t* out) {
    uint64_t v;
    s = parse_digits(s, 10, 0xFFFFFFFFu, &v);
    if (s) *out = (uint32_t)v;
    return s;
}

static const char* parse_bits(const char* s, int bits, uint32_t* out) {
    if (bits == 8) {
        uint8_t v;
        s = _fw_parse_uint8_t(s, &v);
        if (s) *out = v;
        return s;
    }
    if (bits == 16) {
        uint16_t v;
        s = _fw_parse_uint16_t(s, &v);
        if (s) *out = v;
        return s;
    }
    return _fw_parse_uint32_t(s, out);
}

const char* fw_parse_num_range(const char* s, int bits, uint32_t* lo, uint32_t* hi, const char* label, fw_err_t* e) {
    const char* p = parse_bits(s, bits, lo);
    if (!p) return fail(e, "failed to parse '%s' numeric value", label), NULL;
    *hi = *lo;
    if (p[0] == '.' && p[1] == '.') {
        p = parse_bits(p + 2, bits, hi);
        if (!p) return fail(e, "failed to parse '%s' range value", label), NULL;
        if (*hi < *lo) return fail(e, "bad '%s' range: min > max", label), NULL;
    }
    return p;
}

/* ---- addresses ---- */
const char* _fw_parse_ip4_addr(const char* s, uint32_t* out) {
    uint32_t a = 0;
    for (int i = 0; i < 4; i++) {
        uint8_t b;
        if (i && *s++ != '.') return NULL;
        s = _fw_parse_uint8_t(s, &b);
        if (!s) return NULL;
        a = a << 8 | b;
    }
    *out = a;
    return s;
}

const char* fw_parse_addr_spec(const char* s, uint32_t* lo, uint32_t* hi, const char* label, fw_err_t* e) {
    const char* p = _fw_parse_ip4_addr(s, lo);
    if (!p) return fail(e, "failed to parse '%s' address value", label), NULL;
    *hi = *lo;
    if (p[0] == '.' && p[1] == '.') {
        p = _fw_parse_ip4_addr(p + 2, hi);
        if (!p) return fail(e, "failed to parse '%s' address range value", label), NULL;
        if (*hi < *lo) return fail(e, "bad '%s' address range: min > max", label), NULL;
    } else if (*p == '/') {
        uint8_t n;
        p = _fw_parse_uint8_t(p + 1, &n);
        if (!p) return fail(e, "failed to parse '%s' address mask value", label), NULL;
        if (n > 32) return fail(e, "too big '%s' address mask value: > 32", label), NULL;
        *hi = n == 0 ? 0xFFFFFFFFu : *lo | (n == 32 ? 0 : 0xFFFFFFFFu >> n);
    }
    return p;
}

/* ---- simple options ---- */
int __arg_parse_bool(const char* opt, uint32_t* out, uint32_t def) {
    if (!opt) {
        *out = def;
        return 0;
    }
    if (*opt != '0' && *opt != '1') return -1;
    *out = (uint32_t)(*opt - '0');
    return 0;
}

int __arg_parse_match_only(const char* opt, uint32_t* out) {
    if (!opt) {
        *out = 3;
        return 0;
    }
    switch (*opt) {
        case '1':
        case 'o': *out = 1; return 0;
        case '2':
        case 'i': *out = 2; return 0;
        case '3':
        case 'a': *out = 3; return 0;
        default: return -1;
    }
}

static int word_at(const char* s, const char* w) {
    size_t n = ki_strlen(w);
    return ki_strncmp(s, w, n) == 0 ? (int)n : 0;
}

int32_t __arg_parse_action_value(const char* s) {
    static const struct {
        const char* word;
        int32_t verdict;
    } plain[] = {{"PASS", FW_PASS}, {"DROP", FW_DROP}, {"STOP", FW_STOP}, {"SKIP", 1}};
    for (unsigned i = 0; i < sizeof plain / sizeof plain[0]; i++) {
        int n = word_at(s, plain[i].word);
        if (n && fw_value_end(s[n])) return plain[i].verdict;
    }
    int32_t base;
    int n;
    if ((n = word_at(s, "NEXT_PASS")))
        base = FW_NEXT_PASS(0);
    else if ((n = word_at(s, "NEXT_DROP")))
        base = FW_NEXT_DROP(0);
    else if ((n = word_at(s, "NEXT")))
        base = FW_NEXT;
    else
        return -1;
    s += n;
    uint16_t skip = 0;
    if (is_digit(*s)) {
        s = _fw_parse_uint16_t(s, &skip);
        if (!s) return -1;
    }
    if (!fw_value_end(*s)) return -1;
    return base + skip;
}

const char* __arg_parse_actions(const char* match, const char* els, int32_t* out_match, int32_t* out_else,
                                int32_t def_match, int32_t def_else) {
    *out_match = def_match;
    *out_else = def_else;
    if (match && (*out_match = __arg_parse_action_value(match)) < 0) return "failed to parse 'match' action value";
    if (els && (*out_else = __arg_parse_action_value(els)) < 0) return "failed to parse 'else' action value";
    return NULL;
}

int __arg_parse_msg_level(const char* s) {
    static const char* const words[] = {"EVENTS", "DETAILS", "VERBOSE"};
    for (int i = 0; i < 3; i++) {
        int n = word_at(s, words[i]);
        if (n && fw_value_end(s[n])) return i;
    }
    return -1;
}

/* ---- flag lists ([mask]:flags) ---- */
typedef struct flag_name {
    const char* name;
    uint16_t bit;
} flag_name_t;

static const flag_name_t k_tcp_flags[] = {{"FIN", FW_TCPF_FIN}, {"SYN", FW_TCPF_SYN}, {"RST", FW_TCPF_RST},
                                          {"PSH", FW_TCPF_PSH}, {"ACK", FW_TCPF_ACK}, {"URG", FW_TCPF_URG},
                                          {"ECE", FW_TCPF_ECE}, {"CWR", FW_TCPF_CWR}, {"NS", FW_TCPF_NS}};
static const flag_name_t k_ip_flags[] = {{"RS", 0x8000}, {"DF", 0x4000}, {"MF", 0x2000}};

/* Comma-separated names up to the end the list must have: ':' (mask) or a
 * space or the end of text (flags). The position after it, or none. */
static const char* flag_list(const char* s, const flag_name_t* names, unsigned count, int mask_list, uint16_t* out) {
    *out = 0;
    for (int first = 1;; first = 0) {
        int at_end = mask_list ? *s == ':' : fw_value_end(*s);
        if (at_end && first) return s;
        unsigned i;
        int n = 0;
        for (i = 0; i < count; i++)
            if ((n = word_at(s, names[i].name))) break;
        if (i == count) return NULL;
        *out |= names[i].bit;
        s += n;
        if (*s == ',') {
            s++;
            continue;
        }
        if (mask_list ? *s == ':' : fw_value_end(*s)) return s;
        return NULL;
    }
}

static const char* parse_flags_opt(const char* s, const flag_name_t* names, unsigned count, uint16_t all,
                                   uint16_t* mask, uint16_t* flags, const char* mask_err, const char* flags_err) {
    const char* p = flag_list(s, names, count, 1, mask);
    if (!p) return mask_err;
    if (p == s) *mask = all;
    p = flag_list(p + 1, names, count, 0, flags);
    if (!p) return flags_err;
    return NULL;
}

uint16_t fw_tcp_flags_of(const uint8_t* th) {
    uint16_t v = th[12] & 1 ? FW_TCPF_NS : 0;
    for (int i = 0; i < 8; i++)
        if (th[13] & (1u << i)) v |= (uint16_t)(0x8000u >> i);
    return v;
}

const char* __arg_parse_tcp_flags(const char* s, uint16_t* mask, uint16_t* flags) {
    return parse_flags_opt(s, k_tcp_flags, 9, FW_TCPF_ALL, mask, flags, "failed to parse tcp_flags mask value",
                           "failed to parse tcp_flags flags value");
}

/* ---- header parameters ---- */
enum { BOUND_NONE, BOUND_RANGE, BOUND_MAX, BOUND_MIN };

typedef struct hdr_opt {
    int bits;
    uint32_t min, max; /* the allowed values */
    int bound;         /* how a value outside them is worded */
} hdr_opt_t;

static const char* bound_fail(fw_err_t* e, const char* name, const char* which, const hdr_opt_t* o) {
    switch (o->bound) {
        case BOUND_RANGE: return fail(e, "bad '%s' %s, must be in range [%u..%u]", name, which, o->min, o->max);
        case BOUND_MAX: return fail(e, "bad '%s' %s, maximum allowed %u", name, which, o->max);
        default: return fail(e, "bad '%s' %s, minimum allowed %u", name, which, o->min);
    }
}

/* A header option's value or range, with its bounds checked. */
static const char* hdr_range(const char* s, const char* name, const hdr_opt_t* o, uint32_t* lo, uint32_t* hi,
                             fw_err_t* e) {
    const char* p = parse_bits(s, o->bits, lo);
    if (!p) return fail(e, "failed to parse '%s' value", name);
    if (o->bound != BOUND_NONE && (*lo < o->min || *lo > o->max)) return bound_fail(e, name, "value", o);
    *hi = *lo;
    if (p[0] == '.' && p[1] == '.') {
        p = parse_bits(p + 2, o->bits, hi);
        if (!p) return fail(e, "failed to parse '%s' max value", name);
        if (o->bound != BOUND_NONE && (*hi < o->min || *hi > o->max)) return bound_fail(e, name, "max value", o);
        if (*hi < *lo) return fail(e, "bad '%s' range: min > max", name);
    }
    return NULL;
}

const char* const fw_iph_option_names[FW_IPH_COUNT] = {
    "ihl",   "dscp", "ecn",           "tos",          "len",         "id",          "offs",
    "flags", "ttl",  "option_number", "option_class", "option_copy", "option_type", "option_length"};

const char* __arg_parse_iph_params(const char* const opts[FW_IPH_COUNT], fw_iph_params_t* out, fw_err_t* e) {
    static const hdr_opt_t k_ihl = {8, 5, 15, BOUND_RANGE}, k_dscp = {8, 0, 63, BOUND_MAX},
                           k_ecn = {8, 0, 3, BOUND_MAX}, k_u8 = {8, 0, 255, BOUND_NONE},
                           k_len = {16, 20, 65535, BOUND_MIN}, k_u16 = {16, 0, 65535, BOUND_NONE},
                           k_offs = {16, 0, 8191, BOUND_MAX}, k_num = {8, 0, 31, BOUND_MAX},
                           k_class = {8, 0, 3, BOUND_MAX}, k_olen = {8, 2, 40, BOUND_RANGE};
    uint32_t ihl[2] = {5, 15}, dscp[2] = {0, 63}, ecn[2] = {0, 3}, len[2] = {20, 65535}, id[2] = {0, 65535},
             offs[2] = {0, 8191}, ttl[2] = {0, 255}, num[2] = {0, 31}, cls[2] = {0, 3}, copy[2] = {0, 1},
             olen[2] = {2, 40}, tos = 0, otype = 0;
    uint16_t fmask = 0, fflags = 0;
    const char* err = NULL;
    const char* const* o = opts;
    const char* const* n = fw_iph_option_names;
#define HDR(i, spec, arr) \
    if (!err && o[i]) err = hdr_range(o[i], n[i], &(spec), &(arr)[0], &(arr)[1], e)
    HDR(FW_IPH_IHL, k_ihl, ihl);
    HDR(FW_IPH_DSCP, k_dscp, dscp);
    HDR(FW_IPH_ECN, k_ecn, ecn);
    if (!err && o[FW_IPH_TOS]) {
        uint32_t hi;
        err = hdr_range(o[FW_IPH_TOS], n[FW_IPH_TOS], &k_u8, &tos, &hi, e);
        if (!err && hi != tos) err = fail(e, "failed to parse '%s' value", n[FW_IPH_TOS]);
    }
    HDR(FW_IPH_LEN, k_len, len);
    HDR(FW_IPH_ID, k_u16, id);
    HDR(FW_IPH_OFFS, k_offs, offs);
    if (!err && o[FW_IPH_FLAGS])
        err = parse_flags_opt(o[FW_IPH_FLAGS], k_ip_flags, 3, 0xE000, &fmask, &fflags,
                              "failed to parse IP packet flags mask value", "failed to parse IP packet flags value");
    HDR(FW_IPH_TTL, k_u8, ttl);
    HDR(FW_IPH_OPT_NUMBER, k_num, num);
    HDR(FW_IPH_OPT_CLASS, k_class, cls);
    if (!err && o[FW_IPH_OPT_COPY]) {
        const char* c = o[FW_IPH_OPT_COPY];
        if ((*c != '0' && *c != '1') || !fw_value_end(c[1]))
            err = "bad option_copy value: expecting 0 or 1";
        else
            copy[0] = copy[1] = (uint32_t)(*c - '0');
    }
    if (!err && o[FW_IPH_OPT_TYPE]) {
        uint32_t hi;
        err = hdr_range(o[FW_IPH_OPT_TYPE], n[FW_IPH_OPT_TYPE], &k_u8, &otype, &hi, e);
        if (!err && hi != otype) err = fail(e, "failed to parse '%s' value", n[FW_IPH_OPT_TYPE]);
    }
    HDR(FW_IPH_OPT_LENGTH, k_olen, olen);
#undef HDR
    if (err) return err;
    out->b0[0] = (uint8_t)(0x40 + ihl[0]);
    out->b0[1] = (uint8_t)(0x40 + ihl[1]);
    out->tos[0] = (uint8_t)(dscp[0] << 2 | ecn[0]);
    out->tos[1] = (uint8_t)(dscp[1] << 2 | ecn[1]);
    if (o[FW_IPH_TOS]) out->tos[0] = out->tos[1] = (uint8_t)tos;
    out->len[0] = (uint16_t)len[0];
    out->len[1] = (uint16_t)len[1];
    out->id[0] = (uint16_t)id[0];
    out->id[1] = (uint16_t)id[1];
    out->frag[0] = (uint16_t)(fmask | offs[0]);
    out->frag[1] = (uint16_t)(fflags | offs[1]);
    out->ttl[0] = (uint8_t)ttl[0];
    out->ttl[1] = (uint8_t)ttl[1];
    out->opt_type[0] = (uint8_t)(copy[0] << 7 | cls[0] << 5 | num[0]);
    out->opt_type[1] = (uint8_t)(copy[1] << 7 | cls[1] << 5 | num[1]);
    if (o[FW_IPH_OPT_TYPE]) out->opt_type[0] = out->opt_type[1] = (uint8_t)otype;
    out->opt_len[0] = (uint8_t)olen[0];
    out->opt_len[1] = (uint8_t)olen[1];
    return NULL;
}

const char* const fw_tcph_option_names[FW_TCPH_COUNT] = {"th_off", "tcp_flags", "option_kind", "option_length"};

const char* __arg_parse_tcph_params(const char* const opts[FW_TCPH_COUNT], fw_tcph_params_t* out, fw_err_t* e) {
    static const hdr_opt_t k_off = {16, 5, 15, BOUND_RANGE}, k_kind = {8, 0, 255, BOUND_NONE},
                           k_olen = {8, 2, 40, BOUND_RANGE};
    uint32_t off[2] = {5, 15}, kind[2] = {0, 255}, olen[2] = {2, 40};
    uint16_t mask = 0, flags = 0;
    const char* err = NULL;
    if (opts[FW_TCPH_TH_OFF]) err = hdr_range(opts[FW_TCPH_TH_OFF], "th_off", &k_off, &off[0], &off[1], e);
    if (!err && opts[FW_TCPH_FLAGS]) err = __arg_parse_tcp_flags(opts[FW_TCPH_FLAGS], &mask, &flags);
    if (!err && opts[FW_TCPH_OPT_KIND])
        err = hdr_range(opts[FW_TCPH_OPT_KIND], "option_kind", &k_kind, &kind[0], &kind[1], e);
    if (!err && opts[FW_TCPH_OPT_LENGTH])
        err = hdr_range(opts[FW_TCPH_OPT_LENGTH], "option_length", &k_olen, &olen[0], &olen[1], e);
    if (err) return err;
    out->th_off[0] = (uint16_t)off[0];
    out->th_off[1] = (uint16_t)off[1];
    out->flag_mask = mask;
    out->flags = flags;
    out->opt_kind[0] = (uint8_t)kind[0];
    out->opt_kind[1] = (uint8_t)kind[1];
    out->opt_len[0] = (uint8_t)olen[0];
    out->opt_len[1] = (uint8_t)olen[1];
    return NULL;
}

/* ---- TCP timeouts ---- */
const fw_tcp_timeouts_t g_default_timeouts = {{120, 60, 7200, 120, 1800, 20, 30, 120}};
const char* const fw_tcp_timeout_names[8] = {"estab_t",     "syn_sent_t", "syn_rcvd_t",   "fin_wait_t",
                                             "time_wait_t", "closing_t",  "close_wait_t", "last_ack_t"};
/* Where each option of the reading order lands in the table. */
static const uint8_t k_timeout_slot[8] = {2, 0, 1, 3, 7, 5, 4, 6};

const char* __arg_parse_tcp_timeouts(const char* const opts[8], fw_tcp_timeouts_t* out, fw_err_t* e) {
    *out = g_default_timeouts;
    for (int i = 0; i < 8; i++) {
        if (!opts[i]) continue;
        uint16_t v;
        if (!_fw_parse_uint16_t(opts[i], &v)) return fail(e, "failed to parse '%s' value", fw_tcp_timeout_names[i]);
        out->t[k_timeout_slot[i]] = v;
    }
    return NULL;
}

/* ---- selector ranges ---- */
void fw_range_any(_sel_range* r) {
    r->low.addr = 0;
    r->low.pp = 0;
    r->high.addr = 0xFFFFFFFFu;
    r->high.pp = 0xFFFFFFFFu;
}

int fw_range_is_any(const _sel_range* r) {
    return r->low.addr == 0 && r->low.pp == 0 && r->high.addr == 0xFFFFFFFFu && r->high.pp == 0xFFFFFFFFu;
}

int fw_range_restricts_transport(const _sel_range* r) {
    uint8_t p = sel_proto(r->low.pp);
    if (p != sel_proto(r->high.pp)) return 0;
    if (p == 6 || p == 17) return (r->low.pp & 0xFFFFu) != 0 || (r->high.pp & 0xFFFFu) != 0xFFFFu;
    if (p == 1) return sel_icmp_type(r->low.pp) != 0 || sel_icmp_type(r->high.pp) != 0xFF;
    return 0;
}

/* The service parts of a range while it is read. */
typedef struct svc_parts {
    uint32_t proto[2], type[2], low16[2];
} svc_parts_t;

static void svc_any(svc_parts_t* v) {
    v->proto[0] = v->type[0] = v->low16[0] = 0;
    v->proto[1] = v->type[1] = 0xFF;
    v->low16[1] = 0xFFFF;
}

static void svc_store(const svc_parts_t* v, _sel_range* r) {
    r->low.pp = v->proto[0] << 24 | v->type[0] << 16 | v->low16[0];
    r->high.pp = v->proto[1] << 24 | v->type[1] << 16 | v->low16[1];
}

static void svc_proto(svc_parts_t* v, uint32_t lo, uint32_t hi) {
    v->proto[0] = lo;
    v->proto[1] = hi;
    if (lo == hi && (lo == 6 || lo == 17)) v->type[0] = v->type[1] = 0;
}

/* An address text where a leading ':' means any address. */
static const char* opt_addr(const char* s, _sel_range* r, const char* label, fw_err_t* e) {
    r->low.addr = 0;
    r->high.addr = 0xFFFFFFFFu;
    if (*s == ':') return s;
    return fw_parse_addr_spec(s, &r->low.addr, &r->high.addr, label, e);
}

/* A protocol name or an 8-bit number or range; names must be followed by
 * a value end when strict. */
static const char* parse_proto(const char* s, int strict, uint32_t* lo, uint32_t* hi, const char* label, fw_err_t* e) {
    static const struct {
        const char* name;
        uint32_t proto;
    } names[] = {{"TCP", 6}, {"UDP", 17}, {"ICMP", 1}};
    for (unsigned i = 0; i < 3; i++) {
        int n = word_at(s, names[i].name);
        if (n && (!strict || fw_value_end(s[n]))) {
            *lo = *hi = names[i].proto;
            return s + n;
        }
    }
    return fw_parse_num_range(s, 8, lo, hi, label, e);
}

const char* __arg_parse_pair_sel(const char* const opts[FW_PAIR_COUNT], _sel_range* dst, _sel_range* src,
                                 uint32_t* echo, fw_err_t* e) {
    svc_parts_t vs, vd;
    svc_any(&vs);
    svc_any(&vd);
    *echo = 0;
    int ports = 0;
    const char* p;
    static const char* const addr_labels[2] = {"ip_src", "ip_dst"};
    static const char* const port_labels[2] = {"src port", "dst port"};
    for (int side = 0; side < 2; side++) {
        const char* v = opts[side == 0 ? FW_PAIR_IP_SRC : FW_PAIR_IP_DST];
        _sel_range* r = side == 0 ? src : dst;
        svc_parts_t* sv = side == 0 ? &vs : &vd;
        r->low.addr = 0;
        r->high.addr = 0xFFFFFFFFu;
        if (!v) continue;
        if (!(p = opt_addr(v, r, addr_labels[side], e))) return e->text;
        if (*p == ':') {
            if (!fw_parse_num_range(p + 1, 16, &sv->low16[0], &sv->low16[1], port_labels[side], e)) return e->text;
            ports = 1;
        }
    }
    uint32_t plo = 0, phi = 0xFF;
    const char* popt = opts[FW_PAIR_P];
    if (popt && !parse_proto(popt, 1, &plo, &phi, "p", e)) return e->text;
    if (ports) {
        if (!popt)
            plo = phi = 6;
        else if (plo != phi)
            return "protocols range is not allowed if ports are specified";
    } else if (!popt || (plo == 1 && phi == 1)) {
        uint32_t out = 0, in = 0;
        if (__arg_parse_bool(opts[FW_PAIR_ECHO_OUT], &out, 0) < 0) return "failed to parse 'echo_out' value";
        if (out != 1 && __arg_parse_bool(opts[FW_PAIR_ECHO_IN], &in, 0) < 0) return "failed to parse 'echo_in' value";
        if (out == 1 || in == 1) {
            *echo = out == 1 ? 1 : 2;
            plo = phi = 1;
        } else if (opts[FW_PAIR_ICMP]) {
            uint32_t tlo, thi, clo = 0, chi = 0xFF;
            const char* q = fw_parse_num_range(opts[FW_PAIR_ICMP], 8, &tlo, &thi, "icmp type", e);
            if (!q) return e->text;
            if (*q == ':') {
                if (tlo != thi) return "icmp code may not be specified for icmp type range";
                if (!fw_parse_num_range(q + 1, 8, &clo, &chi, "icmp code", e)) return e->text;
            }
            for (int k = 0; k < 2; k++) {
                svc_parts_t* sv = k ? &vd : &vs;
                sv->type[0] = tlo;
                sv->type[1] = thi;
                sv->low16[0] = clo << 8;
                sv->low16[1] = chi << 8 | 0xFF;
            }
            plo = phi = 1;
        }
    }
    svc_proto(&vs, plo, phi);
    svc_proto(&vd, plo, phi);
    svc_store(&vs, src);
    svc_store(&vd, dst);
    return NULL;
}

/* ---- list elements ---- */
typedef struct list_kind {
    int kind;
    const char* name; /* the option, in the pair messages */
    uint8_t proto;    /* TCP or UDP lists */
} list_kind_t;

/* One selector-range element (option ip of range_action and ip). */
static const char* sel_element(const char* s, int dst, _sel_range* r, fw_err_t* e) {
    const char* side = dst ? "dst" : "src";
    char label[40];
    svc_parts_t v;
    svc_any(&v);
    const char* p = opt_addr(s, r, dst ? "ip destination" : "ip source", e);
    if (!p) return NULL;
    if (*p == ':') {
        uint32_t lo, hi;
        ki_snprintf(label, sizeof label, "ip %s protocol", side);
        if (!(p = parse_proto(p + 1, 0, &lo, &hi, label, e))) return NULL;
        svc_proto(&v, lo, hi);
        if (*p == '(') {
            if (lo != hi)
                return fail(e, "bad 'ip %s': cannot specify TCP/UDP ports or ICMP types for protocol range", side),
                       NULL;
            if (lo == 6 || lo == 17) {
                ki_snprintf(label, sizeof label, "ip %s TCP/UDP port", side);
                if (!(p = fw_parse_num_range(p + 1, 16, &v.low16[0], &v.low16[1], label, e))) return NULL;
            } else if (lo == 1) {
                ki_snprintf(label, sizeof label, "ip ICMP %s type", side);
                if (!(p = fw_parse_num_range(p + 1, 8, &v.type[0], &v.type[1], label, e))) return NULL;
                if (*p == '(') {
                    if (v.type[0] != v.type[1])
                        return fail(e, "bad 'ip %s': cannot specify ICMP codes for ICMP types range", side), NULL;
                    uint32_t clo, chi;
                    ki_snprintf(label, sizeof label, "ip %s ICMP code", side);
                    if (!(p = fw_parse_num_range(p + 1, 8, &clo, &chi, label, e))) return NULL;
                    if (*p != ')') return fail(e, "bad 'ip %s': ')' expected after ICMP codes", side), NULL;
                    p++;
                    v.low16[0] = clo << 8;
                    v.low16[1] = chi << 8 | 0xFF;
                }
            } else {
                return fail(e, "bad 'ip %s': cannot specify TCP/UDP ports or ICMP types for non-TCP/UDP/ICMP protocol",
                            side),
                       NULL;
            }
            if (*p != ')') return fail(e, "bad 'ip %s': ')' expected after TCP/UDP ports or ICMP types", side), NULL;
            p++;
        }
    }
    svc_store(&v, r);
    return p;
}

static const char* tcp_udp_element(const char* s, const list_kind_t* k, int dst, _sel_range* r, fw_err_t* e) {
    char label[24];
    ki_snprintf(label, sizeof label, "%s %s", k->name, dst ? "dst" : "src");
    svc_parts_t v;
    svc_any(&v);
    svc_proto(&v, k->proto, k->proto);
    const char* p = opt_addr(s, r, label, e);
    if (!p) return NULL;
    if (*p == ':') {
        ki_snprintf(label, sizeof label, "%s %s port", k->name, dst ? "dst" : "src");
        if (!(p = fw_parse_num_range(p + 1, 16, &v.low16[0], &v.low16[1], label, e))) return NULL;
    }
    svc_store(&v, r);
    return p;
}

static const char* element(const char* s, const list_kind_t* k, int dst, _sel_range* r, fw_err_t* e) {
    switch (k->kind) {
        case FW_LIST_SEL: return sel_element(s, dst, r, e);
        case FW_LIST_ADDR:
            r->low.pp = 0;
            r->high.pp = 0xFFFFFFFFu;
            return fw_parse_addr_spec(s, &r->low.addr, &r->high.addr, dst ? "ip destination" : "ip source", e);
        default: return tcp_udp_element(s, k, dst, r, e);
    }
}

/* Elements separated by ',' into out (when given); *n counts them. */
static const char* elem_list(const char* s, const list_kind_t* k, int dst, _sel_range* out, uint32_t* n, fw_err_t* e) {
    *n = 0;
    for (;;) {
        _sel_range r;
        s = element(s, k, dst, &r, e);
        if (!s) return NULL;
        if (out) out[*n] = r;
        (*n)++;
        if (*s != ',') return s;
        s++;
    }
}

/* Whether a destination list begins here (without braces). */
static int dst_list_begins(const char* s, const list_kind_t* k) {
    return is_digit(*s) || (*s == ':' && k->kind != FW_LIST_ADDR);
}

const char* fw_parse_ranges_pairs(const char* s, int kind, const char* name, uint8_t* out, uint32_t* bytes,
                                  fw_err_t* e) {
    list_kind_t k = {kind, name, (uint8_t)(kind == FW_LIST_TCP ? 6 : kind == FW_LIST_UDP ? 17 : 0)};
    int braces = *s == '{';
    uint32_t size = 0;
    for (;;) {
        if (braces && *s++ != '{')
            return fail(e, "failed to parse '%s' value: expecting '{' before source and destination sets pair", name);
        fw_pair_hdr_t* hdr = out ? (fw_pair_hdr_t*)(out + size) : NULL;
        _sel_range* ranges = out ? (_sel_range*)(out + size + sizeof *hdr) : NULL;
        uint32_t nsrc = 1, ndst = 1;
        if (*s == '-') {
            if (ranges) fw_range_any(&ranges[0]);
        } else if (!(s = elem_list(s, &k, 0, ranges, &nsrc, e))) {
            return e->text;
        }
        if (*s++ != '-')
            return fail(e, "failed to parse '%s' value: expecting '-' between source and destination sets", name);
        int empty = braces ? *s == '}' : !dst_list_begins(s, &k);
        if (empty) {
            if (ranges) fw_range_any(&ranges[nsrc]);
        } else if (!(s = elem_list(s, &k, 1, ranges ? ranges + nsrc : NULL, &ndst, e))) {
            return e->text;
        }
        if (hdr) {
            hdr->nsrc = nsrc;
            hdr->total = nsrc + ndst;
        }
        size += (uint32_t)(sizeof(fw_pair_hdr_t) + (nsrc + ndst) * sizeof(_sel_range));
        if (!braces) break;
        if (*s++ != '}')
            return fail(e, "failed to parse '%s' value: expecting '}' after source and destination sets pair", name);
        if (*s != ',') break;
        s++;
    }
    if (!fw_value_end(*s)) return fail(e, "failed to parse '%s' value", name);
    if (bytes) *bytes = size;
    return NULL;
}

const char* _arg_parse_count_sel_ranges_pairs(const char* s, uint32_t* bytes, fw_err_t* e) {
    return fw_parse_ranges_pairs(s, FW_LIST_SEL, "ip", NULL, bytes, e);
}
const char* _arg_parse_fill_sel_ranges_pairs(const char* s, uint8_t* out, fw_err_t* e) {
    return fw_parse_ranges_pairs(s, FW_LIST_SEL, "ip", out, NULL, e);
}
const char* _arg_parse_count_tcp_udp_ranges_pairs(const char* s, uint8_t proto, uint32_t* bytes, fw_err_t* e) {
    return fw_parse_ranges_pairs(s, proto == 6 ? FW_LIST_TCP : FW_LIST_UDP, proto == 6 ? "tcp" : "udp", NULL, bytes, e);
}
const char* _arg_parse_fill_tcp_udp_ranges_pairs(const char* s, uint8_t proto, uint8_t* out, fw_err_t* e) {
    return fw_parse_ranges_pairs(s, proto == 6 ? FW_LIST_TCP : FW_LIST_UDP, proto == 6 ? "tcp" : "udp", out, NULL, e);
}
const char* _arg_parse_count_ip_ranges_pairs(const char* s, uint32_t* bytes, fw_err_t* e) {
    return fw_parse_ranges_pairs(s, FW_LIST_ADDR, "ip", NULL, bytes, e);
}
const char* _arg_parse_fill_ip_ranges_pairs(const char* s, uint8_t* out, fw_err_t* e) {
    return fw_parse_ranges_pairs(s, FW_LIST_ADDR, "ip", out, NULL, e);
}

void fw_fill_any_pair(uint8_t* out) {
    fw_pair_hdr_t* h = (fw_pair_hdr_t*)out;
    h->nsrc = 1;
    h->total = 2;
    _sel_range* r = (_sel_range*)(out + sizeof *h);
    fw_range_any(&r[0]);
    fw_range_any(&r[1]);
}

/* ---- legacy options ---- */
const char* __legacy_parse_addrs(const char* const opts[4], uint32_t src[2], uint32_t dst[2], fw_err_t* e) {
    static const char* const names[4] = {"ip_src1", "ip_src2", "ip_dst1", "ip_dst2"};
    uint32_t v[4] = {0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu};
    for (int i = 0; i < 4; i++)
        if (opts[i] && !_fw_parse_ip4_addr(opts[i], &v[i])) return fail(e, "failed to parse '%s' value", names[i]);
    if (v[0] > v[1]) return "bad ip_src range: 'ip_src1' > 'ip_src2'";
    if (v[2] > v[3]) return "bad ip_dst range: 'ip_dst1' > 'ip_dst2'";
    src[0] = v[0];
    src[1] = v[1];
    dst[0] = v[2];
    dst[1] = v[3];
    return NULL;
}

const char* __legacy_parse_ports(const char* const opts[4], uint16_t src[2], uint16_t dst[2], fw_err_t* e) {
    static const char* const names[4] = {"port_src1", "port_src2", "port_dst1", "port_dst2"};
    uint16_t v[4] = {0, 65535, 0, 65535};
    for (int i = 0; i < 4; i++)
        if (opts[i] && !_fw_parse_uint16_t(opts[i], &v[i])) return fail(e, "failed to parse '%s' value", names[i]);
    if (v[0] > v[1]) return "bad port_src range: 'port_src1' > 'port_src2'";
    if (v[2] > v[3]) return "bad port_dst range: 'port_dst1' > 'port_dst2'";
    src[0] = v[0];
    src[1] = v[1];
    dst[0] = v[2];
    dst[1] = v[3];
    return NULL;
}

const char* __legacy_parse_protocols(const char* p1, const char* p2, uint8_t out[2], fw_err_t* e) {
    (void)e;
    out[0] = 0;
    out[1] = 255;
    if (p1 && !_fw_parse_uint8_t(p1, &out[0])) return "failed to parse 'p1' value";
    if (p2 && !_fw_parse_uint8_t(p2, &out[1])) return "failed to parse 'p2' value";
    if (out[0] > out[1]) return "bad protocol range: 'p1 > 'p2'";
    return NULL;
}

const char* __generic_ftp_parse_flags(const char* flags, const char* control_port, const char* act_data_port,
                                      uint8_t* out_flags, uint16_t* out_control, uint16_t* out_data) {
    *out_flags = 3;
    *out_control = 21;
    if (flags) {
        if (!_fw_parse_uint8_t(flags, out_flags)) return "failed to parse flags value";
        if (*out_flags == 0 || *out_flags > 3) return "bad flags value: expecting 1,2,3";
    }
    if (control_port && !_fw_parse_uint16_t(control_port, out_control)) return "failed to parse control_port value";
    *out_data = (uint16_t)(*out_control - 1);
    if (act_data_port && !_fw_parse_uint16_t(act_data_port, out_data)) return "failed to parse act_data_port value";
    return NULL;
}
