// The CSP glue both GOST plug-ins share, over a CSP of the test's own that
// lists what it is told to, records what it is asked and fails the call it
// is told to: availability marks and their logs, key templates, cipher
// tuning, and the rule that a failed key or HMAC set-up leaves no CSP object
// behind and answers no handle.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gp_glue.h"
#include "gp_table.h"

namespace {

// Drives the shared glue through kOps, whose operations hand out numbered handles and keep the
// live ones in sets. Operations that make or use a key or hash count themselves in Fails, so a
// test can make the n-th one fail; destroying, releasing and enumerating are not counted. The
// fixture gives each test its own FakeCsp and its own copy of the algorithm table. The tests then
// compare live handles, marked entries, recorded key parameters and log lines with what they
// expect.
struct FakeCsp {
    gp_csp_t csp{};  // first: the glue hands it back to the operations
    std::vector<std::string> logs;
    int calls = 0, fail_at = 0;  // the fail_at-th making or using call fails
    // Starts away from 0, which means no handle, and 1, the context. Keys and hashes share this
    // counter, so a handle is never reused and a key given to DestroyHash is not found there.
    uintptr_t next = 100;
    std::set<uintptr_t> keys, hashes;
    std::map<uintptr_t, std::map<DWORD, DWORD>> key_params;  // word-valued key parameters
    std::vector<std::vector<uint8_t>> algs;                  // PP_ENUMALGS records
    DWORD end_error = ERROR_NO_MORE_ITEMS;
    size_t enum_at = 0;
    int enum_calls = 0;
    std::vector<uint8_t> imported;  // the last blob imported

    // The first call makes the count 1, so the initial fail_at of 0 never matches. Just one call
    // fails; the ones after it go through.
    bool Fails() { return ++calls == fail_at; }
    uintptr_t Make(std::set<uintptr_t>& live) {
        live.insert(next);
        return next++;
    }
    // Lays out a record as algorithm at 0, bits at 4, name length at 8 and name from 12. The
    // length is passed separately so that a test can state a wrong one. No terminator is stored:
    // "unknown" gives 19 bytes.
    void AddAlg(ALG_ID alg, const std::string& name, uint32_t name_len) {
        std::vector<uint8_t> rec(12 + name.size());
        memcpy(&rec[0], &alg, 4);
        uint32_t bits = 256;
        memcpy(&rec[4], &bits, 4);
        memcpy(&rec[8], &name_len, 4);
        memcpy(&rec[12], name.data(), name.size());
        algs.push_back(rec);
    }
};

// Log gets no CSP pointer, so it finds the current test's object here; the fixture sets and clears
// it.
FakeCsp* g_fake;

// The glue passes back the gp_csp_t pointer it was given, and since csp is the first member, that
// is also the address of the FakeCsp.
FakeCsp& F(const gp_csp_t* c) { return *const_cast<FakeCsp*>(reinterpret_cast<const FakeCsp*>(c)); }

void Log(int, const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    g_fake->logs.push_back(line);
}

DWORD Acquire(const gp_csp_t* c, DWORD, const char*, HCRYPTPROV* ctx) {
    if (F(c).Fails()) return NTE_FAIL;
    *ctx = 1;
    return 0;
}
DWORD Release(const gp_csp_t*, HCRYPTPROV) { return 0; }
// Acts as a cursor over algs: CRYPT_FIRST rewinds, a successful call gives one record, and past
// the last one end_error is returned, which a test can change to a real error.
DWORD GetProvParam(const gp_csp_t* c, HCRYPTPROV, DWORD param, BYTE* data, DWORD* len, DWORD flags) {
    FakeCsp& f = F(c);
    if (param != PP_ENUMALGS) return NTE_FAIL;
    f.enum_calls++;
    if (flags == CRYPT_FIRST) f.enum_at = 0;
    if (f.enum_at == f.algs.size()) return f.end_error;
    const std::vector<uint8_t>& rec = f.algs[f.enum_at++];
    if (rec.size() > *len) return ERROR_MORE_DATA;
    memcpy(data, rec.data(), rec.size());
    *len = DWORD(rec.size());
    return 0;
}
DWORD SetProvParam(const gp_csp_t*, HCRYPTPROV, DWORD, const BYTE*) { return 0; }
// Derive, duplicate and import end in this function as well, so each counts as one call that can
// fail and, on success, adds one live key.
DWORD GenKey(const gp_csp_t* c, HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY* key) {
    if (F(c).Fails()) return NTE_FAIL;
    *key = F(c).Make(F(c).keys);
    return 0;
}
DWORD DeriveKey(const gp_csp_t* c, HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY* key) {
    return GenKey(c, 0, 0, 0, key);
}
DWORD DuplicateKey(const gp_csp_t* c, HCRYPTKEY, HCRYPTKEY* copy) { return GenKey(c, 0, 0, 0, copy); }
DWORD ImportKey(const gp_csp_t* c, HCRYPTPROV, const BYTE* data, DWORD len, HCRYPTKEY, DWORD, HCRYPTKEY* key) {
    F(c).imported.assign(data, data + len);
    return GenKey(c, 0, 0, 0, key);
}
DWORD ExportKey(const gp_csp_t*, HCRYPTKEY, HCRYPTKEY, DWORD, BYTE*, DWORD*) { return NTE_FAIL; }
// An unknown or already destroyed handle gives NTE_BAD_KEY, because erase reports how many
// elements it removed.
DWORD DestroyKey(const gp_csp_t* c, HCRYPTKEY key) { return F(c).keys.erase(key) ? 0 : NTE_BAD_KEY; }
DWORD GetKeyParam(const gp_csp_t* c, HCRYPTKEY, DWORD, BYTE* data, DWORD* len) {
    if (F(c).Fails()) return NTE_FAIL;
    memset(data, 0, *len);
    return 0;
}
DWORD SetKeyParam(const gp_csp_t* c, HCRYPTKEY key, DWORD param, const BYTE* data) {
    if (F(c).Fails()) return NTE_FAIL;
    DWORD word;
    // Copies four bytes whatever the parameter, so the data must be at least that long; the stored
    // word is the full value only for DWORD parameters.
    memcpy(&word, data, sizeof word);
    F(c).key_params[key][param] = word;
    return 0;
}
DWORD CreateHash(const gp_csp_t* c, HCRYPTPROV, ALG_ID, HCRYPTKEY, HCRYPTHASH* hash) {
    if (F(c).Fails()) return NTE_FAIL;
    *hash = F(c).Make(F(c).hashes);
    return 0;
}
DWORD DuplicateHash(const gp_csp_t* c, HCRYPTHASH, HCRYPTHASH* copy) { return CreateHash(c, 0, 0, 0, copy); }
DWORD DestroyHash(const gp_csp_t* c, HCRYPTHASH hash) { return F(c).hashes.erase(hash) ? 0 : NTE_BAD_HASH; }
DWORD HashData(const gp_csp_t* c, HCRYPTHASH, const BYTE*, DWORD) { return F(c).Fails() ? NTE_FAIL : 0; }
DWORD GetHashParam(const gp_csp_t* c, HCRYPTHASH, DWORD, BYTE* data, DWORD* len) {
    if (F(c).Fails()) return NTE_FAIL;
    memset(data, 0xA5, *len);
    return 0;
}
DWORD SetHashParam(const gp_csp_t* c, HCRYPTHASH, DWORD, const BYTE*) { return F(c).Fails() ? NTE_FAIL : 0; }
// Encryption here only flips bits, enough to tell the encrypted from the plain.
DWORD Encrypt(const gp_csp_t* c, HCRYPTKEY, HCRYPTHASH, BYTE* data, DWORD* len, DWORD) {
    if (F(c).Fails()) return NTE_FAIL;
    // XOR undoes itself, which is why Decrypt can call this function unchanged: 0x01 becomes 0x5B
    // and then 0x01 again.
    for (DWORD i = 0; i < *len; i++) data[i] ^= 0x5A;
    return 0;
}
DWORD Decrypt(const gp_csp_t* c, HCRYPTKEY k, BYTE* data, DWORD* len) { return Encrypt(c, k, 0, data, len, *len); }

const gp_csp_ops_t kOps = {Acquire,     Release,   GetProvParam, SetProvParam, GenKey,      DeriveKey,  DuplicateKey,
                           ImportKey,   ExportKey, DestroyKey,   GetKeyParam,  SetKeyParam, CreateHash, DuplicateHash,
                           DestroyHash, HashData,  GetHashParam, SetHashParam, Encrypt,     Decrypt};

struct Glue : ::testing::Test {
    FakeCsp fake;
    // A copy per test keeps the availability marks out of gp_user_descs and so out of the next
    // test.
    std::vector<CP_ALG_INFO> table{gp_user_descs, gp_user_descs + GOSTPLUG_USER_ALGS};
    gp_rows_t rows{};

    void SetUp() override {
        fake.csp.op = &kOps;
        fake.csp.ctx = 1;
        fake.csp.log = Log;
        g_fake = &fake;
        // The entries here are bare CP_ALG_INFO records, so the stride is their own size; the
        // plug-in passes the stride of its wider entries.
        rows = {table.data(), sizeof(CP_ALG_INFO), unsigned(table.size())};
    }
    void TearDown() override { g_fake = nullptr; }
    std::vector<unsigned> Available() const {
        std::vector<unsigned> v;
        for (unsigned i = 0; i < table.size(); i++)
            if (table[i].Flags & CP_FLAG_AVAILABLE) v.push_back(i);
        return v;
    }
};

}  // namespace

TEST_F(Glue, TheCipherMarksItsEntriesOnceAndAnEmptyListEndsSilently) {
    gp_set_provider_alg_available(&fake.csp, &rows, 1);
    EXPECT_TRUE(Available().empty());
    // The message is evaluated only when the check fails, so logs[0] is not touched while the list
    // is empty.
    EXPECT_TRUE(fake.logs.empty()) << "the end of the list is no error: " << fake.logs[0];
    EXPECT_EQ(fake.enum_calls, 1);

    fake.AddAlg(CALG_G28147, "GOST 28147-89", 14);
    fake.AddAlg(0x1234, "unknown", 8);
    fake.AddAlg(CALG_G28147, "GOST 28147-89", 14);
    gp_set_provider_alg_available(&fake.csp, &rows, 1);
    // Both plain cipher entries of each level and the kernel's two diversifying ones.
    EXPECT_EQ(Available(), (std::vector<unsigned>{0, 1, 8, 9, 10, 11}));
    // Only a newly set mark is logged: six entries match the cipher, and neither the repeated nor
    // the unknown record adds a line.
    ASSERT_EQ(fake.logs.size(), 6u) << "one line per entry, the repeat logs nothing";
    EXPECT_EQ(fake.logs[4],
              "InitPlugin: AlgName: CryptoPro-CSP GOST 28147-89 cipher key diversification CBC(26142:GOST 28147-89) "
              "set active");
    gp_set_provider_alg_available(&fake.csp, &rows, 1);
    EXPECT_EQ(fake.logs.size(), 6u) << "a second listing logs nothing";
}

TEST_F(Glue, AnEnumerationErrorIsLoggedAndARecordNeverReadsPastItself) {
    // A name length larger than the record: the name ends with the record.
    fake.AddAlg(CALG_GR3411_2012_256, "GR 34.11-2012 256", 4000);
    fake.end_error = NTE_FAIL;
    gp_set_provider_alg_available(&fake.csp, &rows, 1);
    EXPECT_EQ(Available(), (std::vector<unsigned>{3, 5, 13}));
    // Three marks and the final error make four lines.
    ASSERT_EQ(fake.logs.size(), 4u);
    EXPECT_NE(fake.logs[0].find("(32801:GR 34.11-2012 256) set active"), std::string::npos) << fake.logs[0];
    EXPECT_EQ(fake.logs[3], "InitPlugin: LCPGetProvParam(PP_ENUMALGS) failed, error 80090020");
}

TEST_F(Glue, OnlyThirtyTwoKeyBytesMakeAKey) {
    uint8_t bytes[32] = {1};
    uint32_t cell = 7;
    struct Case {
        const char* what;
        CP_ATTRIBUTE a;
        uint32_t count;
        int want;
    } cases[] = {
        {"32 key bytes", {CP_ATTR_KEY, 0, bytes, 32, 0, 0}, 1, CP_OK},
        {"16 key bytes", {CP_ATTR_KEY, 0, bytes, 16, 0, 0}, 1, CP_BAD_TEMPLATE},
        {"a CSP key handle", {GOSTPLUG_ATTR_CSP_KEY, 0, &cell, 4, 4, 0}, 1, CP_BAD_TEMPLATE},
        {"no value", {CP_ATTR_KEY, 0, nullptr, 32, 0, 0}, 1, CP_BAD_TEMPLATE},
        {"no attribute", {CP_ATTR_KEY, 0, bytes, 32, 0, 0}, 0, CP_BAD_TEMPLATE},
    };
    for (const Case& c : cases) {
        const uint8_t* out = nullptr;
        EXPECT_EQ(gp_key2bytes(&c.a, c.count, &out), c.want) << c.what;
        if (c.want == CP_OK) {
            // The result points at the attribute's own bytes, not at a copy.
            EXPECT_EQ(out, bytes);
        }
    }
}

TEST_F(Glue, CipherKeysAreTunedForTheirModeAndCarryTheirBytesEncrypted) {
    uint8_t bytes[32];
    // The values 1 to 32 make a recognisable run, which the search below would find if the plain
    // key stood in the blob.
    for (int i = 0; i < 32; i++) bytes[i] = uint8_t(i + 1);
    for (auto [mode, want] : {std::pair{uint32_t(CP_MODE_CTR), DWORD(CRYPT_MODE_CNT)},
                              std::pair{uint32_t(CP_MODE_CBC), DWORD(CRYPT_MODE_CBC)}}) {
        HCRYPTKEY k = gp_create_cipher_key(&fake.csp, bytes, mode);
        ASSERT_NE(k, 0u);
        EXPECT_EQ(fake.keys, std::set<uintptr_t>{k}) << "only the new key is left";
        EXPECT_TRUE(fake.hashes.empty());
        EXPECT_EQ(fake.key_params[k][KP_MODE], want) << "mode " << mode;
        EXPECT_EQ(fake.key_params[k][KP_PADDING], DWORD(ZERO_PADDING));
        EXPECT_EQ(fake.key_params[k][KP_MIXMODE], DWORD(CRYPT_SIMPLEMIX_MODE));
        // The CSP receives the key bytes encrypted, never in the clear.
        ASSERT_EQ(fake.imported.size(), 75u);
        EXPECT_EQ(std::search(fake.imported.begin(), fake.imported.end(), bytes, bytes + 32), fake.imported.end());
        // The encrypted key starts at offset 24 of the blob; its first byte, 1, arrives as 0x5B.
        EXPECT_EQ(fake.imported[24], bytes[0] ^ 0x5A);
        DestroyKey(&fake.csp, k);
    }
    EXPECT_TRUE(fake.logs.empty());
}

TEST_F(Glue, AFailureAtAnyStepLeavesNoCspObjectAndNoHandle) {
    uint8_t bytes[100];
    for (int i = 0; i < 100; i++) bytes[i] = uint8_t(i * 7);
    uintptr_t held = fake.Make(fake.keys);  // a key an attribute names: it must outlive every failure
    // The attribute carries the handle in a 32-bit cell, into which the small numbers from Make
    // fit.
    uint32_t cell = uint32_t(held);
    CP_ATTRIBUTE csp_key{GOSTPLUG_ATTR_CSP_KEY, 0, &cell, 4, 4, 0};
    // The closure runs after this call has returned, so id and len are copied into it, while the
    // buffer and the CSP are taken by reference.
    auto hmac = [&](uint32_t id, uint16_t len) {
        return [&, id, len] {
            CP_ATTRIBUTE a{CP_ATTR_KEY, 0, bytes, len, 0, 0};
            HCRYPTHASH h = 0;
            int st = gp_hmac_hash(&fake.csp, id, &a, &h);
            EXPECT_EQ(st == CP_OK, h != 0);
            return std::pair{uintptr_t(h), true};
        };
    };
    struct Op {
        std::string what;
        std::function<std::pair<uintptr_t, bool>()> run;  // the handle made, and whether it is a hash
    } ops[] = {
        {"cipher key from bytes",
         [&] {
             return std::pair{uintptr_t(gp_create_cipher_key(&fake.csp, bytes, CP_MODE_CTR)), false};
         }},
        {"cipher key from a CSP key",
         [&] {
             HCRYPTKEY k = 0;
             int st = gp_cipher_key(&fake.csp, &csp_key, CP_MODE_CBC, 0, &k);
             EXPECT_EQ(st == CP_OK, k != 0);
             return std::pair{uintptr_t(k), false};
         }},
        {"HMAC R 34.11-94, 20-byte key", hmac(50, 20)},
        {"HMAC R 34.11-94, 32-byte key", hmac(50, 32)},
        {"HMAC R 34.11-94, 40-byte key", hmac(50, 40)},
        {"HMAC R 34.11-2012, 40-byte key", hmac(306, 40)},
        {"HMAC R 34.11-2012, 100-byte key", hmac(306, 100)},
        {"HMAC keyed with a CSP key",
         [&] {
             HCRYPTHASH h = 0;
             gp_hmac_hash(&fake.csp, 306, &csp_key, &h);
             return std::pair{uintptr_t(h), true};
         }},
    };
    for (Op& op : ops) {
        int steps = 0;
        // Repeats the operation with the failure moved one call further each time. If it makes 9
        // counted calls, rounds 1 to 9 fail and round 10 runs through.
        for (int n = 1; n < 50; n++) {
            SCOPED_TRACE(op.what + ", failing call " + std::to_string(n));
            fake.calls = 0;
            fake.fail_at = n;
            fake.logs.clear();
            auto [made, is_hash] = op.run();
            // Fewer calls than n means the chosen failure was not reached, so the operation must
            // have succeeded and left exactly its own handle besides held.
            if (fake.calls < n) {  // nothing failed: the whole way
                ASSERT_NE(made, 0u);
                std::set<uintptr_t> want_keys{held}, want_hashes;
                (is_hash ? want_hashes : want_keys).insert(made);
                EXPECT_EQ(fake.keys, want_keys) << "only the key made is left";
                EXPECT_EQ(fake.hashes, want_hashes);
                EXPECT_TRUE(fake.logs.empty());
                (is_hash ? fake.hashes : fake.keys).erase(made);
                break;
            }
            steps = n;
            EXPECT_EQ(made, 0u);
            // Intermediate keys and hashes must be gone, while the key the attribute names stays,
            // as it belongs to the caller.
            EXPECT_EQ(fake.keys, std::set<uintptr_t>{held});
            EXPECT_TRUE(fake.hashes.empty());
            EXPECT_EQ(fake.logs.size(), 1u) << "the failed step is logged once";
        }
        // Catches an operation that made no counted call, for which no failure would have been
        // tried.
        EXPECT_GE(steps, 1) << op.what;
    }
}
