#!/usr/bin/env python3
"""Writes the seed corpora of the module's fuzz targets from the records and
packets the unit tests use (channel_test, capture_test, ip_helpers_test, the
filter database's tests).
Run from anywhere; the files go to corpus/<target>/ beside this script."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- mod_info: u16 id, u32 count, per procedure (u32 length, name, handler byte), u32 length, name
def mod_info(name, procs, mid):
    out = struct.pack("<HI", mid, len(procs))
    for p in procs:
        out += struct.pack("<I", len(p)) + p.encode() + b"\x01"
    return out + struct.pack("<I", len(name)) + name.encode()


SA_APP = ["mrv_sa_start_dpd_wrapper", "mrv_sa_stop_dpd_wrapper", "mrv_sa_esp_udp_peer_changed_wrapper",
          "mrv_ike_sa_ref_updated_wrapper", "mrv_group_soft_trf_expired_wrapper",
          "mrv_group_soft_seq_expired_wrapper", "mrv_group_soft_lifetime_expired_wrapper",
          "mrv_group_hard_expired_wrapper", "mrv_sa_destroyed_wrapper", "mrv_invalid_spi_wrapper",
          "mrv_del_sa_pkt_wrapper", "mrv_del_sa_expired_wrapper"]
write("mod_info", "kmain", mod_info("kmain", ["kmain_drv_ver_wrapper"], 1))
write("mod_info", "app_wrap", mod_info("app_wrap", ["dropped_count_wrapper"], 0))
write("mod_info", "pcap_wrap", mod_info("pcap_wrap", ["overflow_packet_wrapper"], 5))
write("mod_info", "sa_app_reversed", mod_info("sa_app", list(reversed(SA_APP)), 1))
write("mod_info", "cut", mod_info("sa_app", SA_APP, 1)[:-3])


# ---- niid: u32 count; per interface u32 address count, addresses, u32 name length, name, mode byte
def niid(ifaces):
    out = struct.pack("<I", len(ifaces))
    for name, mode, addrs in ifaces:
        out += struct.pack("<I", len(addrs)) + b"".join(struct.pack("<I", a) for a in addrs)
        out += struct.pack("<I", len(name)) + name.encode() + bytes([mode])
    return out


write("niid", "one", niid([("eth0", 0, [0x0100000A])]))
write("niid", "modes", niid([("eth0", 0, [0x0100000A, 0x0200000A]), ("eth1", 1, []), ("br0", 3, [0x0300A8C0])]))
write("niid", "empty", niid([]))


# ---- ip_helpers: u8 helper, u16 parameter, u8 linear length, then the IPv4 packet
def csum(b):
    s = sum((b[i] << 8 | b[i + 1]) for i in range(0, len(b) - 1, 2))
    if len(b) & 1:
        s += b[-1] << 8
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ip_packet(total, proto, hlen=20, frag=0, tos=0):
    p = bytearray(total)
    p[0] = 0x40 | hlen // 4
    p[1] = tos
    struct.pack_into(">HHH", p, 2, total, 0x4242, frag)
    p[8], p[9] = 64, proto
    struct.pack_into(">II", p, 12, 0x0A000001, 0x0A000002)
    for i in range(hlen, total):
        p[i] = (i * 7) & 0xFF
    struct.pack_into(">H", p, 10, csum(bytes(p[:hlen])))
    return p


def helper(kind, param, linear, pkt):
    return struct.pack(">BHB", kind, param, linear) + bytes(pkt)


FRAGMENT, SEGMENT, SELECTOR, SUM, WRAP = range(5)
write("ip_helpers", "fragment_3000_1400", helper(FRAGMENT, 1400, 255, ip_packet(3000, 17)))
write("ip_helpers", "fragment_mf_185", helper(FRAGMENT, 500, 40, ip_packet(1200, 17, frag=0x2000 | 185)))
tcp = ip_packet(3000, 6)
struct.pack_into(">HHI", tcp, 20, 40000, 80, 0xFFFFFF00)
tcp[32], tcp[33] = 8 << 4, 0x01 | 0x08 | 0x10 | 0x80
tcp[40:52] = b"\x01" * 12
write("ip_helpers", "segment_3000_1448", helper(SEGMENT, 1448, 80, tcp))
write("ip_helpers", "wrap_gso_1000", helper(WRAP, 1000, 54, tcp))
write("ip_helpers", "wrap_plain", helper(WRAP, 0, 60, ip_packet(60, 17)))
icmp = ip_packet(56, 1)
struct.pack_into(">II", icmp, 12, 0x0A000002, 0x0A000001)
icmp[20], icmp[21] = 3, 3
quoted = ip_packet(28, 17)
struct.pack_into(">HH", quoted, 20, 5000, 53)
icmp[28:56] = quoted
write("ip_helpers", "selector_port_unreachable", helper(SELECTOR, 0, 30, icmp))
write("ip_helpers", "sum_odd", helper(SUM, 0, 21, ip_packet(1001, 17)))


# ---- sa_context: protocol character, kind, serialized context (the daemon's form)
NULL1, NULL2, LZS = 0x100001, 0x100002, 0x100003  # the first instances the target opens


def sa_context(proto, inbound, flags, idx=1, spi=0x1000, window=64, name=b"AES-CBC / HMAC-SHA1",
               limits=(0, 0), lifetimes=(0, 0), icfg=0, tail=None):
    out = bytes([ord(proto), 0 if inbound else 1])
    if proto != "l":
        out += struct.pack("<I", window if inbound else 0)
    out += struct.pack("<III", flags | (0 if inbound else 1), idx, spi)
    out += struct.pack("<IQIH", 0, 0x100, 0x010200C0, 0)
    out += struct.pack("<IIQQB", lifetimes[0], lifetimes[1], limits[0], limits[1], 0)
    out += b"\x01" + struct.pack("<I", len(name)) + name + bytes(20)
    out += struct.pack("<BHIIII", 0, 0, 0, icfg, 0, 0)
    if inbound:
        out += b"\x01" + struct.pack("<II", 2, 1) + struct.pack("<IIII", 0, 0, 0xFFFFFFFF, 0xFFFFFFFF) * 2
    else:
        out += b"\x00"
    return out + (tail if tail is not None else b"")


LEADER, LIMITS, TUNNEL, PARALLEL, TFC = 1 << 12, 1 << 8, 1 << 9, 1 << 14, 1 << 24
REPLAY32, ESN, INTEG2, INTEG1 = 1 << 28, 2 << 28, 2 << 30, 1 << 30
esp_tail = struct.pack("<HHHQQ", 16, 16, 12, NULL1, NULL2)
write("sa_context", "esp_in", sa_context("2", True, LEADER | REPLAY32 | INTEG2, tail=esp_tail))
write("sa_context", "esp_out_limits", sa_context("2", False, LEADER | REPLAY32 | INTEG2 | LIMITS | TFC,
                                                 limits=(1000, 2000), lifetimes=(60, 120), tail=esp_tail))
write("sa_context", "esp_out_parallel_esn", sa_context("2", False, PARALLEL | ESN | INTEG2, tail=esp_tail))
write("sa_context", "esp_in_icfg", sa_context("2", True, LEADER | REPLAY32 | INTEG2 | TUNNEL | (1 << 15),
                                              icfg=0x0500000A, tail=esp_tail))
write("sa_context", "esp_out_udp8", sa_context("2", False, LEADER | (8 << 2) | (1 << 7), tail=struct.pack(
    "<HHHQQ", 1, 8, 0, NULL1, 0)))
write("sa_context", "ah_in", sa_context("3", True, LEADER | ESN, tail=struct.pack("<HQ", 12, NULL2)))
write("sa_context", "ipcomp_out", sa_context("l", False, LEADER, tail=struct.pack("<Q", LZS)))
write("sa_context", "delayed_delete",
      b"2\x02" + struct.pack("<IIIIQIHII", 2, 7, 0x77, 0, 0x100, 0x010200C0, 0, 0, 50) + bytes(58))


# ---- ipsec_input: u8 SA choice (bit 7: chained), the IPv4 packet
def esp_packet(spi, seq, payload, block, iv, icv, udp=b""):
    body = bytes(iv) + payload
    pad = -(len(payload) + 2) % block
    body += bytes(range(1, pad + 1)) + bytes([pad, 17]) + bytes(icv)
    p = ip_packet(20 + len(udp) + 8 + len(body), 17 if udp else 50)
    p[20:] = udp + struct.pack(">II", spi, seq) + body
    struct.pack_into(">H", p, 10, 0)
    struct.pack_into(">H", p, 10, csum(bytes(p[:20])))
    return p


payload = bytes(ip_packet(40, 17)[20:])
write("ipsec_input", "esp_null_icv", b"\x00" + esp_packet(0x11000000, 1, payload, 16, bytes(16), bytes(12)))
write("ipsec_input", "esp_null_chained", b"\x81" + esp_packet(0x12000000, 1, payload * 20, 4, bytes(8), b""))
write("ipsec_input", "esp_udp", b"\x02" + esp_packet(0x13000000, 5, payload, 8, bytes(8), bytes(16),
                                                     udp=struct.pack(">HHHH", 4500, 4500, 0, 0)))
ah = ip_packet(20 + 24 + len(payload), 51)
ah[20:44] = bytes([17, 4, 0, 0]) + struct.pack(">II", 0x14000000, 1) + bytes(12)
ah[44:] = payload
struct.pack_into(">H", ah, 10, 0)
struct.pack_into(">H", ah, 10, csum(bytes(ah[:20])))
write("ipsec_input", "ah", b"\x03" + ah)


def ipcomp_packet(cpi, data):
    p = ip_packet(24 + len(data), 108)
    p[20:24] = bytes([17, 0]) + struct.pack(">H", cpi)
    p[24:] = data
    struct.pack_into(">H", p, 10, 0)
    struct.pack_into(">H", p, 10, csum(bytes(p[:20])))
    return p


def lzs_literals(data):
    bits = "".join("0" + format(b, "08b") for b in data) + "110000000"
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


import zlib  # noqa: E402 (kept with the seeds that use it)
raw = zlib.compressobj(9, zlib.DEFLATED, -15)
deflated = raw.compress(payload * 30) + raw.flush()
write("ipsec_input", "ipcomp_lzs", b"\x04" + ipcomp_packet(0x1500, lzs_literals(payload)))
write("ipsec_input", "ipcomp_deflate", b"\x05" + ipcomp_packet(0x1600, deflated))


# ---- sfilter: kind byte, then the static filter description (count before split)
ANY = (0, 0, 0xFFFFFFFF, 0xFFFFFFFF)
TCP80 = (0, 6 << 24 | 80, 0xFFFFFFFF, 6 << 24 | 80)


def sfilt(handle=1, flags=0, action=2, log=0, ranges=(ANY, ANY), split=1, itfs=(), name=b"f", procs=None):
    out = struct.pack("<IIIBBII", handle, 0, flags, action, log, len(ranges), split)
    out += b"".join(struct.pack("<IIII", *r) for r in ranges)
    out += struct.pack("<H", len(itfs)) + b"".join(struct.pack("<H", i) for i in itfs)
    out += struct.pack("<I", len(name)) + name
    if procs is None:
        return out + b"\x00"
    texts = b"".join(p + b"\x00" for p in procs)
    return out + b"\x01" + struct.pack("<I", len(texts)) + texts


PROCS = [b"f_v<>", b"f_sel<abc>", b"f_aux<x>", b"f_arp<0x0A000001-0x0A000005>"]
write("sfilter", "pass", b"\x00" + sfilt())
write("sfilter", "procedures", b"\x00" + sfilt(flags=0x2, procs=PROCS))
write("sfilter", "aux_default", b"\x03" + sfilt(flags=0x28))
write("sfilter", "temporary_apply", b"\x01" + sfilt(action=5, flags=0x20, ranges=(TCP80, ANY, ANY), split=1))
write("sfilter", "interfaces", b"\x00" + sfilt(itfs=(3, 4), name=b"web"))
write("sfilter", "refused_options", b"\x00" + sfilt(flags=0x2, procs=[b"f_v<1>", b"f_bad<x>"]))


# ---- filt_channel: procedure index (filt 0-11, filt_stat 12-14, fwrun 15), u16 capacity, input
def call(index, capacity, payload=b""):
    return struct.pack("<BH", index, capacity) + payload


def handle(h):
    return struct.pack("<II", h, 0)


def bundle(out_sas, in_sas, flags=0, ranges=(ANY, ANY)):
    b = struct.pack("<I", len(out_sas)) + b"".join(struct.pack("<I", i) for i in out_sas + in_sas)
    b += struct.pack("<II", len(ranges), 1) + b"".join(struct.pack("<IIII", *r) for r in ranges)
    return b + struct.pack("<I", flags)


def eth(h, wrap, unwrap, a, b, etype, vlan, name=b"e"):
    r = struct.pack("<IIIIHHBBBB", h, 0, 0xC0000201, 0xC0000202, wrap, unwrap, 7, 97, 0x10, 64)
    return r + a + b + struct.pack(">HH", etype, vlan) + name


write("filt_channel", "activate", call(0, 0))
write("filt_channel", "discard_temporary", call(1, 0))
write("filt_channel", "load", call(2, 300, b"\x00" + sfilt(handle=5)))
write("filt_channel", "load_answer_too_big", call(2, 0, b"\x00" + sfilt(handle=6, flags=0x2, procs=PROCS)))
write("filt_channel", "load_answer", call(2, 2000, b"\x00" + sfilt(handle=6, flags=0x2, procs=PROCS)))
write("filt_channel", "kill", call(3, 0, handle(1)))
write("filt_channel", "bundle", call(4, 0, handle(2) + bundle([1], [2])))
write("filt_channel", "bundle_drop", call(4, 0, handle(2) + bundle([], [], flags=1)))
write("filt_channel", "bundle_temporary", call(5, 0, handle(2) + bundle([1], [2])))
write("filt_channel", "kill_dynamic", call(6, 0, handle(1)))
write("filt_channel", "drop_dynamic", call(7, 0, handle(1)))
write("filt_channel", "eth_load", call(9, 64, eth(9, 3, 4, b"\x00\x11\x22\x33\x44\x55", b"\x00" * 6, 0x0800, 10)))
write("filt_channel", "eth_kill", call(10, 0, handle(9)))
write("filt_channel", "eth_kill_all", call(11, 0))
write("filt_channel", "stat", call(12, 72, handle(1)))
write("filt_channel", "cache_stat", call(14, 112))
write("filt_channel", "listing", call(15, 64, struct.pack("<II", 0, 1)))


# ---- reasm: records of a control byte, u16 length, an IPv4 fragment
def fragment(ident, off, payload, mf, proto=6):
    hdr = bytearray(struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident,
                                (0x2000 if mf else 0) | off // 8, 64, proto, 0,
                                bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])))
    hdr[10:12] = struct.pack(">H", csum(bytes(hdr)))
    return bytes(hdr) + payload


def reasm_rec(how, frag):
    return struct.pack("<BH", how, len(frag)) + frag


DATA = bytes(range(256)) * 2
PIECES = [(0, DATA[0:64], True), (64, DATA[64:128], True), (128, DATA[128:200], False)]
for how, name in ((0, "park"), (2, "pseudo"), (3, "full"), (1, "detach"), (8, "esp_udp")):
    recs = b"".join(reasm_rec(how, fragment(7, o, p, mf)) for o, p, mf in reversed(PIECES))
    write("reasm", name, recs)
overlap = [(0, DATA[0:64], True), (32, DATA[32:128], True), (96, DATA[96:200], False), (0, DATA[0:64], True)]
write("reasm", "overlap", b"".join(reasm_rec(0, fragment(8, o, p, mf)) for o, p, mf in overlap))
write("reasm", "expire", b"".join(reasm_rec(0x80 if i else 0, fragment(9 + i, 8, DATA[:16], True)) for i in range(5)))


# ---- sa_channel: u8 procedure of mrv_sa, u16 capacity, input
def sa_call(proc, cap, payload=b""):
    return struct.pack("<BH", proc, cap) + payload


write("sa_channel", "kill_idx", sa_call(1, 0, struct.pack("<I", 1)))
write("sa_channel", "kill_in_pair", sa_call(2, 4, struct.pack("<I", 0x11) + b"2\x01"))
write("sa_channel", "kill_out", sa_call(3, 4, struct.pack("<IIH", 0x11, 0x010200C0, 0) + b"2\x00"))
write("sa_channel", "ike_delete", sa_call(5, 0, struct.pack("<Q", 0x101)))
write("sa_channel", "has_any", sa_call(6, 1, struct.pack("<Q", 0x102)))
write("sa_channel", "stop_dpd", sa_call(7, 0, struct.pack("<Q", 0x101)))
write("sa_channel", "peer_move", sa_call(8, 0, struct.pack("<QIH", 0x102, 0x0700A8C0, 0x2F11)))
write("sa_channel", "clear", sa_call(10, 0))
write("sa_channel", "local_port", sa_call(12, 0, struct.pack("<H", 0x9411)))

# ---- disp_log: u8 linear length kept, then the frame
def disp_log(keep, frame):
    return bytes([keep]) + bytes(frame)


write("disp_log", "tcp", disp_log(60, ip_packet(60, 6)))
write("disp_log", "tcp_cut", disp_log(30, ip_packet(60, 6)))
write("disp_log", "icmp", disp_log(28, ip_packet(28, 1)))
write("disp_log", "udp_options", disp_log(36, ip_packet(36, 17, hlen=28)))
write("disp_log", "later_fragment", disp_log(40, ip_packet(40, 17, frag=0x2005)))
write("disp_log", "arp", disp_log(28, bytes([0, 1, 8, 0, 6, 4, 0, 2]) + bytes(range(20))))
write("disp_log", "short", disp_log(12, ip_packet(20, 6)))

# ---- fw_options: procedure index byte (main then legacy, in their table order), then the options text
FW_OPTION_SEEDS = [
    (0, b"msg_level=DETAILS text=\"a message\""),
    (1, b"ip_src=192.168.1.0/24 ip_dst=10.0.0.1..10.0.0.9:80..90 p=TCP match=PASS else=NEXT_DROP3"),
    (1, b"echo_out=1 match=NEXT_PASS"),
    (1, b"icmp=3:1..4 p=ICMP"),
    (2, b"ip={10.0.0.1,10.0.0.5..10.0.0.9:TCP(80..90)-},{:1-10.1.0.0/16:ICMP(8(0))},{-} match_only=o"),
    (3, b"ihl=5..6 dscp=10 ecn=1..2 len=20..1500 flags=DF,MF:DF offs=0 ttl=1..255 option_copy=1 option_length=4"),
    (4, b"th_off=5..15 tcp_flags=SYN,ACK:SYN option_kind=2 option_length=4 match=DROP"),
    (5, b"base_ip=10.1.0.0 icmp_unreach_set_outer_src=0 arp_reply=1"),
    (6, b"translated_ip=10.9.9.9 translated_port=8080"),
    (7, b"translated_ip=203.0.113.5..203.0.113.9:1024..2047 arp_reply=0"),
    (8, b"dscp_in=46 ecn_out=1"),
    (9, b"ip_src=10.0.0.0/8 match_only=2 pass=1"),
    (17, b"base_ip=10.1.0.0 ftp_out_ctrl_port=2121 allow_active_data_redirect=0 estab_t=60"),
    (18, b"translated_ip=203.0.113.5..203.0.113.9 port1=20000 port2=20099 flags=3 act_data_port=20 udp_timeout=30"),
    (19, b"translated_ip=10.0.0.21 translated_port=21 ftp=1 ftp_data_passive_port_min=50000 estab_t=60"),
]
for i, (proc, text) in enumerate(FW_OPTION_SEEDS):
    write("fw_options", "seed%d" % i, bytes([proc]) + text)

# ---- fw_payload: a byte (bit 0: the server sends it), then the FTP control payload / SIP datagram
FW_PAYLOAD_SEEDS = [
    (0, b"PORT 192,168,1,5,4,1\r\n"),
    (0, b"PORT 10,9,9,9,4,1\r\n"),
    (1, b"227 Entering Passive Mode (10,0,0,1,19,137)\r\n"),
    (0, b"PASV\r\n"),
    (0, b"PASS secret\r\n"),
    (0, b"INVITE sip:bob@10.0.0.1 SIP/2.0\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n"
        b"m=audio 49170 RTP/AVP 0\r\nm=video 51372 RTP/AVP 31\r\n"),
]
for i, (who, text) in enumerate(FW_PAYLOAD_SEEDS):
    write("fw_payload", "seed%d" % i, bytes([who]) + text)
# The same behind nat (bit 1).
for i, (who, text) in enumerate(FW_PAYLOAD_SEEDS):
    write("fw_payload", "seed%d" % (len(FW_PAYLOAD_SEEDS) + i), bytes([who | 2]) + text)

# ---- nat: mode byte (translation, direction, flags), address delta, port delta, then the packet
def nat_seed(mode, ad, pd, pkt):
    return bytes([mode]) + struct.pack(">IH", ad & 0xFFFFFFFF, pd) + bytes(pkt)


def l4_packet(proto, l4):
    p = ip_packet(20 + len(l4), proto)
    p[20:] = l4
    return p


NAT_TCP = l4_packet(6, struct.pack(">HHIIBBHHH", 40000, 80, 1, 0, 0x50, 0x02, 1000, 0, 0) + b"data")
NAT_UDP = l4_packet(17, struct.pack(">HHHH", 5353, 53, 12, 0x1234) + b"dns!")
NAT_ECHO = l4_packet(1, struct.pack(">BBHHH", 8, 0, 0, 0x4242, 1) + b"ping")
NAT_ERROR = l4_packet(1, struct.pack(">BBHI", 3, 3, 0, 0) + bytes(NAT_TCP[:28]))
NAT_SEEDS = [
    nat_seed(1, 0x10203040, 100, NAT_TCP),
    nat_seed(1 | 8, 0x10203040, 100, NAT_UDP),
    nat_seed(1 | 16, 5, 7, NAT_UDP),
    nat_seed(2, 0x01000000, 3, NAT_ECHO),
    nat_seed(3, 0, 8080 - 80, NAT_TCP),
    nat_seed(0 | 128, 0x100, 0, NAT_TCP),
    nat_seed(0 | 64 | 8, 0x100, 0, NAT_ERROR),
    nat_seed(4 | 64 | 8, 0x100, 10, NAT_ERROR),
    nat_seed(4 | 64 | 128, 0x100, 10, NAT_ERROR),
    nat_seed(7, 0, 0, b"port_min=1024 port_max=2047 icmp_id_start=1 icmp_id_end=9 icmp_ping_reply_timeout=30"),
]
for i, seed in enumerate(NAT_SEEDS):
    write("nat", "seed%d" % i, seed)

# ---- disp_in: a captured inbound IPv4 packet (this host is 192.0.2.2; ESP SPI 0x11 is a NULL tunnel SA)
def readdressed(p, src, dst):
    p = bytearray(p)
    struct.pack_into(">II", p, 12, src, dst)
    p[10:12] = b"\0\0"
    struct.pack_into(">H", p, 10, csum(bytes(p[: (p[0] & 15) * 4])))
    return p


def esp_to_host(inner, spi=0x11, seq=1):
    body = bytes(inner)
    pad = (-(len(body) + 2)) % 16
    plain = body + bytes(range(1, pad + 1)) + bytes([pad, 4])
    esp = struct.pack(">II", spi, seq) + bytes(16) + plain + bytes(12)
    p = ip_packet(20 + len(esp), 50)
    p[20:] = esp
    return readdressed(p, 0xC0000201, 0xC0000202)


inner = ip_packet(60, 6)
write("disp_in", "esp_tunnel", esp_to_host(inner))
write("disp_in", "esp_unknown_spi", esp_to_host(inner, spi=0x99))
whole = esp_to_host(ip_packet(200, 17))
first = bytearray(whole[:20 + 96])
struct.pack_into(">HH", first, 2, len(first), 0x2000)
second = bytearray(whole[:20]) + whole[20 + 96:]
struct.pack_into(">HH", second, 2, len(second), 96 // 8)
write("disp_in", "esp_fragment_first", readdressed(first, 0xC0000201, 0xC0000202))
write("disp_in", "esp_fragment_last", readdressed(second, 0xC0000201, 0xC0000202))
udp = ip_packet(28 + 8 + len(esp_to_host(inner)) - 20, 17)
udp[20:28] = struct.pack(">HHHH", 4500, 4500, len(udp) - 20, 0)
udp[28:] = esp_to_host(inner)[20:]
write("disp_in", "esp_in_udp", readdressed(udp, 0xC0000201, 0xC0000202))
icmp = ip_packet(64, 1)
icmp[20:28] = struct.pack(">BBHHH", 3, 4, 0, 0, 576)
icmp[28:64] = esp_to_host(inner)[:36]
icmp[22:24] = struct.pack(">H", csum(bytes(icmp[20:])))
write("disp_in", "icmp_frag_needed", readdressed(icmp, 0x0A050009, 0xC0000202))
write("disp_in", "plain_tcp", ip_packet(60, 6))
write("disp_in", "plain_fragment", ip_packet(60, 17, frag=0x2000))
# The same inputs go out too (under the applying filter, to the tunnel SA):
# too big with DF (an ICMP answer), too big without (fragmented first), and
# the two fragments of a datagram this host sends.
write("disp_in", "out_too_big_df", ip_packet(1500, 17, frag=0x4000))
write("disp_in", "out_too_big", ip_packet(3000, 17))
sent = ip_packet(1000, 17)
head = bytearray(sent[:20 + 512])
struct.pack_into(">HH", head, 2, len(head), 0x2000)
tail = bytearray(sent[:20]) + sent[20 + 512:]
struct.pack_into(">HH", tail, 2, len(tail), 512 // 8)
write("disp_in", "out_fragment_first", readdressed(head, 0x0A000001, 0x0A000002))
write("disp_in", "out_fragment_last", readdressed(tail, 0x0A000001, 0x0A000002))
