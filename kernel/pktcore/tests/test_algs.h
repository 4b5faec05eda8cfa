// Test algorithms registered as a kernel plug-in of the test process: a MAC
// whose verdicts a test can force, and the module's LZS behind counters, so
// tests see how the transforms drive their instances.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstring>

#include "pktcore/compress.h"
#include "pktcore/cp_kernel.h"
#include "sa_fixture.h"

namespace st {

// One process-wide plug-in with two algorithms. registerAll stores their entry ids in mac and lzs,
// and the open methods turn those ids into instances. The static callbacks reach the shared switch
// and counters through get(), because they are handed no pointer to this object.
struct TestAlgs {
    cp_kplugin_t* plugin = nullptr;
    uint64_t mac[6] = {}, lzs[6] = {};
    // Outlives the test that sets it, as the object is static, so a test has to put it back to 0.
    std::atomic<int> forced_mac{0};  // non-zero: every MAC call answers this status
    std::atomic<int> transforms{0}, inverses{0}, reopens{0};

    // Registers on first use; if that leaves plugin null, the next call tries again.
    static TestAlgs& get() {
        static TestAlgs t;
        if (!t.plugin) t.registerAll();
        return t;
    }

    // HMAC-SHA256 keyed from the template; finishes when given output or an expected value.
    static int macOpen(CP_KALG* alg, CP_ATTRIBUTE* tmpl, uint32_t count) {
        const void* key = nullptr;
        uint16_t len = 0, type = 0;
        if (template2key(tmpl, count, &key, &len, &type) != CP_OK) return CP_BAD_TEMPLATE;
        // The pair holds the key and the data gathered so far. The instance owns it until macClose
        // deletes it.
        auto* st = new std::pair<std::string, std::string>(std::string(static_cast<const char*>(key), len), "");
        alg->state = st;
        return CP_OK;
    }
    static int macReopen(CP_KALG* alg, CP_ATTRIBUTE*, uint32_t) {
        // Drops unfinished data but keeps the key, so the template is not read again.
        static_cast<std::pair<std::string, std::string>*>(alg->state)->second.clear();
        return CP_OK;
    }
    static int macClose(CP_KALG* alg) {
        delete static_cast<std::pair<std::string, std::string>*>(alg->state);
        alg->state = nullptr;
        return CP_OK;
    }
    // Update and finish in one: with neither out nor extra it just gathers data. With extra it
    // checks the expected ICV, with out it writes one.
    static int macTransform(CP_KALG* alg, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len,
                            void* extra) {
        auto* st = static_cast<std::pair<std::string, std::string>*>(alg->state);
        // Returns before the append, so a forced status leaves the gathered data as it was.
        if (int f = get().forced_mac.load()) return f;
        st->second.append(reinterpret_cast<const char*>(in), len);
        if (!out && !extra) return CP_OK;
        uint8_t v[32];
        unsigned n = 0;
        HMAC(EVP_sha256(), st->first.data(), static_cast<int>(st->first.size()),
             reinterpret_cast<const uint8_t*>(st->second.data()), st->second.size(), v, &n);
        // Cleared before the comparison, so that after a mismatch the next packet still starts
        // with no data.
        st->second.clear();
        // Truncates to the caller's length: 12 gives the first 12 of the 32 bytes, while a null,
        // zero or larger length gives all 32.
        uint32_t icv = out_len && *out_len && *out_len < n ? *out_len : n;
        if (extra && memcmp(v, extra, icv) != 0) return CP_NOT_EQUAL;
        if (out) memcpy(out, v, icv);
        if (out_len) *out_len = icv;
        return CP_OK;
    }

    static int lzsOpen(CP_KALG* a, CP_ATTRIBUTE* t, uint32_t c) { return lzs_comp_open(a, t, c); }
    static int lzsReopen(CP_KALG* a, CP_ATTRIBUTE* t, uint32_t c) {
        get().reopens++;
        return lzs_comp_reopen(a, t, c);
    }
    static int lzsClose(CP_KALG* a) { return lzs_close(a); }
    static int lzsCompress(CP_KALG* a, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* x) {
        get().transforms++;
        return lzs_compress(a, in, len, out, out_len, x);
    }
    static int lzsDecompress(CP_KALG* a, const uint8_t* in, uint32_t len, uint8_t* out, uint32_t* out_len, void* x) {
        get().inverses++;
        return lzs_decompress(a, in, len, out, out_len, x);
    }

    void registerAll() {
        static const cp_kplugin_ops_t ops = {"testalgs", nullptr, nullptr};
        uint64_t owner;
        if (!cpm_register_plugin(&ops, &plugin, &owner)) return;
        // The same function stands for both directions, since its arguments decide between making
        // and checking an ICV.
        cp_kalg_entries_t m = {macOpen, macReopen, macClose, macTransform, macTransform};
        cp_kalg_entries_t l = {lzsOpen, lzsReopen, lzsClose, lzsCompress, lzsDecompress};
        cpm_register_entries(plugin, &m, mac);
        cpm_register_entries(plugin, &l, lzs);
    }
    // Leaves forced_mac alone.
    void resetCounts() { transforms = inverses = reopens = 0; }

    uint64_t openMac(const Bytes& key, bool multicore = true) {
        CP_ALG_INFO info{};
        info.Id = 1000;
        info.Type = CP_TYPE_MAC;
        info.Mode = CP_MODE_HMAC;
        info.Flags = CP_FLAG_KERNEL | (multicore ? CP_FLAG_MULTICORE : 0);
        strcpy(info.Name, "TEST-HMAC-SHA256");
        return openInstance(info, mac, key, multicore);
    }
    uint64_t openCountingLzs() {
        CP_ALG_INFO info{};
        info.Id = 1001;
        info.Type = CP_TYPE_COMPRESSION;
        info.Mode = CP_MODE_PLAIN;
        info.Flags = CP_FLAG_KERNEL;
        strcpy(info.Name, "TEST-LZS");
        return openInstance(info, lzs, {}, false);
    }
};

}  // namespace st
