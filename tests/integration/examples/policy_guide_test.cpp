// The policy guide (docs/policy.md) and the example policies against the
// parser and the installed plug-ins: every policy block of the guide and
// every example policy parses without a diagnostic and names only
// algorithms the plug-ins provide, and the guide's algorithm table names
// exactly what the plug-ins provide (each name resolves where the table says
// it may stand; each algorithm a policy field can take has a name there).
// The plug-ins are installed as scripts/run --gost installs them: the
// standard user one and the GOST user one (from its description file, whose
// name map names its algorithms) in the registry, the standard kernel one
// into a module host of the test's own, where the GOST user plug-in loads
// its kernel plug-in.
#include <glob.h>
#include <gtest/gtest.h>
#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cp/cp_conf.h"
#include "cp/cryptofront.h"
#include "../../../crypto/cp_src/tests/cp_fixture.h"
#include "../../../crypto/cp_src/tests/cp_kernel_host.h"
#include "kt/support.h"
#include "policy/lp_cfg.h"

namespace {

using LPCFG::alg_level_t;
using LPCFG::alg_type_t;

const time_t kParseTime = 1709553600;  // 2024-03-04 12:00 UTC; no block holds a schedule

// Where an algorithm name may stand, as the guide's table writes it.
struct place_t {
    alg_type_t type;
    alg_level_t level;
};
const std::map<std::string, place_t> kPlaces = {
    {"params_ike cipher", {LPCFG::ALG_CIPHER, LPCFG::ALG_USER}},
    {"params_ike hash", {LPCFG::ALG_HASH, LPCFG::ALG_USER}},
    {"group", {LPCFG::ALG_GENKEY, LPCFG::ALG_USER}},
    {"params_esp cipher", {LPCFG::ALG_CIPHER, LPCFG::ALG_KERNEL}},
    {"params_esp integrity", {LPCFG::ALG_MAC, LPCFG::ALG_KERNEL}},
    {"params_ah integrity", {LPCFG::ALG_MAC, LPCFG::ALG_KERNEL}},
    {"params_ipcomp compression", {LPCFG::ALG_COMPRESSION, LPCFG::ALG_KERNEL}},
};

// Algorithms the standard plug-in provides that no name reaches: the name
// parser knows no mode word for XCBC and CMAC.
const std::set<std::string> kUnnamed = {"AES-XCBC", "AES-CMAC"};

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t`");
    const size_t e = s.find_last_not_of(" \t`");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<std::string> split(const std::string& s, char by) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t next; (next = s.find(by, at)) != std::string::npos; at = next + 1)
        parts.push_back(s.substr(at, next - at));
    parts.push_back(s.substr(at));
    return parts;
}

std::string guide() { return kt::readFile(POLICY_GUIDE); }

// The fenced blocks tagged "policy", in order.
std::vector<std::string> policyBlocks(const std::string& text) {
    std::vector<std::string> blocks;
    const std::string open = "```policy\n";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        at += open.size();
        const size_t end = text.find("\n```", at);
        if (end == std::string::npos) break;
        blocks.push_back(text.substr(at, end - at + 1));
        at = end;
    }
    return blocks;
}

struct row_t {
    std::string name;
    std::vector<std::string> places;
};

// The rows of the table under "## Algorithm names": | `NAME` | places | what |.
std::vector<row_t> algorithmTable(const std::string& text) {
    std::vector<row_t> rows;
    const size_t from = text.find("\n## Algorithm names\n");
    if (from == std::string::npos) return rows;
    for (const std::string& line : split(text.substr(from), '\n')) {
        if (line.compare(0, 3, "| `") != 0) continue;
        const std::vector<std::string> cells = split(line, '|');
        if (cells.size() < 4) continue;
        row_t row{trim(cells[1]), {}};
        for (const std::string& place : split(cells[2], ',')) row.places.push_back(trim(place));
        rows.push_back(row);
    }
    return rows;
}

// What the registry logged, for a failed install.
std::string registryLog() {
    std::lock_guard<std::mutex> lock(cptest::g_log_lock);
    std::string text;
    for (const std::string& line : cptest::g_log) text += line + "\n";
    return text;
}

// The module host with the standard kernel plug-in, and the registry (a
// fresh one for each case) with both standard plug-ins and the GOST ones
// installed.
struct Guide : cptest::Registry {
    cptest::KernelHost host;
    bool started = false;

    void SetUp() override {
        cptest::Registry::SetUp();
        const std::string dir = kt::makeTempDir("guide");
        ASSERT_TRUE(host.start(dir, PKTCORE_HOST, PLUGIN_DIR)) << host.log();
        static const char zero = 0;  // the daemon's plug-in key
        ASSERT_EQ(CP_Init(&zero, 1, cptest::captureHook), CP_OK);
        started = true;
        ASSERT_EQ(CP_Conf_InstallPlugin(STDPLUG_USER, nullptr, nullptr), CP_OK);
        ASSERT_EQ(CP_Conf_InstallPlugin(cptest::writeStdplugDescription(dir).c_str(), nullptr, nullptr), CP_OK);
        ASSERT_EQ(CP_Conf_InstallPlugin(GOSTPLUG_DESCRIPTION, nullptr, nullptr), CP_OK) << registryLog();
    }
    void TearDown() override {
        if (started) CP_Finit();
        cptest::Registry::TearDown();
        host.stop();
    }

    // Parses a whole policy; every diagnostic and unresolved name fails.
    static void expectClean(const std::string& text, const std::string& what) {
        std::string diagnostics;
        std::unique_ptr<LPCFG::lsp_t> policy(lp_cfg_parse_at(text.data(), text.size(), &diagnostics, kParseTime));
        ASSERT_TRUE(policy) << what << ":\n" << diagnostics << "\n" << text;
        EXPECT_EQ(diagnostics, "") << what << ":\n" << text;
        EXPECT_FALSE(policy->filters().empty()) << what;
        for (const LPCFG::alg_t* a : policy->algs_.entries())
            EXPECT_TRUE(a->found) << what << ": " << a->name << " (" << LPCFG::alg_type_word(a->type)
                                  << (a->level == LPCFG::ALG_KERNEL ? ", kernel)" : ", user)");
    }
};

TEST_F(Guide, EveryPolicyBlockParsesCleanlyWithProvidedAlgorithms) {
    const std::vector<std::string> blocks = policyBlocks(guide());
    ASSERT_GE(blocks.size(), 5u) << "the guide's policy blocks were not found";
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].compare(0, 19, "# encoding: UTF-8\nh"), 0) << "block " << i + 1 << " opens otherwise";
        expectClean(blocks[i], "policy block " + std::to_string(i + 1));
    }
}

TEST_F(Guide, EveryExamplePolicyParsesCleanlyWithProvidedAlgorithms) {
    glob_t found;
    ASSERT_EQ(glob((std::string(EXAMPLES_DIR) + "/*/*.lsp").c_str(), 0, nullptr, &found), 0);
    std::vector<std::string> files(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    globfree(&found);
    EXPECT_GE(files.size(), 4u);
    for (const std::string& file : files) expectClean(kt::readFile(file), file);
}

// Each name resolves at every place its row gives; each algorithm of the
// plug-ins that a policy field takes (its class and level) is what some
// name resolves to, at each key length it offers.
TEST_F(Guide, TheAlgorithmTableNamesExactlyWhatThePluginsProvide) {
    const std::vector<row_t> rows = algorithmTable(guide());
    ASSERT_GE(rows.size(), 20u) << "the guide's algorithm table was not found";
    AlgsStorage_t store;
    // descriptor name and level -> key lengths in bytes that names reach (0: any)
    std::map<std::pair<std::string, int>, std::set<uint32_t>> named;
    for (const row_t& row : rows) {
        for (const std::string& where : row.places) {
            const auto place = kPlaces.find(where);
            if (place == kPlaces.end()) {
                ADD_FAILURE() << row.name << ": unknown place \"" << where << "\"";
                continue;
            }
            const LPCFG::alg_t* a =
                store.InsertAlg(row.name.c_str(), row.name.size(), place->second.type, place->second.level);
            EXPECT_TRUE(a->found) << row.name << " at " << where;
            const uint32_t key_byte = a->id & 0xFF;
            const uint32_t key = key_byte & 0x80 ? (key_byte & 0x7F) * 32 : key_byte;
            named[{a->cp_name, a->level}].insert(key);
        }
    }

    const auto policy_takes = [](uint32_t type, alg_level_t level) {
        for (const auto& p : kPlaces) {
            const bool cipher = p.second.type == LPCFG::ALG_CIPHER && (type == CP_TYPE_CIPHER || type == CP_TYPE_AEAD);
            const bool same = (p.second.type == LPCFG::ALG_HASH && type == CP_TYPE_HASH) ||
                              (p.second.type == LPCFG::ALG_MAC && type == CP_TYPE_MAC) ||
                              (p.second.type == LPCFG::ALG_GENKEY && type == CP_TYPE_KEYEXCHANGE) ||
                              (p.second.type == LPCFG::ALG_COMPRESSION && type == CP_TYPE_COMPRESSION);
            if ((cipher || same) && p.second.level == level) return true;
        }
        return false;
    };
    std::set<std::string> unnamed;
    size_t provided = 0;
    PLGCFG plugin;
    for (uint32_t n = 0; CP_Conf_GetPluginInfo(n, &plugin) == CP_OK; ++n) {
        ALGCFG alg;
        for (uint32_t m = 0; CP_Conf_GetAlgInfo(n, m, &alg) == CP_OK; ++m) {
            const CP_ALG_INFO& d = alg.info;
            // The algorithm's own level: a user plug-in may offer entries
            // that run in the packet module (the GOST one does).
            const alg_level_t level = d.Flags & CP_FLAG_KERNEL ? LPCFG::ALG_KERNEL : LPCFG::ALG_USER;
            // The user level's MACs and the kernel's hashes serve the
            // engine's own HMACs and PRFs, which the hash names select.
            if (!policy_takes(d.Type, level)) continue;
            ++provided;
            const auto reached = named.find({d.Name, level});
            if (reached == named.end()) {
                unnamed.insert(d.Name);
                continue;
            }
            if (reached->second.count(0) || d.KeylenMin == 0) continue;
            for (uint32_t key = d.KeylenMin; key <= d.KeylenMax; key += 8)
                EXPECT_TRUE(reached->second.count(key))
                    << d.Name << (level == LPCFG::ALG_KERNEL ? " (kernel)" : " (user)") << ": no name with a "
                    << key * 8 << "-bit key";
        }
    }
    EXPECT_GE(provided, 20u) << "the plug-ins' algorithms were not listed";
    EXPECT_EQ(unnamed, kUnnamed) << "algorithms the guide's table does not name (or names it should drop from the "
                                    "unnamed list)";
}

}  // namespace
