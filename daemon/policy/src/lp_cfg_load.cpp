// The policy object.
#include "policy/lp_cfg.h"

namespace LPCFG {

void lsp_t::clear() {
    ike_ids_.Clear();
    ike_params_.Clear();
    filters_.Clear();
    ipsec_.Clear();
    isakmp_.Clear();
    header_ = header_t();
    interfaces_.clear();
}

}  // namespace LPCFG
