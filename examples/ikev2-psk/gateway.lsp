# encoding: UTF-8
# Site A of two sites joined by IKEv2 and an ESP tunnel, authenticated with
# a preshared key, both protected by AES-GCM. Site A: the network
# 10.81.1.0/24 behind the interface lan, the address 10.81.0.1 on the
# interface wan. Site B (strongSwan, swanctl.conf beside this file): the
# network 10.81.2.0/24, the address 10.81.0.2. The addresses and interface
# names are those of the example's test network; put your own in their
# place.
# The key: scripts/run --psk site-b=@FILE, FILE holding the secret of
# swanctl.conf and readable by its owner alone (examples/README.md).
header h ( title = "Site A: IKEv2, preshared key" )

# The inside network on its own interface.
filter f_lan ( peer = netobj ( ip = 10.81.1.0/24 ) interfaces = lan rules = (PASS) )
# Between the two sites' networks: through the tunnel.
filter f_tunnel (
    local = netobj ( ip = 10.81.1.0/24 )
    peer = netobj ( ip = 10.81.2.0/24 )
    interfaces = wan
    rules = (r_tunnel)
)

rule_ipsec r_tunnel (
    keyman = k_site_b
    tunnel = tunnel ( remote = netip ( ip = 10.81.0.2 ) local = netip ( ip = 10.81.0.1 ) )
    bundles = (proto_esp ( transforms = params_esp ( cipher = AES-GCM-K128-H128 integrity = NONE ) ))
)

# IKE with site B's gateway; its IKE traffic passes without a filter of its own.
rule_isakmp k_site_b (
    remote = netpeer ( ip = 10.81.0.2 )
    local = netpeer ( ip = 10.81.0.1 )
    keyman = proto_ike ( auth_mm = a_psk transforms = t_ike )
    autopass = TRUE
)
# AES-GCM carries its own integrity check: IKE negotiates no integrity
# algorithm with it, and the hash gives the PRF (HMAC-SHA2-256).
params_ike t_ike ( cipher = AES-GCM-K256-H128 hash = SHA2_256 group = ECP_256 )
auth_ike_key a_psk ( secret = site-b )
