// An active policy whose rule r1 takes its pool from DHCP ("dhcp" "TRUE"),
// parsed with the address server registered, so that its pool probe runs;
// dropped (all leases cleared) and the server unregistered at the end.
#pragma once

#include <stdint.h>

#include <string>

#include "policy/lp_cfg_ids.h"

namespace dt {

class PolicyWithDhcpPool {
public:
    PolicyWithDhcpPool();
    ~PolicyWithDhcpPool();
    PolicyWithDhcpPool(const PolicyWithDhcpPool&) = delete;
    PolicyWithDhcpPool& operator=(const PolicyWithDhcpPool&) = delete;

    bool parsed() const { return parsed_; }
    const std::string& diagnostics() const { return diagnostics_; }
    // The id of ISAKMP rule k1, whose IPsec rule r1 has the pool.
    IKE_RULE_ID rule() const;
    // The lease's monitor status, or ~0 when there is no lease.
    static uint32_t status(uint64_t idref);

private:
    bool parsed_ = false;
    std::string diagnostics_;
};

}  // namespace dt
