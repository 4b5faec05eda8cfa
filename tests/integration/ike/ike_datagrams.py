"""IKE datagrams made field by field, for the floods of the IKE and gateway tests.

Every maker returns the bytes of an IKE message (or of a part of one) as it
goes after the UDP header on port 500; on port 4500 it follows the 4-byte
non-ESP marker (MARKER). Lengths and counts are computed unless a caller
gives them, so that a flood can make them lie.
  header         the 28-byte header
  payload        a generic payload (header and body)
  chain          payloads linked by their next-payload fields
  transform2, proposal2, sa2, ke2, nonce2, notify2, skf2
                 IKEv2 substructures and payloads
  sa_init2       a well-formed IKE_SA_INIT request (optionally with a cookie)
  answer2        the fields of an IKEv2 answer: header and payload list
  main_mode1, aggressive1
                 IKEv1 first messages (SA; with KE, nonce and ID for aggressive)
"""
import struct

MARKER = b"\0\0\0\0"

# IKEv2 payload types, exchange types and header flags.
SA, KE, IDI, NONCE, N, V, SK, SKF = 33, 34, 35, 40, 41, 43, 46, 53
IKE_SA_INIT, IKE_AUTH, CREATE_CHILD_SA, INFORMATIONAL = 34, 35, 36, 37
FLAG_I, FLAG_R = 0x08, 0x20
VERSION2, VERSION1 = 0x20, 0x10
# Notify types.
INVALID_KE_PAYLOAD, NO_PROPOSAL_CHOSEN = 17, 14
COOKIE, FRAGMENTATION_SUPPORTED = 16390, 16430
# Transform types and the ids of AES-CBC-128, HMAC-SHA2-256(-128) and MODP-2048.
ENCR, PRF, INTEG, DH = 1, 2, 3, 4
ENCR_AES_CBC, PRF_HMAC_SHA2_256, AUTH_HMAC_SHA2_256_128, MODP_2048 = 12, 5, 12, 14
KEY_LENGTH = 14  # transform attribute, TV form

# The group 14 prime (RFC 3526) and its generator.
MODP_2048_P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF", 16)


def header(ispi, rspi, nxt, version, xchg, flags, mid, length):
    return struct.pack("!QQBBBBII", ispi, rspi, nxt, version, xchg, flags, mid, length)


def message(ispi, rspi, xchg, flags, mid, payloads, version=VERSION2, length=None):
    """A header over a chain of (type, body) payloads; length: the header's claim."""
    first, body = chain(payloads)
    return header(ispi, rspi, first, version, xchg, flags, mid, 28 + len(body) if length is None else length) + body


def payload(nxt, body, critical=False, length=None):
    return struct.pack("!BBH", nxt, 0x80 if critical else 0, 4 + len(body) if length is None else length) + body


def chain(payloads):
    """(first type, bytes) of payloads given as (type, body) or (type, body, length)."""
    out = b""
    for i, p in enumerate(payloads):
        nxt = payloads[i + 1][0] if i + 1 < len(payloads) else 0
        out += payload(nxt, p[1], length=p[2] if len(p) > 2 else None)
    return (payloads[0][0] if payloads else 0), out


def transform2(ttype, tid, attributes=b"", last=True, length=None):
    body = struct.pack("!BxH", ttype, tid) + attributes
    return struct.pack("!BxH", 0 if last else 3, 4 + len(body) if length is None else length) + body


def key_length(bits):
    return struct.pack("!HH", 0x8000 | KEY_LENGTH, bits)


def ike_transforms():
    """The suite the test policies ask for: AES-CBC-128, SHA2-256, MODP-2048."""
    return [(ENCR, ENCR_AES_CBC, key_length(128)), (PRF, PRF_HMAC_SHA2_256, b""),
            (INTEG, AUTH_HMAC_SHA2_256_128, b""), (DH, MODP_2048, b"")]


def proposal2(number, transforms, count=None, protocol=1, spi=b"", last=True, length=None):
    """transforms: (type, id, attributes) each; count: the proposal's claim."""
    body = b"".join(transform2(t, i, a, last=k + 1 == len(transforms)) for k, (t, i, a) in enumerate(transforms))
    head = struct.pack("!BBBB", number, protocol, len(spi), (len(transforms) if count is None else count) & 0xFF) + spi
    return struct.pack("!BxH", 0 if last else 2, 4 + len(head) + len(body) if length is None else length) + head + body


def sa2(proposals):
    return b"".join(proposals)


def ke2(group, public):
    return struct.pack("!HH", group, 0) + public


def nonce2(data):
    return data


def notify2(ntype, data=b"", protocol=0, spi=b""):
    return struct.pack("!BBH", protocol, len(spi), ntype) + spi + data


def skf2(number, total, body):
    """An Encrypted Fragment payload's body: its numbers, then IV, slice and checksum."""
    return struct.pack("!HH", number, total) + body


def modp2048_public(secret):
    return pow(2, secret, MODP_2048_P).to_bytes(256, "big")


def sa_init2(ispi, public, nonce, cookie=None, transforms=None, extra=()):
    """A well-formed IKE_SA_INIT request (message ID 0); cookie: the
    responder's, returned as the first payload."""
    payloads = []
    if cookie is not None:
        payloads.append((N, notify2(COOKIE, cookie)))
    payloads += [(SA, sa2([proposal2(1, transforms or ike_transforms())])), (KE, ke2(MODP_2048, public)),
                 (NONCE, nonce2(nonce)), (N, notify2(FRAGMENTATION_SUPPORTED))]
    payloads += list(extra)
    return message(ispi, 0, IKE_SA_INIT, FLAG_I, 0, payloads)


def answer2(data):
    """(ispi, rspi, exchange, flags, mid, [(type, body)]) of an IKEv2
    message, or None when it does not hold together."""
    if len(data) < 28:
        return None
    ispi, rspi, nxt, version, xchg, flags, mid, length = struct.unpack("!QQBBBBII", data[:28])
    if version >> 4 != 2 or length != len(data):
        return None
    at, payloads = 28, []
    while nxt != 0:
        if at + 4 > len(data):
            return None
        following, _, plen = struct.unpack("!BBH", data[at:at + 4])
        if plen < 4 or at + plen > len(data):
            return None
        payloads.append((nxt, data[at + 4:at + plen]))
        if nxt in (SK, SKF):
            break
        nxt, at = following, at + plen
    return ispi, rspi, xchg, flags, mid, payloads


def notify_type(body):
    """A Notify body's type, or None when it is too short."""
    return struct.unpack("!H", body[2:4])[0] if len(body) >= 4 else None


def notify_data(body):
    spi_size = body[1]
    return body[4 + spi_size:]


# IKEv1: exchange types, payload types, and the attributes of a phase 1
# transform (AES-128, SHA2-256, preshared key, group 14, 8 hours).
MAIN_MODE, AGGRESSIVE = 2, 4
SA1, PROPOSAL1, TRANSFORM1, KE1, ID1, NONCE1, VID1 = 1, 2, 3, 4, 5, 10, 13


def attribute1(kind, value):
    """A basic (TV) attribute for a value below 65536, else a TLV one."""
    if value < 0x10000:
        return struct.pack("!HH", 0x8000 | kind, value)
    raw = value.to_bytes((value.bit_length() + 7) // 8, "big")
    return struct.pack("!HH", kind, len(raw)) + raw


def phase1_attributes():
    return b"".join(attribute1(k, v) for k, v in ((1, 7), (14, 128), (2, 4), (3, 1), (4, 14), (11, 1), (12, 28800)))


def transform1(number, attributes, last=True, length=None):
    body = struct.pack("!BBxx", number, 1) + attributes
    return struct.pack("!BxH", 0 if last else TRANSFORM1, 4 + len(body) if length is None else length) + body


def proposal1(transforms, count=None, length=None):
    """transforms: transform payloads' bytes; count: the proposal's claim."""
    # (a count past 255 keeps its low byte)
    body = struct.pack("!BBBB", 1, 1, 0, (len(transforms) if count is None else count) & 0xFF) + b"".join(transforms)
    return struct.pack("!BxH", 0, 4 + len(body) if length is None else length) + body


def sa1(proposals):
    return struct.pack("!II", 1, 1) + b"".join(proposals)


def default_sa1(count=1):
    return sa1([proposal1([transform1(k % 255 + 1, phase1_attributes(), last=k + 1 == count) for k in range(count)])])


def main_mode1(icookie, sa_body=None, length=None):
    return message(icookie, 0, MAIN_MODE, 0, 0, [(SA1, sa_body if sa_body is not None else default_sa1())],
                   version=VERSION1, length=length)


def aggressive1(icookie, public, nonce, identity=b"\x01\0\0\0\x0a\x51\0\x02", sa_body=None):
    return message(icookie, 0, AGGRESSIVE, 0, 0,
                   [(SA1, sa_body if sa_body is not None else default_sa1()), (KE1, public), (NONCE1, nonce),
                    (ID1, identity)], version=VERSION1)
