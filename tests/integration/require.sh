# What the tests with network namespaces, the module host and charon need.
#   require_peer_tests [PROGRAM]...   exits 77 with the reason unless root and
#                                     the programs named, /usr/bin/python3,
#                                     SoftHSM2 with PyKCS11, charon and
#                                     /dev/net/tun are here
require_skip_() { echo "skipped: needs $*"; exit 77; }
require_peer_tests() {
    local program
    [ "$(id -u)" -eq 0 ] || require_skip_ "root (network namespaces, NFQUEUE)"
    for program in ip "$@"; do
        command -v "$program" >/dev/null || require_skip_ "$program"
    done
    [ -x /usr/bin/python3 ] || require_skip_ "/usr/bin/python3"
    [ -f /usr/lib/softhsm/libsofthsm2.so ] || require_skip_ "SoftHSM2 (Debian package softhsm2)"
    # The trees' tokens are initialised through it (scripts/product_tree.py).
    /usr/bin/python3 -c 'import PyKCS11' 2>/dev/null || require_skip_ "PyKCS11 (Debian package python3-pykcs11)"
    [ -x /usr/lib/ipsec/charon ] || require_skip_ "charon (Debian packages strongswan-charon, libcharon-extra-plugins)"
    [ -c /dev/net/tun ] || require_skip_ "/dev/net/tun (charon's kernel-libipsec)"
}
