// The policy records that the certificate manager receives from the policy
// model unchanged: identities, certificate patterns and the authentication
// section of an ISAKMP rule. They are the policy model's own types; the
// manager reads the members it needs, and finds the certificate a section
// names by its cert_handle (X509Cert::handleId).
#pragma once

#include <vector>

#include "policy/lp_cfg_types.h"

namespace LPCFG {

typedef std::vector<ipsecid_t> ipsecid_list_t;
typedef std::vector<cert_t> cert_list_t;

}  // namespace LPCFG
