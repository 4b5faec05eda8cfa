#!/usr/bin/python3
"""Raw clients of a gateway's command bridge (run in its network namespace).

  bridge_clients.py hold ROOT     receive sessions (hello command 1), one after
                                  the other, until one is not answered with
                                  code 0 within 10 s; prints "HELD n" and keeps
                                  them open until standard input ends
  bridge_clients.py hello ROOT    one connection and its hello (command 0);
                                  prints "ANSWERED" once answered with code 0,
                                  "REFUSED" when the daemon closes it first,
                                  "NO ANSWER" after 60 s of neither

ROOT is the gateway's product tree: the bridge's abstract name lies under it.
"""
import socket
import struct
import sys


def hello(kind):
    def text(s):
        b = s.encode()
        return struct.pack("<I", len(b)) + b
    payload = text("1.0") + struct.pack("<i", kind) + text("bridge test") + text(sys.argv[0]) + text("1") + text("root")
    return struct.pack("<IiI", 0, kind, len(payload)) + payload


def response(sock, seconds):
    """"ANSWERED" when the next response is code 0 with an empty reply,
    "REFUSED" when the connection ends first, "NO ANSWER" otherwise."""
    sock.settimeout(seconds)
    data = b""
    try:
        while len(data) < 8:
            part = sock.recv(8 - len(data))
            if not part:
                return "REFUSED"
            data += part
    except socket.timeout:
        return "NO ANSWER"
    except OSError:
        return "REFUSED"
    return "ANSWERED" if struct.unpack("<iI", data) == (0, 0) else "NO ANSWER"


def connect(root, kind):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect("\0" + root + "/var/run/tolvane/tunneld_sessions_socket")
    sock.sendall(hello(kind))
    return sock


def main():
    action, root = sys.argv[1], sys.argv[2]
    if action == "hold":
        held = []
        while True:
            sock = connect(root, 1)
            if response(sock, 10) != "ANSWERED":
                sock.close()
                break
            held.append(sock)
        print("HELD %d" % len(held), flush=True)
        sys.stdin.read()
        return 0
    sock = connect(root, 0)
    print(response(sock, 60), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
