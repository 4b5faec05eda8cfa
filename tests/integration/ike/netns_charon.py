#!/usr/bin/python3
"""strongSwan's charon as an IKE peer in a network namespace of its own.

Each peer gets a private directory with its strongswan.conf, swanctl.conf,
log and VICI socket; charon runs with /run bind-mounted onto that directory
(a private mount namespace), so several peers and the host's own charon
never meet. Later tests grow this into a library (veth links, captures).

  netns_charon.py start DIR NS --remote ADDR --remote-port PORT --version 1|2
  netns_charon.py initiate DIR
  netns_charon.py stop DIR
"""
import argparse
import os
import signal
import subprocess
import sys
import time

CHARON = "/usr/lib/ipsec/charon"


def conf(d, a):
    with open(os.path.join(d, "strongswan.conf"), "w") as f:
        f.write(f"""charon {{
  port = 500
  port_nat_t = 4500
  install_routes = no
  install_virtual_ip = no
  send_vendor_id = yes
  retransmit_tries = 3
  load = random nonce openssl pem pkcs1 x509 pubkey kernel-netlink socket-default vici
  plugins {{
    vici {{
      socket = unix://{d}/charon.vici
    }}
  }}
  filelog {{
    log {{
      path = {d}/charon.log
      default = 1
      ike = 2
    }}
  }}
}}
""")
    with open(os.path.join(d, "swanctl.conf"), "w") as f:
        f.write(f"""connections {{
  t {{
    version = {a.version}
    aggressive = no
    fragmentation = yes
    local_addrs = 127.0.0.1
    remote_addrs = {a.remote}
    remote_port = {a.remote_port}
    proposals = aes128-sha256-modp2048,aes256-sha1-ecp256
    local {{
      auth = psk
      id = initiator@kormine.test
    }}
    remote {{
      auth = psk
      id = responder@kormine.test
    }}
    children {{
      c {{
        esp_proposals = aes128-sha256
      }}
    }}
  }}
}}
secrets {{
  ike-t {{
    secret = "test-only-secret"
  }}
}}
""")


def swanctl(d, *args):
    return subprocess.run(["swanctl", *args, "--uri", f"unix://{d}/charon.vici"], capture_output=True, text=True,
                          timeout=30)


def start(a):
    d = os.path.abspath(a.dir)
    os.makedirs(os.path.join(d, "run"), exist_ok=True)
    conf(d, a)
    env = dict(os.environ, STRONGSWAN_CONF=os.path.join(d, "strongswan.conf"))
    log = open(os.path.join(d, "charon.out"), "w")
    p = subprocess.Popen(["ip", "netns", "exec", a.ns, "unshare", "-m", "sh", "-c",
                          f"mount --make-rprivate / && mount --bind '{d}/run' /run && exec {CHARON}"],
                         env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    with open(os.path.join(d, "pid"), "w") as f:
        f.write(str(p.pid))
    deadline = time.time() + 30
    while time.time() < deadline:
        if p.poll() is not None:
            sys.exit("charon exited: " + open(os.path.join(d, "charon.out")).read())
        if os.path.exists(os.path.join(d, "charon.vici")) and swanctl(d, "--stats").returncode == 0:
            break
        time.sleep(0.05)  # polling for the socket, with the deadline above
    else:
        sys.exit("charon did not open its VICI socket")
    r = swanctl(d, "--load-all", "--file", os.path.join(d, "swanctl.conf"))
    if r.returncode != 0:
        sys.exit("swanctl --load-all: " + r.stdout + r.stderr)


def initiate(a):
    d = os.path.abspath(a.dir)
    # Do not wait: the peer under test does not answer.
    r = swanctl(d, "--initiate", "--ike", "t", "--timeout", "-1")
    if r.returncode != 0:
        sys.exit("swanctl --initiate: " + r.stdout + r.stderr)


def stop(a):
    d = os.path.abspath(a.dir)
    try:
        pid = int(open(os.path.join(d, "pid")).read())
        os.killpg(pid, signal.SIGTERM)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                os.killpg(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.05)
        else:
            os.killpg(pid, signal.SIGKILL)
    except (FileNotFoundError, ProcessLookupError, ValueError):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["start", "initiate", "stop"])
    ap.add_argument("dir")
    ap.add_argument("ns", nargs="?")
    ap.add_argument("--remote", default="127.0.0.1")
    ap.add_argument("--remote-port", type=int, default=500)
    ap.add_argument("--version", type=int, default=2)
    a = ap.parse_args()
    {"start": start, "initiate": initiate, "stop": stop}[a.command](a)


if __name__ == "__main__":
    main()
