# encoding: UTF-8
# Site B of examples/gost-gateway-to-gateway: the other end of site-a.lsp,
# with the same GOST suites (that file says which). Site B: the network
# 10.81.2.0/24 behind the interface lan, the address 10.81.0.2 on the
# interface wan; site A: the network 10.81.1.0/24, the address 10.81.0.1.
# The addresses and interface names are those of the example's test
# network; put your own in their place. README.md beside this file says
# how the plug-ins, the key and the certificates get to the gateway.
header h ( title = "Site B: IKEv2, GOST" )

# The inside network on its own interface.
filter f_lan ( peer = netobj ( ip = 10.81.2.0/24 ) interfaces = lan rules = (PASS) )
# Between the two sites' networks: through the tunnel.
filter f_tunnel (
    local = netobj ( ip = 10.81.2.0/24 )
    peer = netobj ( ip = 10.81.1.0/24 )
    interfaces = wan
    rules = (r_tunnel)
)

rule_ipsec r_tunnel (
    keyman = k_site_a
    tunnel = tunnel ( remote = netip ( ip = 10.81.0.1 ) local = netip ( ip = 10.81.0.2 ) )
    bundles = (proto_esp ( transforms = params_esp ( cipher = GOST28147.89-CTR-K256 integrity = GOST3411.2012.256-HMAC-H128 ) ))
)

# IKE with site A's gateway; its IKE traffic passes without a filter of its own.
rule_isakmp k_site_a (
    remote = netpeer ( ip = 10.81.0.1 )
    local = netpeer ( ip = 10.81.0.2 )
    keyman = proto_ike ( auth_mm = a_gost transforms = t_ike )
    autopass = TRUE
)
params_ike t_ike ( cipher = GOST28147.89-CBC-K256 hash = GOST3411.2012.256 group = GOST3410.2012.256VKO )
# The key container's certificate, sent with every authentication.
auth_ike_sign_gost2012_256 a_gost ( send_cert = ALWAYS )
