// Quick Crash Detection tokens: the secret list's forms, the token against
// Python's hashlib, the tokens an INVALID_IKE_SPI answer carries, the
// secret made at start, and the QCD_TOKEN notify formed and taken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ike/ike_out_message.h"
#include "ike/ike_requests.h"
#include "ike/ike_version.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_qcd.h"
#include "ike2/ike2_sa.h"
#include "kt/support.h"
#include "prodinfo.h"
#include "settingstore/server.h"
#include "v2_support.h"

using namespace ikt;

namespace {

// The two SPIs in wire order. All sixteen bytes differ, so a token hashed with the SPIs swapped or
// byte-reversed cannot match by chance of equal bytes.
const uint8_t kOwn[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kPeer[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};

// Computes the expected token in a separate process: SHA-1 over the secret's bytes, then kOwn,
// then kPeer. The SPIs are written out again here as hex, so a change to kOwn or kPeer must be
// repeated in this string. hexdigest() prints lower case, hence upper() before the comparison with
// toHex().
std::string reference(const std::string& secretHex) {
    return upper(
        python("import sys, hashlib\n"
               "print(hashlib.sha1(bytes.fromhex(sys.argv[1]) + bytes.fromhex(sys.argv[2])).hexdigest())",
               {secretHex, "015A651A3330472593E8CE33B03275A3"}));
}

// QCD_SECRET lives in the process-wide LPARAMS::server and every test here overwrites it, so the
// fixture saves the value before the test body and puts it back afterwards, even when an ASSERT
// ends the body early.
struct Qcd : ::testing::Test {
    void SetUp() override {
        host().reset();
        ike2SetQcdUnit();
        saved_ = LPARAMS::server.IKE.QCD_SECRET.getValue();
    }
    void TearDown() override { LPARAMS::server.IKE.QCD_SECRET.setValue(saved_); }
    std::string saved_;
};

}  // namespace

TEST_F(Qcd, SecretFormsAndTheTokenAgainstHashlib) {
    if (!kt::fileExists(kPython)) GTEST_SKIP() << "needs /usr/bin/python3";
    const std::string d48 = "00112233445566778899AABBCCDDEEFF0011223344556677";
    struct Case {
        const char* name;
        std::string text;
        // The offset makeQcdToken() returns, from which the next secret would be read. For
        // "0011223344:aabbccddee" it is 11, ten digits and the colon; for a lone secret it is the
        // length of the text. The 48-digit case returns 48 although only 40 digits are hashed, so
        // the surplus is skipped and not taken for a second secret.
        size_t next;       // 0: no token
        std::string used;  // the secret bytes hashed
    } cases[] = {
        {"8 digits", "deadBEEF", 8, "DEADBEEF"},
        {"6 digits", "abcdef", 0, ""},
        {"9 digits", "abcdef012", 0, ""},
        {"48 digits: the first 40", d48, 48, d48.substr(0, 40)},
        {"the first of two", "0011223344:aabbccddee", 11, "0011223344"},
        {"a non-hexadecimal character", "00112233x4", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t token[IKE2_QCD_TOKEN_SIZE];
        const size_t next = makeQcdToken(c.text, 0, kOwn, kPeer, token);
        EXPECT_EQ(next, c.next);
        // A refused text has no secret to hash, so the token is compared only where one is
        // expected.
        if (c.next != 0) {
            EXPECT_EQ(toHex(token, sizeof token), reference(c.used));
        }
    }
}

// An unusable entry costs only its own token: the short entries in "0011223344:1:2:3:4" add
// nothing, and one token remains. Five good secrets still give four tokens, which pins the upper
// limit.
TEST_F(Qcd, InvalidSpiAnswersCarryOneTokenPerUsableSecret) {
    struct Case {
        const char* secrets;
        unsigned tokens;
    } cases[] = {{"0011223344:aabbccddee", 2},
                 {"0011223344:aabbccddeX", 1},
                 {"0011223344:1:2:3:4", 1},
                 {"00112233:44556677:8899aabb:ccddeeff:00112233", 4},
                 {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secrets);
        LPARAMS::server.IKE.QCD_SECRET.setValue(c.secrets);
        // Room for five notifies, one above the expected limit, so that a fifth token would show
        // up as a wrong length and not run past the array.
        uint8_t out[IKE2_QCD_NOTIFY_SIZE * 5] = {0};
        const uint32_t n = fillQcdTokenNtf(kOwn, kPeer, out);
        ASSERT_EQ(n, c.tokens * IKE2_QCD_NOTIFY_SIZE);
        for (unsigned i = 0; i < c.tokens; ++i) {
            // Each notify is a whole payload: length at offset 2, protocol ID and SPI size at 4
            // and 5, both zero because no SPI is named, and the notify type at 6.
            const uint8_t* p = out + i * IKE2_QCD_NOTIFY_SIZE;
            EXPECT_EQ(ikeGet16(p + 2), IKE2_QCD_NOTIFY_SIZE);
            EXPECT_EQ(p[4], 0);
            EXPECT_EQ(p[5], 0);
            EXPECT_EQ(ikeGet16(p + 6), IKE2_N_QCD_TOKEN);
        }
    }
    // Switched off: none.
    LPARAMS::server.IKE.QCD_SECRET.setValue("no");
    uint8_t out[IKE2_QCD_NOTIFY_SIZE];
    EXPECT_EQ(fillQcdTokenNtf(kOwn, kPeer, out), 0u);
}

TEST_F(Qcd, PeerTokenVerifiesOnlyWhenEqual) {
    Ike2Sa sa(IKE_VERSION_2, 0x1111111111111111ull, IKE_XCHG_SA_INIT, 0);
    sa.logger.level = 1;
    const Bytes token(20, 0x7A);
    // An INVALID_IKE_SPI answer with a QCD_TOKEN behind it.
    auto answer = [](const Bytes& t) {
        // Starts with the 28-byte IKE header. Byte 16 is the first payload's type, 17 the version
        // (2.0), 18 the exchange (37, INFORMATIONAL) and 19 the flags, with the response bit set.
        Bytes m(28, 0);
        m[16] = IKE2_PLD_N;
        m[17] = 0x20;
        m[18] = 37;
        m[19] = 0x20;
        Bytes ntf = {IKE2_PLD_N, 0, 0, 8, 0, 0, 0, 11};
        // The last payload, so its next-payload byte is 0. Type 0x4023 is 16419, QCD_TOKEN; the
        // length is filled in below, 8 + 20 = 28 for a full token.
        Bytes qcd = {0, 0, 0, 0, 0, 0, 0x40, 0x23};
        ikePut16(&qcd[2], (uint16_t)(8 + t.size()));
        qcd.insert(qcd.end(), t.begin(), t.end());
        m.insert(m.end(), ntf.begin(), ntf.end());
        m.insert(m.end(), qcd.begin(), qcd.end());
        // The total length goes in last, once both notifies are appended: 28 + 8 + 28 = 64 for a
        // 20-byte token.
        ikePut32(&m[24], (uint32_t)m.size());
        return m;
    };
    {
        Message m(answer(token));
        EXPECT_FALSE(verifyQcdToken(&sa, &m)) << "no token stored";
    }
    // Stored only now, because the block above needs the SA without a token. The "shorter" case
    // below is a true prefix of this value, so it fails only if the lengths are compared too.
    sa.qcdToken.assign(token.data(), token.size());
    struct Case {
        const char* name;
        Bytes sent;
        bool match;
        unsigned event;
    } cases[] = {{"equal", token, true, LOG_MSG_IKE_QCD_TOKEN_VERIFICATION_SUCCESSFUL},
                 {"another byte", Bytes(20, 0x7B), false, LOG_MSG_IKE_QCD_TOKEN_DOESNT_MATCH},
                 {"shorter", Bytes(19, 0x7A), false, LOG_MSG_IKE_QCD_TOKEN_DOESNT_MATCH}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so ids() holds that case's event alone.
        LogCapture log;
        Message m(answer(c.sent));
        EXPECT_EQ(verifyQcdToken(&sa, &m), c.match);
        EXPECT_EQ(log.ids(), std::vector<unsigned>{c.event});
    }
}

namespace {

// Also true for an empty string, so the caller checks the length separately.
bool isUpperHex(const std::string& s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// mkdir() makes one level at a time, hence the parent first. The results are ignored because an
// earlier test may have made the directories already.
void makeVarDir() {
    mkdir((kt::testRoot() + "/var").c_str(), 0755);
    mkdir(systemVarDir(), 0755);
}

}  // namespace

TEST_F(Qcd, SecretMadeAtStartIsSavedPrivately) {
    makeVarDir();
    struct Case {
        const char* text;
        // create is passed to qcdDisabled() as its second argument, and off is the expected
        // return. "0011:zz" holds no usable secret yet does not count as switched off, while an
        // empty setting does when no secret may be made.
        bool create, off;
    } kept[] = {{"no", true, true}, {"", false, true}, {"0011223344", true, false}, {"0011:zz", false, false}};
    for (const Case& c : kept) {
        SCOPED_TRACE(c.text);
        LPARAMS::server.IKE.QCD_SECRET.setValue(c.text);
        std::string secret = c.text;
        LogCapture log;
        EXPECT_EQ(qcdDisabled(secret, c.create), c.off);
        // With these settings nothing may be generated: the caller's string and the setting stay
        // as they were, and no save is logged.
        EXPECT_EQ(secret, c.text);
        EXPECT_EQ(LPARAMS::server.IKE.QCD_SECRET.getValue(), c.text);
        EXPECT_TRUE(log.ids().empty());
    }
    LPARAMS::server.IKE.QCD_SECRET.setValue("");
    // Passed in empty and filled by qcdDisabled(), which must put the same value into the setting,
    // since fillQcdTokenNtf() reads its secrets from there.
    std::string secret;
    LogCapture log;
    EXPECT_FALSE(qcdDisabled(secret, true));
    // 40 digits are 20 bytes, exactly as much as makeQcdToken() hashes, so no part of a generated
    // secret is ignored.
    EXPECT_EQ(secret.size(), 40u);
    EXPECT_TRUE(isUpperHex(secret)) << secret;
    EXPECT_EQ(LPARAMS::server.IKE.QCD_SECRET.getValue(), secret);
    EXPECT_EQ(log.ids(), std::vector<unsigned>{650});
    EXPECT_TRUE(log.has("Local settings has been saved [IKE set QCD]")) << log.lines().at(0);
    const std::string path = LPARAMS::Server::Server_t::settingsFile();
    EXPECT_NE(kt::readFile(path).find("QCD_SECRET=" + secret), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the secret is readable by its owner only";
    // The next start keeps it, and tokens come from it.
    std::string again = LPARAMS::server.IKE.QCD_SECRET.getValue();
    EXPECT_FALSE(qcdDisabled(again, true));
    EXPECT_EQ(again, secret);
    uint8_t token[IKE2_QCD_TOKEN_SIZE];
    EXPECT_EQ(makeQcdToken(secret, 0, kOwn, kPeer, token), 40u);
}

TEST_F(Qcd, SecretKeptForTheRunWhenTheSaveFails) {
    makeVarDir();
    // A directory where the file belongs: the save cannot replace it.
    const std::string path = LPARAMS::Server::Server_t::settingsFile();
    // The previous test may have left a settings file here, and mkdir() would then fail with
    // EEXIST.
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    LPARAMS::server.IKE.QCD_SECRET.setValue("");
    std::string secret;
    LogCapture log;
    EXPECT_FALSE(qcdDisabled(secret, true));
    EXPECT_EQ(secret.size(), 40u);
    // The new secret must reach the setting even though the file was not written; the notify
    // formed at the end depends on it.
    EXPECT_EQ(LPARAMS::server.IKE.QCD_SECRET.getValue(), secret);
    EXPECT_EQ(log.ids(), std::vector<unsigned>{649});
    EXPECT_TRUE(log.has("Failed to save local settings to file [IKE set QCD]"));
    uint8_t out[IKE2_QCD_NOTIFY_SIZE * 2];
    EXPECT_EQ(fillQcdTokenNtf(kOwn, kPeer, out), IKE2_QCD_NOTIFY_SIZE);
}

namespace {

// The least exchange that the notify handlers accept: an INFORMATIONAL one whose script is the
// shared running row. The test sets its owner and, for receiving, its stub.
struct Info : Ike2Exchange {
    Info() { script = runningRow(); }
    uint8_t exchange() const override { return 37; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_INFO2; }
};

}  // namespace

TEST_F(Qcd, TokenNotifyFormedWithTheFirstSecretAndTakenFromThePeer) {
    Ike2Sa sa(IKE_VERSION_2, 0x0807060504030201ull, IKE_XCHG_SA_INIT, 0);
    sa.peerSpi = 0xF8F7F6F5F4F3F2F1ull;  // wire bytes F1 ... F8
    // mySpi is an integer, and its bytes in memory are what gets hashed. On a little-endian host
    // 0x0807060504030201 lies as 01 ... 08, which is kOwn; this check stops the test where that
    // does not hold.
    ASSERT_EQ(memcmp(&sa.mySpi, kOwn, 8), 0);
    Info x;
    x.owner = &sa;
    uint8_t expected[IKE2_QCD_TOKEN_SIZE];
    // One expected token serves every formed case, since each ends up using the secret
    // "0011223344", either as the first in the setting or from the renewal request.
    ASSERT_NE(makeQcdToken("0011223344", 0, kOwn, kPeer, expected), 0u);
    struct Case {
        const char* setting;
        const char* renewal;  // the secret a token renewal request carries (null: none)
        bool formed;
    } cases[] = {{"0011223344:aabbccddee", nullptr, true},
                 {"no", nullptr, false},
                 {"abcdef", nullptr, false},
                 {"no", "0011223344", true}};
    // The last case shows that a renewal request's own secret is used even while the setting is
    // "no".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        LPARAMS::server.IKE.QCD_SECRET.setValue(c.setting);
        IkeRequestSendQcdToken renewal;
        if (c.renewal != nullptr) renewal.secret = c.renewal;
        IkeOutMessage out;
        // Forming nothing is a success too: the call returns true and leaves the message empty.
        EXPECT_TRUE(formNtf2_QCD(&x, &out, c.renewal != nullptr ? &renewal : nullptr));
        if (!c.formed) {
            EXPECT_EQ(out.size(), 0u);
            continue;
        }
        ASSERT_EQ(out.size(), IKE2_QCD_NOTIFY_SIZE);
        const uint8_t* n = out.data();
        EXPECT_EQ(ikeGet16(n + 2), IKE2_QCD_NOTIFY_SIZE);
        EXPECT_EQ(n[4], 0);
        EXPECT_EQ(n[5], 0);
        EXPECT_EQ(ikeGet16(n + 6), IKE2_N_QCD_TOKEN);
        EXPECT_EQ(toHex(n + 8, 20), toHex(expected, 20));
    }

    // The peer's token: 16 to 128 bytes, else the message is invalid.
    struct Peer {
        size_t length;
        bool stored;
    } tokens[] = {{15, false}, {16, true}, {128, true}, {129, false}};
    for (const Peer& t : tokens) {
        SCOPED_TRACE(t.length);
        // Clears what the previous case stored; otherwise a refused token could look stored.
        sa.qcdToken.assign(nullptr, 0);
        // A notify body without its generic header: protocol 0, SPI size 0, type 0x4023, then the
        // token bytes.
        Bytes body = {0, 0, 0x40, 0x23};
        body.resize(4 + t.length, 0x5A);
        Message m(Builder(0x20, 37, 0x20, 2).payload(IKE2_PLD_N, body).done());
        FakeStub stub;
        stub.sa = &sa;
        x.stub = &stub;
        // The notify is the first payload, so it begins right behind the 28-byte header.
        procNtf2_QCD(&x, &m, IkePayload(m.bytes() + 28));
        // The stub ends with this iteration while x lives on, so the pointer must not stay.
        x.stub = nullptr;
        EXPECT_EQ(m.errorReason(), t.stored ? 0u : 127u);
        EXPECT_EQ(sa.qcdToken.bytes.size(), t.stored ? t.length : 0u);
        EXPECT_EQ(stub.goal, t.stored ? 21 : 0) << "Renew QCD token";
    }
}
