# Builds IKEv2 payloads with scapy, well-formed and malformed, for the codec
# tests: one "name hex" line each. Run with the system python3 (python3-scapy).
from scapy.contrib.ikev2 import IKEv2_payload_SA, IKEv2_payload_Proposal, IKEv2_payload_Transform


def enc(tid, bits=None, **kw):
    if bits is None:
        return IKEv2_payload_Transform(transform_type=1, transform_id=tid, **kw)
    return IKEv2_payload_Transform(transform_type=1, transform_id=tid, length=12, key_length=0x800E0000 | bits, **kw)


def tf(ttype, tid, **kw):
    return IKEv2_payload_Transform(transform_type=ttype, transform_id=tid, **kw)


def ike_transforms():
    return enc(12, 128) / tf(2, 5) / tf(3, 12) / tf(4, 14)


def sa(*props):
    return IKEv2_payload_SA(prop=props[0] if len(props) == 1 else props[0] / props[1])


out = {}
out["sa_ike"] = IKEv2_payload_SA(prop=IKEv2_payload_Proposal(proposal=1, proto=1, trans_nb=4, trans=ike_transforms()))
out["sa_esp_gcm"] = IKEv2_payload_SA(prop=IKEv2_payload_Proposal(
    proposal=1, proto=3, SPIsize=4, SPI=b"\x11\x22\x33\x44", trans_nb=2, trans=enc(20, 256) / tf(5, 0)))
out["sa_count_over"] = IKEv2_payload_SA(prop=IKEv2_payload_Proposal(proposal=1, proto=1, trans_nb=5, trans=ike_transforms()))
out["sa_proposal_short"] = IKEv2_payload_SA(prop=IKEv2_payload_Proposal(proposal=1, proto=1, trans_nb=4, length=7,
                                                                        trans=ike_transforms()))
out["sa_transform_next_5"] = IKEv2_payload_SA(prop=IKEv2_payload_Proposal(
    proposal=1, proto=1, trans_nb=4, trans=enc(12, 128, next_payload=5) / tf(2, 5) / tf(3, 12) / tf(4, 14)))
out["sa_transform_long"] = IKEv2_payload_SA(prop=IKEv2_payload_Proposal(
    proposal=1, proto=1, trans_nb=4, trans=enc(12, 128) / tf(2, 5) / tf(3, 12) / tf(4, 14, length=9)))
out["sa_first_number_2"] = IKEv2_payload_SA(prop=IKEv2_payload_Proposal(proposal=2, proto=1, trans_nb=4,
                                                                        trans=ike_transforms()))
# This scapy's Notify, TS and CP builders cannot size their variable
# fields: those payloads by hand.
sel = bytes([7, 17, 0, 16, 0x01, 0xF4, 0x01, 0xF4, 10, 0, 0, 0, 10, 0, 0, 255])
attrs = bytes([0, 1, 0, 0, 0, 3, 0, 0])
by_hand = {
    "ts_one": bytes([0, 0, 0, 8 + len(sel), 1, 0, 0, 0]) + sel,
    "cp_request": bytes([0, 0, 0, 8 + len(attrs), 1, 0, 0, 0]) + attrs,
    "ntf_spi8": bytes([0, 0, 0, 16, 3, 8, 0, 11]) + b"\x01" * 8,
    "ntf_cookie": bytes([0, 0, 0, 24, 0, 0, 0x40, 0x06]) + b"\xC0" * 16,
    "ntf_short": bytes([0, 0, 0, 7, 0, 0, 0x40]),
}

for name, raw in by_hand.items():
    print(name, raw.hex())
for name, pkt in out.items():
    print(name, bytes(pkt).hex())
