// The kernel plug-in linked into the test as the module host would load it,
// its device served in-process, and the user plug-in's side of the channel
// played over the CSP stand-in's CryptoAPI: the exchange key agreed with the
// kernel, session keys from known bytes wrapped under it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../../../kernel/pktcore/src/cpm_internal.h"
#include "cp/cp_plugin.h"
#include "csp/capi.h"
#include "csp/testbed.h"
#include "gp_bytes.h"
#include "gostplug/gostplug.h"
#include "gp_kern.h"
#include "kdev/kdev.h"
#include "pktcore/cp_template.h"

extern "C" int kmod_init(void);
extern "C" int kmod_exit(void);

namespace gptest {

inline void Put32(Bytes& b, size_t at, uint32_t v) { Serialize1(B(b) + at, v); }
inline uint32_t Get32(const Bytes& b, size_t at) {
    uint32_t v;
    DeSerialize1(B(b) + at, &v);
    return v;
}

// Lines of the kernel log.
struct KernelLog {
    static KernelLog& Instance() {
        static KernelLog l;
        return l;
    }
    static void Sink(int level, const char* text, void* arg) {
        (void)level;
        auto* self = static_cast<KernelLog*>(arg);
        std::lock_guard<std::mutex> g(self->mutex);
        self->lines.push_back(text);
    }
    void Clear() {
        std::lock_guard<std::mutex> g(mutex);
        lines.clear();
    }
    bool Has(const std::string& part) {
        std::lock_guard<std::mutex> g(mutex);
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    int Count(const std::string& part) {
        std::lock_guard<std::mutex> g(mutex);
        int n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// A device reply: whether the request succeeded and the reply's bytes (after its length word).
struct Reply {
    bool ok = false;
    Bytes data;
};

// The user plug-in's side over the CryptoAPI.
struct UserSide {
    HCRYPTPROV ctx = 0;
    HCRYPTKEY eph = 0, exch = 0;

    void Acquire() {
        ASSERT_TRUE(CryptAcquireContextA(&ctx, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT))
            << std::hex << GetLastError();
    }
    void Release() {
        if (exch) CryptDestroyKey(exch);
        if (eph) CryptDestroyKey(eph);
        if (ctx) CryptReleaseContext(ctx, 0);
        ctx = eph = exch = 0;
    }
    // The LOAD_PLUGIN input: CSP version, provider type, the generator's state and a fresh public key.
    Bytes LoadRequest(uint32_t version = 4, uint32_t type = PROV_GOST_2001_DH) {
        DWORD n = 0, p = 0;
        EXPECT_TRUE(CryptGetProvParam(ctx, PP_RANDOM, nullptr, &n, 0));
        Bytes state(n, '\0');
        EXPECT_TRUE(CryptGetProvParam(ctx, PP_RANDOM, B(state), &n, 0));
        if (eph) CryptDestroyKey(eph);
        EXPECT_TRUE(CryptGenKey(ctx, CALG_DH_EL_EPHEM, 0, &eph));
        EXPECT_TRUE(CryptExportKey(eph, 0, PUBLICKEYBLOB, 0, nullptr, &p));
        Bytes pub(p, '\0');
        EXPECT_TRUE(CryptExportKey(eph, 0, PUBLICKEYBLOB, 0, B(pub), &p));
        Bytes req(12, '\0');
        Put32(req, 0, version);
        Put32(req, 4, type);
        Put32(req, 8, n);
        return req + state + pub;
    }
    // Completes the agreement with the kernel's public key.
    void Agree(const Bytes& kernel_pub) {
        HCRYPTKEY k = 0;
        ASSERT_TRUE(CryptImportKey(ctx, B(kernel_pub), DWORD(kernel_pub.size()), eph, 0, &k))
            << std::hex << GetLastError();
        DWORD alg = CALG_PRO_EXPORT;
        ASSERT_TRUE(CryptSetKeyParam(k, KP_ALGID, reinterpret_cast<const BYTE*>(&alg), 0));
        if (exch) CryptDestroyKey(exch);
        exch = k;
    }
    // A GOST 28147-89 key holding these 32 bytes (a derived key takes the hash value).
    HCRYPTKEY KeyOf(const Bytes& bytes) {
        HCRYPTHASH h = 0;
        HCRYPTKEY k = 0;
        EXPECT_TRUE(CryptCreateHash(ctx, CALG_GR3411, 0, 0, &h));
        EXPECT_TRUE(CryptSetHashParam(h, HP_HASHVAL, B(bytes), 0));
        EXPECT_TRUE(CryptDeriveKey(ctx, CALG_G28147, h, CRYPT_EXPORTABLE, &k));
        CryptDestroyHash(h);
        return k;
    }
    // The key tuned as the plug-ins tune cipher keys.
    HCRYPTKEY CipherKey(const Bytes& bytes, uint32_t mode) {
        HCRYPTKEY k = KeyOf(bytes);
        DWORD pad = ZERO_PADDING, m = mode == CP_MODE_CTR ? CRYPT_MODE_CNT : CRYPT_MODE_CBC, mix = 0;
        EXPECT_TRUE(CryptSetKeyParam(k, KP_PADDING, reinterpret_cast<const BYTE*>(&pad), 0));
        EXPECT_TRUE(CryptSetKeyParam(k, KP_MODE, reinterpret_cast<const BYTE*>(&m), 0));
        EXPECT_TRUE(CryptSetKeyParam(k, KP_MIXMODE, reinterpret_cast<const BYTE*>(&mix), 0));
        return k;
    }
    Bytes Wrap(const Bytes& bytes) {
        HCRYPTKEY k = KeyOf(bytes);
        DWORD n = 0;
        EXPECT_TRUE(CryptExportKey(k, exch, SIMPLEBLOB, 0, nullptr, &n));
        Bytes blob(n, '\0');
        EXPECT_TRUE(CryptExportKey(k, exch, SIMPLEBLOB, 0, B(blob), &n)) << std::hex << GetLastError();
        CryptDestroyKey(k);
        return blob;
    }
};

// A kernel instance that ALG_OPEN made: the handle user space holds and the
// packet module's reference (as an SA context takes one).
struct KInst {
    uint64_t handle = 0;
    uint16_t flags = 0;
    CP_KALG* alg = nullptr;
};

struct KernelPlugin : ::testing::Test {
    int fd = -1;
    UserSide user;

    void SetUp() override {
        csptestbed::Reset();
        KernelLog::Instance().Clear();
        ki_set_log_sink(&KernelLog::Sink, &KernelLog::Instance());
        ASSERT_EQ(cpm_drv_init(), 1);
        ASSERT_EQ(kmod_init(), 0);
        CP_SetLogLevel(4);
        char path[4096];
        ASSERT_TRUE(kdev_device_path(GOSTPLUG_MODULE, path, sizeof path));
        fd = kdev_open(path, O_RDWR);
        ASSERT_GE(fd, 0);
        user.Acquire();
    }
    void TearDown() override {
        if (fd >= 0) kdev_close(fd);
        cpm_drv_fini();  // closes what a case left open
        EXPECT_EQ(kmod_exit(), 0);
        user.Release();
        ki_set_log_sink(nullptr, nullptr);
    }

    // One request; the block holds 8 + max(inlen, outlen) bytes.
    Reply Ask(unsigned long cmd, const Bytes& input, uint32_t outlen) {
        Bytes block(8 + std::max<size_t>(input.size(), outlen), '\0');
        Serialize2(B(block), uint32_t(input.size()), outlen);
        std::memcpy(B(block) + 8, input.data(), input.size());
        Reply r;
        r.ok = kdev_ioctl(fd, cmd, reinterpret_cast<unsigned long>(B(block))) == 0;
        if (r.ok) r.data = block.substr(4, Get32(block, 0));
        return r;
    }
    Reply Load(const Bytes& req) { return Ask(IOCTL_CP_LOAD_PLUGIN, req, uint32_t(req.size()) + 256); }
    // The provider and the exchange key, as the user plug-in's start makes them.
    void Start() {
        Reply r = Load(user.LoadRequest());
        ASSERT_TRUE(r.ok);
        user.Agree(r.data);
    }
    uint32_t Remove() {
        Reply r = Ask(IOCTL_CP_REMOVE_PLUGIN, {}, 0);
        EXPECT_TRUE(r.ok);
        return r.data.size() == 4 ? Get32(r.data, 0) : 0xFFFFFFFFu;
    }
    // ALG_OPEN of an entry with a session key of known bytes.
    KInst Open(unsigned index, const Bytes& key, uint16_t attr_flags = 0, bool* ok = nullptr) {
        Bytes blob = user.Wrap(key);
        Bytes in(8, '\0');
        in[0] = char(index);
        in[1] = char(index >> 8);
        in[2] = char(attr_flags);
        in[3] = char(attr_flags >> 8);
        Put32(in, 4, uint32_t(blob.size()));
        Reply r = Ask(IOCTL_CP_ALG_OPEN, in + blob, uint32_t(in.size() + blob.size()));
        KInst k;
        if (ok) *ok = r.ok;
        if (!r.ok) {
            if (!ok) ADD_FAILURE() << "ALG_OPEN of entry " << index << " failed";
            return k;
        }
        EXPECT_EQ(r.data.size(), GOSTPLUG_ALG_OPEN_REPLY);
        EXPECT_EQ(Get32(r.data, 0), uint32_t(CP_OK));
        k.flags = uint16_t(uint8_t(r.data[4]) | uint8_t(r.data[5]) << 8);
        k.handle = Get32(r.data, 6) | uint64_t(Get32(r.data, 10)) << 32;
        k.alg = cpm_instance_get(k.handle);
        EXPECT_NE(k.alg, nullptr) << "the packet module finds the instance by its handle";
        return k;
    }
    bool Close(KInst& k) {
        Bytes in(8, '\0');
        Put32(in, 0, uint32_t(k.handle));
        Put32(in, 4, uint32_t(k.handle >> 32));
        bool ok = Ask(IOCTL_CP_ALG_CLOSE, in, 8).ok;
        if (k.alg) cpm_instance_put(k.alg);
        k.alg = nullptr;
        return ok;
    }
    // The packet module's own open of an entry from its record, with key bytes.
    CP_KALG* OpenInModule(unsigned index, const Bytes& key, uint16_t attr_flags = 0) {
        CP_ATTRIBUTE a{};
        a.type = CP_ATTR_KEY;
        a.flags = attr_flags;
        a.value = const_cast<char*>(key.data());
        a.len = uint16_t(key.size());
        uint32_t t = GetTemplateSizeWithAlignment(&a, 1, CP_TEMPLATE_ALIGN);
        Bytes buf(8 + CP_K2U_OPEN_FIXED + t, '\0');
        Serialize2(B(buf), CP_K2U_OPEN_FIXED + t, CP_K2U_OPEN_FIXED + t);
        cp_alg_info_encode(B(buf) + 8, &gp_kalgs[index].info);
        for (int i = 0; i < 6; i++)
            Serialize2(B(buf) + 8 + CP_ALG_INFO_SIZE + 8 * i, uint32_t(gp_kalgs[index].slots[i]), 0);
        uint32_t cap = t;
        EXPECT_EQ(SerializeTemplate(B(buf) + 8 + CP_K2U_OPEN_FIXED, &cap, &a, 1), CP_OK);
        if (cpm_drv_process_command(CP_K2U_OPEN, B(buf)) != 1) return nullptr;
        uint32_t lo, hi;
        DeSerialize2(B(buf) + 10, &lo, &hi);
        uint64_t handle = lo | uint64_t(hi) << 32;
        CP_KALG* alg = cpm_instance_get(handle);
        EXPECT_EQ(cpm_instance_close_user(handle), CP_OK);
        return alg;
    }
};

}  // namespace gptest
