// Quick Crash Detection tokens: the secret list's forms, the token against
// Python's hashlib, and the tokens an INVALID_IKE_SPI answer carries.
#include <gtest/gtest.h>

#include "ike2/ike2_neighbours.h"
#include "ike2/ike2_notify.h"
#include "ike2/ike2_qcd.h"
#include "ike2/ike2_sa.h"
#include "settingstore/server.h"
#include "v2_support.h"

using namespace ikt;

namespace {

const uint8_t kOwn[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kPeer[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};

std::string reference(const std::string& secretHex) {
    return upper(python("import sys, hashlib\n"
                        "print(hashlib.sha1(bytes.fromhex(sys.argv[1]) + bytes.fromhex(sys.argv[2])).hexdigest())",
                        {secretHex, "0102030405060708F1F2F3F4F5F6F7F8"}));
}

struct Qcd : ::testing::Test {
    void SetUp() override {
        host().reset();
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
        size_t next;         // 0: no token
        std::string used;    // the secret bytes hashed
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
        if (c.next != 0) {
            EXPECT_EQ(toHex(token, sizeof token), reference(c.used));
        }
    }
}

TEST_F(Qcd, InvalidSpiAnswersCarryOneTokenPerUsableSecret) {
    struct Case {
        const char* secrets;
        unsigned tokens;
    } cases[] = {{"0011223344:aabbccddee", 2}, {"0011223344:aabbccddeX", 1}, {"0011223344:1:2:3:4", 1},
                 {"00112233:44556677:8899aabb:ccddeeff:00112233", 4}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secrets);
        LPARAMS::server.IKE.QCD_SECRET.setValue(c.secrets);
        uint8_t out[IKE2_QCD_NOTIFY_SIZE * 5] = {0};
        const uint32_t n = fillQcdTokenNtf(kOwn, kPeer, out);
        ASSERT_EQ(n, c.tokens * IKE2_QCD_NOTIFY_SIZE);
        for (unsigned i = 0; i < c.tokens; ++i) {
            const uint8_t* p = out + i * IKE2_QCD_NOTIFY_SIZE;
            EXPECT_EQ(ikeGet16(p + 2), IKE2_QCD_NOTIFY_SIZE);
            EXPECT_EQ(p[4], 0);
            EXPECT_EQ(p[5], 0);
            EXPECT_EQ(ikeGet16(p + 6), IKE2_N_QCD_TOKEN);
        }
    }
    // Switched off: none.
    LPARAMS::server.IKE.QCD_SECRET.setValue("0011223344");
    host().qcdOff = true;
    uint8_t out[IKE2_QCD_NOTIFY_SIZE];
    EXPECT_EQ(fillQcdTokenNtf(kOwn, kPeer, out), 0u);
}

TEST_F(Qcd, PeerTokenVerifiesOnlyWhenEqual) {
    Ike2Sa sa(IKE_VERSION_2, 0x1111111111111111ull, IKE_XCHG_SA_INIT, 0);
    sa.logger.level = 1;
    const Bytes token(20, 0x7A);
    // An INVALID_IKE_SPI answer with a QCD_TOKEN behind it.
    auto answer = [](const Bytes& t) {
        Bytes m(28, 0);
        m[16] = IKE2_PLD_NOTIFY;
        m[17] = 0x20;
        m[18] = 37;
        m[19] = 0x20;
        Bytes ntf = {IKE2_PLD_NOTIFY, 0, 0, 8, 0, 0, 0, 11};
        Bytes qcd = {0, 0, 0, 0, 0, 0, 0x40, 0x23};
        ikePut16(&qcd[2], (uint16_t)(8 + t.size()));
        qcd.insert(qcd.end(), t.begin(), t.end());
        m.insert(m.end(), ntf.begin(), ntf.end());
        m.insert(m.end(), qcd.begin(), qcd.end());
        ikePut32(&m[24], (uint32_t)m.size());
        return m;
    };
    {
        Message m(answer(token));
        EXPECT_FALSE(verifyQcdToken(&sa, &m)) << "no token stored";
    }
    sa.qcdToken.assign(token.data(), token.size());
    struct Case {
        const char* name;
        Bytes sent;
        bool match;
        unsigned event;
    } cases[] = {{"equal", token, true, IKE2_LOG_QCD_VERIFIED},
                 {"another byte", Bytes(20, 0x7B), false, IKE2_LOG_QCD_MISMATCH},
                 {"shorter", Bytes(19, 0x7A), false, IKE2_LOG_QCD_MISMATCH}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Message m(answer(c.sent));
        EXPECT_EQ(verifyQcdToken(&sa, &m), c.match);
        EXPECT_EQ(log.ids(), std::vector<unsigned>{c.event});
    }
}
