# encoding: UTF-8
# Site A of two sites whose gateways, both of this system, join them by
# IKEv2 and an ESP tunnel with GOST algorithms only: key agreement VKO GOST R
# 34.10-2012 (256), the IKE SA under GOST 28147-89 CBC with GOST R
# 34.11-2012 (256), each gateway proving itself with a GOST R 34.10-2012
# 256-bit signature and its certificate, and ESP under GOST 28147-89 in
# counter mode with HMAC GOST R 34.11-2012 (256). Site A: the network
# 10.81.1.0/24 behind the interface lan, the address 10.81.0.1 on the
# interface wan. Site B (site-b.lsp beside this file): the network
# 10.81.2.0/24, the address 10.81.0.2. The addresses and interface names are
# those of the example's test network; put your own in their place.
# The GOST algorithms come from the GOST plug-ins, the key from a key
# container of the CSP, the certificate and the trusted authority from the
# gateway's PKCS#11 tokens: README.md says how they get there.
header h ( title = "Site A: IKEv2, GOST" )

# The inside network on its own interface.
filter f_lan ( peer = netobj ( ip = 10.81.1.0/24 ) interfaces = lan rules = (PASS) )
# Between the two sites' networks: through the tunnel.
filter f_tunnel (
    local = netobj ( ip = 10.81.1.0/24 )
    peer = netobj ( ip = 10.81.2.0/24 )
    interfaces = wan
    rules = (r_tunnel)
)

# The GOST names carry their lengths: a 256-bit key, a 128-bit check.
rule_ipsec r_tunnel (
    keyman = k_site_b
    tunnel = tunnel ( remote = netip ( ip = 10.81.0.2 ) local = netip ( ip = 10.81.0.1 ) )
    bundles = (proto_esp ( transforms = params_esp ( cipher = GOST28147.89-CTR-K256 integrity = GOST3411.2012.256-HMAC-H128 ) ))
)

# IKE with site B's gateway; its IKE traffic passes without a filter of its
# own. Both gateways send this system's vendor ID, under which alone the
# GOST transforms, the VKO group and the GOST signatures are offered and
# accepted.
rule_isakmp k_site_b (
    remote = netpeer ( ip = 10.81.0.2 )
    local = netpeer ( ip = 10.81.0.1 )
    keyman = proto_ike ( auth_mm = a_gost transforms = t_ike )
    autopass = TRUE
)
params_ike t_ike ( cipher = GOST28147.89-CBC-K256 hash = GOST3411.2012.256 group = GOST3410.2012.256VKO )
# The key container's certificate, sent with every authentication; the peer's
# is accepted when it chains to an authority a token of this gateway trusts.
auth_ike_sign_gost2012_256 a_gost ( send_cert = ALWAYS )
