// "-i" in process through the shipped command table against the stand-in
// daemon: 3 IKE SAs and 5 bundles, one of them under an IKE SA the daemon
// does not list. The views against golden files, the counts, the requests
// and their payloads, the operations and the one-SA usages.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmdlink/session.h"
#include "consolekit/sessions_pool.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records_sa.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_main.h"

namespace {

using A = kt::FakeAnswer;
const ModuleIdType kIke = bridge::module::Ike;
const ModuleIdType kIpsec = bridge::module::IpsecSa;

// The words after "sawatch -i".
int runTable(std::vector<std::string> words) {
    words.insert(words.begin(), {"sawatch", "-i"});
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return MON::RunCommandTable(static_cast<int>(words.size()), argv.data(), MON::CommandTable(MON::ShippedHandlers()));
}

std::string run(std::vector<std::string> words, int* status = nullptr) {
    testing::internal::CaptureStdout();
    const int st = runTable(std::move(words));
    fflush(stdout);
    if (status != nullptr) *status = st;
    return testing::internal::GetCapturedStdout();
}

std::string golden(const char* name) {
    std::ifstream in(std::string(GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

template <class Id>
std::string idList(const std::vector<Id>& ids) {
    std::string out;
    CommandStreamOut o(out);
    o << uint32_t(ids.size());
    for (Id id : ids) o << id;
    return out;
}

template <class Id>
std::string raw(Id id) {
    return std::string(reinterpret_cast<const char*>(&id), sizeof id);
}

kt::rec::IkeSa ike(uint32_t peer, const char* remote, uint32_t role) {
    kt::rec::IkeSa s;
    s.peer_ip = peer;
    s.local_ip = 0x0A000001;
    s.id_remote = remote;
    s.role = role;
    s.spi_i = 0x1111111111111111ull * (peer & 0xF);
    s.spi_r = 0x2222222222222222ull;
    s.rule = "ike-rule";
    return s;
}

kt::rec::Bundle bundle(uint64_t ikeId, uint32_t peer, const char* rule) {
    kt::rec::Bundle b;
    b.ike_saref = ikeId;
    b.addresses.flags = 1;
    b.addresses.peer_ip = peer;
    b.addresses.local_ip = 0x0A000001;
    b.rule = rule;
    b.esp.spi_in = 0x01000000 | peer;
    b.esp.spi_out = 0x02000000 | peer;
    return b;
}

const uint64_t kIkeIds[] = {0x0101010101010101ull, 0x0202020202020202ull, 0x0303030303030303ull};
const uint32_t kBundleIds[] = {11, 12, 13, 14, 15};

class StatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        MON::LC::setlang(MON::LC::LANG_EN);
        SessionsPool::Instance().CloseSession(SESSION_MONITOR);
    }
    void TearDown() override {
        SessionsPool::Instance().CloseSession(SESSION_MONITOR);
        daemon.stop();
    }
    // Items are asked for in id order; the last answer repeats.
    void start(std::vector<A> ikeItems = {}, std::vector<A> bundleItems = {}) {
        if (ikeItems.empty())
            ikeItems = {A::reply(ike(0x0A010105, "alpha", 0).bytes()), A::reply(ike(0x0A010106, "beta", 1).bytes()),
                        A::reply(ike(0x0A010207, "gamma", 1).bytes())};
        if (bundleItems.empty())
            bundleItems = {A::reply(bundle(0x0909090909090909ull, 0x0A010199, "orphan").bytes()),
                           A::reply(bundle(kIkeIds[0], 0x0A010105, "a-one").bytes()),
                           A::reply(bundle(kIkeIds[0], 0x0A010105, "a-two").bytes()),
                           A::reply(bundle(kIkeIds[1], 0x0A010106, "b-one").bytes()),
                           A::reply(bundle(kIkeIds[2], 0x0A010207, "c-one").bytes())};
        daemon.script(kIke, 9, {A::reply(idList(std::vector<uint64_t>(std::begin(kIkeIds), std::end(kIkeIds))))});
        daemon.script(kIke, 11, ikeItems);
        daemon.script(kIke, 7, {A::reply()});
        daemon.script(kIke, 16, {A::reply()});
        daemon.script(kIke, 8, {A::reply()});
        daemon.script(kIpsec, 12,
                      {A::reply(idList(std::vector<uint32_t>(std::begin(kBundleIds), std::end(kBundleIds))))});
        daemon.script(kIpsec, 14, bundleItems);
        daemon.script(kIpsec, 7, {A::reply()});
        daemon.script(kIpsec, 16, {A::reply()});
        ASSERT_TRUE(daemon.start());
    }
    // Between the cases of a table: a fresh session and no records.
    void reset() {
        daemon.stop();
        daemon.clearRecords();
        SessionsPool::Instance().CloseSession(SESSION_MONITOR);
    }
    // The requests of one command, as their payloads.
    std::vector<std::string> sent(ModuleIdType module, long command) const {
        std::vector<std::string> out;
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == module && r.command == command) out.push_back(r.payload);
        return out;
    }
    kt::FakeDaemon daemon;
};

TEST_F(StatesTest, LineViewParentlessBundleFirstThenTheTreeThenTheCounts) {
    start();
    int status = -5;
    const std::string out = run({"-i"}, &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(golden("line_all.txt"), out);
    EXPECT_EQ(1u, sent(kIke, 9).size());
    const std::vector<std::string> ikeItems = sent(kIke, 11);
    ASSERT_EQ(3u, ikeItems.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(12u, ikeItems[i].size());
        EXPECT_EQ(raw(kIkeIds[i]), ikeItems[i].substr(0, 8));
    }
    const std::vector<std::string> bundleItems = sent(kIpsec, 14);
    ASSERT_EQ(5u, bundleItems.size());
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(8u, bundleItems[i].size());
        EXPECT_EQ(raw(kBundleIds[i]), bundleItems[i].substr(0, 4));
    }
    EXPECT_TRUE(sent(kIke, 7).empty() && sent(kIpsec, 7).empty()) << "no operation, nothing deleted";
}

TEST_F(StatesTest, OtherViewsAgainstTheirGoldenFiles) {
    const struct {
        std::vector<std::string> words;
        const char* file;
    } cases[] = {
        {{"-view", "table"}, "table_all.txt"},
        {{"-show", "ike", "-view", "table"}, "table_ike.txt"},
        {{"-show", "ipsec", "-view", "line"}, "line_ipsec.txt"},
        {{"-show", "ipsectree", "-ipsec-sa", "rule", "!=", "b-one"}, "line_ipsectree.txt"},
        {{"-view", "list", "-show", "ike", "-ike-sa", "id_remote", "==", "beta"}, "list_ike_beta.txt"},
        {{"-VIEW", "DETAILS", "-show", "ipsec", "-ipsec-sa", "rule", "==", "c-one"}, "details_ipsec_c.txt"},
    };
    for (const auto& c : cases) {
        start();
        int status = -5;
        EXPECT_EQ(golden(c.file), run(c.words, &status)) << c.file;
        EXPECT_EQ(0, status);
        reset();
    }
}

TEST_F(StatesTest, CountLinesWithAndWithoutFilteredCounts) {
    const struct {
        std::vector<std::string> words;
        const char* printed;
    } cases[] = {
        {{"-show", "ike", "-view", "count"}, "IKE states count 3\n"},
        {{"-show", "ike", "-view", "count", "-ike-sa", "role", "==", "responder"},
         "IKE states count 3 / filtered count 2\n"},
        {{"-show", "ipsec", "-view", "count", "-ipsec-sa", "rule", "contain", "-"},
         "IPsec states count 5 / filtered count 4\n"},
        {{"-view", "count", "-ike-sa", "peer_ip", ">>", "10.1.1.0/24"},
         "IKE states count 3 / filtered count 2\n"
         "IPsec states count 5\n"},
    };
    for (const auto& c : cases) {
        start();
        EXPECT_EQ(c.printed, run(c.words));
        reset();
    }
}

TEST_F(StatesTest, TableWithoutSasIsItsSeparatorAndTheCounts) {
    daemon.script(kIke, 9, {A::reply(idList(std::vector<uint64_t>{}))});
    daemon.script(kIpsec, 12, {A::reply(idList(std::vector<uint32_t>{}))});
    ASSERT_TRUE(daemon.start());
    const std::string separator = std::string(15, '-') + "|" + std::string(35, '-') + "|" + std::string(28, '-');
    EXPECT_EQ(separator + "\nIKE states count 0\nIPsec states count 0\n", run({"-view", "table"}));
    EXPECT_TRUE(sent(kIke, 11).empty());
}

TEST_F(StatesTest, AnSaGoneBetweenListAndItemIsNeitherShownNorCounted) {
    start({A::reply(ike(0x0A010105, "alpha", 0).bytes()), A::withCode(CommandResponse::Refused),
           A::reply(ike(0x0A010207, "gamma", 1).bytes())});
    const std::string out = run({"-show", "ike"});
    EXPECT_EQ(std::string::npos, out.find("beta"));
    EXPECT_NE(std::string::npos, out.find("IKE states count 2\n"));
}

TEST_F(StatesTest, OperationsSendForPassingItemsAfterTheirAreasLine) {
    // IKE SA 2 fails the rule: its bundle 14 is spared although it passes.
    const struct {
        std::vector<std::string> words;
        long command;
        const char* printed;
    } cases[] = {
        {{"-view", "count", "-ike-sa", "id_remote", "!=", "beta", "-cmd", "delete"},
         7,
         "Deleting IKE states...\nDeleting IPsec states...\n"},
        {{"-view", "count", "-ike-sa", "id_remote", "!=", "beta", "-delete"},
         7,
         "Deleting IKE states...\nDeleting IPsec states...\n"},
        {{"-view", "count", "-ike-sa", "id_remote", "!=", "beta", "-cmd", "rekey"},
         16,
         "Rekeying IKE states...\nRekeying IPsec states...\n"},
        {{"-view", "count", "-delete", "-ike-sa", "id_remote", "!=", "beta", "-cmd", "rekey"},
         16,
         "Rekeying IKE states...\nRekeying IPsec states...\n"},
    };
    for (const auto& c : cases) {
        start();
        const std::string out = run(c.words);
        EXPECT_NE(std::string::npos, out.find(c.printed)) << out;
        EXPECT_EQ((std::vector<std::string>{raw(kIkeIds[0]), raw(kIkeIds[2])}), sent(kIke, c.command));
        EXPECT_EQ(
            (std::vector<std::string>{raw(kBundleIds[0]), raw(kBundleIds[1]), raw(kBundleIds[2]), raw(kBundleIds[4])}),
            sent(kIpsec, c.command));
        const long other = c.command == 7 ? 16 : 7;
        EXPECT_TRUE(sent(kIke, other).empty() && sent(kIpsec, other).empty());
        // The lines come before the requests: the last request follows the last list item.
        const std::vector<kt::FakeRequest> all = daemon.requests();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(c.command, all.back().command);
        reset();
    }
}

TEST_F(StatesTest, BadIkeRuleUnderShowIpsecPrintsTheIkeHelpAndSendsNothing) {
    start();
    const std::string out = run({"-show", "ipsec", "-ike-sa", "Peer_ip", "==", "1.1.1.1"});
    EXPECT_EQ(0u, out.find("IKE validator: bad rule: Peer_ip == 1.1.1.1\n\n-ike-sa <filtering rules>\n"));
    EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(StatesTest, ClearIkeSaSendsItsByte) {
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> payloads;
    } cases[] = {
        {{"-clearikesa"}, {std::string(1, '\x01')}},
        {{"-clearikesa", "delpmp"}, {std::string(1, '\x00')}},
        {{"-clearikesa", "DELPMP"}, {std::string(1, '\x00')}},
        {{"-clearikesa", "other"}, {}},
    };
    for (const auto& c : cases) {
        start();
        int status = -5;
        const std::string out = run(c.words, &status);
        EXPECT_EQ(0, status);
        EXPECT_EQ(c.payloads, sent(kIke, 8));
        if (c.payloads.empty()) {
            EXPECT_NE(std::string::npos, out.find("Bad value for option: -clearikesa")) << out;
        }
        reset();
    }
}

TEST_F(StatesTest, OneIkeSaByItsId) {
    start();
    std::string out = run({"-IKE-ID", "0101010101010101"});
    EXPECT_EQ(0u, out.find("IKE SA id: 0101010101010101\n"));
    EXPECT_NE(std::string::npos, out.find("alpha"));
    EXPECT_EQ((std::vector<std::string>{raw(kIkeIds[0]) + raw(uint32_t(0))}), sent(kIke, 11));
    reset();

    start();
    out = run({"-ike-id", "00aabbccddeeff11", "-cmd", "delete"});
    EXPECT_EQ(0u, out.find("IKE SA id: 00AABBCCDDEEFF11\n"));
    EXPECT_NE(std::string::npos, out.find("Deleting...\n"));
    const uint8_t bytes[8] = {0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x11};
    EXPECT_EQ((std::vector<std::string>{std::string(reinterpret_cast<const char*>(bytes), 8)}), sent(kIke, 7));
    reset();

    start({A::withCode(CommandResponse::Refused)});
    out = run({"-ike-id", "12", "-cmd", "delete"});
    EXPECT_EQ("IKE SA id: 0000000000000000\nIKE SA not found.\n", out);
    EXPECT_EQ((std::vector<std::string>{std::string(12, '\0')}), sent(kIke, 11));
    EXPECT_TRUE(sent(kIke, 7).empty());
}

TEST_F(StatesTest, EmptyIkeRepliesAreAskedAgainUntilARecordComes) {
    start({A::reply(), A::reply(), A::reply(ike(0x0A010105, "alpha", 0).bytes())});
    const std::string out = run({"-ike-id", "0101010101010101", "-view", "details"});
    EXPECT_EQ(3u, sent(kIke, 11).size());
    EXPECT_NE(std::string::npos, out.find("alpha"));
}

// A listener that never delivers ends the run as a bridge time-out (the IKE
// details' retry too, bounded by the session's time-out); a cut record as a
// read error.
TEST_F(StatesTest, EndlessOrCutAnswersEndTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string cut = ike(0x0A010105, "alpha", 0).bytes();
    cut.resize(cut.size() - 1);
    const char* const timeout = "tunneld command bridge read/write timeout\n$";
    const char* const error = "tunneld command bridge read/write error\n$";
    const struct {
        const char* name;
        std::vector<std::string> words;
        std::vector<A> ikeItems;
        int status;
        const char* message;
    } cases[] = {
        {"details answered empty forever", {"-ike-id", "0101010101010101"}, {A::reply()}, 22, timeout},
        {"list item answered empty forever", {"-show", "ike"}, {A::reply()}, 22, timeout},
        {"details cut", {"-ike-id", "0101010101010101"}, {A::reply(cut)}, 23, error},
        {"list item cut", {"-show", "ike"}, {A::reply(cut)}, 23, error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.ikeItems);
        EXPECT_EXIT(
            {
                dup2(2, 1);
                BridgeSession::SetDefaultTimeout(1);
                MON::InstallBridgeHandlers();
                _exit(runTable(c.words) & 255);
            },
            ::testing::ExitedWithCode(c.status), c.message);
        reset();
    }
}

TEST_F(StatesTest, OneBundleByItsId) {
    const struct {
        const char* id;
        uint32_t asked;
        const char* line;
    } cases[] = {
        {"31", 31, "IPsec SA id: 31 (0x1f)\n"},
        {"1f", 31, "IPsec SA id: 31 (0x1f)\n"},
        {"0x1f", 31, "IPsec SA id: 31 (0x1f)\n"},
        {"1g", 0, "IPsec SA id: 0 (0x0)\n"},
    };
    for (const auto& c : cases) {
        start();
        const std::string out = run({"-ipsec-id", c.id, "-cmd", "rekey"});
        EXPECT_EQ(0u, out.find(c.line)) << out;
        EXPECT_EQ((std::vector<std::string>{raw(c.asked) + raw(uint32_t(0))}), sent(kIpsec, 14));
        EXPECT_EQ((std::vector<std::string>{raw(c.asked)}), sent(kIpsec, 16));
        reset();
    }
    start({}, {A::withCode(CommandResponse::Refused)});
    EXPECT_EQ("IPsec SA id: 12 (0xc)\nIPsec SA not found.\n", run({"-ipsec-id", "12", "-delete"}));
    EXPECT_TRUE(sent(kIpsec, 7).empty());
}

TEST_F(StatesTest, UsageErrorsAndTheBriefHelp) {
    int status = -5;
    std::string out = run({"-ike-id", "0101010101010101", "-show", "ike"}, &status);
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, out.find("Value '-show' unexpected. Option '-ike-id' has one argument")) << out;
    out = run({"-nothing"}, &status);
    EXPECT_EQ(0, status);
    EXPECT_EQ(0u, out.find("\nShow all IKE/IPsec SAs: \n"));
    EXPECT_NE(std::string::npos, out.find("Show details of IKE SA with specified id"));
    EXPECT_NE(std::string::npos, out.find("Show details of IPsec SA bundle with specified id"));
    EXPECT_NE(std::string::npos, out.find("Request to delete all IKE states"));
}

}  // namespace
