# encoding: UTF-8
# Site A of two sites joined by IKEv2 and an ESP tunnel, each gateway
# proving itself with an RSA certificate. Site A: the network 10.81.1.0/24
# behind the interface lan, the address 10.81.0.1 on the interface wan. Site
# B (strongSwan, swanctl.conf beside this file): the network 10.81.2.0/24,
# the address 10.81.0.2. The addresses and interface names are those of the
# example's test network; put your own in their place.
# Site A's key and certificate (its subjectAltName the address 10.81.0.1)
# and the certificate of the authority that issued both sites' certificates,
# marked trusted, are on site A's PKCS#11 token; site B's files are named in
# swanctl.conf.
header h ( title = "Site A: IKEv2, certificates" )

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
    bundles = (proto_esp ( transforms = params_esp ( cipher = AES-CBC-K256 integrity = SHA2_256-HMAC-H128 ) ))
)

# IKE with site B's gateway; its IKE traffic passes without a filter of its own.
rule_isakmp k_site_b (
    remote = netpeer ( ip = 10.81.0.2 )
    local = netpeer ( ip = 10.81.0.1 )
    keyman = proto_ike ( auth_mm = a_rsa transforms = t_ike )
    autopass = TRUE
)
params_ike t_ike ( cipher = AES-CBC-K128 hash = SHA2_256 group = MODP_2048 )
# The token's certificate, sent with every authentication.
auth_ike_sign_rsa a_rsa ( send_cert = ALWAYS )
