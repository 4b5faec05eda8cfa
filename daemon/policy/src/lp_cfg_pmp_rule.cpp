// The management-protocol rule pair: process-wide, empty until published.
#include "policy/lp_cfg_messages.h"
#include "policy/lp_cfg_pmp_rule.h"

namespace {
struct pmp_state_t {
    LPCFG::rule_isakmp_t* isakmp = nullptr;
    LPCFG::rule_ipsec_t* ipsec = nullptr;
    AlgsStorage_t algs;
    ~pmp_state_t() {
        delete ipsec;
        delete isakmp;
    }
};
pmp_state_t g_pmp;
}  // namespace

LPCFG::rule_isakmp_t* lp_cfg_pmp_get_rule_isakmp() { return g_pmp.isakmp; }
LPCFG::rule_ipsec_t* lp_cfg_pmp_get_rule_ipsec() { return g_pmp.ipsec; }
AlgsStorage_t* lp_cfg_pmp_get_algs() { return &g_pmp.algs; }

void lp_cfg_pmp_reload_algs() {
    g_pmp.algs.Reload(lp_msg::RELOAD_PMP_ALGS_UNDEFINED, lp_msg::RELOAD_PMP_ALGS_DEFINED, nullptr);
}
