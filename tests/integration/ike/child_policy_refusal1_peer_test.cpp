// IKEv1 Quick Mode refusals on a parsed policy whose IPsec rule has no PFS
// group, against real peers, and what our log says about them: our
// responder refusing a proposal with a Diffie-Hellman group (charon, and
// pluto when scripts/install-deps has unpacked it) names the proposal the
// policy rejected and the SA payload it chose nothing from; our initiator
// refused by charon, which asks for PFS, ends its Quick Mode at once with
// the peer's notify named.
#include <pwd.h>
#include <signal.h>

#include "child_policy_peer_fixture.h"
#include "ike/ike1_sa_payload.h"

using namespace ppt;

namespace {

// Our log texts for a refused proposal, a refused SA payload, the notify
// sent and the failed exchange.
const char* const kResponderRefusal[] = {
    ") rejected by Local Policy",           "No Proposal chosen from the following:",
    "Send Notification NO-PROPOSAL-CHOSEN", "Exchange failed (Responder, Quick Mode)",
    "Reason:\tNo proposal chosen",
};

struct Refusal1Peer : FollowedChildPolicyPeer {
    // The IKEv1 payloads' check and print handlers and notify names, as the
    // daemon's IKE stage puts them in place.
    void SetUp() override {
        ike1SetPayloadHandlers();
        FollowedChildPolicyPeer::SetUp();
    }
    // Our log since the case began, once it holds the text (all of it when
    // it never does).
    std::string awaitLogged(const std::string& text) {
        kt::eventually([&] {
            seen += logged();
            return seen.find(text) != std::string::npos;
        });
        return seen;
    }
    std::string seen;
};

// pluto in charon's namespace on 127.0.0.2 (ours stays on 127.0.0.1), run
// from the tree scripts/install-deps unpacked, with its run, NSS and
// configuration files in a directory of its own. It looks for its helpers
// at a fixed path: a private mount shows it the tree's there.
struct PlutoPeer {
    // The unpacked programs: under KORMINE_PEERS_DIR, else in the cache of
    // the user's own home (the test main gives the tests another HOME).
    static std::string tree() {
        const char* cache = getenv("KORMINE_PEERS_DIR");
        const passwd* user = getpwuid(getuid());
        const std::string home = user != nullptr ? user->pw_dir : "";
        const std::string base = cache != nullptr ? std::string(cache) : home + "/.cache/kormine-peers";
        return base + "/libreswan/usr/libexec/ipsec";
    }
    static bool available() { return access((tree() + "/pluto").c_str(), X_OK) == 0; }
    // IKEv1 only, the preshared key, connection "t" as given.
    bool start(const std::string& netns, const std::string& connection) {
        ns = netns;
        dir = kt::makeTempDir("kpluto");
        if (kt::run({"mkdir", "-p", dir + "/run", dir + "/nss"}).status != 0) return false;
        if (kt::run({"certutil", "-N", "-d", "sql:" + dir + "/nss", "--empty-password"}).status != 0) return false;
        kt::writeFile(dir + "/ipsec.conf", "config setup\n    logfile=" + dir +
                                               "/pluto.log\n    listen=127.0.0.2\n"
                                               "    ikev1-policy=accept\nconn t\n    ikev2=no\n    authby=secret\n"
                                               "    left=127.0.0.2\n    right=127.0.0.1\n    auto=add\n" +
                                               connection);
        kt::writeFile(dir + "/ipsec.secrets", std::string("127.0.0.2 127.0.0.1 : PSK \"") + kSecret + "\"\n");
        if (kt::run({"ip", "netns", "exec", ns, "ip", "addr", "add", "127.0.0.2/32", "dev", "lo"}).status != 0)
            return false;
        const std::string run = "mount -t tmpfs none /usr/libexec && mkdir /usr/libexec/ipsec && mount --bind " +
                                tree() + " /usr/libexec/ipsec && exec /usr/libexec/ipsec/pluto --nofork --config " +
                                dir + "/ipsec.conf --rundir " + dir + "/run --nssdir " + dir + "/nss --secretsfile " +
                                dir + "/ipsec.secrets --ipsecdir " + dir;
        kt::run({"sh", "-c", "ip netns exec " + ns + " unshare -m sh -c '" + run + "' >" + dir + "/pluto.out 2>&1 &"});
        return kt::eventually([&] { return log().find("loading secrets") != std::string::npos; });
    }
    void initiate() {
        kt::run({"ip", "netns", "exec", ns, tree() + "/whack", "--ctlsocket", dir + "/run/pluto.ctl", "--name", "t",
                 "--asynchronous", "--initiate"});
    }
    std::string log() const { return kt::readFile(dir + "/pluto.log"); }
    void stop() {
        const std::string pid = kt::readFile(dir + "/run/pluto.pid");
        if (pid.empty()) return;
        const pid_t p = (pid_t)atoi(pid.c_str());
        if (p > 0 && kill(p, SIGTERM) == 0) kt::eventually([p] { return kill(p, 0) != 0; });
    }
    std::string ns, dir;
};

struct Refusal1Pluto : Refusal1Peer {
    // The policy's peer is pluto's address.
    const char* policyText() const override {
        static const std::string text =
            edited(kChildPolicy, {{"remote = netip ( ip = 127.0.0.1", "remote = netip ( ip = 127.0.0.2"},
                                  {"remote = netpeer ( ip = 127.0.0.1", "remote = netpeer ( ip = 127.0.0.2"}});
        return text.c_str();
    }
    void TearDown() override {
        pluto.stop();
        Refusal1Peer::TearDown();
    }
    PlutoPeer pluto;
};

struct Refusal1ToResponder : Refusal1Peer {
    Refusal1ToResponder() { charonResponds = true; }
};

}  // namespace

// charon's Quick Mode offers ESP with MODP-2048 for PFS; the IPsec rule has
// no group: our answer is NO-PROPOSAL-CHOSEN, which charon reports, and our
// log names the rejected proposal and the SA payload.
TEST_F(Refusal1Peer, Ike1PfsProposalFromCharonRefusedAndLogged) {
    ASSERT_TRUE(loadChild("aes128-sha256-modp2048", "10.9.1.0/24[tcp]", "10.1.2.0/24[tcp/80]", "tunnel", 1,
                          "aes128-sha1-modp2048"));
    const kt::CommandResult started = start();
    EXPECT_NE(0, started.status);
    EXPECT_NE(std::string::npos, started.output.find("received NO_PROPOSAL_CHOSEN error notify")) << started.output;
    const std::string ours = awaitLogged("Exchange failed (Responder, Quick Mode)");
    for (const char* text : kResponderRefusal) EXPECT_NE(std::string::npos, ours.find(text)) << text << "\n" << ours;
    EXPECT_NE(std::string::npos, ours.find("Group=14")) << "the dump of the refused SA payload:\n" << ours;
    EXPECT_TRUE(fresh().empty());
}

// The same from pluto (pfs=yes): its Quick Mode's ESP carries its phase-1
// group; pluto receives our NO-PROPOSAL-CHOSEN.
TEST_F(Refusal1Pluto, Ike1PfsProposalFromPlutoRefusedAndLogged) {
    if (!PlutoPeer::available())
        GTEST_SKIP() << "pluto is not unpacked (scripts/install-deps) at " << PlutoPeer::tree();
    KT_REQUIRE_PROGRAM("certutil");
    ASSERT_TRUE(pluto.start(charon.ns,
                            "    leftsubnet=10.9.1.0/24\n    leftprotoport=tcp\n"
                            "    rightsubnet=10.1.2.0/24\n    rightprotoport=tcp/80\n    pfs=yes\n"
                            "    ike=aes128-sha1;modp2048\n    esp=aes128-sha2_256\n"))
        << kt::readFile(pluto.dir + "/pluto.out");
    pluto.initiate();
    const std::string ours = awaitLogged("Exchange failed (Responder, Quick Mode)");
    for (const char* text : kResponderRefusal) EXPECT_NE(std::string::npos, ours.find(text)) << text << "\n" << ours;
    EXPECT_NE(std::string::npos, ours.find("Group=14")) << "the dump of the refused SA payload:\n" << ours;
    EXPECT_TRUE(kt::eventually([&] {
        return pluto.log().find("notification payload: NO_PROPOSAL_CHOSEN") != std::string::npos;
    })) << pluto.log();
    EXPECT_TRUE(fresh().empty());
}

// charon as responder asks for PFS (MODP-2048) in its ESP proposal; our
// Quick Mode offers none. charon answers NO-PROPOSAL-CHOSEN naming ESP
// without an SPI: our Quick Mode ends at once (not at its deadline) with
// the peer's error, the notify named in its log.
TEST_F(Refusal1ToResponder, Ike1QuickModeRefusedByCharonNamesTheNotify) {
    ASSERT_TRUE(loadChild("aes128-sha256-modp2048", "10.9.0.0/16[tcp]", "10.1.0.0/16[tcp/80]", "tunnel", 1,
                          "aes128-sha1-modp2048"));
    EXPECT_TRUE(requestWebChild(filter, ipsecRule, 1));
    const std::string ours = awaitLogged("Exchange failed (Initiator, Quick Mode)");
    const size_t failed = ours.find("Exchange failed (Initiator, Quick Mode)");
    ASSERT_NE(std::string::npos, failed) << ours;
    const std::string entry = ours.substr(failed, ours.find("\nIKE\t", failed) - failed);
    EXPECT_NE(std::string::npos, entry.find("Reason:\tPeer reported error")) << entry;
    EXPECT_NE(std::string::npos, entry.find("Error notification(s) from peer:")) << entry;
    EXPECT_NE(std::string::npos, entry.find("NO-PROPOSAL-CHOSEN")) << entry;
    // The Informational exchange that carried the notify ends after it has
    // ended the Quick Mode, so its line may come later.
    const std::string withInformational = awaitLogged("Received Notification NO-PROPOSAL-CHOSEN");
    EXPECT_NE(std::string::npos, withInformational.find("Received Notification NO-PROPOSAL-CHOSEN"))
        << withInformational;
    EXPECT_TRUE(fresh().empty());
}
