# encoding: UTF-8
# A policy with every section type.
header hdr (
    title = "Fixture policy"
    version = "1.0"
    sn = "0a1b2C"
    host_id = "gw-1"
    snmp_remote = netpeer ( ip = 192.0.2.50 port = 162 ), snmp_peer2
    snmp_local = netpeer ( ip = 192.0.2.1 )
    snmp_autopass = TRUE
    snmp_traps = ADMIN_LOGOFF, LSP_LOADED
    log_system = DETAILS
    log_policy = VERBOSE
    smc = k_smc
    smc_ask = k_main
    update_mode = ON_SCHEDULE
    update_url = "http://updates.example/"
    update_schedule = schedule ( days = SUN time = 02:00-04:00 )
    comment = "a field of another version"
)

netpeer snmp_peer2 ( ip = 192.0.2.51 )

# Protected traffic of the branch office.
# Two lines.
filter f_branch (
    peer = net_branch
    local = net_hq
    interfaces = eth0, eth1
    rules = (r_main), (r_backup)
    log_level = EVENTS
    firewall = stateful <mode="strict", timeout=30>
    refuse_tcp = FALSE
)

filter f_night (
    peer = net_branch
    rules = (r_main)
    schedule = sch_night
)

filter f_pass (
    local = netobj ( ip = 10.0.0.0/8 protocol = 1 icmp_type = 8, 0 .. 3 )
    rules = (PASS)
    interfaces = eth2, eth0
)

filter f_drop (
    peer = netobj ( ip = 0.0.0.0/0 )
)

filter f_twice (
    peer = net_branch
    rules = (r_main), (r_main)
    peer_modified = net_branch
    local_modified = net_hq
)

efilter e_bridge (
    eth_local = 00:1A:2b:3C:4d:5E
    eth_peer = 00-1a-2b-3c-4d-5f
    eth_type = 2048
    eth_vlan = ANY
    encap = ip4_encap ( local = 192.0.2.1 peer = 198.51.100.1 protocol = 97 ttl = 64 )
    encap_interface = eth1
    decap_interface = eth3
    log_level = DISABLED
)

schedule sch_night ( time = 22:00- )
netobj net_branch ( ip = 10.1.0.0/16 protocol = 6, 17 port = 1000 .. 2000 )
netobj net_hq ( ip = 10.0.0.1 .. 10.0.0.254 )

rule_ipsec r_main (
    keyman = k_main
    tunnels = tunnel ( remote = netip ( ip = 198.51.100.7 ) local = gw_ip tos = COPY df_bit = SET ),
              tunnel ( remote = netip ( ip = 198.51.100.8 ) tos = 16 ),
              tunnel ( remote = netip ( ip = 198.51.100.9 ) )
    randomize_tunnel_order = TRUE
    transport = ALLOWED
    group = MODP_2048, NONE
    bundles = (esp_main),
              (ah_only, proto_esp ( transforms = params_esp ( cipher = AES-CBC-K128 integrity = NONE ) ),
               proto_ipcomp ( transforms = params_ipcomp ( compression = DEFLATE ) ))
    cfg_pool = ip_pool ( ip = 10.9.0.1 .. 10.9.0.50 dns = 10.0.0.53 mask = 255.255.255.0 )
    replay_window = 64
)

rule_ipsec r_backup (
    keyman = k_backup
    tunnel = tunnel ( remote = netip ( ip = 198.51.100.20 ) )
    cfg_pool = ip_pool ( ip = 10.9.0.1 .. 10.9.0.50 )
)

netip gw_ip ( ip = 192.0.2.1 )

proto_esp esp_main (
    transforms = params_esp ( cipher = AES-CBC-K256, AES-CBC-K128 integrity = SHA2_256-HMAC-H128
                              expiry_time = 3600 expiry_traffic = 1000000 )
    log_level = DETAILS
    multicore = TRUE
)
proto_ah ah_only ( transforms = params_ah ( integrity = SHA1-HMAC-H96 ) )

rule_isakmp k_main (
    remote = netpeer ( ip = 198.51.100.7 port = 500 ), netpeer ( ip = 198.51.100.8 )
    local = netpeer ( ip = 192.0.2.1 port = 500 )
    dpd_idle_time = 30
    dpd_retries = 10
    keyman = ike_common
    peer_type = MARLOWTRADE
    autopass = TRUE
)

rule_isakmp k_backup (
    remote = netpeer ( ip = 198.51.100.20 )
    keyman = ike_common
    no_dpd = 1
)

rule_isakmp k_smc (
    keyman = proto_ike ( auth_mm = auth_psk transforms = ike_set )
)

proto_ike ike_common (
    auth_mm = auth_sig, auth_psk
    auth_am = auth_ike_sign_gost2012_256 ( cert_trust = cert ( x509s_dn = "C=RU, O=Example, CN=Root CA" ) )
    am_priority = TRUE
    transforms = ike_set, params_ike ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 )
    log_level = VERBOSE
)

params_ike ike_set (
    cipher = AES-CBC-K256, AES-CBC-K128
    hash = SHA2_256
    group = MODP_2048, ECP_256
    expiry_time = 28800
    expiry_traffic = 0
    expiry_qm = 100
    no_rekeying = FALSE
)

auth_ike_sign_rsa auth_sig (
    id_local = ipsecid ( name_host = "gw.example" )
    id_remote = peers_ids
    cert_local = cert ( cert_sn = "0a1b" cert = X509 ), cert_mine
    cert_remote = cert ( x509i_dn = "C=RU, O=Example, CN=Root CA" )
    send_cert = ALWAYS
    cert_exchange = CHAIN
    send_request = ALWAYS
    no_cert_request = FALSE
    no_map_id_remote = TRUE
)

cert cert_mine (
    cert_md5 = "00112233445566778899aabbccddeeff"
    cert_sha1 = "00112233445566778899aabbccddeeff00112233"
    x509s_dn = "C=RU, O=Example, CN=gw.example"
)

ipsecid peers_ids (
    name_ip = 198.51.100.7, 198.51.100.8, 198.51.100.9
    name_host = "branch.example"
    name_dn = cert ( x509s_dn = "C=RU, O=Example, CN=branch" )
    name_keyid = "0a1B"
)

auth_ike_key auth_psk (
    id_remote = ipsecid ( name_ip = USER_SPECIFIC_DATA, 10.0.0.1, 10.0.0.2 )
    secret = psk_branch
)
