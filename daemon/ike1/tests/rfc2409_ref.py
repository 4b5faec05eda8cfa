# An independent RFC 2409 computation for the IKEv1 key schedule tests:
# reads one JSON object of hex strings and names, prints one JSON object.
import hashlib
import hmac
import json
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

a = json.loads(sys.argv[1])
b = {k: bytes.fromhex(v) if isinstance(v, str) and k.endswith('_') else v for k, v in a.items()}
H = getattr(hashlib, a['prf'])

# Quick Mode KEYMAT alone: from SKEYID_d, the protocol, the SPI, the two
# nonces and (with PFS) the new Diffie-Hellman secret.
if 'sd_' in b:
    k = out = b''
    while len(out) < a['kmlen']:
        k = hmac.new(b['sd_'], k + b.get('gqm_', b'') + bytes([a['proto']]) + b['spi_'] + b['n2i_'] + b['n2r_'],
                     H).digest()
        out += k
    print('keymat', out[:a['kmlen']].hex())
    sys.exit(0)
A = getattr(hashlib, a.get('authprf', a['prf']))
D = getattr(hashlib, a['hash'])


def prf(k, m, h=H):
    return hmac.new(k, m, h).digest()


ni, nr, g = b['ni_'], b['nr_'], b['g_']
cki, ckr = b['cki_'], b['ckr_']
skeyid = prf(b['psk_'], ni + nr) if a['auth'] == 'psk' else prf(ni + nr, g)
ck = cki + ckr
sd = prf(skeyid, g + ck + b'\0')
sa = prf(skeyid, sd + g + ck + b'\1')
se = prf(skeyid, sa + g + ck + b'\2')
L = a['keylen']
if len(se) >= L:
    key = se[:L]
else:
    k = prf(se, b'\0')
    out = k
    while len(out) < L:
        k = prf(se, k)
        out += k
    key = out[:L]
bl = a['block']
gxi, gxr = b['gxi_'], b['gxr_']
iv = D(gxi + gxr).digest()[:bl]
res = {'skeyid': skeyid.hex(), 'd': sd.hex(), 'a': sa.hex(), 'e': se.hex(), 'key': key.hex(), 'iv': iv.hex()}
# Only the key schedule when no messages are given.
if 'm1_' in b:
    alg = algorithms.AES(key) if a['cipher'] == 'aes' else algorithms.TripleDES(key)
    # Two phase-1 messages chained by one encryptor.
    enc = Cipher(alg, modes.CBC(iv)).encryptor()
    c1 = enc.update(b['m1_'])
    c2 = enc.update(b['m2_'])
    res['c1'], res['c2'] = c1.hex(), c2.hex()
    sai, idi, idr = b['sai_'], b['idi_'], b['idr_']
    res['hash_i'] = prf(skeyid, gxi + gxr + cki + ckr + sai + idi, A).hex()
    res['hash_r'] = prf(skeyid, gxr + gxi + ckr + cki + sai + idr, A).hex()
    # Phase 2 from the last phase-1 block.
    last = c2[-bl:]
    mid = b['mid_']
    res['iv2'] = D(last + mid).digest()[:bl].hex()
    n2i, n2r, data = b['n2i_'], b['n2r_'], b['data_']
    res['h1'] = prf(sa, mid + data).hex()
    res['h2'] = prf(sa, mid + n2i + data).hex()
    res['h3'] = prf(sa, b'\0' + mid + n2i + n2r).hex()


    def keymat(proto, spi, n, gqm=b''):
        k = prf(sd, gqm + bytes([proto]) + spi + n2i + n2r)
        out = k
        while len(out) < n:
            k = prf(sd, k + gqm + bytes([proto]) + spi + n2i + n2r)
            out += k
        return out[:n]


    n = a['kmlen']
    res['km_out'] = keymat(3, b['spi_out_'], n).hex()
    res['km_in'] = keymat(3, b['spi_in_'], n).hex()
    res['km_pfs'] = keymat(3, b['spi_out_'], n, b['gqm_']).hex()

for name, value in res.items():
    print(name, value)
