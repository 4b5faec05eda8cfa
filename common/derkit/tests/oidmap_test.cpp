// OID map texts, lookups and the OID map file read at load.
#include <gtest/gtest.h>

#include "asn_oidmap.h"
#include "test_util.h"

namespace {

struct MapGuard {
    oid_map_handle_t map;
    explicit MapGuard(const std::string& text) : map(oid_map_parse(text.data(), dk::len(text))) {}
    ~MapGuard() { oid_map_release(map); }
};

const OIDdescr_t* byStr(oid_map_handle_t map, const std::string& s) {
    return oid_map_find_str(map, s.data(), dk::len(s));
}
const OIDdescr_t* bySn(oid_map_handle_t map, const std::string& s) {
    return oid_map_find_sn(map, s.data(), dk::len(s));
}

}  // namespace

TEST(OidMapText, LineForms) {
    struct Case {
        const char* line;
        const char* oid;  // nullptr: the line yields no entry
        const char* sn;
        const char* ln;
    } cases[] = {
        {"1.2.3=abc, Long Name  \n", "1.2.3", "ABC", "Long Name"},
        {"  \t1.2.3 \t= xY \t,\t tail\t\n", "1.2.3", "XY", "tail"},
        {"1.2.3 = NAME word\n", "1.2.3", "NAME", ""},
        {"1.2.3 =\n", "1.2.3", "", ""},
        {"1.2.3 = A, B\r", "1.2.3", "A", "B"},
        {"1.2.3 = A,B", "1.2.3", "A", "B"},  // last line without an end
        {"# 1.2.3 = A, B\n", nullptr, nullptr, nullptr},
        {"; 1.2.3 = A\n", nullptr, nullptr, nullptr},
        {"1.2.3 A\n", nullptr, nullptr, nullptr},
        {"3.1 = A\n", nullptr, nullptr, nullptr},  // no valid OID
        {"1.2..3 = A\n", nullptr, nullptr, nullptr},
        {"1.2.3", nullptr, nullptr, nullptr},  // the token runs to the end
    };
    for (const Case& c : cases) {
        MapGuard m(c.line);
        if (c.oid == nullptr) {
            EXPECT_TRUE(m.map->entries.empty()) << c.line;
            continue;
        }
        ASSERT_EQ(m.map->entries.size(), 1u) << c.line;
        const OIDdescr_t* e = byStr(m.map, c.oid);
        ASSERT_NE(e, nullptr) << c.line;
        EXPECT_STREQ(e->oid_sn, c.sn) << c.line;
        EXPECT_EQ(e->oid_sn_size, strlen(c.sn));
        EXPECT_STREQ(e->oid_ln, c.ln) << c.line;
        EXPECT_EQ(e->oid_ln_size, strlen(c.ln));
        EXPECT_EQ(dk::hex(std::string(reinterpret_cast<const char*>(e->oid_asn), e->oid_asn_size)), "2A 03");
    }
}

TEST(OidMapText, FirstEntryOfAKeyWins) {
    MapGuard m("1.2.3 = ONE, first\n\n\n1.2.3 = TWO, second\n1.2.4 = one, clash\n");
    EXPECT_EQ(m.map->entries.size(), 3u);
    EXPECT_STREQ(byStr(m.map, "1.2.3")->oid_sn, "ONE");
    EXPECT_STREQ(bySn(m.map, "two")->oid_str, "1.2.3");
    EXPECT_STREQ(bySn(m.map, "One")->oid_str, "1.2.3");  // the short name of 1.2.4 is taken
    EXPECT_STREQ(byStr(m.map, "1.2.4")->oid_sn, "ONE");
}

TEST(OidMapDefault, BuiltinNames) {
    oid_map_handle_t m = OID_MAP_HANDLE_DEFAULT;
    EXPECT_EQ(m->entries.size(), 23u);
    EXPECT_STREQ(byStr(m, "2.5.4.8")->oid_sn, "ST");
    EXPECT_STREQ(bySn(m, "st")->oid_str, "2.5.4.8");
    EXPECT_STREQ(bySn(m, "S")->oid_str, "2.5.4.8");
    EXPECT_STREQ(bySn(m, "e")->oid_str, "1.2.840.113549.1.9.1");
    EXPECT_STREQ(bySn(m, "SUNIP")->oid_ln, "ipAddress");
    const uint8_t cn[] = {0x55, 0x04, 0x03};
    const OIDdescr_t* e = oid_map_find_asn(m, cn, 3);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->oid_ln, "commonName");
    EXPECT_EQ(bySn(m, "XX"), nullptr);
    EXPECT_EQ(bySn(m, std::string("C\0", 2)), nullptr);
}

// The file map is built when the library loads, so a child process reads it,
// under a product root of the case's own.
static std::string probe(const std::string& root, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "TOLVANE_ROOT=" + root, DERKIT_OIDMAP_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    return kt::run(argv).output;
}

static std::string rootWithEtc() {
    const std::string root = kt::makeTempDir("root");
    EXPECT_EQ(kt::shell("mkdir -p '" + root + "/etc/tolvane'").status, 0);
    return root;
}

TEST(OidMapFile, ExtendsButNeverRenamesBuiltins) {
    const std::string root = rootWithEtc();
    kt::writeFile(root + "/etc/tolvane/vpnoids.cfg",
                  "# site names\n2.5.4.3 = NAME, renamed\n1.2.643.3.131.1.1 = inn, INN\r\n2.5.4.6 = CN, taken\n");
    EXPECT_EQ(probe(root, {"oid", "2.5.4.3", "sn", "name", "oid", "1.2.643.3.131.1.1", "sn", "INN", "sn", "cn", "oid",
                           "2.5.4.6"}),
              "CN\n2.5.4.3\nINN\n1.2.643.3.131.1.1\n2.5.4.3\nC\n");
}

TEST(OidMapFile, MissingOrEmptyFileLeavesBuiltins) {
    const std::string root = rootWithEtc();
    EXPECT_EQ(probe(root, {"oid", "2.5.4.3", "sn", "inn"}), "CN\n-\n");
    kt::writeFile(root + "/etc/tolvane/vpnoids.cfg", "");
    EXPECT_EQ(probe(root, {"oid", "2.5.4.3", "sn", "inn"}), "CN\n-\n");
}
