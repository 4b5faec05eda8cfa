#include "machinery_fakes.h"

#include "ike/ike_interface.h"
#include "ike/ike_neighbours.h"
#include "ike/ike_version.h"
#include "ike_fakes.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_queries.h"

namespace ikt {
Neighbours& neighbours() {
    static Neighbours n;
    return n;
}
std::string ruleName(uint32_t rule) { return "rule-" + std::to_string(rule); }
std::string providerName(uint32_t id, int kind) { return "prov-" + std::to_string(kind) + "-" + std::to_string(id); }
}  // namespace ikt

namespace PMP {
void init() { ++ikt::neighbours().pmpInits; }
void finit() { ++ikt::neighbours().pmpFinits; }
}  // namespace PMP

namespace LPSADB {
void ike_init(IkeRequestsInterface* requests) {
    ++ikt::neighbours().sadbInits;
    ikt::neighbours().sadbRequests = requests;
}
void ike_finit() {
    ++ikt::neighbours().sadbFinits;
    ikt::neighbours().sadbRequests = nullptr;
}
}  // namespace LPSADB

namespace LPCFG {
void ike_init() { ++ikt::neighbours().policyInits; }
void ike_finit() { ++ikt::neighbours().policyFinits; }
void lpGetIkeRuleName(const IKE_RULE_ID& id, std::string& name) { name = ikt::ruleName(id.value); }
void getAlgName(uint32_t id, alg_type_t type, alg_level_t, std::string& name) { name += ikt::providerName(id, type); }
}  // namespace LPCFG

namespace {
IkeSa* build(uint8_t version, uint64_t ref, IkeExchangeType type, uint16_t constFlags) {
    if (!ikt::neighbours().buildsSa) return nullptr;
    ++ikt::neighbours().saBuilt;
    return new ikt::FakeSa(ikt::FakeSa::ClusterCopy{}, version, ref, type, constFlags);
}

IkeSa* import1(uint8_t version, uint64_t ref, IkeExchangeType type, uint16_t constFlags) {
    return build(version, ref, type, constFlags | IKE_SA_V1);
}
IkeSa* import2(uint8_t version, uint64_t ref, IkeExchangeType type, uint16_t constFlags) {
    return build(version, ref, type, constFlags);
}
// The fake versions rebuild SAs of cluster records as the neighbours say.
const bool g_importsSet = (ikt::fakeVersion1.importSa = import1, ikt::fakeVersion2.importSa = import2, true);
}  // namespace

// The host table's entries these doubles play.
const bool g_hostEntries = [] {
    IkeHostOps& table = ikeHostTable();
    table.managementStart = PMP::init;
    table.managementStop = PMP::finit;
    table.sadbStart = LPSADB::ike_init;
    table.sadbStop = LPSADB::ike_finit;
    table.policyStart = LPCFG::ike_init;
    table.policyStop = LPCFG::ike_finit;
    table.policyIkeRuleName = LPCFG::lpGetIkeRuleName;
    table.policyAlgName = [](uint32_t id, int kind, std::string& name) {
        LPCFG::getAlgName(id, (LPCFG::alg_type_t)kind, LPCFG::ALG_USER, name);
    };
    return true;
}();
