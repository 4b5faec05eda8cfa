#!/usr/bin/python3
"""A scripted HTTP server for the relay's HTTP transport tests.

Each request is recorded as one line of DIR/requests before it is answered:
the method, the target in hex, the headers in order as hex(name)=hex(value)
separated by spaces, and the body in hex, separated by tabs. The answer is
read from DIR/answer at that moment: a first line "STATUS DELAY", the raw
header lines, and a last line "BODY HEX". The listening port is written to
DIR/port once the socket accepts.
"""
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = sys.argv[1]
BIND = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
LOCK = threading.Lock()
STOP = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length else b""
        headers = " ".join(
            k.encode("latin-1").hex() + "=" + v.encode("latin-1").hex() for k, v in self.headers.items()
        )
        record = "\t".join([self.command, self.path.encode("latin-1").hex(), headers, body.hex()])
        with open(os.path.join(DIR, "answer"), encoding="latin-1") as f:
            text = f.read().split("\n")
        status, delay = text[0].split()
        lines = [l for l in text[1:] if l and not l.startswith("BODY ")]
        payload = b"".join(bytes.fromhex(l[5:]) for l in text if l.startswith("BODY "))
        with LOCK, open(os.path.join(DIR, "requests"), "a") as f:
            f.write(record + "\n")
        if float(delay) > 0:
            STOP.wait(float(delay))
        head = "HTTP/1.1 %s Scripted\r\n" % status
        for line in lines:
            head += line + "\r\n"
        if not any(l.lower().startswith("content-length:") for l in lines):
            head += "Content-Length: %d\r\n" % len(payload)
        try:
            self.wfile.write(head.encode("latin-1") + b"\r\n" + payload)
            self.wfile.flush()
        except OSError:
            pass

    do_GET = do_any
    do_PUT = do_any
    do_POST = do_any


server = ThreadingHTTPServer((BIND, 0), Handler)
server.daemon_threads = True
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
try:
    server.serve_forever()
finally:
    STOP.set()
