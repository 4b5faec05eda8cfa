// IKEv2 SAs with a combined-mode IKE cipher (AES-GCM with a 16-byte ICV, the
// PRF from the policy set's hash, no integrity transform) against charon, the
// parsed policy and its IKE bindings as the daemon runs them: AES-GCM-128
// and 256 with ECP-256 and MODP-2048, charon initiating toward our responder
// and our initiator toward charon. Each IKE SA comes up (with its child SA
// where we initiate), and its protection is RFC 5282's as charon keys it: charon logs no integrity
// keys and a 4-byte salt behind each encryption key, and tshark opens both
// IKE_AUTH messages (ours and charon's) with charon's keys, 8-byte IVs and
// 16-byte ICVs. A PRF that differs from a real integrity algorithm is still
// refused.
#include <regex>

#include "policy_peer_fixture.h"

using namespace ppt;

namespace {

struct AeadSuite {
    const char* cipher;  // the policy's names
    const char* group;
    const char* charon;  // charon's proposal
    const char* listed;  // charon's listing of the agreed set
    unsigned keyBits;
    const char* encr;  // IKEv2 transform ids, as tshark decodes them
    const char* dh;
};

const AeadSuite kSuites[] = {
    {"AES-GCM-K128-H128", "ECP_256", "aes128gcm16-prfsha256-ecp256", "AES_GCM_16-128/PRF_HMAC_SHA2_256/ECP_256", 128,
     "20", "19"},
    {"AES-GCM-K256-H128", "MODP_2048", "aes256gcm16-prfsha256-modp2048", "AES_GCM_16-256/PRF_HMAC_SHA2_256/MODP_2048",
     256, "20", "14"},
    {"AES-GCM-K256-H128", "ECP_256", "aes256gcm16-prfsha256-ecp256", "AES_GCM_16-256/PRF_HMAC_SHA2_256/ECP_256", 256,
     "20", "19"},
    {"AES-GCM-K128-H128", "MODP_2048", "aes128gcm16-prfsha256-modp2048", "AES_GCM_16-128/PRF_HMAC_SHA2_256/MODP_2048",
     128, "20", "14"},
};

// The fixture's policy with the suite's IKE set; with a tunnel between the
// two IKE hosts for our initiator.
std::string aeadPolicy(const AeadSuite& s, bool tunnel) {
    std::string text = kPskPolicy;
    const std::string set = "params_ike t ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024";
    text.replace(text.find(set), set.size(),
                 std::string("params_ike t ( cipher = ") + s.cipher + " hash = SHA2_256 group = " + s.group);
    if (tunnel) {
        const std::string keyman = "rule_ipsec r ( keyman = k";
        text.replace(
            text.find(keyman), keyman.size(),
            keyman + " tunnel = tunnel ( remote = netip ( ip = 127.0.0.1 ) local = netip ( ip = 127.0.0.1 ) )");
    }
    return text;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
    return out;
}

// Bytes of a tshark bytes field (hex digits, with or without separators).
size_t byteCount(const std::string& hex) {
    return (size_t)std::count_if(hex.begin(), hex.end(), [](char c) { return isxdigit((unsigned char)c) != 0; }) / 2;
}

// charon's log at level 4 for its IKE keys.
template <class Base>
struct Aead : Base {
    std::string charonSettings() const override { return "  filelog { log { ike = 4 } }\n"; }

    // Both roles' checks of one suite once charon lists the SA: its agreed
    // set, our IKE_SA_INIT message's transforms (no integrity), and the
    // SA's protection as charon keyed it.
    void checkSa(const AeadSuite& s, Capture& wire, size_t logFrom) {
        std::string listed;
        ASSERT_TRUE(this->established(listed)) << listed << this->logged() << this->charonLog();
        EXPECT_NE(std::string::npos, listed.find(s.listed)) << listed;
        const std::string init = this->captured(
            "isakmp.exchangetype == 34 && udp.srcport == " + std::to_string(this->ourIke),
            {"isakmp.tf.type", "isakmp.tf.id.encr", "isakmp.tf.id.prf", "isakmp.tf.id.integ", "isakmp.tf.id.dh"});
        // Cipher AES-GCM-16 (20), PRF HMAC-SHA2-256 (5), the group.
        EXPECT_EQ(std::string("1 2 4,") + s.encr + ",5,," + s.dh, init.substr(0, init.find('\n'))) << this->decoded();

        // charon derived no SK_a keys, and each SK_e carries the salt.
        const std::string log = this->charonLog().substr(logFrom);
        EXPECT_EQ(std::string::npos, log.find("Sk_ai secret")) << log;
        const std::regex ei("Sk_ei secret => ([0-9]+) bytes");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(log, m, ei)) << log;
        EXPECT_EQ(std::to_string(s.keyBits / 8 + 4), m[1].str());

        // Both IKE_AUTH messages opened with charon's keys: the identities
        // and AUTH inside, IV 8 bytes, ICV 16.
        this->captured("isakmp.exchangetype == 35", {"frame.number"}, 2);
        wire.stop();
        const kt::CommandResult r = kt::run({"/usr/bin/python3", DECODER, this->logDir + "/charon.log", this->capture,
                                             this->asIsakmp(), "isakmp.exchangetype == 35", "udp.srcport",
                                             "isakmp.typepayload", "isakmp.enc.iv", "isakmp.enc.icd"});
        ASSERT_EQ(0, r.status) << r.output;
        bool ours = false, theirs = false;
        for (const std::string& line : lines(r.output)) {
            const std::vector<std::string> f = fields(line);
            ASSERT_EQ(4u, f.size()) << line;
            const std::string types = "," + f[1] + ",";
            EXPECT_NE(std::string::npos, types.find(",39,")) << "AUTH inside: " << line;
            EXPECT_TRUE(types.find(",35,") != std::string::npos || types.find(",36,") != std::string::npos)
                << "an identity inside: " << line;
            EXPECT_EQ(8u, byteCount(f[2])) << line;
            EXPECT_EQ(16u, byteCount(f[3])) << line;
            // Our port, or ours after the float to NAT traversal's.
            const bool own = f[0] == std::to_string(this->ourIke) || f[0] == std::to_string(this->ourIke + 4000);
            (own ? ours : theirs) = true;
        }
        EXPECT_TRUE(ours && theirs) << r.output;
        said = this->log.take();
        for (const pt::logged_t& l : said)
            EXPECT_EQ(std::string::npos, l.text.find("PRF algid not equal to Integrity algid")) << l.text;
    }
    // What our side logged during the last checkSa.
    std::vector<pt::logged_t> said;
    // A row's start: the suite's policy, a fresh capture, charon's
    // connection (started at once by charon when it initiates); false when
    // one of them failed. from: the length of charon's log before it.
    bool begin(const AeadSuite& s, bool initiate, Capture& wire, size_t& from) {
        this->usePolicy(aeadPolicy(s, !initiate));
        if (this->HasFatalFailure()) return false;
        this->log.take();
        from = this->charonLog().size();
        return wire.start(this->charon.ns, this->capture) && this->load(s.charon, initiate, 2);
    }
};

using AeadToUs = Aead<PolicyPeer>;
using AeadToCharon = Aead<PolicyPeerToResponder>;

}  // namespace

// charon initiates with each suite; our responder rates its proposal across
// the policy (message 446 names the rule) and answers with the suite.
TEST_F(AeadToUs, CharonInitiatesAesGcmIke2Sa) {
    for (const AeadSuite& s : kSuites) {
        SCOPED_TRACE(s.charon);
        Capture wire;
        size_t from = 0;
        ASSERT_TRUE(begin(s, true, wire, from));
        checkSa(s, wire, from);
        const std::vector<std::string> found = pt::texts_of(said, 446);
        ASSERT_FALSE(found.empty());
        EXPECT_NE(std::string::npos, found[0].find("found in: k->")) << found[0];
        endBoth();
    }
}

// Our initiator, started as the SA database asks for an SA, offers the
// suite; charon's choice passes the validation against the rule, and the
// child SA comes up with our bundle handed over.
TEST_F(AeadToCharon, WeInitiateAesGcmIke2Sa) {
    for (const AeadSuite& s : kSuites) {
        SCOPED_TRACE(s.charon);
        Capture wire;
        size_t from = 0;
        ASSERT_TRUE(begin(s, false, wire, from));
        const int bundles = bundlesTaken;
        createIke2Sa();
        checkSa(s, wire, from);
        // The child SA, keyed from SK_d, as charon lists it, our bundle handed over.
        EXPECT_TRUE(kt::eventually([&] {
            return kt::run({"timeout", "60", "swanctl", "--list-sas", "--uri", charon.uri}).output.find("INSTALLED") !=
                       std::string::npos &&
                   bundlesTaken == bundles + 1;
        })) << logged()
            << charonLog();
        endBoth();
    }
}

// charon offering integrity HMAC-SHA2-256 with PRF HMAC-SHA1, both hashes
// of the policy's set: the PRF differs from the integrity algorithm, and our
// responder refuses it with that reason.
TEST_F(PolicyPeer, Ike2PrfThatDiffersFromTheIntegrityIsRefused) {
    std::string text = kPskPolicy;
    const std::string set = "hash = SHA1 group = MODP_1024";
    text.replace(text.find(set), set.size(), "hash = SHA2_256, SHA1 group = MODP_2048");
    usePolicy(text);
    ASSERT_FALSE(HasFatalFailure());
    log.take();
    ASSERT_TRUE(load("aes128-sha256-prfsha1-modp2048", true, 2));
    const std::vector<std::string> refusals = awaitRefusals();
    ASSERT_FALSE(refusals.empty());
    EXPECT_NE(std::string::npos, refusals[0].find("PRF algid not equal to Integrity algid")) << refusals[0];
    const std::string listed = kt::run({"timeout", "60", "swanctl", "--list-sas", "--uri", charon.uri}).output;
    EXPECT_EQ(std::string::npos, listed.find("ESTABLISHED")) << listed;
    endBoth();
}
