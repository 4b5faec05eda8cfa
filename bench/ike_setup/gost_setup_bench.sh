#!/usr/bin/env bash
# IKEv2 setups with GOST signatures and VKO beside RSA/MODP, our gateways
# at both ends, gwA initiating (charon initiates no GOST suite): one IKE SA
# with its child after another (serial_setups.sh), in one run.
#   gost     examples/gost-gateway-to-gateway as gost_test.sh --example
#            brings it up: VKO GOST R 34.10-2012 (256), GOST28147.89-CBC
#            with GOST3411.2012.256, GOST R 34.10-2012 signatures with the
#            keys in the CSP's containers, GOST ESP;
#   rsa      the gateway topology's pair with RSA-2048 certificates on
#            SoftHSM2 tokens, MODP_2048, AES-CBC-K128 with SHA2_256, ESP
#            AES-CBC-K256 with SHA2_256-HMAC-H128.
# setup_bench.py measures our responder under many charon initiators at
# once; these are one initiator's setups, each waiting for the last.
#   bench/ike_setup/gost_setup_bench.sh [--build DIR] [--setups N]
# Needs root and what gost_test.sh needs (the GOST plug-ins, the GOST
# engine for OpenSSL, pkcs11-tool, SoftHSM2, tshark).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
here=$top/bench/ike_setup
build=$top/build/default
export SERIAL_SETUPS=50
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift ;;
        --setups) SERIAL_SETUPS=$2; shift ;;
        *) echo "usage: $0 [--build DIR] [--setups N]" >&2; exit 2 ;;
    esac
    shift
done
bin=$(cd "$build/bin" && pwd)

work=$(mktemp -d /tmp/gost-setup-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
if serial_label=gost bash "$top/tests/integration/gateway/gost_test.sh" --example \
    --then "$here/serial_setups.sh" "$bin" >"$work/gost.log" 2>&1; then
    echo "gost     $(sed -n 's/^setups gost: //p' "$work/gost.log")"
else
    echo "gost     failed:"
    tail -n 30 "$work/gost.log"
fi

# shellcheck source=../../tests/integration/gateway/topology.sh
. "$top/tests/integration/gateway/topology.sh"
trap 'topo_down; rm -rf "$work"' EXIT
topo_up
topo_pki
topo_ike_settings 2 >"$work/ike.settings"
for gw in gwA gwB; do
    topo_policy $gw a_rsa AES-CBC-K256 SHA2_256-HMAC-H128 >"$work/$gw.lsp"
done
topo_start_pair "$work/ike.settings"
for _ in $(seq 30); do ip netns exec "$ns_hostA" ping -c 1 -W 1 "$addr_hostB" >/dev/null 2>&1 && break; done
serial_label=rsa
# shellcheck source=serial_setups.sh
echo "rsa      $(. "$here/serial_setups.sh" | sed -n 's/^setups rsa: //p')"
