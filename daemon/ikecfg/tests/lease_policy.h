// The policy of the lease store's tests and fuzz targets: three ISAKMP
// rules, k1 with the pool 10.0.0.1..10.0.0.3 (mask, two DNS servers), k2
// with 10.0.0.5..10.0.0.6 (no mask, no DNS), k3 without one, each with its
// own peer identity.
#pragma once

namespace ikecfg_test {

constexpr const char* kLeasePolicy = R"(header h ( )
filter f1 ( peer = netobj ( ip = 10.8.1.0/24 ) rules = (r1) )
filter f2 ( peer = netobj ( ip = 10.8.2.0/24 ) rules = (r2) )
filter f3 ( peer = netobj ( ip = 10.8.3.0/24 ) rules = (r3) )
rule_ipsec r1 ( keyman = k1 cfg_pool = ip_pool ( ip = 10.0.0.1 .. 10.0.0.3 mask = 255.255.255.0 dns = 10.0.0.53, 10.0.0.54 ) )
rule_ipsec r2 ( keyman = k2 cfg_pool = ip_pool ( ip = 10.0.0.5 .. 10.0.0.6 ) )
rule_ipsec r3 ( keyman = k3 )
rule_isakmp k1 ( keyman = ike1 )
rule_isakmp k2 ( remote = netpeer ( ip = 192.0.2.2 ) keyman = ike2 )
rule_isakmp k3 ( remote = netpeer ( ip = 192.0.2.3 ) keyman = ike3 )
proto_ike ike1 ( auth_mm = a1 transforms = t )
proto_ike ike2 ( auth_mm = a2 transforms = t )
proto_ike ike3 ( auth_mm = a3 transforms = t )
params_ike t ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 )
auth_ike_key a1 ( id_remote = ipsecid ( name_host = "one.example" ) secret = s )
auth_ike_key a2 ( id_remote = ipsecid ( name_host = "two.example" ) secret = s )
auth_ike_key a3 ( id_remote = ipsecid ( name_host = "three.example" ) secret = s )
)";
;

}  // namespace ikecfg_test
