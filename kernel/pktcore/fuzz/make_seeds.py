#!/usr/bin/env python3
"""Writes the seed corpora of the module's fuzz targets from the records and
packets the unit tests use (channel_test, capture_test, ip_helpers_test).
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
