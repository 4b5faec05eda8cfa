// ESP through the packet module with the standard plug-in's kernel
// algorithms (AES-128-GCM-16 and AES-128-CBC with HMAC-SHA2-256-128), per
// core, beside OpenSSL's EVP doing the same cipher work on the same buffers
// (the crypto limit); and the packet path's SA lookup by SPI among 10, 10k
// and 100k inbound SAs.
//
// Encapsulation counts a fresh packet buffer per packet (as the capture path
// hands one over). Decapsulation opens one prepared packet again and again,
// so its inbound SA has no replay mode.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "cp/cp_plugin.h"
#include "kdev/kdev.h"
#include "ki/ki_byteorder.h"
#include "ki/ki_inject.h"
#include "pktcore/cp_kernel.h"
#include "pktcore/cp_template.h"
#include "pktcore/pktcore.h"
#include "pktcore/pktcore_dev.h"
#include "pktcore/pmodule.h"
#include "pktcore/sadb.h"
#include "stdplug/stdplug.h"

extern "C" int kmod_init(void);
extern "C" int kmod_exit(void);

namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// Little-endian record writer for SA contexts as the daemon serializes them.
struct Writer {
    Bytes b;
    Writer& u8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Writer& u16(uint16_t v) { return u8(static_cast<uint8_t>(v)).u8(static_cast<uint8_t>(v >> 8)); }
    Writer& u32(uint32_t v) { return u16(static_cast<uint16_t>(v)).u16(static_cast<uint16_t>(v >> 16)); }
    Writer& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
};

struct EspSa {
    bool inbound;
    uint32_t flags, idx, spi;  // spi as the header carries it
    uint16_t block, iv, icv;
    uint64_t cipher, integ;
};

Bytes espRequest(const EspSa& s) {
    Writer w;
    w.u8('2').u8(s.inbound ? 0 : 1);
    w.u32(s.inbound && sa_replay_mode(s.flags) != SA_REPLAY_NONE ? 64 : 0)
        .u32(s.flags | (s.inbound ? SA_KIND_IN : SA_KIND_OUT))
        .u32(s.idx)
        .u32(s.spi);
    w.u32(0).u64(0x100 + s.idx).u32(0x010200C0).u16(0);  // dpd, IKE SA, peer 192.0.2.1
    w.u32(0).u32(0).u64(0).u64(0).u8(0);                 // lifetimes, byte limits, log level
    w.u8(1).u32(5);
    for (char c : std::string("bench")) w.u8(static_cast<uint8_t>(c));
    for (int i = 0; i < 20; i++) w.u8(0);
    w.u8(0).u16(0).u32(0x020200C0).u32(0).u32(0).u32(0);  // tos, local 192.0.2.2
    if (s.inbound) {
        w.u8(1).u32(2).u32(1);
        for (int r = 0; r < 2; r++) w.u32(0).u32(0).u32(0xFFFFFFFFu).u32(0xFFFFFFFFu);
    } else {
        w.u8(0);
    }
    w.u16(s.block).u16(s.iv).u16(s.icv).u64(s.cipher).u64(s.integ);
    return w.b;
}

uint32_t wireSpi(uint32_t spi) {
    uint8_t v[4];
    ki_store_be32(v, spi);
    return ki_load_le32(v);
}

Bytes udpPacket(uint32_t total) {
    Bytes p(total);
    for (uint32_t i = 0; i < total; i++) p[i] = static_cast<uint8_t>(i * 7);
    p[0] = 0x45;
    p[1] = 0;
    ki_store_be16(&p[2], static_cast<uint16_t>(total));
    ki_store_be16(&p[4], 1);
    ki_store_be16(&p[6], 0);
    p[8] = 64;
    p[9] = 17;
    const uint8_t src[4] = {198, 51, 100, 1}, dst[4] = {198, 51, 100, 2};
    memcpy(&p[12], src, 4);
    memcpy(&p[16], dst, 4);
    ki_store_be16(&p[10], 0);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += ki_load_be16(&p[i]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ki_store_be16(&p[10], static_cast<uint16_t>(~sum));
    ki_store_be16(&p[20], 5000);
    ki_store_be16(&p[22], 5001);
    ki_store_be16(&p[24], static_cast<uint16_t>(total - 20));
    p[26] = p[27] = 0;
    return p;
}

pcap_data_t* packetBuffer(const Bytes& b) {
    pcap_data_t* s = ki_alloc_skb(static_cast<uint32_t>(64 + b.size() + 64), 1);
    ki_skb_reserve(s, 64);
    memcpy(ki_skb_put(s, static_cast<uint32_t>(b.size())), b.data(), b.size());
    ki_skb_reset_network_header(s);
    return s;
}

Bytes packetBytes(const pcap_data_t* p) {
    Bytes v(_pcap_packet_size(p));
    _pcap_copy_bits(p, 0, v.data(), static_cast<uint32_t>(v.size()));
    return v;
}

// The module and the standard plug-in loaded once for the whole run.
class World {
public:
    static World& get() {
        static World w;
        return w;
    }
    bool ok() const { return ok_; }

    // An instance of the plug-in's algorithm, or of the module's NULL cipher
    // (id CP_ALG_NULL); its handle, 0 on failure.
    uint64_t open(uint32_t id, uint32_t type, uint32_t mode, const Bytes& key) {
        CP_ALG_INFO info{};
        const uint64_t* slots = nullptr;
        if (id == CP_ALG_NULL) {
            info.Id = CP_ALG_NULL;
            info.Type = CP_TYPE_CIPHER;
            info.Mode = CP_MODE_PLAIN;
            strcpy(info.Name, "NULL");
        } else {
            auto it = algs_.find({id, type, mode});
            if (it == algs_.end()) return 0;
            info = it->second.info;
            info.Keylen = static_cast<uint32_t>(key.size());
            slots = it->second.slots.id;
        }
        CP_ATTRIBUTE a{};
        a.type = CP_ATTR_KEY;
        a.flags = CP_ATTR_FLAG_MULTICORE;
        a.value = const_cast<uint8_t*>(key.data());
        a.len = static_cast<uint16_t>(key.size());
        uint32_t t = GetTemplateSizeWithAlignment(&a, 1, 8);
        Bytes buf(std::max<size_t>(180 + t, 8 + 4 + CP_K2U_OPEN_REPLY));
        Serialize2(buf.data(), 172 + t, static_cast<uint32_t>(buf.size()) - 8);
        cp_alg_info_encode(buf.data() + 8, &info);
        for (int i = 0; slots && i < 6; i++)
            Serialize2(buf.data() + 8 + 124 + 8 * i, static_cast<uint32_t>(slots[i]),
                       static_cast<uint32_t>(slots[i] >> 32));
        uint32_t cap = t;
        if (SerializeTemplate(buf.data() + 180, &cap, &a, 1) != CP_OK) return 0;
        if (cpm_drv_process_command(CP_K2U_OPEN, buf.data()) != 1) return 0;
        uint32_t lo, hi;
        DeSerialize2(buf.data() + 10, &lo, &hi);
        return lo | static_cast<uint64_t>(hi) << 32;
    }
    void close(uint64_t handle) {
        uint8_t buf[16];
        Serialize4(buf, 8, 8, static_cast<uint32_t>(handle), static_cast<uint32_t>(handle >> 32));
        cpm_drv_process_command(CP_K2U_CLOSE, buf);
    }
    uint32_t nextIdx() { return idx_++; }

private:
    std::string root_;
    bool ok_ = false;
    uint32_t idx_ = 1;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, ALGCFG> algs_;

    World() {
        char dir[] = "/tmp/pktcore-ipsec-bench-XXXXXX";
        root_ = mkdtemp(dir);
        setenv("TOLVANE_ROOT", root_.c_str(), 1);
        ki_set_log_sink([](int, const char*, void*) {}, nullptr);
        pktcore_param_set("threads_mask", "1");
        ki_inject_start();
        if (init_module() != 0 || kmod_init() != 0) return;
        char p[4096];
        if (!kdev_device_path(STDPLUG_KERNEL_NAME, p, sizeof p)) return;
        int fd = kdev_open(p, 2);
        if (fd < 0) return;
        Bytes head(8 + CP_PLUGIN_DESC_SIZE);
        Serialize3(head.data(), 4, CP_PLUGIN_DESC_SIZE, 0);
        if (kdev_ioctl(fd, IOCTL_CP_GETPLUGINCONF, reinterpret_cast<unsigned long>(head.data())) != 0) return;
        CP_PLUGIN_DESC desc;
        cp_plugin_desc_decode(&desc, head.data() + 8);
        Bytes all(8 + CP_PLUGIN_DESC_SIZE + CP_KALG_RECORD_SIZE * desc.Algs);
        Serialize3(all.data(), 4, static_cast<uint32_t>(all.size()) - 8, 1);
        int rc = kdev_ioctl(fd, IOCTL_CP_GETPLUGINCONF, reinterpret_cast<unsigned long>(all.data()));
        kdev_close(fd);
        if (rc != 0) return;
        for (uint32_t i = 0; i < desc.Algs; i++) {
            ALGCFG rec;
            cp_kalg_record_decode(&rec, all.data() + 8 + CP_PLUGIN_DESC_SIZE + CP_KALG_RECORD_SIZE * i);
            algs_[{rec.info.Id, rec.info.Type, rec.info.Mode}] = rec;
        }
        ok_ = true;
    }
    ~World() {
        mrv_sadb_clear();
        kmod_exit();
        cleanup_module();
        ki_inject_stop();
        std::filesystem::remove_all(root_);
    }
};

enum Suite { kGcm, kCbcSha256 };

// An outbound and an inbound SA with one key set.
struct EspPair {
    in_out_context_t* out = nullptr;
    in_out_context_t* in = nullptr;
    Bytes ckey, akey;
    std::vector<uint64_t> handles;

    explicit EspPair(Suite suite) {
        World& w = World::get();
        if (!w.ok()) return;
        const bool gcm = suite == kGcm;
        ckey = randomBytes(gcm ? 20 : 16);  // GCM: key and 4-byte salt
        akey = gcm ? Bytes() : randomBytes(32);
        const uint32_t spi = wireSpi(0xBE000000u + w.nextIdx());
        EspSa s{};
        s.spi = spi;
        s.block = gcm ? 1 : 16;
        s.iv = gcm ? 8 : 16;
        s.icv = 16;
        const uint32_t integ = (gcm ? SA_INTEG_COMBINED : SA_INTEG_SEPARATE) << SA_F_INTEG_SHIFT;
        for (bool inbound : {false, true}) {
            s.inbound = inbound;
            s.idx = w.nextIdx();
            // Outbound numbers as usual; inbound without replay mode (one packet opened repeatedly).
            s.flags = SA_F_LEADER | integ | (inbound ? 0 : SA_REPLAY_32 << SA_F_REPLAY_SHIFT);
            s.cipher = gcm ? w.open(CP_ALG_AES, CP_TYPE_AEAD, CP_MODE_GCM, ckey)
                           : w.open(CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC, ckey);
            s.integ = gcm ? 0 : w.open(CP_ALG_SHA2_256, CP_TYPE_MAC, CP_MODE_HMAC, akey);
            handles.push_back(s.cipher);
            handles.push_back(s.integ);
            if (!s.cipher || (!gcm && !s.integ)) return;
            Bytes req = espRequest(s);
            if (!mrv_sadb_add_sa(req.data(), static_cast<uint32_t>(req.size()))) return;
            (inbound ? in : out) = mrv_sadb_find_sa_by_idx(s.idx);
        }
    }
    ~EspPair() {
        if (out) mrv_sa_release(&out->c);
        if (in) mrv_sa_release(&in->c);
        mrv_sadb_clear();
        for (uint64_t h : handles)
            if (h) World::get().close(h);
    }
    bool ok() const { return out && in; }
};

int transform(in_out_context_t* ctx, pcap_data_t** b, bool encap) {
    uint32_t st[2] = {0, 0};
    return encap ? ctx->c.pmodule->encapsulate(b, 0, ctx, &st[0]) : ctx->c.pmodule->decapsulate(b, 0, ctx, st);
}

// Encapsulation takes the plain packet, decapsulation one encapsulated copy of it.
void esp(benchmark::State& state, Suite suite, bool encap) {
    EspPair sa(suite);
    if (!sa.ok()) {
        state.SkipWithError("the standard plug-in's SAs could not be installed");
        return;
    }
    Bytes packet = udpPacket(static_cast<uint32_t>(state.range(0)));
    if (!encap) {
        pcap_data_t* b = packetBuffer(packet);
        int v = transform(sa.out, &b, true);
        packet = packetBytes(b);
        ki_kfree_skb(b);
        if (v != SA_V_DONE) {
            state.SkipWithError("encapsulation failed");
            return;
        }
    }
    for (auto _ : state) {
        pcap_data_t* b = packetBuffer(packet);
        int v = transform(encap ? sa.out : sa.in, &b, encap);
        ki_kfree_skb(b);
        if (v != SA_V_DONE) {
            state.SkipWithError(encap ? "encapsulation failed" : "decapsulation failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The cipher work of one ESP packet of the same size in OpenSSL's EVP on the
// same kind of buffer: the ESP payload (inner packet, padding, trailer)
// encrypted and, for CBC, a random IV and HMAC-SHA256 over header, IV and
// ciphertext.
struct EvpEsp {
    Suite suite;
    Bytes ckey = randomBytes(16), akey = randomBytes(32), salt = randomBytes(4);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* h = EVP_MAC_CTX_new(mac);
    uint64_t seq = 0;

    explicit EvpEsp(Suite s) : suite(s) {
        EVP_CipherInit_ex(c, s == kGcm ? EVP_aes_128_gcm() : EVP_aes_128_cbc(), nullptr, ckey.data(), nullptr, 1);
        if (s == kCbcSha256) EVP_CIPHER_CTX_set_padding(c, 0);
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>("SHA256"), 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(h, akey.data(), akey.size(), params);
    }
    ~EvpEsp() {
        EVP_CIPHER_CTX_free(c);
        EVP_MAC_CTX_free(h);
        EVP_MAC_free(mac);
    }
    // Buffer: 8 header + iv + payload + icv; encrypt or decrypt in place.
    bool run(uint8_t* buf, size_t payload, bool enc) {
        const size_t iv = suite == kGcm ? 8 : 16;
        uint8_t* data = buf + 8 + iv;
        int n = 0;
        ++seq;
        if (suite == kGcm) {
            uint8_t nonce[12];
            memcpy(nonce, salt.data(), 4);
            memcpy(nonce + 4, buf + 8, 8);
            if (!EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce, enc ? 1 : 0)) return false;
            if (!EVP_CipherUpdate(c, nullptr, &n, buf, 8)) return false;
            if (!EVP_CipherUpdate(c, data, &n, data, static_cast<int>(payload))) return false;
            if (!enc && !EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, data + payload)) return false;
            if (!EVP_CipherFinal_ex(c, data + payload, &n)) return false;
            return !enc || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, data + payload);
        }
        uint8_t tag[32];
        size_t tl = 0;
        if (!EVP_MAC_init(h, nullptr, 0, nullptr)) return false;
        if (!enc && (!EVP_MAC_update(h, buf, 8 + iv + payload) || !EVP_MAC_final(h, tag, &tl, sizeof tag)))
            return false;
        if (!enc && CRYPTO_memcmp(tag, data + payload, 16) != 0) return false;
        // A CBC IV must be unpredictable: a fresh random one per packet, as the plug-in makes it.
        if (enc && RAND_bytes(buf + 8, static_cast<int>(iv)) != 1) return false;
        if (!EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, buf + 8, enc ? 1 : 0)) return false;
        if (!EVP_CipherUpdate(c, data, &n, data, static_cast<int>(payload))) return false;
        if (enc) {
            if (!EVP_MAC_update(h, buf, 8 + iv + payload) || !EVP_MAC_final(h, tag, &tl, sizeof tag)) return false;
            memcpy(data + payload, tag, 16);
        }
        return true;
    }
};

void evpEsp(benchmark::State& state, Suite suite, bool enc) {
    EvpEsp e(suite);
    const size_t total = static_cast<size_t>(state.range(0));
    const size_t block = suite == kGcm ? 4 : 16, iv = suite == kGcm ? 8 : 16;
    const size_t payload = (total + 2 + block - 1) / block * block;
    Bytes buf(8 + iv + payload + 16);
    RAND_bytes(buf.data(), static_cast<int>(buf.size()));
    if (!enc && !e.run(buf.data(), payload, true)) {
        state.SkipWithError("EVP failed");
        return;
    }
    const Bytes sealed = buf;
    for (auto _ : state) {
        // Fresh copy per packet, as the module gets a fresh buffer.
        Bytes work = sealed;
        if (!e.run(work.data(), payload, enc)) {
            state.SkipWithError("EVP failed");
            break;
        }
        benchmark::DoNotOptimize(work.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Lookup of inbound SAs by SPI as the packet path does it, among n SAs
// sharing one NULL instance; every lookup hits.
void lookupBySpi(benchmark::State& state) {
    World& w = World::get();
    if (!w.ok()) {
        state.SkipWithError("module not loaded");
        return;
    }
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    uint64_t null = w.open(CP_ALG_NULL, CP_TYPE_CIPHER, CP_MODE_PLAIN, {});
    std::vector<uint32_t> spis, idxs;
    for (uint32_t i = 0; i < n; i++) {
        EspSa s{true, SA_F_LEADER, w.nextIdx(), wireSpi(0x10000000u + i * 7919u), 1, 0, 0, null, 0};
        Bytes req = espRequest(s);
        if (!mrv_sadb_add_sa(req.data(), static_cast<uint32_t>(req.size()))) {
            state.SkipWithError("install failed");
            return;
        }
        spis.push_back(s.spi);
        idxs.push_back(s.idx);
    }
    // Visit in a shuffled order so that the tree's cache footprint counts.
    std::vector<uint32_t> order(spis);
    for (size_t i = order.size(); i > 1; i--) std::swap(order[i - 1], order[(i * 2654435761u) % i]);
    const uint8_t iph[20] = {0x45};
    size_t k = 0;
    for (auto _ : state) {
        __sa_base_t* c = mrv_sadb_find_in_or_del_sa(SA_PROTO_ESP, order[k], iph, 0, 0);
        if (!c) {
            state.SkipWithError("lookup missed");
            break;
        }
        mrv_sa_release(c);
        if (++k == order.size()) k = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    mrv_sadb_clear();
    w.close(null);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int s : {64, 512, 1400}) b->Arg(s);
}

}  // namespace

BENCHMARK_CAPTURE(esp, gcm128_encap, kGcm, true)->Apply(sizes);
BENCHMARK_CAPTURE(evpEsp, gcm128_encrypt, kGcm, true)->Apply(sizes);
BENCHMARK_CAPTURE(esp, gcm128_decap, kGcm, false)->Apply(sizes);
BENCHMARK_CAPTURE(evpEsp, gcm128_decrypt, kGcm, false)->Apply(sizes);
BENCHMARK_CAPTURE(esp, cbc128_sha256_encap, kCbcSha256, true)->Apply(sizes);
BENCHMARK_CAPTURE(evpEsp, cbc128_sha256_encrypt, kCbcSha256, true)->Apply(sizes);
BENCHMARK_CAPTURE(esp, cbc128_sha256_decap, kCbcSha256, false)->Apply(sizes);
BENCHMARK_CAPTURE(evpEsp, cbc128_sha256_decrypt, kCbcSha256, false)->Apply(sizes);
BENCHMARK(lookupBySpi)->Arg(10)->Arg(10000)->Arg(100000);

BENCHMARK_MAIN();
