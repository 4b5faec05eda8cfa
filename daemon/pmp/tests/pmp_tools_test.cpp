// The management tools: body compression against Python's zlib, the system
// identity header in a network namespace of the test's own, the client
// identity texts and the copies of received data in the log directory.
#include "pmp/pmp_tools.h"
#include "scripted_query.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "asn_printable.h"
#include "ike/ike_query.h"
#include "kt/support.h"
#include "pmp/pmp_protocol.h"
#include "prodinfo.h"
#include "settingstore/server.h"

namespace {

const char kPython[] = "/usr/bin/python3";

// What Python's zlib makes of data (compress at the default level, or
// compress with a preset dictionary when dict is given).
std::string pythonCompress(const std::string& data, const std::string& dict = "") {
    const std::string code = dict.empty()
                                 ? "import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))"
                                 : "import sys,zlib; c=zlib.compressobj(zdict=b'" + dict +
                                       "'); sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read())+c.flush())";
    const kt::CommandResult r = kt::run({kPython, "-c", code}, data);
    EXPECT_EQ(r.status, 0) << "python3 zlib";
    return r.output;
}

// Policy-like text: rule blocks whose addresses and names vary.
std::string policyText(size_t size) {
    std::string text = "# generated policy\nheader hdr ( title = \"tools\" )\n";
    for (unsigned f = 0; text.size() < size; ++f)
        text += "filter f" + std::to_string(f) + " (\n  peer = netobj ( ip = 172." + std::to_string(f >> 8 & 255) +
                "." + std::to_string(f & 255) + ".1 protocol = 6 port = " + std::to_string(1000 + f % 5000) +
                " )\n  rules = (r" + std::to_string(f % 7) + ")\n)\n";
    text.resize(size);
    return text;
}

std::string randomBytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
}

// ---- compression ----

TEST(PmpToolsCompression, OutputIsPythonsZlibAndInflatesBack) {
    if (!kt::fileExists(kPython)) GTEST_SKIP() << "needs " << kPython;
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"one byte", "x"},
        {"short text", "pmp-cmd=lsp\n"},
        {"policy text", policyText(300000)},
        // Incompressible: the stream is longer than the body, the worst case
        // that compressBound must cover.
        {"random bytes", randomBytes(100000, 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string packed;
        ASSERT_TRUE(pmp_tools_compress_data(c.body, packed));
        EXPECT_EQ(packed, pythonCompress(c.body));
        std::string unpacked = "stale";
        ASSERT_TRUE(pmp_tools_uncompress_data(packed, unpacked));
        EXPECT_EQ(unpacked, c.body);
    }
}

TEST(PmpToolsCompression, EmptyBodyCompressesToEmptyAndDoesNotInflate) {
    std::string packed = "stale";
    ASSERT_TRUE(pmp_tools_compress_data("", packed));
    EXPECT_EQ(packed, "");
    std::string unpacked = "kept";
    EXPECT_FALSE(pmp_tools_uncompress_data("", unpacked));
    EXPECT_EQ(unpacked, "kept");
}

TEST(PmpToolsCompression, ThousandToOneBodyInflatesInFull) {
    const std::string body(8u << 20, 'a');
    std::string packed;
    ASSERT_TRUE(pmp_tools_compress_data(body, packed));
    ASSERT_GE(body.size() / packed.size(), 1000u);
    std::string unpacked;
    ASSERT_TRUE(pmp_tools_uncompress_data(packed, unpacked));
    EXPECT_EQ(unpacked.size(), body.size());
    EXPECT_TRUE(unpacked == body);
}

TEST(PmpToolsCompression, OutputUpToTheLimitInflatesAndPastItFails) {
    std::string atLimit(PMP_TOOLS_MAX_UNCOMPRESSED, '\0'), packed, unpacked;
    ASSERT_TRUE(pmp_tools_compress_data(atLimit, packed));
    ASSERT_TRUE(pmp_tools_uncompress_data(packed, unpacked));
    EXPECT_EQ(unpacked.size(), PMP_TOOLS_MAX_UNCOMPRESSED);

    atLimit.push_back('\0');
    ASSERT_TRUE(pmp_tools_compress_data(atLimit, packed));
    unpacked = "kept";
    EXPECT_FALSE(pmp_tools_uncompress_data(packed, unpacked));
    EXPECT_EQ(unpacked, "kept");
}

TEST(PmpToolsCompression, BadStreamsFailAndLeaveTheOutput) {
    if (!kt::fileExists(kPython)) GTEST_SKIP() << "needs " << kPython;
    const std::string body = policyText(20000);
    std::string good;
    ASSERT_TRUE(pmp_tools_compress_data(body, good));
    std::string badChecksum = good;
    badChecksum.back() ^= 1;
    std::string badHeader = good;
    badHeader[0] = 0x79;  // a window size zlib does not know
    const struct {
        const char* name;
        std::string stream;
    } cases[] = {
        {"truncated", good.substr(0, good.size() - 5)},
        {"trailer missing", good.substr(0, good.size() - 4)},
        {"only the header", good.substr(0, 2)},
        {"wrong checksum", badChecksum},
        {"bad header", badHeader},
        {"needs a dictionary", pythonCompress(body, "filter")},
        {"not zlib at all", "pmp-cmd=lsp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "kept";
        EXPECT_FALSE(pmp_tools_uncompress_data(c.stream, out));
        EXPECT_EQ(out, "kept");
    }
    // As zlib's uncompress: whatever follows the stream's end is dropped.
    for (const std::string& tail : {std::string("tail"), good}) {
        std::string out;
        EXPECT_TRUE(pmp_tools_uncompress_data(good + tail, out));
        EXPECT_EQ(out, body);
    }
    // The empty body's own stream is a stream, not an empty input.
    std::string out = "stale";
    EXPECT_TRUE(pmp_tools_uncompress_data(pythonCompress(""), out));
    EXPECT_EQ(out, "");
}

// ---- system identity ----

// The JK.Header the next message carries.
std::string nextSysid() {
    void* cell = nullptr;
    pmpt::ScriptedQuery query(PMP::OP_NONE, cell);
    pmp_tools_add_attr_sysid(query);
    EXPECT_EQ(query.sent.size(), 1u);
    if (query.sent.size() != 1) return "";
    EXPECT_EQ(query.sent[0].type, PMP::ATTR_JK_HEADER);
    return query.sent[0].value;
}

// The UPDATE group as a remote change applies it: every callback before
// and after the new values.
void applyUpdate(const std::string& file, const std::string& type) {
    auto& group = LPARAMS::server.UPDATE;
    for (auto callback : group.applyCallbacks) callback(true);
    group.MACHINE_ID_FILE.setValue(file);
    group.MACHINE_ID_TYPE.setValue(type);
    for (auto callback : group.applyCallbacks) callback(false);
}

class PmpToolsSysid : public ::testing::Test {
protected:
    void SetUp() override {
        pmp_tools_init();
        dir_ = kt::makeTempDir("sysid");
        applyUpdate("", "");
    }
    void TearDown() override {
        applyUpdate("", "");
        pmp_tools_fini();
    }
    std::string dir_;
};

// Runs fn on a thread in a network namespace of its own that holds the
// loopback, a link without a link-layer address and a veth pair whose
// first end is 02:00:00:00:00:01; the namespace goes with the thread.
template <class F>
void inOwnNetns(F fn) {
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "unshare(CLONE_NEWNET): " << strerror(errno);
            return;
        }
        const kt::CommandResult r = kt::shell(
            "( ip link set lo up && ip tuntap add dev pmpt9 mode tun && ip link add pmpt0 index 10 address "
            "02:00:00:00:00:01 type veth peer name pmpt1 index 11 address 02:00:00:00:00:02 ) 2>&1");
        if (r.status != 0) {
            ADD_FAILURE() << "links: " << r.output;
            return;
        }
        fn();
    });
    t.join();
}

TEST_F(PmpToolsSysid, MissingFileIsUndefinedUntilItExists) {
    const std::string file = dir_ + "/machine-id";
    applyUpdate(file, "ID");
    EXPECT_EQ(nextSysid(), "pmp-sysid=ID:undefined");
    EXPECT_EQ(g_pmp_sysid, "");
    kt::writeFile(file, "4c4c4544-0042-3510\nsecond line\n");
    EXPECT_EQ(nextSysid(), "pmp-sysid=ID:4c4c4544-0042-3510");
    // Kept: a changed file is not read again until the group changes.
    kt::writeFile(file, "changed\n");
    EXPECT_EQ(nextSysid(), "pmp-sysid=ID:4c4c4544-0042-3510");
}

TEST_F(PmpToolsSysid, FirstLineOfTheFileGivesTheIdentity) {
    const std::string file = dir_ + "/machine-id";
    const std::string longLine(PMP_TOOLS_MAX_MACHINE_ID, 'z');
    const struct {
        const char* name;
        std::string content, type, header;
    } cases[] = {
        {"empty first line, no type", "\nsecond\n", "", "pmp-sysid=undefined"},
        {"empty file", "", "SN", "pmp-sysid=SN:undefined"},
        {"no line feed", "abc", "SN", "pmp-sysid=SN:abc"},
        {"carriage return kept", "abc\r\n", "", "pmp-sysid=abc\r"},
        {"longest line", longLine + "\n", "", "pmp-sysid=" + longLine},
        {"line too long", longLine + "z\n", "", "pmp-sysid=undefined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kt::writeFile(file, c.content);
        applyUpdate(file, c.type);
        EXPECT_EQ(nextSysid(), c.header);
    }
}

TEST_F(PmpToolsSysid, ChangeOfTheGroupDropsTheKeptHeader) {
    const std::string file = dir_ + "/machine-id";
    kt::writeFile(file, "first\n");
    applyUpdate(file, "ID");
    EXPECT_EQ(nextSysid(), "pmp-sysid=ID:first");
    kt::writeFile(file, "second\n");
    // Only the callback after the change drops it.
    for (auto callback : LPARAMS::server.UPDATE.applyCallbacks) callback(true);
    EXPECT_EQ(nextSysid(), "pmp-sysid=ID:first");
    for (auto callback : LPARAMS::server.UPDATE.applyCallbacks) callback(false);
    EXPECT_EQ(nextSysid(), "pmp-sysid=ID:second");
}

TEST_F(PmpToolsSysid, HeadersFormedWhileTheGroupChangesAreWhole) {
    const std::string first = dir_ + "/first", second = dir_ + "/second";
    kt::writeFile(first, "first\n");
    kt::writeFile(second, "second\n");
    applyUpdate(first, "ID");
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    std::atomic<int> bad{0}, sent{0};
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            while (!stop) {
                const std::string header = nextSysid();
                if (header != "pmp-sysid=ID:first" && header != "pmp-sysid=ID:second") ++bad;
                ++sent;
            }
        });
    for (int change = 0; change < 200 || sent < 1000; ++change) applyUpdate(change % 2 ? first : second, "ID");
    stop = true;
    for (auto& t : senders) t.join();
    EXPECT_EQ(bad, 0);
}

TEST_F(PmpToolsSysid, InitJoinsTheGroupOnceAndFiniLeaves) {
    auto count = [] {
        const auto& callbacks = LPARAMS::server.UPDATE.applyCallbacks;
        return std::count(callbacks.begin(), callbacks.end(), pmp_tools_apply_lparams_);
    };
    pmp_tools_init();
    EXPECT_EQ(count(), 1);
    pmp_tools_fini();
    EXPECT_EQ(count(), 0);
    pmp_tools_init();
    EXPECT_EQ(count(), 1);
}

TEST_F(PmpToolsSysid, NoFileGivesTheFirstMacAddressAndIgnoresTheType) {
    KT_REQUIRE_ROOT();
    KT_REQUIRE_PROGRAM("ip");
    applyUpdate("", "ID");
    inOwnNetns([] {
        EXPECT_EQ(nextSysid(), "pmp-sysid=MAC:02-00-00-00-00-01");
        EXPECT_EQ(g_pmp_sysid, "pmp-sysid=MAC:02-00-00-00-00-01");
    });
}

TEST_F(PmpToolsSysid, NoLinkAddressIsUndefinedAndTriedAgain) {
    KT_REQUIRE_ROOT();
    std::thread t([] {
        // Only the loopback, whose 6-byte address does not count.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        EXPECT_EQ(nextSysid(), "pmp-sysid=MAC:undefined");
        EXPECT_EQ(g_pmp_sysid, "");
    });
    t.join();
}

// ---- client identity ----

IkeIdPtr idOf(IkeIdentityType type, const std::string& data) {
    return IkeIdPtr{static_cast<uint16_t>(data.size()), type, reinterpret_cast<const uint8_t*>(data.data())};
}

TEST(PmpToolsClientId, TextByMethodAndIdentityType) {
    const std::string ip4("\xC0\x00\x02\x07", 4);
    const struct {
        IkeIdentityType type;
        std::string data;
        unsigned method;
        const char* text;
    } cases[] = {
        {IKE_ID_IPV4, ip4, 2, "PSK@IP4:192.0.2.7"},
        {IKE_ID_IPV4, ip4, 3, "IP4:192.0.2.7"},
        {IKE_ID_IPV4, ip4, 1, "EAP@IP4:192.0.2.7"},
        {IKE_ID_FQDN, "vpn.example", 1, "EAP@FQDN:vpn.example"},
        {IKE_ID_EMAIL, "agent@vpn.example", 2, "PSK@EMAIL:agent@vpn.example"},
        {IKE_ID_KEY_ID, std::string("k\0y", 3), 3, nullptr},  // as it is, the zero byte too
        {IKE_ID_FQDN, "", 0, "FQDN:"},
        {IKE_ID_IPV6, std::string(16, '\x20'), 2, "Unknown"},
        {IKE_ID_IPV6, std::string(16, '\x20'), 3, "Unknown"},
        {IKE_ID_NONE, "x", 2, "Unknown"},
        {IKE_ID_GN, "x", 1, "Unknown"},
        // Data that do not read as their type says name nobody.
        {IKE_ID_IPV4, "\xC0\x00\x02", 2, "Unknown"},
        {IKE_ID_IPV4, ip4 + "x", 3, "Unknown"},
        {IKE_ID_DN, "not DER", 3, "Unknown"},
        {IKE_ID_DN, "", 3, "Unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.method));
        std::string text = "stale";
        pmp_tools_form_jk_client_id(idOf(c.type, c.data), c.method, text);
        EXPECT_EQ(text, c.text != nullptr ? std::string(c.text) : std::string("KEYID:k\0y", 9));
    }
}

TEST(PmpToolsClientId, DistinguishedNameInTextForm) {
    X509_NAME* name = X509_NAME_new();
    ASSERT_NE(name, nullptr);
    for (const auto& rdn : {std::make_pair("C", "RU"), std::make_pair("O", "Branch, Office 7"),
                            std::make_pair("CN", "agent7.vpn.example")})
        ASSERT_EQ(X509_NAME_add_entry_by_txt(name, rdn.first, MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(rdn.second), -1, -1, 0),
                  1);
    unsigned char* der = nullptr;
    const int length = i2d_X509_NAME(name, &der);
    X509_NAME_free(name);
    ASSERT_GT(length, 0);
    const std::string dn(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);

    std::string printable;
    ASSERT_TRUE(asn_dn_to_printable(dn.data(), static_cast<uint32_t>(dn.size()), printable, PrintableDnOrderDer,
                                    OID_MAP_HANDLE_DEFAULT_FILE));
    std::string text;
    for (unsigned method : {2u, 3u}) {
        pmp_tools_form_jk_client_id(idOf(IKE_ID_DN, dn), method, text);
        const std::string prefix = method == 2 ? "PSK@" : "";
        EXPECT_EQ(text, prefix + "DN:" + printable);
        EXPECT_EQ(text, prefix + "DN:C=RU,O=Branch\\, Office 7,CN=agent7.vpn.example");
    }
}

// ---- copies of received data ----

class PmpToolsCopies : public ::testing::Test {
protected:
    void SetUp() override {
        logDir_ = systemLogDir();
        ASSERT_EQ(kt::shell("mkdir -p '" + logDir_ + "'").status, 0);
        savedMask_ = umask(022);
    }
    void TearDown() override { umask(savedMask_); }
    std::string path(const std::string& suffix) const { return logDir_ + "hmcresponse.dat" + suffix; }
    static mode_t modeOf(const std::string& file) {
        struct stat st;
        return lstat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    std::string logDir_;
    mode_t savedMask_ = 022;
};

TEST_F(PmpToolsCopies, NamedBySuffixInTheLogDirectory) {
    ASSERT_EQ(logDir_.compare(0, kt::testRoot().size(), kt::testRoot()), 0) << logDir_;
    const std::string body = randomBytes(70000, 3);
    for (const char* suffix : {".lsp", ".zip", ".genreq.xml", ".certimport.crt"}) {
        ASSERT_TRUE(pmp_tools_save_received_data_to_file(body, suffix)) << suffix;
        EXPECT_EQ(kt::readFile(path(suffix)), body);
    }
    ASSERT_TRUE(pmp_tools_save_received_data_to_file("reply"));
    EXPECT_EQ(kt::readFile(path("")), "reply");
    // A shorter copy replaces the longer one whole.
    ASSERT_TRUE(pmp_tools_save_received_data_to_file("short", ".lsp"));
    EXPECT_EQ(kt::readFile(path(".lsp")), "short");
}

TEST_F(PmpToolsCopies, Mode0640UnderAnyUmask) {
    for (mode_t mask : {mode_t(0), mode_t(077), mode_t(022)}) {
        SCOPED_TRACE(mask);
        umask(mask);
        unlink(path(".zip").c_str());
        ASSERT_TRUE(pmp_tools_save_received_data_to_file("body", ".zip"));
        EXPECT_EQ(modeOf(path(".zip")), 0640u);
        // A copy that was there with other bits gets the same mode.
        ASSERT_EQ(chmod(path(".zip").c_str(), 0666), 0);
        ASSERT_TRUE(pmp_tools_save_received_data_to_file("body", ".zip"));
        EXPECT_EQ(modeOf(path(".zip")), 0640u);
    }
    // The process's umask is the caller's own.
    umask(027);
    ASSERT_TRUE(pmp_tools_save_received_data_to_file("body", ".zip"));
    EXPECT_EQ(umask(027), 027u);
}

TEST_F(PmpToolsCopies, EmptyDataLeaveAnEmptyFileAndFail) {
    kt::writeFile(path(".lsp"), "an older copy");
    EXPECT_FALSE(pmp_tools_save_received_data_to_file("", ".lsp"));
    EXPECT_TRUE(kt::fileExists(path(".lsp")));
    EXPECT_EQ(kt::readFile(path(".lsp")), "");
}

TEST_F(PmpToolsCopies, SymbolicLinkInItsPlaceIsNotFollowed) {
    const std::string target = kt::makeTempDir("copies") + "/precious";
    kt::writeFile(target, "untouched");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    unlink(path(".certimport.crt").c_str());
    ASSERT_EQ(symlink(target.c_str(), path(".certimport.crt").c_str()), 0);
    EXPECT_FALSE(pmp_tools_save_received_data_to_file("certificates", ".certimport.crt"));
    EXPECT_EQ(kt::readFile(target), "untouched");
    EXPECT_EQ(modeOf(target), 0600u);
    struct stat st;
    ASSERT_EQ(lstat(path(".certimport.crt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(PmpToolsCopies, NoLogDirectoryFails) {
    ASSERT_EQ(kt::shell("rm -rf '" + logDir_ + "'").status, 0);
    EXPECT_FALSE(pmp_tools_save_received_data_to_file("body", ".lsp"));
}

// ---- what the transports send ----

TEST(PmpToolsTransport, CookiesAndLoopbackHosts) {
    const struct {
        std::string cookie;
        bool sendable;
    } cookies[] = {{"A1b2-._~!#$%&'()*+/:<=>?@[]^`{|}", true},
                   {"", false},
                   {"a b", false},
                   {"a;b", false},
                   {"a,b", false},
                   {"a\"b", false},
                   {"a\\b", false},
                   {std::string("a\rb"), false},
                   {"caf\xC3\xA9", false}};
    for (const auto& c : cookies)
        EXPECT_EQ(c.sendable, pmp_tools_cookie_is_sendable(c.cookie.data(), c.cookie.size())) << c.cookie;
    EXPECT_FALSE(pmp_tools_cookie_is_sendable(nullptr, 3));
    const struct {
        const char* host;
        bool loopback;
    } hosts[] = {{"127.0.0.1", true},
                 {"127.9.8.7", true},
                 {"::1", true},
                 {"localhost", true},
                 {"LocalHost", true},
                 {"a.localhost", true},
                 {"xlocalhost", false},
                 {"192.0.2.7", false},
                 {"::ffff:127.0.0.1", true},
                 {"no-such-host.invalid", false}};
    for (const auto& h : hosts) EXPECT_EQ(h.loopback, pmp_tools_host_is_loopback(h.host)) << h.host;
}

}  // namespace
