// Running the parser's readers on snippets of policy text.
#pragma once

#include <time.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "policy/lp_cfg.h"
#include "policy/lp_cfg_parse.h"

namespace pt {

struct parsed_t {
    bool ok = false;          // the reader ran to its end
    std::string diagnostics;  // everything the parser reported
};

// Runs `read` on the section named `name` of the text (see
// lp_cfg_parse_section_for_test).
parsed_t parse_section(const std::string& text, const char* name, const std::function<void(cfg::rctx_t&)>& read,
                       LPCFG::lsp_t* policy = nullptr);

// Reads the section as one value of type T with `parser`; the value is what it left.
template <class T>
parsed_t parse_value(const std::string& text, const char* name, void (*parser)(cfg::rctx_t&, T&), T& value,
                     LPCFG::lsp_t* policy = nullptr) {
    return parse_section(
        text, name, [&](cfg::rctx_t& ctx) { parser(ctx, value); }, policy);
}

// The common beginnings of the parser's error and warning texts, for
// composing expected diagnostics: "Local Policy parse error at line: L,
// while parsing field: F, in section: T N " and the break.
std::string error_at(const std::string& line, const std::string& field, const std::string& type,
                     const std::string& name);
std::string warning_at(const std::string& line, const std::string& field, const std::string& type,
                       const std::string& name);
// The object of that name in a store's list, or none.
template <class T>
T* named(const std::vector<T*>& list, const std::string& name) {
    for (T* o : list)
        if (o->name == name) return o;
    return nullptr;
}

// A whole policy parsed at 2024-03-04 12:00:00 UTC (a Monday); none when it
// does not parse. The caller owns it.
constexpr time_t kParseNoon = 1709553600;
std::unique_ptr<LPCFG::lsp_t> parse_policy(const std::string& text, std::string* diagnostics = nullptr);

// The break of a multi-line text: backslash, line feed, tab.
extern const char* const kBreak;

}  // namespace pt
