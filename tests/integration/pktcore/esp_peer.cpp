// A stand-in for the daemon in front of one packet module host: loads a
// static ESP tunnel pair between this host and its peer, the interface table
// and a filter whose bundle is that pair, all through the module's device
// (the one under TOLVANE_ROOT), then keeps the link open until its standard
// input ends.
//   pktcore_esp_peer --iface NAME --local A --peer B --spi-out X --spi-in Y
//                    --key-out HEX --key-in HEX [--alg aes-gcm|gost]
//                    [--plugin FILE] [--udp PORT]
//                    [--ipcomp deflate|lzs --cpi-out X --cpi-in Y]
// With --udp the ESP goes inside UDP (RFC 3948) between that port on both hosts.
// With --ipcomp an IPComp pair (RFC 3173) under the given CPIs compresses
// inside the ESP, with the module's own compressor; the bundle is IPComp
// then ESP both ways, as the daemon loads it.
// Prints "READY" once everything is loaded (and "SA out=N in=N", the SAs'
// traffic in bytes, when asked "stats", with IPComp also "IPCOMP packets=N
// before=N after=N taken=N": packets compressed, their payload bytes
// before and after, bytes of the compressed datagrams taken in), "BYE" at the end;
// a failure prints "FAILED <what>" and exits 1.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cp/cryptofront.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_link.h"
#include "prodinfo.h"

namespace {

void cp_log(const char*, int, int, const char*) {}

// The SA context's flags word as the module reads it (its sadb.h).
enum : uint32_t {
    SA_KIND_IN = 0,
    SA_KIND_OUT = 1,
    SA_F_UDP_SHIFT = 2,  // ESP-in-UDP header length
    SA_F_TUNNEL = 1u << 9,
    SA_F_MAY_BE_ABSENT = 1u << 11,  // IPComp: a packet that would not shrink goes without it
    SA_F_LEADER = 1u << 12,
    SA_F_OPTIONAL = 1u << 13,  // IPComp inside a tunnel
    SA_F_PARALLEL = 1u << 14,
    SA_F_REPLAY_SHIFT = 28,
    SA_F_INTEG_SHIFT = 30,
    SA_REPLAY_32 = 1,
    SA_INTEG_COMBINED = 1,
    SA_INTEG_SEPARATE = 2,
};

struct Options {
    std::string iface, alg = "aes-gcm", plugin, ipcomp;
    uint32_t local = 0, peer = 0, spi_out = 0, spi_in = 0, udp = 0, cpi_out = 0, cpi_in = 0;
    std::string key_out, key_in;  // raw bytes
};

// One algorithm's instance and the ESP context fields that go with it.
struct Alg {
    CP_ALG_INFO request;
    uint16_t iv, block, icv;
    uint32_t integ;     // SA_INTEG_*
    bool separate_mac;  // integrity by its own instance, keyed after the cipher key
    CP_ALG_INFO mac;
    size_t cipher_key;  // bytes of the key material for the cipher
};

CP_ALG_INFO request(uint32_t id, uint32_t type, uint32_t mode, uint32_t keylen) {
    CP_ALG_INFO r;
    memset(&r, 0, sizeof r);
    r.Id = id;
    r.Type = type;
    r.Mode = mode;
    r.Keylen = r.KeylenMin = r.KeylenMax = keylen;
    r.Flags = CP_FLAG_KERNEL;
    return r;
}

bool algorithm(const std::string& name, Alg* a) {
    if (name == "aes-gcm") {
        // AES-128-GCM with a 16-byte ICV (RFC 4106): 16 key bytes and a 4-byte salt.
        *a = {request(CP_ALG_AES, CP_TYPE_AEAD, CP_MODE_GCM, 16), 8, 1, 16, SA_INTEG_COMBINED, false, {}, 20};
        a->request.Noncelen = 4;
        return true;
    }
    if (name == "gost") {
        // GOST 28147-89 in counter mode with key diversification (the
        // multicore form) and a 4-byte IMIT: 32 cipher key bytes, then 32 for
        // the IMIT. Its IV area is 16 bytes: the diversification state, the
        // IV, 4 zero bytes.
        *a = {request(65, CP_TYPE_CIPHER, CP_MODE_CTR, 32), 16, 1, 4, SA_INTEG_SEPARATE, true,
              request(64, CP_TYPE_MAC, CP_MODE_IMIT, 32),   32};
        return true;
    }
    return false;
}

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        in_addr a{};
        if (k == "--iface")
            o->iface = v;
        else if (k == "--alg")
            o->alg = v;
        else if (k == "--plugin")
            o->plugin = v;
        else if ((k == "--local" || k == "--peer") && inet_pton(AF_INET, v.c_str(), &a) == 1)
            (k == "--local" ? o->local : o->peer) = ntohl(a.s_addr);
        else if (k == "--udp")
            o->udp = static_cast<uint32_t>(std::stoul(v));
        else if (k == "--ipcomp")
            o->ipcomp = v;
        else if (k == "--cpi-out" || k == "--cpi-in")
            (k == "--cpi-out" ? o->cpi_out : o->cpi_in) = static_cast<uint32_t>(std::stoul(v, nullptr, 0));
        else if (k == "--spi-out" || k == "--spi-in")
            (k == "--spi-out" ? o->spi_out : o->spi_in) = static_cast<uint32_t>(std::stoul(v, nullptr, 0));
        else if (k == "--key-out" || k == "--key-in")
            (k == "--key-out" ? o->key_out : o->key_in) = unhex(v);
        else
            return false;
    }
    return !o->iface.empty() && o->local && o->peer && o->spi_out && o->spi_in && !o->key_out.empty() &&
           !o->key_in.empty() && (o->ipcomp.empty() || (o->cpi_out && o->cpi_in));
}

int fail(const std::string& what) {
    std::cout << "FAILED " << what << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        std::cerr << "usage: pktcore_esp_peer --iface NAME --local A --peer B --spi-out X --spi-in Y --key-out HEX"
                     " --key-in HEX [--alg aes-gcm|gost] [--plugin FILE] [--udp PORT]"
                     " [--ipcomp deflate|lzs --cpi-out X --cpi-in Y]\n";
        return 2;
    }
    Alg alg;
    if (!algorithm(o.alg, &alg)) return fail("unknown algorithm " + o.alg);
    const size_t want = alg.cipher_key + (alg.separate_mac ? alg.mac.Keylen : 0);
    if (o.key_out.size() != want || o.key_in.size() != want) return fail("keys of " + std::to_string(want) + " bytes");
    if (!o.ipcomp.empty() && o.ipcomp != "deflate" && o.ipcomp != "lzs") return fail("unknown compression " + o.ipcomp);

    // The crypto provider keeps its plug-in registry there.
    const std::string etc = systemEtcDir();
    for (size_t at = etc.find('/', 1); at != std::string::npos; at = etc.find('/', at + 1))
        mkdir(etc.substr(0, at).c_str(), 0755);
    mkdir(etc.c_str(), 0755);
    static const char zero = 0;
    if (CP_Init(&zero, 1, cp_log) != CP_OK) return fail("crypto provider");
    if (!o.plugin.empty() && CP_Conf_InstallPlugin(o.plugin.c_str(), nullptr, nullptr) != CP_OK)
        return fail("plug-in " + o.plugin);
    MRV_STATUS status = MRV_FAILED;
    if (!mrv_kern_init(kapi_app_messages_lost, &status)) return fail("kernel link " + std::to_string(status));

    // The interface to the peer, captured, with this host's address.
    const uint32_t local_net = htonl(o.local);
    const niid_k_t table[] = {{1, &local_net, o.iface.c_str(), 0}};
    if (!niid_update(table, 1)) return fail("interface table");
    if (o.udp && !mrv_sadb_set_esp_udp_local_port(htons(static_cast<uint16_t>(o.udp)))) return fail("ESP-in-UDP port");

    // Everything between the two hosts, both ways: the peer's ranges first.
    const uint32_t all = 0xFFFFFFFF;
    const kern_sel_range_t ranges[] = {{o.peer, 0, o.peer, all}, {o.local, 0, o.local, all}};
    const kern_sel_block_t sel = {1, 2, ranges};

    std::vector<CP_HANDLE> opened;
    auto open = [&](CP_ALG_INFO r, const std::string& key) -> uint64_t {
        CP_HANDLE h = nullptr;
        if (cp_vpn_app_open_s(&r, key.data(), static_cast<uint32_t>(key.size()), CP_VPN_APP_MULTICORE, &h) != CP_OK ||
            h == nullptr)
            return 0;
        opened.push_back(h);
        return static_cast<CP_ALG_INSTANCE*>(h)->khandle;
    };
    const uint32_t out_idx = 1, in_idx = 2;
    for (bool out : {true, false}) {
        const std::string& key = out ? o.key_out : o.key_in;
        kern_sa_context_t c{};
        c.flags = (out ? SA_KIND_OUT : SA_KIND_IN) | SA_F_LEADER | SA_F_TUNNEL | SA_F_PARALLEL |
                  (SA_REPLAY_32 << SA_F_REPLAY_SHIFT) | (alg.integ << SA_F_INTEG_SHIFT);
        c.proto = 50;
        c.sa_idx = out ? out_idx : in_idx;
        // The SPI and addresses as they stand in the packet; the selectors are plain numbers.
        c.spi = htonl(out ? o.spi_out : o.spi_in);
        c.selector = out ? nullptr : &sel;
        c.rule_text = "esp-static";
        c.local_addr = htonl(o.local);
        c.remote_addr = htonl(o.peer);
        if (o.udp) {
            c.flags |= 8u << SA_F_UDP_SHIFT;
            c.local_port = c.remote_port = htons(static_cast<uint16_t>(o.udp));
        }
        c.ike_saref = c.dpd_saref = 0x5A;
        c.block_len = alg.block;
        c.iv_len = alg.iv;
        c.icv_len = alg.icv;
        c.replay_window = 32;
        c.cipher_handle = open(alg.request, key.substr(0, alg.cipher_key));
        if (alg.separate_mac) c.auth_handle = open(alg.mac, key.substr(alg.cipher_key));
        if (!c.cipher_handle || (alg.separate_mac && !c.auth_handle))
            return fail(std::string("instances of the ") + (out ? "outbound" : "inbound") + " SA");
        if (!mrv_sadb_add_sa(&c)) return fail(std::string(out ? "outbound" : "inbound") + " SA");
    }
    // IPComp in front of the ESP: its own pair, outside the ESP's IKE record,
    // the leader of its group both ways; neither is the tunnel, it sits inside one.
    const uint32_t comp_out_idx = 3, comp_in_idx = 4;
    if (!o.ipcomp.empty()) {
        CP_ALG_INFO r = request(o.ipcomp == "lzs" ? CP_ALG_LZS : CP_ALG_DEFLATE, CP_TYPE_COMPRESSION, CP_MODE_PLAIN, 0);
        for (bool out : {true, false}) {
            kern_sa_context_t c{};
            c.flags =
                (out ? SA_KIND_OUT : SA_KIND_IN) | SA_F_MAY_BE_ABSENT | SA_F_LEADER | SA_F_OPTIONAL | SA_F_PARALLEL;
            c.proto = 108;
            c.sa_idx = out ? comp_out_idx : comp_in_idx;
            c.spi = htons(static_cast<uint16_t>(out ? o.cpi_out : o.cpi_in));
            c.selector = out ? nullptr : &sel;
            c.rule_text = "esp-static";
            c.local_addr = htonl(o.local);
            c.remote_addr = htonl(o.peer);
            c.ike_saref = 0x5A;
            c.block_len = 1;
            c.comp_handle = open(r, "");
            if (!c.comp_handle) return fail(std::string("compressor of the ") + (out ? "outbound" : "inbound") + " SA");
            if (!mrv_sadb_add_sa(&c)) return fail(std::string(out ? "outbound" : "inbound") + " IPComp SA");
        }
    }
    // The kernel SAs hold their own references to the instances.
    for (CP_HANDLE h : opened) cp_vpn_app_close(h);

    // Traffic between the hosts goes through the pair; nothing else of theirs passes.
    const uint64_t cookie = 0xE5B0;
    kern_sfilter_t f = {{static_cast<uint32_t>(cookie), 0},
                        0,
                        3 /* apply, else drop */,
                        0,
                        sel,
                        0,
                        nullptr,
                        "esp-static",
                        10,
                        0,
                        nullptr};
    if (filtw_push_static_filter(&f, 1, false) != &f) return fail("filter");
    const uint32_t outs[] = {comp_out_idx, out_idx}, ins[] = {comp_in_idx, in_idx};
    const bool comp = !o.ipcomp.empty();
    const kern_bundle_t bundle = {comp ? 2u : 1u, comp ? outs : &out_idx, comp ? ins : &in_idx, sel, 0};
    if (!filtw_sfilt_push_bundle(cookie, &bundle, true)) return fail("bundle");
    filtw_activate_tmp_filters();
    std::cout << "READY" << std::endl;

    for (std::string line; std::getline(std::cin, line);) {
        if (line != "stats") continue;
        uint8_t in[MRV_IN_SA_STAT_SIZE], out[MRV_OUT_SA_STAT_SIZE];
        if (!mrv_out_sa_stat_get(out_idx, out) || !mrv_in_sa_stat_get(in_idx, in)) {
            std::cout << "SA none" << std::endl;
            continue;
        }
        // Each answer ends with the SA's traffic in bytes (the outbound one then its path MTU).
        uint64_t sent = 0, taken = 0;
        memcpy(&sent, out + MRV_OUT_SA_STAT_SIZE - 12, 8);
        memcpy(&taken, in + MRV_IN_SA_STAT_SIZE - 8, 8);
        std::cout << "SA out=" << sent << " in=" << taken << std::endl;
        if (!comp) continue;
        if (!mrv_out_sa_stat_get(comp_out_idx, out) || !mrv_in_sa_stat_get(comp_in_idx, in)) {
            std::cout << "IPCOMP none" << std::endl;
            continue;
        }
        // The outbound counters 3 to 5: packets compressed, payload bytes
        // before and after; the inbound counter 7: bytes of the compressed
        // datagrams taken in.
        uint64_t n[4];
        for (int k = 0; k < 3; k++) memcpy(&n[k], out + 8 * (3 + k), 8);
        memcpy(&n[3], in + 8 * 7, 8);
        std::cout << "IPCOMP packets=" << n[0] << " before=" << n[1] << " after=" << n[2] << " taken=" << n[3]
                  << std::endl;
    }
    (void)mrv_sadb_clear();  // refused only without the module channel
    mrv_kern_fini();
    CP_Finit();
    std::cout << "BYE" << std::endl;
    return 0;
}
