// The active policy and its lock: the accessors readers use under the read
// lock, the id snapshot of a new policy, and the swap of a parsed policy.
#include "journal/log_ids.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_pmp_rule.h"
#include "policy/lp_cfg_services.h"

// Default attributes: glibc then prefers readers, so a reader that takes the
// lock again is never stuck behind a waiting writer.
basekit::ReadWriteLockable g_lp_cfg_storage_rw_lock;

namespace {
LPCFG::lsp_t g_lsp;

// The active store drops its objects and takes the parsed store's objects and
// numbers; the parsed store is left empty, its numbering where it stood.
template <class Store>
void swap_store(Store& active, Store& parsed) {
    active.Clear();
    active.objects.swap(parsed.objects);
    active.first_id = parsed.first_id;
    active.next_id = parsed.next_id;
    parsed.first_id = parsed.next_id;
}

template <class Store>
void continue_numbering(Store& fresh, const Store& active) {
    fresh.first_id = fresh.next_id = active.next_id;
}
}  // namespace

AlgsStorage_t* lp_cfg_get_algs_Storage() { return &g_lsp.algs_; }
ike_params_Storage_t* lp_cfg_get_ike_params_Storage() { return &g_lsp.ike_params_; }
ike_id_Storage_t* lp_cfg_get_ike_id_Storage() { return &g_lsp.ike_ids_; }
const std::vector<LPCFG::rule_isakmp_t*>& lp_cfg_get_isakmp_rules() { return g_lsp.isakmp_rules(); }
const std::vector<LPCFG::rule_ipsec_t*>& lp_cfg_get_ipsec_rules() { return g_lsp.ipsec_rules(); }
const std::vector<LPCFG::cfg_filter_t*>& lp_cfg_get_filters() { return g_lsp.filters(); }
const std::vector<LPCFG::rule_isakmp_t*>& lp_cfg_get_smc_rules() { return g_lsp.smc_rules(); }

LPCFG::rule_isakmp_t* lp_cfg_get_rule_isakmp_by_id(const IKE_RULE_ID& id) {
    if (id == IKE_RULE_ID_PMP) return lp_cfg_pmp_get_rule_isakmp();
    return g_lsp.rule_isakmp_by_id(id);
}

LPCFG::rule_ipsec_t* lp_cfg_get_rule_ipsec_by_id(const IPSEC_RULE_ID& id) {
    if (id == IPSEC_RULE_ID_PMP) return lp_cfg_pmp_get_rule_ipsec();
    return g_lsp.rule_ipsec_by_id(id);
}

LPCFG::cfg_filter_t* lp_cfg_get_filter_by_id(const FILTER_ID& id) { return g_lsp.filter_by_id(id); }

uint32_t lp_cfg_get_interface_by_addr(uint32_t address) {
    const std::vector<std::string>& names = g_lsp.interfaces_;
    if (names.empty()) return 0xFFFFFFFFu;
    VNetworkInterfacesManager* manager = GetVNetworkInterfacesManager();
    if (manager == nullptr) return 0xFFFFFFFFu;
    const unsigned index = manager->FindInterfaceByAddr(names, address);
    return index < names.size() ? index : 0xFFFFFFFFu;
}

const char* lp_cfg_get_interface_name(unsigned index) {
    const std::vector<std::string>& names = g_lsp.interfaces_;
    if (names.empty()) return "any";
    return index < names.size() ? names[index].c_str() : "???";
}

void lp_cfg_snapshot(LPCFG::lsp_t* policy) {
    continue_numbering(policy->isakmp_, g_lsp.isakmp_);
    continue_numbering(policy->ipsec_, g_lsp.ipsec_);
    continue_numbering(policy->filters_, g_lsp.filters_);
}

LPCFG::lsp_t* lp_cfg_lsp_create() {
    LPCFG::lsp_t* policy = new LPCFG::lsp_t;
    LPCFG_read_lock lock;
    lp_cfg_snapshot(policy);
    return policy;
}

void lp_cfg_lsp_swap_and_clear(LPCFG::lsp_t* policy, const TLogIdent* ident, const char* /*text*/) {
    swap_store(g_lsp.isakmp_, policy->isakmp_);
    swap_store(g_lsp.ipsec_, policy->ipsec_);
    swap_store(g_lsp.filters_, policy->filters_);
    g_lsp.algs_.SwapAndClear(policy->algs_, LOG_MSG_LP_UNDEFINED_ALG_NAMES_USED_SECURITY_POLICY, ident);
    g_lsp.interfaces_.clear();
    g_lsp.interfaces_.swap(policy->interfaces_);
    g_lsp.header_ = policy->header_;
    g_lsp.ike_ids_.swap(policy->ike_ids_);
    g_lsp.ike_params_.swap(policy->ike_params_);
}

void lp_cfg_storage_init() {}
void lp_cfg_storage_finit() {}

namespace LPCFG {

void getLspTitle(std::string& title) {
    LPCFG_read_lock lock;
    title = g_lsp.header_.title;
}

void getHeader(header_t& header) {
    LPCFG_read_lock lock;
    header = g_lsp.header_;
}

void get_used_interfaces(std::vector<std::string>& names) {
    LPCFG_read_lock lock;
    names = g_lsp.interfaces_;
}

void clearall(int /*mode*/) {
    // The address server takes its own lock: never inside the policy's.
    ike_cfg_server_clearall();
    LPCFG_write_lock lock;
    g_lsp.clear();
}

void swap(vlsp_t* policy, const TLogIdent* ident, const char* text) {
    if (policy == nullptr) return;
    if (lsp_t* parsed = dynamic_cast<lsp_t*>(policy)) {
        LPCFG_write_lock lock;
        lp_cfg_lsp_swap_and_clear(parsed, ident, text);
    }
    policy->release();
}

void cp_reload_event_handler(const _em_dest_t* /*event*/) {
    LPCFG_write_lock lock;
    g_lsp.algs_.Reload(LOG_MSG_LP_SETTINGS_CRYPTO_PLUGINS_WERE_SECURITY_POLICY,
                       LOG_MSG_LP_SETTINGS_CRYPTO_PLUGINS_WERE_USED_SECURITY_POLICY, nullptr);
    lp_cfg_pmp_reload_algs();
}

void getAlgName(uint32_t id, alg_type_t type, alg_level_t level, std::string& name) {
    LPCFG_read_lock lock;
    const alg_t* alg = g_lsp.algs_.FindAlg(id, type, level);
    if (alg == nullptr) alg = lp_cfg_pmp_get_algs()->FindAlg(id, type, level);
    if (alg != nullptr) name += alg->name;
}

}  // namespace LPCFG
