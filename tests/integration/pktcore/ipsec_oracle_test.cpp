// ESP and AH of the packet module with the standard plug-in's kernel
// algorithms, against independent implementations: scapy's IPsec layer
// builds the same packets with the same keys, IVs and numbers and opens
// ours, we open its packets, and tshark decrypts ours with the keys given.
// The provider's HMAC over the plug-in's hashes gives the RFC 2202 and
// RFC 4231 answers.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cp/cp_plugin.h"
#include "hexcodec.h"
#include "kt/support.h"
#include "pktcore/ipsec.h"
#include "sa_fixture.h"
#include "stdplug/stdplug.h"

extern "C" int kmod_init(void);
extern "C" int kmod_exit(void);

namespace pt {
Held* g_held;
}

using namespace st;

namespace {

const char* const kPython = "/usr/bin/python3";

std::string hex(const Bytes& b) { return hexcodec::encode(b.data(), b.size(), hexcodec::Case::Lower); }
Bytes unhex(const std::string& s) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(hexcodec::decode(s, out)) << s.substr(0, 80);
    return out;
}
Bytes randomBytes(size_t n) {
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

using AlgKey = std::tuple<uint32_t, uint32_t, uint32_t>;

class Oracle : public SadbModule {
protected:
    std::map<AlgKey, ALGCFG> algs;
    std::vector<in_out_context_t*> held;
    bool plugin = false;

    void SetUp() override {
        SadbModule::SetUp();
        ASSERT_EQ(kmod_init(), 0);
        plugin = true;
        char p[4096];
        ASSERT_TRUE(kdev_device_path(STDPLUG_KERNEL_NAME, p, sizeof p));
        int fd = kdev_open(p, 2);
        ASSERT_GE(fd, 0);
        Bytes head(8 + CP_PLUGIN_DESC_SIZE);
        Serialize3(head.data(), 4, CP_PLUGIN_DESC_SIZE, 0);
        ASSERT_EQ(kdev_ioctl(fd, IOCTL_CP_GETPLUGINCONF, reinterpret_cast<unsigned long>(head.data())), 0);
        CP_PLUGIN_DESC desc;
        cp_plugin_desc_decode(&desc, head.data() + 8);
        Bytes all(8 + CP_PLUGIN_DESC_SIZE + CP_KALG_RECORD_SIZE * desc.Algs);
        Serialize3(all.data(), 4, static_cast<uint32_t>(all.size()) - 8, 1);
        ASSERT_EQ(kdev_ioctl(fd, IOCTL_CP_GETPLUGINCONF, reinterpret_cast<unsigned long>(all.data())), 0);
        kdev_close(fd);
        for (uint32_t i = 0; i < desc.Algs; i++) {
            ALGCFG rec;
            cp_kalg_record_decode(&rec, all.data() + 8 + CP_PLUGIN_DESC_SIZE + CP_KALG_RECORD_SIZE * i);
            algs[{rec.info.Id, rec.info.Type, rec.info.Mode}] = rec;
        }
    }
    void TearDown() override {
        for (auto* c : held) mrv_sa_release(&c->c);
        held.clear();
        SadbModule::TearDown();  // the module closes what is still open
        if (plugin) {
            EXPECT_EQ(kmod_exit(), 0);
        }
    }
    uint64_t open(uint32_t id, uint32_t type, uint32_t mode, const Bytes& key) {
        if (id == CP_ALG_NULL) return openBuiltin(CP_ALG_NULL);
        auto it = algs.find({id, type, mode});
        EXPECT_NE(it, algs.end()) << id << "/" << type << "/" << mode;
        if (it == algs.end()) return 0;
        CP_ALG_INFO info = it->second.info;
        info.Keylen = static_cast<uint32_t>(key.size());
        return openInstance(info, it->second.slots.id, key, true);
    }
    std::pair<in_out_context_t*, in_out_context_t*> install2(SaSpec o, SaSpec i) {
        o.inbound = false;
        i.inbound = true;
        EXPECT_EQ(install(o), 0);
        EXPECT_EQ(install(i), 0);
        auto p = std::make_pair(mrv_sadb_find_sa_by_idx(o.idx), mrv_sadb_find_sa_by_idx(i.idx));
        EXPECT_TRUE(p.first && p.second);
        held.push_back(p.first);
        held.push_back(p.second);
        return p;
    }
    static int run(in_out_context_t* ctx, Bytes* packet, bool encap) {
        pcap_data_t* b = packetBuffer(*packet, 64, 64);
        uint32_t st[2] = {0, 0};
        int v = encap ? ctx->c.pmodule->encapsulate(&b, 0, ctx, &st[0]) : ctx->c.pmodule->decapsulate(&b, 0, ctx, st);
        *packet = packetBytes(b);
        ki_kfree_skb(b);
        return v;
    }
    static std::vector<std::string> scapy(const std::string& ops) {
        auto r = kt::run({kPython, std::string(KORMINE_ORACLE_DIR) + "/ipsec_oracle.py"}, ops);
        EXPECT_EQ(r.status, 0) << r.output;
        std::vector<std::string> lines;
        std::istringstream in(r.output);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    static bool haveScapy() { return kt::run({kPython, "-c", "import scapy.layers.ipsec, cryptography"}).status == 0; }
};

#define REQUIRE_ORACLES()                                                                             \
    do {                                                                                              \
        if (!haveScapy()) GTEST_SKIP() << "python3-scapy and python3-cryptography are not installed"; \
        KT_REQUIRE_PROGRAM("tshark");                                                                 \
    } while (0)

Bytes udpPacket(uint32_t total, uint32_t seed) {
    Bytes p = pt::ipPacket(total, 17);
    ki_store_be16(&p[20], static_cast<uint16_t>(1000 + seed));
    ki_store_be16(&p[22], 5001);
    ki_store_be16(&p[24], static_cast<uint16_t>(total - 20));
    p[26] = p[27] = 0;  // no UDP checksum: scapy would fill one in
    return p;
}

std::string frames(const std::vector<Bytes>& ip) {
    std::vector<Bytes> eth;
    for (const auto& p : ip) {
        Bytes f(14, 0);
        f[12] = 0x08;
        f.insert(f.end(), p.begin(), p.end());
        eth.push_back(f);
    }
    std::string file = kt::testRoot() + "/ipsec.pcap";
    pt::writePcap(file, eth);
    return file;
}

struct EspCase {
    const char* what;
    uint32_t cid, ctype, cmode;
    size_t ckey;  // with the salt of counter and combined modes
    uint16_t iv, block, icv;
    uint32_t integ;  // SA_INTEG_*
    uint32_t aid, amode;
    size_t akey;
    const char *scapy_crypt, *scapy_auth;    // scapy_crypt none: scapy cannot build it
    const char *tshark_crypt, *tshark_auth;  // none: tshark does not know it
};

const EspCase kEsp[] = {
    {"AES-128-CBC/HMAC-SHA1-96", CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC, 16, 16, 16, 12, SA_INTEG_SEPARATE,
     CP_ALG_SHA1, CP_MODE_HMAC, 20, "AES-CBC", "HMAC-SHA1-96", "AES-CBC [RFC3602]", "HMAC-SHA-1-96 [RFC2404]"},
    {"AES-256-CBC/HMAC-SHA2-256-128", CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC, 32, 16, 16, 16, SA_INTEG_SEPARATE,
     CP_ALG_SHA2_256, CP_MODE_HMAC, 32, "AES-CBC", "SHA2-256-128", "AES-CBC [RFC3602]", "HMAC-SHA-256-128 [RFC4868]"},
    {"AES-128-CBC/HMAC-SHA2-384-192", CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC, 16, 16, 16, 24, SA_INTEG_SEPARATE,
     CP_ALG_SHA2_384, CP_MODE_HMAC, 48, "AES-CBC", "SHA2-384-192", "AES-CBC [RFC3602]", "HMAC-SHA-384-192 [RFC4868]"},
    {"AES-192-CBC/HMAC-SHA2-512-256", CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC, 24, 16, 16, 32, SA_INTEG_SEPARATE,
     CP_ALG_SHA2_512, CP_MODE_HMAC, 64, "AES-CBC", "SHA2-512-256", "AES-CBC [RFC3602]", "HMAC-SHA-512-256 [RFC4868]"},
    {"3DES/HMAC-MD5-96", CP_ALG_DES3, CP_TYPE_CIPHER, CP_MODE_CBC, 24, 8, 8, 12, SA_INTEG_SEPARATE, CP_ALG_MD5,
     CP_MODE_HMAC, 16, "3DES", "HMAC-MD5-96", "TripleDES-CBC [RFC2451]", "HMAC-MD5-96 [RFC2403]"},
    {"AES-128-CTR/HMAC-SHA1-96", CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CTR, 20, 8, 1, 12, SA_INTEG_SEPARATE, CP_ALG_SHA1,
     CP_MODE_HMAC, 20, "AES-CTR", "HMAC-SHA1-96", "AES-CTR [RFC3686]", "HMAC-SHA-1-96 [RFC2404]"},
    {"AES-128-CBC/AES-CMAC-96", CP_ALG_AES, CP_TYPE_CIPHER, CP_MODE_CBC, 16, 16, 16, 12, SA_INTEG_SEPARATE, CP_ALG_AES,
     CP_MODE_CMAC, 16, "AES-CBC", "AES-CMAC-96", nullptr, nullptr},
    {"AES-128-GCM-16", CP_ALG_AES, CP_TYPE_AEAD, CP_MODE_GCM, 20, 8, 1, 16, SA_INTEG_COMBINED, 0, 0, 0, "AES-GCM",
     nullptr, "AES-GCM with 16 octet ICV [RFC4106]", "NULL"},
    // scapy's combined modes always append a 16-byte ICV: the shorter ones are left to tshark.
    {"AES-256-GCM-8", CP_ALG_AES, CP_TYPE_AEAD, CP_MODE_GCM, 36, 8, 1, 8, SA_INTEG_COMBINED, 0, 0, 0, nullptr, nullptr,
     "AES-GCM with 8 octet ICV [RFC4106]", "NULL"},
    {"AES-128-GCM-12", CP_ALG_AES, CP_TYPE_AEAD, CP_MODE_GCM, 20, 8, 1, 12, SA_INTEG_COMBINED, 0, 0, 0, nullptr,
     nullptr, "AES-GCM with 12 octet ICV [RFC4106]", "NULL"},
    {"AES-128-CCM-16", CP_ALG_AES, CP_TYPE_AEAD, CP_MODE_CCM, 19, 8, 1, 16, SA_INTEG_COMBINED, 0, 0, 0, "AES-CCM",
     nullptr, nullptr, nullptr},
    {"NULL/HMAC-SHA2-256-128", CP_ALG_NULL, CP_TYPE_CIPHER, CP_MODE_PLAIN, 0, 0, 1, 16, SA_INTEG_SEPARATE,
     CP_ALG_SHA2_256, CP_MODE_HMAC, 32, "NULL", "SHA2-256-128", "NULL", "HMAC-SHA-256-128 [RFC4868]"},
};

std::string espOp(const char* op, uint32_t spi, const EspCase& c, const Bytes& ckey, const Bytes& akey, uint32_t seq,
                  const std::string& iv, const Bytes& packet, int64_t esn = -1) {
    std::ostringstream o;
    o << "{\"op\":\"" << op << "\",\"proto\":\"ESP\",\"spi\":" << spi << ",\"crypt\":\"" << c.scapy_crypt
      << "\",\"crypt_key\":\"" << hex(ckey) << "\",\"icv\":" << (c.integ == SA_INTEG_COMBINED ? c.icv : 0)
      << ",\"auth\":" << (c.scapy_auth ? "\"" + std::string(c.scapy_auth) + "\"" : "null") << ",\"auth_key\":\""
      << hex(akey) << "\",\"seq\":" << seq << ",\"iv\":" << (iv.empty() ? "null" : "\"" + iv + "\"")
      << ",\"esn\":" << (esn < 0 ? "null" : std::to_string(esn)) << ",\"packet\":\"" << hex(packet) << "\"}";
    return o.str();
}

TEST_F(Oracle, EspPacketsEqualScapysAndOpenBothWays) {
    REQUIRE_ORACLES();
    struct Sent {
        const EspCase* c;
        uint32_t spi;
        Bytes ckey, akey, orig, ours;
        in_out_context_t* in;
    };
    std::vector<Sent> sent;
    uint32_t idx = 1;
    for (const auto& c : kEsp) {
        SCOPED_TRACE(c.what);
        Bytes ckey = randomBytes(c.ckey), akey = randomBytes(c.akey);
        const uint32_t spi = 0xC0DE0000u + idx;
        SaSpec o, i;
        for (SaSpec* s : {&o, &i}) {
            s->idx = idx++;
            s->spi = wireSpi(spi);
            s->flags = SA_F_LEADER | (SA_REPLAY_32 << SA_F_REPLAY_SHIFT) | (c.integ << SA_F_INTEG_SHIFT);
            s->iv = c.iv;
            s->block = c.block;
            s->icv = c.icv;
            s->cipher = open(c.cid, c.ctype, c.cmode, ckey);
            s->integ = c.integ == SA_INTEG_SEPARATE ? open(c.aid, CP_TYPE_MAC, c.amode, akey) : 0;
        }
        auto sa = install2(o, i);
        for (uint32_t total : {31u, 64u, 512u, 1400u}) {
            Bytes orig = udpPacket(total, total), ours = orig;
            ASSERT_EQ(run(sa.first, &ours, true), SA_V_DONE);
            sent.push_back({&c, spi, ckey, akey, orig, ours, sa.second});
        }
    }
    // Every SA opens its own packets too.
    for (const auto& s : sent) {
        Bytes back = s.ours;
        EXPECT_EQ(run(s.in, &back, false), SA_V_DONE) << s.c->what;
        EXPECT_EQ(back, s.orig) << s.c->what;
    }
    // Per packet: scapy with our IV and number, scapy opening ours, scapy's own packet for us to open.
    std::string ops = "[";
    std::vector<const Sent*> asked;
    for (size_t k = 0; k < sent.size(); k++) {
        const Sent& s = sent[k];
        if (!s.c->scapy_crypt) continue;
        std::string iv = hex(Bytes(s.ours.begin() + 28, s.ours.begin() + 28 + s.c->iv));
        uint32_t seq = ki_load_be32(&s.ours[24]);
        ops += (asked.empty() ? "" : ",") + espOp("encrypt", s.spi, *s.c, s.ckey, s.akey, seq, iv, s.orig);
        ops += "," + espOp("decrypt", s.spi, *s.c, s.ckey, s.akey, seq, "", s.ours);
        ops += "," + espOp("encrypt", s.spi, *s.c, s.ckey, s.akey, 100 + static_cast<uint32_t>(k), "", s.orig);
        asked.push_back(&s);
    }
    auto out = scapy(ops + "]");
    ASSERT_EQ(out.size(), 3 * asked.size());
    for (size_t k = 0; k < asked.size(); k++) {
        const Sent& s = *asked[k];
        SCOPED_TRACE(std::string(s.c->what) + " " + std::to_string(s.orig.size()));
        EXPECT_EQ(out[3 * k], hex(s.ours)) << "the same packet as scapy's";
        EXPECT_EQ(out[3 * k + 1], hex(s.orig)) << "scapy opens ours";
        Bytes theirs = unhex(out[3 * k + 2]);
        EXPECT_EQ(run(s.in, &theirs, false), SA_V_DONE);
        EXPECT_EQ(theirs, s.orig) << "we open scapy's";
    }
    // tshark decrypts and checks ours with the keys.
    std::vector<std::string> argv = {"tshark",
                                     "-n",
                                     "-r",
                                     frames([&] {
                                         std::vector<Bytes> v;
                                         for (const auto& s : sent) v.push_back(s.ours);
                                         return v;
                                     }()),
                                     "-d",
                                     "udp.port==5001,data",
                                     "-o",
                                     "esp.enable_encryption_decode:TRUE",
                                     "-o",
                                     "esp.enable_authentication_check:TRUE"};
    for (const auto& s : sent) {
        if (!s.c->tshark_crypt || s.orig.size() != 64) continue;  // one SA entry per SPI
        char spi[16];
        snprintf(spi, sizeof spi, "0x%08x", s.spi);
        argv.push_back("-o");
        argv.push_back(std::string("uat:esp_sa:\"IPv4\",\"*\",\"*\",\"") + spi + "\",\"" + s.c->tshark_crypt +
                       "\",\"0x" + hex(s.ckey) + "\",\"" + s.c->tshark_auth + "\",\"" +
                       (s.akey.empty() ? "" : "0x" + hex(s.akey)) + "\"");
    }
    for (const char* f :
         {"-T", "fields", "-E", "separator=,", "-e", "esp.icv_good", "-e", "udp.srcport", "-e", "data.len"})
        argv.push_back(f);
    auto r = kt::run(argv);
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream lines(r.output);
    std::string line;
    for (const auto& s : sent) {
        ASSERT_TRUE(std::getline(lines, line));
        if (!s.c->tshark_crypt) continue;
        SCOPED_TRACE(std::string(s.c->what) + " " + std::to_string(s.orig.size()));
        EXPECT_EQ(line, "1," + std::to_string(1000 + s.orig.size()) + "," + std::to_string(s.orig.size() - 28));
    }
}

TEST_F(Oracle, GcmWithExtendedSequenceNumbersAgreesWithScapy) {
    REQUIRE_ORACLES();
    const EspCase& c = kEsp[7];
    Bytes key = randomBytes(c.ckey);
    SaSpec o, i;
    o.idx = 30;
    i.idx = 31;
    for (SaSpec* s : {&o, &i}) {
        s->spi = wireSpi(0xE5E5);
        s->flags = SA_F_LEADER | (SA_REPLAY_ESN << SA_F_REPLAY_SHIFT) | (SA_INTEG_COMBINED << SA_F_INTEG_SHIFT);
        s->iv = 8;
        s->block = 1;
        s->icv = 16;
        s->cipher = open(c.cid, c.ctype, c.cmode, key);
    }
    auto sa = install2(o, i);
    sa.first->d.out.seq.plain = (7ull << 32) + 41;  // the next is 42 in epoch 7
    auto* w = static_cast<ipsec_replay_window_t*>(sa.second->d.in.window);
    w->high = 7;
    Bytes orig = udpPacket(200, 1), ours = orig;
    ASSERT_EQ(run(sa.first, &ours, true), SA_V_DONE);
    std::string iv = hex(Bytes(ours.begin() + 28, ours.begin() + 36));
    auto out = scapy("[" + espOp("encrypt", 0xE5E5, c, key, {}, 42, iv, orig, 7) + "," +
                     espOp("decrypt", 0xE5E5, c, key, {}, 42, "", ours, 7) + "]");
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], hex(ours)) << "the high word in the associated data";
    EXPECT_EQ(out[1], hex(orig));
    Bytes back = ours;
    ASSERT_EQ(run(sa.second, &back, false), SA_V_DONE);
    EXPECT_EQ(back, orig);
}

// ---- AH ----

Bytes withOptions(uint32_t total) {
    Bytes p = pt::ipPacket(total, 17, 32);
    const uint8_t opts[12] = {7, 7, 4, 0, 0, 0, 0, 148, 4, 0, 0, 0};  // record route (room for one), router alert
    memcpy(&p[20], opts, sizeof opts);
    ki_store_be16(&p[32], 1000);
    ki_store_be16(&p[34], 5001);
    ki_store_be16(&p[36], static_cast<uint16_t>(total - 32));
    p[38] = p[39] = 0;
    p[10] = p[11] = 0;
    ki_store_be16(&p[10], pt::csum(p.data(), 32));
    return p;
}

TEST_F(Oracle, AhPacketsEqualScapysAndOpenBothWays) {
    REQUIRE_ORACLES();
    struct AhCase {
        uint32_t id, mode;
        size_t key;
        uint16_t icv;
        const char* scapy;
    } cases[] = {{CP_ALG_SHA1, CP_MODE_HMAC, 20, 12, "HMAC-SHA1-96"},
                 {CP_ALG_SHA2_256, CP_MODE_HMAC, 32, 16, "SHA2-256-128"},
                 {CP_ALG_SHA2_512, CP_MODE_HMAC, 64, 32, "SHA2-512-256"}};
    std::vector<Bytes> ours_all;
    uint32_t idx = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scapy);
        Bytes key = randomBytes(c.key);
        const uint32_t spi = 0xA0000000u + idx;
        SaSpec o, i;
        for (SaSpec* s : {&o, &i}) {
            s->proto = '3';
            s->idx = idx++;
            s->spi = wireSpi(spi);
            s->icv = c.icv;
            s->integ = open(c.id, CP_TYPE_MAC, c.mode, key);
        }
        auto sa = install2(o, i);
        std::string ops = "[";
        std::vector<std::pair<Bytes, Bytes>> pk;
        for (const Bytes& orig : {udpPacket(64, 1), udpPacket(1400, 2), withOptions(100)}) {
            Bytes ours = orig;
            ASSERT_EQ(run(sa.first, &ours, true), SA_V_DONE);
            uint32_t seq = ki_load_be32(&ours[(ours[0] & 15) * 4 + 8]);
            auto op = [&](const char* what, uint32_t n, const Bytes& p) {
                std::ostringstream s;
                s << "{\"op\":\"" << what << "\",\"proto\":\"AH\",\"spi\":" << spi << ",\"auth\":\"" << c.scapy
                  << "\",\"auth_key\":\"" << hex(key) << "\",\"seq\":" << n << ",\"packet\":\"" << hex(p) << "\"}";
                return s.str();
            };
            ops += (pk.empty() ? "" : ",") + op("encrypt", seq, orig) + "," + op("decrypt", seq, ours) + "," +
                   op("encrypt", 50 + seq, orig);
            pk.emplace_back(orig, ours);
            ours_all.push_back(ours);
        }
        auto out = scapy(ops + "]");
        ASSERT_EQ(out.size(), 3 * pk.size());
        for (size_t k = 0; k < pk.size(); k++) {
            EXPECT_EQ(out[3 * k], hex(pk[k].second)) << k << ": the same packet as scapy's";
            EXPECT_EQ(out[3 * k + 1], hex(pk[k].first)) << k << ": scapy verifies and removes ours";
            Bytes theirs = unhex(out[3 * k + 2]);
            ASSERT_EQ(run(sa.second, &theirs, false), SA_V_DONE) << k;
            EXPECT_EQ(theirs, pk[k].first) << k << ": we verify and remove scapy's";
        }
    }
    auto r =
        kt::run({"tshark", "-n", "-r", frames(ours_all), "-d", "udp.port==5001,data", "-T", "fields", "-E",
                 "separator=,", "-e", "ah.next_header", "-e", "ah.length", "-e", "ah.sequence", "-e", "udp.dstport"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("17,4,1,5001"), std::string::npos) << r.output;  // a 12-byte ICV: length field 4
    EXPECT_NE(r.output.find("17,5,1,5001"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("17,9,3,5001"), std::string::npos) << r.output;  // with options, 32-byte ICV
}

// ---- the provider's HMAC over the plug-in's hashes ----

TEST_F(Oracle, ProviderHmacGivesTheRfc2202And4231Answers) {
    const std::string large = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string what = "what do ya want for nothing?";
    struct Vector {
        uint32_t id;
        Bytes key;
        std::string data;
        const char* mac;
    } vectors[] = {
        {CP_ALG_MD5, Bytes(16, 0x0b), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {CP_ALG_MD5, {'J', 'e', 'f', 'e'}, what, "750c783e6ab0b503eaa86e310a5db738"},
        {CP_ALG_MD5, Bytes(16, 0xaa), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {CP_ALG_MD5, Bytes(80, 0xaa), large, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {CP_ALG_SHA1, Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {CP_ALG_SHA1, {'J', 'e', 'f', 'e'}, what, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {CP_ALG_SHA1, Bytes(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {CP_ALG_SHA1, Bytes(80, 0xaa), large, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {CP_ALG_SHA2_256, Bytes(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {CP_ALG_SHA2_256,
         {'J', 'e', 'f', 'e'},
         what,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {CP_ALG_SHA2_256, Bytes(131, 0xaa), large, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {CP_ALG_SHA2_384,
         {'J', 'e', 'f', 'e'},
         what,
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
        {CP_ALG_SHA2_384, Bytes(131, 0xaa), large,
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
        {CP_ALG_SHA2_512,
         {'J', 'e', 'f', 'e'},
         what,
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6"
         "b4b636e070a38bce737"},
        {CP_ALG_SHA2_512, Bytes(131, 0xaa), large,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0"
         "aec8b915a985d786598"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.mac);
        auto it = algs.find({v.id, CP_TYPE_HASH, CP_MODE_PLAIN});
        ASSERT_NE(it, algs.end());
        CP_ALG_INFO info = it->second.info;
        info.Type = CP_TYPE_MAC;
        info.Mode = CP_MODE_HMAC;
        info.Noncelen = info.Outlen;
        info.Flags |= CP_FLAG_PROVIDER_HMAC;
        uint64_t h = openInstance(info, it->second.slots.id, v.key, false);
        ASSERT_NE(h, 0u);
        CP_KALG* alg = cpm_instance_get(h);
        ASSERT_NE(alg, nullptr);
        for (int round = 0; round < 2; round++) {  // the instance restarts itself under the same key
            Bytes mac(64);
            uint32_t n = 0;
            ASSERT_EQ(CP_Transform(alg, reinterpret_cast<const uint8_t*>(v.data.data()),
                                   static_cast<uint32_t>(v.data.size()), mac.data(), &n, nullptr),
                      CP_OK);
            mac.resize(n);
            EXPECT_EQ(hex(mac), v.mac);
        }
        cpm_instance_put(alg);
        EXPECT_EQ(closeInstance(h), static_cast<uint32_t>(CP_OK));
    }
}

}  // namespace
