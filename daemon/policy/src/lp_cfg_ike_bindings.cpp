// The lookups in the shapes the engine's host bindings call them: the
// transform ratings (a read-only transform, the rating through an out
// value) run the policy's rating on a copy, so the agreed lifetimes stay
// with the copy; the certificate queries by their query types.
#include "ike/ike_neighbours.h"
#include "policy/lp_cfg_credentials.h"
#include "policy/lp_cfg_ike.h"
#include "policy/lp_cfg_ipsec.h"

namespace LPCFG {

bool lpValidateIke1SaTransform(const IKE_RULE_ID& rule, const Ike1IkeSaTransform& t, uint32_t& rating,
                               const TLogIdent& ident) {
    Ike1IkeSaTransform copy = t;
    rating = lpValidateIke1SaTransform(rule, IKE_XCHG_MAIN, copy, ident);
    return true;
}

bool lpRateIke1SaTransform(const IKE_RULE_ID&, IkeExchangeType type, const Ike1IkeSaTransform& t, uint32_t& rating,
                           const TLogIdent& ident) {
    Ike1IkeSaTransform copy = t;
    rating = lpRateIke1SaTransform(type, copy, ident);
    return true;
}

bool lpValidateIke2SaTransform(const IKE_RULE_ID& rule, const Ike2IkeSaTransform& t, uint32_t& rating,
                               const TLogIdent& ident) {
    Ike2IkeSaTransform copy = t;
    unsigned unused = 0;
    rating = lpValidateIke2SaTransform(rule, copy, unused, ident);
    return true;
}

bool lpRateIke2SaTransform(const IKE_RULE_ID&, const Ike2IkeSaTransform& t, uint32_t& rating, const TLogIdent& ident) {
    Ike2IkeSaTransform copy = t;
    unsigned unused = 0;
    rating = lpRateIke2SaTransform(copy, unused, ident);
    return true;
}

uint32_t lpRateIPsecSaTransform(const IPSEC_RULE_ID& rule, uint32_t a, uint32_t protocols, const IkeIPsecSaTransform& t,
                                bool no_pfs, uint32_t c, const TLogIdent& ident) {
    IkeIPsecSaTransform copy = t;
    return lpRateIPsecSaTransform(rule, a, protocols, copy, no_pfs, c, ident);
}

}  // namespace LPCFG

// The certificate queries as the engine's host bindings name them.
namespace LPCFG {
void queryFormCertList(IkeQueryFormCertList& query) { queryFormCertList(static_cast<IkeQuery&>(query)); }
void queryFormCertRequestList(IkeQueryFormCertRequestList& query) {
    queryFormCertRequestList(static_cast<IkeQuery&>(query));
}
}  // namespace LPCFG
