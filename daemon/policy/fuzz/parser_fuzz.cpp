// The policy text parser on arbitrary bytes: every token reader walked to the
// text end, and the grammar with the section readers run on every section
// the text names. Nothing may crash, leak, hang or read outside the text.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

#include "journal/log_catalogue.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_parse.h"

namespace {

using cfg::pos_t;
using cfg::reader_t;
using cfg::word_t;

bool start() {
    setenv("TZ", "UTC", 1);
    tzset();
    // Diagnostics are composed from the English catalogue; nothing is queued.
    log_system_init(elog::formats_table_eng(), 3, nullptr);
    return true;
}

// Runs one token operation from every position it leaves, to the text end.
void walk(const reader_t& r, const std::function<void(pos_t*)>& step) {
    pos_t pos;
    pos.p = r.text_begin;
    while (pos.p < r.text_end) {
        const char* before = pos.p;
        step(&pos);
        if (pos.p < r.text_begin || pos.p > r.text_end) abort();
        if (pos.p <= before) pos.p = before + 1;
    }
}

void tokens(const char* text, size_t size, const char* encoding) {
    reader_t r;
    r.init(text, size, encoding);
    word_t w;
    uint32_t u32 = 0;
    uint8_t u8 = 0;
    std::string s;
    walk(r, [&](pos_t* p) { (void)r.readIdentifier(p, &w); });                    // only a crash counts here
    walk(r, [&](pos_t* p) { (void)r.readUint32(p, true, &u32); });                // only a crash counts here
    walk(r, [&](pos_t* p) { (void)r.readUint32(p, false, &u32); });               // only a crash counts here
    walk(r, [&](pos_t* p) { (void)r.readUint<uint8_t>(p, true, &u8, 1, 200); });  // only a crash counts here
    walk(r, [&](pos_t* p) { r.skipChar(p, '('); });
    walk(r, [&](pos_t* p) { r.skipCharOnly(p, '.'); });
    walk(r, [&](pos_t* p) { r.skipToken(p, "TRUE", 4); });
    walk(r, [&](pos_t* p) { r.skipToken(p, '.', '.'); });
    walk(r, [&](pos_t* p) { r.waitChar(p, '>'); });
    walk(r, [&](pos_t* p) { r.skipRValue(p); });
    walk(r, [&](pos_t* p) { (void)r.readString(p, &w); });  // only a crash counts here
    walk(r, [&](pos_t* p) {
        s.clear();
        (void)r.readString(p, &s);  // only a crash counts here
    });
    walk(r, [&](pos_t* p) { (void)cfg::lp_cfg_reader_skip_blanks_and_comments_(r, p); });  // only a crash counts here
    walk(r, [&](pos_t* p) { (void)cfg::lp_cfg_reader_read_word_(r, p, &w); });             // only a crash counts here
    walk(r, [&](pos_t* p) {
        if (r.skipChar(p, '(')) (void)cfg::lp_cfg_reader_skip_section_body_(r, p);  // only a crash counts here
    });
    walk(r, [&](pos_t* p) { (void)___lpcfg_auto_read_ipaddr(r, p, &u32); });  // only a crash counts here
    walk(r, [&](pos_t* p) {
        cfg::line_num_t line(r, *p);
        (void)line;
        ++p->p;
    });
    cfg::line_num_t end(r, pos_t{r.text_end});
    (void)end;
}

// Every value reader the grammar has, chosen by the field's first letter.
// Sections may refer to each other in circles here (the policy's own section
// types cannot), so the harness bounds its depth.
void any_fields(cfg::rctx_t& ctx, LPCFG::lsp_t& policy, int depth = 0) {
    while (__lpcfg_auto_read_next_field(ctx)) {
        const char kind = ctx.field.begin[0];
        lp_cfg_read_values(ctx, (kind & 1) != 0, [&](cfg::rctx_t& c) {
            std::string text;
            uint32_t index = 0;
            LPCFG::macaddr_t mac;
            LPCFG::IPRange_t range;
            LPCFG::schedule_t::day_t day = 0;
            LPCFG::schedule_t::hhmm_t hhmm = {0, 0};
            LPCFG::schedule_t::yyyymmdd_t date = {0, 0, 0};
            switch (kind % 12) {
                case 0: lp_cfg_read_string(c, text); break;
                case 1: lp_cfg_read_bool(c); break;
                case 2: lp_cfg_read_uint(c, 3, 3000); break;
                case 3: lp_cfg_read_ipaddr(c); break;
                case 4: lp_cfg_read_ip_range(c, range); break;
                case 5: ___lpcfg_auto_parse__macaddr(c, mac); break;
                case 6: ___lpcfg_auto_parse__ifalias(c, index); break;
                case 7: ___lpcfg_auto_parse__enum_DAYS(c, day); break;
                case 8: (void)___lpcfg_auto_read_time(c, hhmm, true, true); break;    // only a crash counts here
                case 9: (void)___lpcfg_auto_read_date(c, date, false, false); break;  // only a crash counts here
                case 10:
                    if (depth < 6)
                        lp_cfg_read_section_value(c, [&](cfg::rctx_t& s) { any_fields(s, policy, depth + 1); });
                    break;
                default:
                    lp_cfg_read_section_value(c, [&](cfg::rctx_t& s) {
                        LPCFG::netobj_t object;
                        ___lpcfg_auto_parse__netobj(s, object);
                    });
                    break;
            }
        });
    }
}

void grammar(const char* text, size_t size) {
    // The names of the sections (as far as the headers read).
    std::vector<std::string> names;
    std::string diagnostics;
    (void)lp_cfg_parse_section_for_test(text, size, "\x01", nullptr, &diagnostics, [](cfg::rctx_t&) {});
    {
        std::lock_guard<std::mutex> lock(lp_cfg_parse_lock());
        lp_cfg_parse_init(text, size, nullptr, nullptr);
        try {
            for (cfg::section_t* s; names.size() < 12 && (s = lp_cfg_reader().readSection()) != nullptr;)
                names.push_back(s->name.str());
        } catch (const cfg::parse_error_t&) {
        }
        lp_cfg_parse_clear();
    }
    struct tm now = {};
    const time_t at = 1709546400;
    gmtime_r(&at, &now);
    for (const std::string& name : names) {
        LPCFG::lsp_t policy;
        const auto run = [&](const std::function<void(cfg::rctx_t&)>& read) {
            diagnostics.clear();
            (void)lp_cfg_parse_section_for_test(text, size, name.c_str(), &policy, &diagnostics, read);
        };
        run([](cfg::rctx_t& c) {
            LPCFG::netobj_t o;
            ___lpcfg_auto_parse__netobj(c, o);
        });
        run([](cfg::rctx_t& c) {
            LPCFG::netpeer_t p;
            ___lpcfg_auto_parse__netpeer(c, p);
        });
        run([](cfg::rctx_t& c) {
            LPCFG::netip_t i;
            ___lpcfg_auto_parse__netip(c, i);
        });
        run([](cfg::rctx_t& c) {
            LPCFG::ip4_encap_t e;
            ___lpcfg_auto_parse__ip4_encap(c, e);
        });
        run([](cfg::rctx_t& c) {
            LPCFG::cfg_pool_t p;
            ___lpcfg_auto_parse__ip_pool(c, p);
        });
        run([&](cfg::rctx_t& c) {
            LPCFG::schedule_t s;
            ___lpcfg_auto_parse__schedule(c, s);
            time_t change = 0;
            (void)lp_cfg_filter_check_schedule_(s, now, &change);  // only a crash counts here
        });
        run([&](cfg::rctx_t& c) {
            word_t comment;
            (void)c.reader.readComment(c.section, &comment);  // only a crash counts here
            c.reader.findSection(c.section->name);
            any_fields(c, policy);
        });
    }
}

// The whole-policy parse, at a fixed time; a parsed policy is also
// activated and cleared again, as policy activation would.
void whole(const char* text, size_t size) {
    std::string diagnostics;
    LPCFG::lsp_t* policy = lp_cfg_parse_at(text, size, &diagnostics, 1709546400);
    if (policy == nullptr) return;
    LPCFG::swap(policy, nullptr, nullptr);
    LPCFG::clearall(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    (void)started;
    const char* text = reinterpret_cast<const char*>(data);
    tokens(text, size, nullptr);
    tokens(text, size, "CP1251");
    grammar(text, size);
    whole(text, size);
    return 0;
}
