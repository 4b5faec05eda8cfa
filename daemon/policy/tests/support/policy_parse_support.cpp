#include "policy_parse_support.h"

namespace pt {

const char* const kBreak = "\\\n\t";

parsed_t parse_section(const std::string& text, const char* name, const std::function<void(cfg::rctx_t&)>& read,
                       LPCFG::lsp_t* policy) {
    parsed_t result;
    result.ok = lp_cfg_parse_section_for_test(text.data(), text.size(), name, policy, &result.diagnostics, read);
    return result;
}

std::string error_at(const std::string& line, const std::string& field, const std::string& type,
                     const std::string& name) {
    return "Local Policy parse error at line: " + line + ", while parsing field: " + field + ", in section: " + type +
           " " + name + " " + kBreak;
}

std::string warning_at(const std::string& line, const std::string& field, const std::string& type,
                       const std::string& name) {
    return "Local Policy parse warning at line: " + line + ", while parsing field: " + field + ", in section: " + type +
           " " + name + " " + kBreak;
}

std::unique_ptr<LPCFG::lsp_t> parse_policy(const std::string& text, std::string* diagnostics) {
    return std::unique_ptr<LPCFG::lsp_t>(lp_cfg_parse_at(text.data(), text.size(), diagnostics, kParseNoon));
}

}  // namespace pt
