#!/usr/bin/python3
"""The management server of the transport benchmark: answers every request
after DELAY seconds with a small policy and a Policy-Id, many at once (one
thread per connection). Writes its port to DIR/port once it accepts."""
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR, DELAY = sys.argv[1], float(sys.argv[2])


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length:
            self.rfile.read(length)
        time.sleep(DELAY)  # the server's own work, which the benchmark measures against
        body = b"<policy/>"
        self.send_response(200)
        self.send_header("Policy-Id", "0A1B")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 512


server = Server(("127.0.0.1", 0), Handler)
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
server.serve_forever()
