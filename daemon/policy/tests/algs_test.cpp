// Policy algorithms resolved against the real plug-in registry with the
// standard-algorithm plug-in, and through a recording stand-in of the
// registry's lookup where the request itself is the point.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "cp/cp_conf.h"
#include "cp_bytes.h"
#include "cp_fixture.h"
#include "kt/support.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_pmp_rule.h"
#include "prodinfo.h"
#include "policy_log.h"

using LPCFG::alg_t;

namespace {

// The stand-in: off, every lookup goes to the registry; on, each request is
// recorded and answered as found with a made-up descriptor, or as not found.
struct standin_t {
    bool recording = false;
    bool answer_found = true;
    std::vector<CP_ALG_INFO> requests;
} g_standin;

}  // namespace

// The binary is linked with --wrap=CP_Conf_GetAlg: every call to the
// registry's lookup comes here first.
extern "C" int __real_CP_Conf_GetAlg(CP_ALG_INFO* request, CP_PLUGIN_INFO* info, CP_ALG_INSTANCE** out);
extern "C" int __wrap_CP_Conf_GetAlg(CP_ALG_INFO* request, CP_PLUGIN_INFO* info, CP_ALG_INSTANCE** out) {
    if (!g_standin.recording) return __real_CP_Conf_GetAlg(request, info, out);
    g_standin.requests.push_back(*request);
    if (!g_standin.answer_found) return CP_NOT_FOUND;
    CP_ALG_INFO found = *request;
    found.ModeSize = 16;
    found.PacketLimit = 77;
    snprintf(found.Name, sizeof found.Name, "stand-in %u", request->Id);
    *request = found;
    return CP_OK;
}

namespace {

// Each case starts the registry afresh with the standard plug-in installed.
struct Algs : cptest::Registry {
    void SetUp() override {
        cptest::Registry::SetUp();
        ASSERT_EQ(CP_Conf_Init(3, 0, nullptr, 0), CP_OK);
        ASSERT_EQ(CP_Conf_InstallPlugin(STDPLUG_USER, nullptr, nullptr), CP_OK);
        PLGCFG plugin;
        ASSERT_EQ(CP_Conf_GetPluginInfo(0, &plugin), CP_OK);
        plugin_name = plugin.desc.Name;
        g_standin = standin_t();
    }
    void TearDown() override {
        g_standin = standin_t();
        LPCFG::clearall(0);
        LPCFG::swap(lp_cfg_lsp_create(), nullptr, nullptr);  // drops the active algorithms
        cptest::Registry::TearDown();
    }
    // The registry's own descriptor for a request, the oracle of what a
    // resolved entry holds.
    static CP_ALG_INFO descriptor(CP_ALG_INFO request) {
        EXPECT_EQ(CP_Conf_GetAlg(&request, nullptr, nullptr), CP_OK);
        return request;
    }
    std::string plugin_name;
};

alg_t* insert(AlgsStorage_t& store, const char* name, LPCFG::alg_type_t type, LPCFG::alg_level_t level) {
    return store.InsertAlg(name, strlen(name), type, level);
}

}  // namespace

TEST_F(Algs, NamesBecomeIdWordsAndResolveInThePlugins) {
    using namespace LPCFG;
    struct {
        const char* name;
        alg_type_t type;
        alg_level_t level;
        uint32_t id;
        bool found;
    } cases[] = {
        {"AES-CBC-K256", ALG_CIPHER, ALG_USER, 0x02002F20, true},
        {"AES-CBC-K256", ALG_CIPHER, ALG_KERNEL, 0x02002F20, false},  // no kernel plug-in loaded
        {"SHA1-HMAC-H96", ALG_MAC, ALG_KERNEL, 0x46001400, false},
        {"SHA2_256-HMAC-H128", ALG_MAC, ALG_KERNEL, 0x66005000, false},
        {"SHA2_256-HMAC-H128", ALG_MAC, ALG_USER, 0x66005000, true},
        {"SHA1-HMAC-H160", ALG_MAC, ALG_USER, 0, false},  // 20 bytes: no output-length code
        {"SHA1", ALG_HASH, ALG_USER, 0x01001400, true},
        {"SHA1-HMAC-H160", ALG_HASH, ALG_USER, 0x06001400, false},   // a hash ignores the output length
        {"AES-CBC-K1024", ALG_CIPHER, ALG_USER, 0x02002F84, false},  // 128 bytes: 0x80 + 4
        {"MODP_2048", ALG_GENKEY, ALG_USER, 0x01006300, true},
        {"NONE", ALG_CIPHER, ALG_USER, 0, true},
        {"NONE", ALG_MAC, ALG_KERNEL, 0, true},
        {"NO-SUCH-ALG", ALG_CIPHER, ALG_USER, 0, false},
        {"aes-cbc", ALG_CIPHER, ALG_USER, 0, false},  // mode names are case-sensitive
    };
    AlgsStorage_t store;
    for (const auto& c : cases) {
        const alg_t* a = insert(store, c.name, c.type, c.level);
        EXPECT_EQ(a->id, c.id) << c.name << " level " << c.level;
        EXPECT_EQ(a->found, c.found) << c.name << " level " << c.level;
        EXPECT_EQ(a->name, c.name);
        if (!c.found) {
            EXPECT_EQ(a->mode_size, 0u) << c.name;
            EXPECT_EQ(a->cp_name, "") << c.name;
        }
    }
    // A resolved entry carries the plug-in's descriptor values.
    const CP_ALG_INFO aes = descriptor(cptest::request(47, CP_TYPE_CIPHER, CP_MODE_CBC, 32, CP_FLAG_USER));
    const alg_t* a = insert(store, "AES-CBC-K256", ALG_CIPHER, ALG_USER);
    EXPECT_EQ(a->mode_size, aes.ModeSize);
    EXPECT_EQ(a->proposal_size, aes.PacketLimit);
    EXPECT_EQ(a->cp_name, std::string(aes.Name));
    EXPECT_NE(a->cp_name, "");
}

TEST_F(Algs, OneEntryPerLevelTypeAndName) {
    AlgsStorage_t store;
    alg_t* first = insert(store, "SHA1", LPCFG::ALG_HASH, LPCFG::ALG_USER);
    EXPECT_EQ(insert(store, "SHA1", LPCFG::ALG_HASH, LPCFG::ALG_USER), first);
    EXPECT_EQ(store.size(), 1u);
    EXPECT_NE(insert(store, "SHA1", LPCFG::ALG_CIPHER, LPCFG::ALG_USER), first);
    EXPECT_NE(insert(store, "SHA1", LPCFG::ALG_HASH, LPCFG::ALG_KERNEL), first);
    EXPECT_NE(insert(store, "sha1", LPCFG::ALG_HASH, LPCFG::ALG_USER), first) << "names compare as bytes";
    EXPECT_EQ(store.size(), 4u);
    // A name may hold any byte; a NUL must not let its head resolve alone.
    EXPECT_FALSE(store.InsertAlg("SHA1\0x", 6, LPCFG::ALG_HASH, LPCFG::ALG_USER)->found);
    EXPECT_EQ(store.size(), 5u);
}

// The request the registry is asked: provider type by algorithm type, level
// bits by level, and the IKE group numbers mapped to the two DH algorithms.
TEST_F(Algs, TheRegistryIsAskedForTheRightClassLevelAndNumber) {
    using namespace LPCFG;
    g_standin.recording = true;
    struct {
        const char* name;
        alg_type_t type;
        alg_level_t level;
        uint32_t id, cls, mode, keylen, flags;
    } cases[] = {
        {"AES-CBC-K256", ALG_CIPHER, ALG_USER, 47, CP_TYPE_CIPHER, 2, 32, CP_FLAG_USER},
        {"AES-GCM-K128-H128", ALG_CIPHER, ALG_KERNEL, 47, CP_TYPE_AEAD, 10, 16, CP_FLAG_KERNEL},
        {"SHA2_256", ALG_HASH, ALG_USER, 80, CP_TYPE_HASH, 1, 0, CP_FLAG_USER},
        {"SHA1-HMAC-H96", ALG_MAC, ALG_KERNEL, 20, CP_TYPE_MAC, 6, 0, CP_FLAG_KERNEL},
        {"SHA1-HMAC", ALG_MAC, ALG_USER, 20, CP_TYPE_MAC, 6, 0, CP_FLAG_USER},
        {"DEFLATE", ALG_COMPRESSION, ALG_KERNEL, 4097, CP_TYPE_COMPRESSION, 1, 0, CP_FLAG_KERNEL},
        {"MODP_768", ALG_GENKEY, ALG_USER, 14, CP_TYPE_KEYEXCHANGE, 1, 0, CP_FLAG_USER},
        {"MODP_8192", ALG_GENKEY, ALG_USER, 14, CP_TYPE_KEYEXCHANGE, 1, 0, CP_FLAG_USER},
        {"ECP_256", ALG_GENKEY, ALG_USER, 15, CP_TYPE_KEYEXCHANGE, 1, 0, CP_FLAG_USER},
        {"ECP_521", ALG_GENKEY, ALG_USER, 15, CP_TYPE_KEYEXCHANGE, 1, 0, CP_FLAG_USER},
        {"CPI_111", ALG_GENKEY, ALG_USER, 111, CP_TYPE_KEYEXCHANGE, 1, 0, CP_FLAG_USER},
        {"CPI_119", ALG_GENKEY, ALG_USER, 119, CP_TYPE_KEYEXCHANGE, 1, 0, CP_FLAG_USER},
    };
    for (const auto& c : cases) {
        g_standin.requests.clear();
        AlgsStorage_t store;
        const alg_t* a = insert(store, c.name, c.type, c.level);
        ASSERT_EQ(g_standin.requests.size(), 1u) << c.name;
        const CP_ALG_INFO& r = g_standin.requests[0];
        EXPECT_EQ(r.Id, c.id) << c.name;
        EXPECT_EQ(r.Type, c.cls) << c.name;
        EXPECT_EQ(r.Mode, c.mode) << c.name;
        EXPECT_EQ(r.Keylen, c.keylen) << c.name;
        EXPECT_EQ(r.Flags, c.flags) << c.name;
        EXPECT_TRUE(a->found);
        EXPECT_EQ(a->mode_size, 16u);
        EXPECT_EQ(a->proposal_size, 77u);
        EXPECT_EQ(a->cp_name, "stand-in " + std::to_string(c.id));
    }
    // The entry keeps the IKE group number; only the request is mapped.
    AlgsStorage_t store;
    EXPECT_EQ(insert(store, "MODP_2048", ALG_GENKEY, ALG_USER)->id, 0x01006300u);
    // Output-length codes of a cipher: 8, 12, 16, 24, 32 bytes.
    struct {
        const char* name;
        uint32_t top;
    } lengths[] = {{"AES-GCM-K128-H64", 0x2A},
                   {"AES-GCM-K128-H96", 0x4A},
                   {"AES-GCM-K128-H128", 0x6A},
                   {"AES-GCM-K128-H192", 0xAA},
                   {"AES-GCM-K128-H256", 0xCA}};
    for (const auto& l : lengths) EXPECT_EQ(insert(store, l.name, ALG_CIPHER, ALG_USER)->id >> 24, l.top) << l.name;
    g_standin.requests.clear();
    const alg_t* odd = insert(store, "AES-GCM-K128-H160", ALG_CIPHER, ALG_USER);
    EXPECT_EQ(odd->id, 0u);
    EXPECT_FALSE(odd->found);
    EXPECT_TRUE(g_standin.requests.empty()) << "an unusable output length asks nothing";
    // Key lengths the key byte cannot hold are not resolved either.
    EXPECT_EQ(insert(store, "AES-CBC-K32512", ALG_CIPHER, ALG_USER)->id, 0x02002FFFu) << "4064 bytes: 0x80 + 127";
    EXPECT_EQ(insert(store, "AES-CBC-K32768", ALG_CIPHER, ALG_USER)->id, 0u);
}

TEST_F(Algs, FindAlgMatchesNumberModeAndKeyLength) {
    using namespace LPCFG;
    g_standin.recording = true;
    AlgsStorage_t store;
    const alg_t* k1024 = insert(store, "AES-CBC-K1024", ALG_CIPHER, ALG_KERNEL);
    const alg_t* k256 = insert(store, "AES-CBC-K256", ALG_CIPHER, ALG_KERNEL);
    const alg_t* any_key = insert(store, "CAMELLIA-CBC", ALG_CIPHER, ALG_KERNEL);
    insert(store, "NONE", ALG_CIPHER, ALG_KERNEL);
    g_standin.answer_found = false;
    insert(store, "AES-CTR-K128", ALG_CIPHER, ALG_KERNEL);  // stays unresolved
    EXPECT_EQ(k1024->id & 0xFF, 0x84u);
    EXPECT_EQ(store.FindAlg(0x02002F84, ALG_CIPHER, ALG_KERNEL), k1024);
    EXPECT_EQ(store.FindAlg(0x02002F20, ALG_CIPHER, ALG_KERNEL), k256);
    EXPECT_EQ(store.FindAlg(0x62002F20, ALG_CIPHER, ALG_KERNEL), k256) << "the output-length code is not compared";
    EXPECT_EQ(store.FindAlg(0x02002F10, ALG_CIPHER, ALG_KERNEL), nullptr) << "AES-128 was not written";
    EXPECT_EQ(store.FindAlg(0x02004F10, ALG_CIPHER, ALG_KERNEL), any_key) << "no key length written: any";
    EXPECT_EQ(store.FindAlg(0x02004F84, ALG_CIPHER, ALG_KERNEL), any_key);
    EXPECT_EQ(store.FindAlg(0x0B002F10, ALG_CIPHER, ALG_KERNEL), nullptr) << "an unresolved entry is skipped";
    EXPECT_EQ(store.FindAlg(0x03002F20, ALG_CIPHER, ALG_KERNEL), nullptr) << "another mode";
    EXPECT_EQ(store.FindAlg(0x02002F20, ALG_CIPHER, ALG_USER), nullptr) << "another level";
    EXPECT_EQ(store.FindAlg(0x02002F20, ALG_MAC, ALG_KERNEL), nullptr) << "another type";
}

TEST_F(Algs, NoneIsNeverReloadedOrListed) {
    g_standin.recording = true;
    g_standin.answer_found = false;
    pt::PolicyLog log;
    AlgsStorage_t store;
    const alg_t* none = insert(store, "NONE", LPCFG::ALG_MAC, LPCFG::ALG_KERNEL);
    insert(store, "BAD", LPCFG::ALG_MAC, LPCFG::ALG_KERNEL);
    g_standin.requests.clear();
    store.Reload(546, 548, nullptr);
    EXPECT_EQ(g_standin.requests.size(), 0u) << "BAD does not parse; NONE is not resolved again";
    EXPECT_TRUE(none->found);
    EXPECT_EQ(none->id, 0u);
    EXPECT_EQ(pt::texts_of(log.take(), 546),
              (std::vector<std::string>{"LP\tSettings of Crypto Plugins were changed. Undefined alg names are used "
                                        "in security policy: BAD(kernel,mac)"}));
}

// Activation resolves the new policy's names again and lists the undefined
// ones, user level first, then by type and name.
TEST_F(Algs, ActivationReportsUndefinedNames) {
    pt::PolicyLog log;
    LPCFG::lsp_t* policy = lp_cfg_lsp_create();
    insert(policy->algs_, "NO-SUCH-MAC", LPCFG::ALG_MAC, LPCFG::ALG_KERNEL);
    insert(policy->algs_, "AES-CBC-K256", LPCFG::ALG_CIPHER, LPCFG::ALG_USER);
    insert(policy->algs_, "NO-SUCH-CIPHER", LPCFG::ALG_CIPHER, LPCFG::ALG_USER);
    insert(policy->algs_, "NONE", LPCFG::ALG_CIPHER, LPCFG::ALG_USER);
    TLogIdent ident = no_log_ident();
    ident.kind = 1;
    memcpy(ident.value, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    LPCFG::swap(policy, &ident, nullptr);
    const auto written = log.take();
    ASSERT_EQ(pt::texts_of(written, 544),
              (std::vector<std::string>{"LP\tUndefined alg names are used in security policy: "
                                        "NO-SUCH-CIPHER(user,cipher), NO-SUCH-MAC(kernel,mac)"}));
    {
        LPCFG_read_lock lock;
        EXPECT_EQ(lp_cfg_get_algs_Storage()->size(), 4u);
        EXPECT_NE(lp_cfg_get_algs_Storage()->FindAlg(0x02002F20, LPCFG::ALG_CIPHER, LPCFG::ALG_USER), nullptr);
    }
    LPCFG::swap(lp_cfg_lsp_create(), nullptr, nullptr);
    EXPECT_TRUE(pt::texts_of(log.take(), 544).empty()) << "nothing undefined, nothing logged";
}

// A plug-in change makes the active names resolve again: 546 while some are
// undefined, 548 once all are defined again, nothing when nothing changed.
TEST_F(Algs, PluginChangesAreReported) {
    pt::PolicyLog log;
    LPCFG::lsp_t* policy = lp_cfg_lsp_create();
    insert(policy->algs_, "AES-CBC-K256", LPCFG::ALG_CIPHER, LPCFG::ALG_USER);
    insert(policy->algs_, "SHA1", LPCFG::ALG_HASH, LPCFG::ALG_USER);
    LPCFG::swap(policy, nullptr, nullptr);
    LPCFG::cp_reload_event_handler(nullptr);
    EXPECT_TRUE(log.take().empty()) << "nothing was ever undefined";

    ASSERT_EQ(CP_Conf_DisablePlugin(plugin_name.c_str()), CP_OK);
    LPCFG::cp_reload_event_handler(nullptr);
    auto written = log.take();
    EXPECT_EQ(pt::texts_of(written, 546),
              (std::vector<std::string>{"LP\tSettings of Crypto Plugins were changed. Undefined alg names are used "
                                        "in security policy: AES-CBC-K256(user,cipher), SHA1(user,hash)"}));
    EXPECT_TRUE(pt::texts_of(written, 548).empty());
    {
        LPCFG_read_lock lock;
        EXPECT_EQ(lp_cfg_get_algs_Storage()->FindAlg(0x02002F20, LPCFG::ALG_CIPHER, LPCFG::ALG_USER), nullptr);
    }

    ASSERT_EQ(CP_Conf_EnablePlugin(plugin_name.c_str()), CP_OK);
    LPCFG::cp_reload_event_handler(nullptr);
    written = log.take();
    EXPECT_EQ(pt::texts_of(written, 548),
              (std::vector<std::string>{"LP\tSettings of Crypto Plugins were changed. "
                                        "All alg names used in security policy were defined"}));
    EXPECT_TRUE(pt::texts_of(written, 546).empty());
    LPCFG::cp_reload_event_handler(nullptr);
    EXPECT_TRUE(log.take().empty()) << "already all defined";
}

TEST_F(Algs, GetAlgNameAppendsTheNameOfAKnownId) {
    LPCFG::lsp_t* policy = lp_cfg_lsp_create();
    insert(policy->algs_, "AES-CBC-K256", LPCFG::ALG_CIPHER, LPCFG::ALG_USER);
    insert(policy->algs_, "SHA1-HMAC-H96", LPCFG::ALG_MAC, LPCFG::ALG_USER);
    LPCFG::swap(policy, nullptr, nullptr);
    std::string name = "cipher=";
    LPCFG::getAlgName(0x02002F20, LPCFG::ALG_CIPHER, LPCFG::ALG_USER, name);
    EXPECT_EQ(name, "cipher=AES-CBC-K256");
    LPCFG::getAlgName(0x46001400, LPCFG::ALG_MAC, LPCFG::ALG_USER, name += ",");
    EXPECT_EQ(name, "cipher=AES-CBC-K256,SHA1-HMAC-H96");
    std::string unknown = "x";
    LPCFG::getAlgName(0x02002F10, LPCFG::ALG_CIPHER, LPCFG::ALG_USER, unknown);
    LPCFG::getAlgName(0x02002F20, LPCFG::ALG_CIPHER, LPCFG::ALG_KERNEL, unknown);
    EXPECT_EQ(unknown, "x");
    LPCFG_read_lock lock;
    EXPECT_TRUE(lp_cfg_pmp_get_algs()->entries().empty());
    EXPECT_EQ(lp_cfg_get_rule_isakmp_by_id(IKE_RULE_ID_PMP), nullptr) << "no management rule published";
    EXPECT_EQ(lp_cfg_get_rule_ipsec_by_id(IPSEC_RULE_ID_PMP), nullptr);
}

// The management rules' algorithms: named by getAlgName although no policy
// has them, reported by name after plug-in changes (547, 549).
TEST_F(Algs, ManagementRuleAlgorithms) {
    kt::run({"mkdir", "-p", systemEtcDir()});
    std::ofstream(std::string(systemEtcDir()) + "policy_server_algs.xml")
        << "<policy_server_algs><ike cipher=\"AES-CBC-K256\" hash=\"SHA1\" group=\"MODP_2048\"/></policy_server_algs>";
    LPCFG::auth_ike_t auth;
    auth.secret = "k";
    pt::PolicyLog log;
    ASSERT_EQ(LPCFG::pmp_rule_create({LPCFG::netpeer_t()}, auth, true, __log_level{1}, nullptr), IPSEC_RULE_ID_PMP);
    std::string name;
    LPCFG::getAlgName(0x02002F20, LPCFG::ALG_CIPHER, LPCFG::ALG_USER, name);
    EXPECT_EQ(name, "AES-CBC-K256");
    log.take();

    ASSERT_EQ(CP_Conf_DisablePlugin(plugin_name.c_str()), CP_OK);
    LPCFG::cp_reload_event_handler(nullptr);
    const std::vector<std::string> undefined = pt::texts_of(log.take(), 547);
    ASSERT_EQ(undefined.size(), 1u);
    EXPECT_NE(undefined[0].find("AES-CBC-K256(user,cipher)"), std::string::npos) << undefined[0];
    ASSERT_EQ(CP_Conf_EnablePlugin(plugin_name.c_str()), CP_OK);
    LPCFG::cp_reload_event_handler(nullptr);
    const std::vector<pt::logged_t> written = log.take();
    // MODP_2048 may stay undefined at user level; the cipher is back either way.
    EXPECT_EQ(pt::texts_of(written, 547).size() + pt::texts_of(written, 549).size(), 1u);
    name.clear();
    LPCFG::getAlgName(0x02002F20, LPCFG::ALG_CIPHER, LPCFG::ALG_USER, name);
    EXPECT_EQ(name, "AES-CBC-K256");
    LPCFG::pmp_rule_delete();
}
