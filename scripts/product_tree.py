#!/usr/bin/python3
"""The parts of scripts/product_tree.sh that read and write records: local
settings texts, bridge payloads and replies, the event log.

  merge-settings BASE USER     BASE with USER's groups and values over it, on stdout
  activation PATH REASON       bridge module 5 command 7's payload (hex) for the
                               policy file PATH
  policy-status HEX            module 5 command 2's reply: "type in_progress from_db",
                               then the title, the hash and the last error, a line each
  activation-log LOG REASON    the event log's records from the last request with
                               REASON on: exits 1 until one that ends the
                               activation is there
  token TOKENS_HEX LABEL       the record (hex) of the token LABEL in module 6
                               command 1's reply; exits 1 when there is none
  psk-lookup KEYS_HEX LABEL NAME
                               exits 0 when module 8 command 8's reply lists the
                               preshared key NAME on the token LABEL
  psk-payload TOKEN_HEX NAME [FILE]
                               module 8 command 9's payload (hex): the token record,
                               the name, the secret (FILE's text, else standard input)
  psk-delete TOKEN_HEX NAME    module 8 command 10's payload (hex)
  masked-pin                   the PIN of standard input's first line in the
                               daemon's masked form (tokens.cfg)
  init-token MODULE LABEL      initialises the first token of the PKCS#11 module
                               MODULE that is not initialised yet as LABEL, with
                               the security officer's PIN of standard input's
                               first line and the user PIN of its second

A secret never goes through this program's arguments: only through a file it
opens or its standard input.
"""
import re
import struct
import sys


# ---- local settings texts: "/GROUP=" opens, "end=" closes, "NAME=VALUE".

def parse_settings(text):
    """The items of the text as [name, value] and [name, [items]]; an outer
    /ROOT= frame is taken off."""
    stack = [[]]
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#") or line.startswith(";"):
            continue
        if line == "end=":
            if len(stack) == 1:
                raise ValueError("line %d: end= without a group" % number)
            items = stack.pop()
            stack[-1][-1][1] = items
        elif line.startswith("/") and line.endswith("="):
            stack[-1].append([line[1:-1], None])
            stack.append([])
        elif "=" in line:
            name, value = line.split("=", 1)
            stack[-1].append([name, value])
        else:
            raise ValueError("line %d: neither NAME=VALUE, /GROUP= nor end=: %s" % (number, line))
    if len(stack) != 1:
        raise ValueError("a group is not closed with end=")
    items = stack[0]
    if len(items) == 1 and items[0][0] == "ROOT" and isinstance(items[0][1], list):
        items = items[0][1]
    return items


def is_list(items):
    """A group of repeated groups (INTERFACES of INTERFACE): replaced whole,
    since its elements have no names to merge by."""
    return bool(items) and all(isinstance(v, list) for _, v in items) and len({n for n, _ in items}) == 1


def merge(base, over):
    for name, value in over:
        mine = [item for item in base if item[0] == name]
        if isinstance(value, list) and len(mine) == 1 and isinstance(mine[0][1], list) and not is_list(value):
            merge(mine[0][1], value)
        elif mine:
            mine[0][1] = value
            for extra in mine[1:]:
                base.remove(extra)
        else:
            base.append([name, value])
    return base


def write_settings(items, depth=1):
    lines = []
    for name, value in items:
        pad = "    " * depth
        if isinstance(value, list):
            lines.append("%s/%s=" % (pad, name))
            lines.extend(write_settings(value, depth + 1))
            lines.append("%send=" % pad)
        else:
            lines.append("%s%s=%s" % (pad, name, value))
    return lines


def merge_settings(base_path, user_path):
    try:
        base = parse_settings(open(base_path, encoding="utf-8").read())
        user = parse_settings(open(user_path, encoding="utf-8").read())
    except (OSError, ValueError) as error:
        sys.exit("settings: %s" % error)
    print("\n".join(["/ROOT="] + write_settings(merge(base, user)) + ["end="]))


# ---- bridge records: integers little-endian, a string as its length and bytes.

class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("the reply ends early")
        part = self.data[self.at:self.at + n]
        self.at += n
        return part

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def i32(self):
        return struct.unpack("<i", self.take(4))[0]

    def flag(self):
        return self.take(1) != b"\0"

    def text(self):
        return self.take(self.u32()).decode("utf-8", "replace")

    def token(self):
        """A token record; returns (label, its bytes)."""
        start = self.at
        self.u32()
        label = self.text()
        for _ in range(5):
            self.text()
        self.take(6)
        return label, self.data[start:self.at]


def string(data):
    return struct.pack("<I", len(data)) + data


def base_info(r):
    kind = r.i32()
    r.text()                      # path
    r.text()                      # management servers
    for _ in range(4):
        r.i32()                   # log level, auth, auth mode, id type
    for _ in range(3):
        r.text()                  # id, certificate subject, key name
    r.i32()                       # timeout
    r.i32()                       # default driver policy mode
    return kind


def policy_status(reply_hex):
    r = Reader(bytes.fromhex(reply_hex))
    base_info(r)                  # the request (its text stays in the daemon)
    kind = base_info(r)
    r.i32()                       # time
    from_db = r.flag()
    r.flag()                      # connected
    r.flag()                      # credentials present
    in_progress = r.flag()
    title, digest, error = r.text(), r.text(), r.text()
    print(kind, int(in_progress), int(from_db))
    print(title.replace("\n", " "))
    print(digest)
    print(error.replace("\n", " "))


# ---- the event log: a record starts with its date, the lines after it
# (a tab first) continue it.

RECORD = re.compile(r"^\d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\t")
ENDS = ("Security policy activated successfully", "Default driver policy activated successfully",
        "Security policy activated from config DB")


def records(path):
    try:
        text = open(path, encoding="utf-8", errors="replace").read()
    except OSError:
        return []
    out = []
    for line in text.splitlines():
        if RECORD.match(line) or not out:
            out.append(line)
        else:
            out[-1] += "\n" + line
    return out


def activation_log(path, reason):
    found = records(path)
    start = None
    for i, record in enumerate(found):
        if "Request to activate security policy" in record and record.rstrip().endswith(reason):
            start = i
    if start is None:
        sys.exit(1)
    for end in range(start + 1, len(found)):
        if any(text in found[end] for text in ENDS):
            print("\n".join(found[start:end + 1]))
            return
    sys.exit(1)


def token(tokens_hex, label):
    r = Reader(bytes.fromhex(tokens_hex))
    for _ in range(r.u32()):
        name, record = r.token()
        if name == label:
            print(record.hex())
            return
    sys.exit(1)


def psk_lookup(keys_hex, label, name):
    r = Reader(bytes.fromhex(keys_hex))
    for _ in range(r.u32()):
        on, _ = r.token()
        if on == label and r.text() == name:
            return
    sys.exit(1)


def psk_payload(token_hex, name, path=None):
    secret = open(path, "rb").read() if path else sys.stdin.buffer.read()
    if secret.endswith(b"\n"):
        secret = secret[:-1]      # the line end of a file written by an editor
    if not secret:
        sys.exit("the preshared key %s is empty" % name)
    print((bytes.fromhex(token_hex) + string(name.encode()) + string(secret)).hex())


def stdin_lines(count):
    """The first lines of standard input, without their line ends; a PIN
    that is empty or missing ends the program."""
    lines = sys.stdin.read().split("\n")[:count]
    if len(lines) < count or not all(lines):
        sys.exit("expected %d PINs on standard input, one a line" % count)
    return lines


def init_token(module, label):
    import PyKCS11  # python3-pykcs11; only this command needs it

    so_pin, user_pin = stdin_lines(2)
    lib = PyKCS11.PyKCS11Lib()
    try:
        lib.load(module)
        free = [slot for slot in lib.getSlotList(tokenPresent=True)
                if not lib.getTokenInfo(slot).flags & PyKCS11.CKF_TOKEN_INITIALIZED]
        if not free:
            sys.exit("init-token: %s has no token left to initialise" % module)
        # The label field is 32 bytes padded with blanks, as tokens show it.
        lib.initToken(free[0], so_pin, label.ljust(32)[:32])
        session = lib.openSession(free[0], PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        session.login(so_pin, PyKCS11.CKU_SO)
        session.initPin(user_pin)
        session.logout()
        session.closeSession()
    except PyKCS11.PyKCS11Error as error:
        sys.exit("init-token: %s" % error)


MASK = bytes.fromhex("5A13C7882EF1649B07D23CA5714EE916B82F936D40CA157EE3580BB49F26D16A")


def main(argv):
    commands = {
        "merge-settings": (2, merge_settings),
        "activation": (2, lambda path, reason: print(
            (string(reason.encode()) + string(open(path, "rb").read())).hex())),
        "policy-status": (1, policy_status),
        "activation-log": (2, activation_log),
        "token": (2, token),
        "psk-lookup": (3, psk_lookup),
        "psk-payload": (2, psk_payload),
        "psk-delete": (2, lambda t, name: print((bytes.fromhex(t) + string(name.encode())).hex())),
        "masked-pin": (0, lambda: print("XX%sXX" % "".join(
            "%02X" % (b ^ MASK[i % 32]) for i, b in enumerate(stdin_lines(1)[0].encode())))),
        "init-token": (2, init_token),
    }
    if len(argv) < 2 or argv[1] not in commands:
        sys.exit(__doc__)
    count, run = commands[argv[1]]
    args = argv[2:]
    if not count <= len(args) <= count + (1 if argv[1] == "psk-payload" else 0):
        sys.exit(__doc__)
    try:
        run(*args)
    except ValueError as error:
        sys.exit("%s: %s" % (argv[1], error))


if __name__ == "__main__":
    main(sys.argv)
