/* The translating procedures' option reader (see nat_opts.h). */
#include "pktcore/nat_opts.h"

#include "pktcore/fw_procs.h"
#include "pktcore/nat_xlate.h"

/* Adds name to the table unless there; 0 when the table is full. */
static int add_name(fw_opt_t* t, uint32_t* n, const char* name) {
    for (uint32_t i = 0; i < *n; i++)
        if (ki_strcmp(t[i].name, name) == 0) return 1;
    if (*n == NAT_OPTS_MAX) return 0;
    t[(*n)++] = (fw_opt_t){name, NULL};
    return 1;
}

const char nat_no_min_local[] = "bad filter selector: minimal local ip address is 0.0.0.0";

const char* nat_rule_min_local(const char* value, void* out) {
    (void)value;
    nat_min_local_t* m = out;
    m->addr = nat_min_local_addr(m->sel);
    return m->addr ? NULL : nat_no_min_local;
}

const char* nat_rule_target_given(const char* value, void* out) {
    (void)value;
    const nat_target_t* t = out;
    return t->ip || t->port ? NULL : "neither non-zero translated_ip or translated_port is specified";
}

/* One step over its option's value (none when absent); the refusal, or none. */
static const char* run_step(const nat_opt_t* s, const char* v, const fw_opt_t* t, uint32_t n, fw_err_t* fe) {
    const char* e;
    switch (s->kind) {
        case NAT_OPT_ADDR:
            if (!v) return NULL;
            e = _fw_parse_ip4_addr(v, (uint32_t*)s->out);
            return e && fw_value_end(*e) ? NULL : s->bad;
        case NAT_OPT_U8:
            if (!v) return NULL;
            e = _fw_parse_uint8_t(v, (uint8_t*)s->out);
            return e && fw_value_end(*e) ? NULL : s->bad;
        case NAT_OPT_U16:
            if (!v) return NULL;
            e = _fw_parse_uint16_t(v, (uint16_t*)s->out);
            return e && fw_value_end(*e) ? NULL : s->bad;
        case NAT_OPT_BOOL: return __arg_parse_bool(v, (uint32_t*)s->out, s->def) < 0 ? s->bad : NULL;
        case NAT_OPT_TIMEOUTS: {
            const char* o[8];
            for (int i = 0; i < 8; i++) o[i] = fw_opt_value(t, n, fw_tcp_timeout_names[i]);
            return __arg_parse_tcp_timeouts(o, (fw_tcp_timeouts_t*)s->out, fe);
        }
        case NAT_OPT_READ: return s->read(v, s->out);
    }
    return s->bad;
}

int nat_read_options(fw_load_ctx_t* ctx, const char* options, const nat_opt_t* steps, uint32_t count,
                     const char* const* usage, int single_quotes) {
    fw_opt_t t[NAT_OPTS_MAX];
    uint32_t n = 0;
    int fits = 1;
    for (uint32_t i = 0; i < count; i++) {
        if (steps[i].kind == NAT_OPT_TIMEOUTS)
            for (int k = 0; k < 8; k++) fits &= add_name(t, &n, fw_tcp_timeout_names[k]);
        else if (steps[i].name)
            fits &= add_name(t, &n, steps[i].name);
    }
    if (!fits) {
        /* The procedure's own table is wrong, not its options. */
        _fw_log_message(3, ctx, "too many options in the procedure's table");
        return 0;
    }
    fw_err_t fe;
    const char* cur = options;
    const char* err = fw_get_options(ctx, &cur, t, n);
    for (uint32_t i = 0; !err && i < count; i++) {
        const char* v = steps[i].name ? fw_opt_value(t, n, steps[i].name) : NULL;
        err = !v && steps[i].missing ? steps[i].missing : run_step(&steps[i], v, t, n, &fe);
    }
    if (err) {
        fwp_refuse(ctx, single_quotes, err, options, usage);
        return 0;
    }
    return 1;
}
