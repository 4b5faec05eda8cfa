// A parsed policy whose content the test sets, and the record of calls the
// tests' collaborators make.
#pragma once

#include <string>
#include <vector>

// The policy types come before the event log's copy of them.
#include "lsp/lsp_apply.h"
#include "lsp/lsp_records.h"
#include "policy/lp_cfg.h"

namespace lsptest {

inline std::vector<std::string> g_calls;
inline void rec(const std::string& call) { g_calls.push_back(call); }

class FakePolicy : public LPCFG::vlsp_t {
public:
    void release() override {
        rec("release");
        delete this;
    }
    const LPCFG::header_t& header() const override { return header_; }
    const std::vector<LPCFG::rule_isakmp_t*>& isakmp_rules() const override { return isakmp_; }
    const std::vector<LPCFG::rule_ipsec_t*>& ipsec_rules() const override { return ipsec_; }
    const std::vector<LPCFG::cfg_filter_t*>& filters() const override { return filters_; }
    const std::vector<LPCFG::rule_isakmp_t*>& smc_rules() const override { return isakmp_; }
    const std::vector<std::string>& interfaces() const override { return interfaces_; }
    LPCFG::rule_isakmp_t* rule_isakmp_by_id(const IKE_RULE_ID&) const override { return nullptr; }
    LPCFG::rule_ipsec_t* rule_ipsec_by_id(const IPSEC_RULE_ID&) const override { return nullptr; }
    LPCFG::cfg_filter_t* filter_by_id(const FILTER_ID&) const override { return nullptr; }
    int32_t changetime() const override { return changetime_; }
    const std::vector<LPCFG::eth_filter_t*>& eth_filters() const override { return eth_; }

    LPCFG::header_t header_;
    int32_t changetime_ = 0;
    std::vector<std::string> interfaces_{"eth0"};

private:
    std::vector<LPCFG::rule_isakmp_t*> isakmp_;
    std::vector<LPCFG::rule_ipsec_t*> ipsec_;
    std::vector<LPCFG::cfg_filter_t*> filters_;
    std::vector<LPCFG::eth_filter_t*> eth_;
};

// The kernel's default driver policy mode as the tests set it, and the
// active policy's title.
inline uint32_t g_ldefCode = LSP_DDP_PASS_ALL;
inline bool fakeLdef(uint32_t* code) {
    *code = g_ldefCode;
    return true;
}
inline void fakeTitle(std::string& title) { title = "Title"; }

// An activation whose texts starting with "good" parse and apply; records
// the parse, the default driver policy and the command run after it.
inline LSPapply_ops_t scriptedApply() {
    LSPapply_ops_t o;
    o.parse = [](const std::string& text, const TLogIdent*, std::string* error) -> LPCFG::vlsp_t* {
        rec("parse " + text);
        if (text.rfind("good", 0) == 0) return new FakePolicy();
        if (error != nullptr) *error = "bad policy";
        return nullptr;
    };
    o.push_eth_filters = [](const std::vector<LPCFG::eth_filter_t*>&) { return true; };
    o.load_temp_filters = [](const std::vector<LPCFG::cfg_filter_t*>&, const TLogIdent*) { return true; };
    o.swap = [](LPCFG::vlsp_t* policy, const TLogIdent*, const char*) { delete policy; };
    o.activate_ddp = [] { rec("ddp"); };
    o.run_shell = [](const char* command) { return rec(std::string("shell ") + command), 0; };
    return o;
}

}  // namespace lsptest
