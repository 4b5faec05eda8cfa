# encoding: UTF-8
# Site A's gateway for its inside network: the tunnel to site B as in
# examples/ikev2-psk, and everything else the inside network sends out of
# the wan interface translated to the gateway's own address; a stateful
# firewall on the inside interface. Site A: the network 10.81.1.0/24
# behind the interface lan, the address 10.81.0.1 on the interface wan. Site
# B (strongSwan, swanctl.conf beside this file): the network 10.81.2.0/24,
# the address 10.81.0.2, which also stands for the outside world. The
# addresses and interface names are those of the example's test network;
# put your own in their place.
# The key: scripts/run --psk site-b=@FILE, FILE holding the secret of
# swanctl.conf and readable by its owner alone (examples/README.md).
header h ( title = "Site A: tunnel, firewall and address translation" )

# The inside network on its own interface, through a stateful firewall: its
# hosts may open any connection but telnet (the first procedure that matches
# settles a packet: generic_tcp drops TCP to port 23, generic_ip lets the
# rest through and tracks each connection so that its replies pass).
filter f_lan (
    peer = netobj ( ip = 10.81.1.0/24 )
    interfaces = lan
    rules = (PASS)
    firewall = generic_tcp <port_dst1=23 port_dst2=23 pass=0>, generic_ip <accept_reply=1>
)
# Between the two sites' networks: through the tunnel.
filter f_tunnel (
    local = netobj ( ip = 10.81.1.0/24 )
    peer = netobj ( ip = 10.81.2.0/24 )
    interfaces = wan
    rules = (r_tunnel)
)
# The inside network's other traffic on the wan: from the gateway's address
# and a port of 20000 to 29999; only the replies to what it sent come back.
filter f_outside (
    local = netobj ( ip = 10.81.1.0/24 )
    interfaces = wan
    rules = (PASS)
    firewall = basic_napt <translated_ip=10.81.0.1:20000..29999>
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
params_ike t_ike ( cipher = AES-CBC-K128 hash = SHA2_256 group = MODP_2048 )
auth_ike_key a_psk ( secret = site-b )
