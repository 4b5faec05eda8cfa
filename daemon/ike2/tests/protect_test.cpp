// Message protection: the padding rule, sealed messages that the Python
// reference and tshark decrypt, opening by the peer's key set, and the
// refusals of tampered, badly padded and too short Encrypted payloads, with
// the responder window left alone for a message that failed its check.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>

#include "ike/ike_alg.h"
#include "ike2/ike2_crypto.h"
#include "ike2/ike2_exchange.h"
#include "ike2/ike2_protect.h"
#include "ike2/ike2_window.h"
#include "ike/ike_keyfile.h"
#include "kt/support.h"
#include "prodinfo.h"
#include "v2_support.h"

using namespace ikt;

namespace {

// Arguments are the mode, encryption key, integrity key, message, offset of the Encrypted payload,
// IV length and ICV length. In cbc mode the HMAC covers everything before the ICV and is checked
// before decrypting. Otherwise the last 4 bytes of the encryption key are the salt put before the
// IV to make the nonce, and the header plus the 4-byte payload header is the associated data. The
// output keeps the padding and Pad Length.
const char* kDecrypt = R"(
import sys, hmac, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, ke, ka, msg, enc, ivl, icvl = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), \
    bytes.fromhex(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
iv = msg[enc + 4:enc + 4 + ivl]; body = msg[enc + 4 + ivl:len(msg) - icvl]; icv = msg[len(msg) - icvl:]
if mode == 'cbc':
    assert hmac.new(ka, msg[:len(msg) - icvl], hashlib.sha256).digest()[:icvl] == icv, 'icv'
    d = Cipher(algorithms.AES(ke), modes.CBC(iv)).decryptor()
    plain = d.update(body) + d.finalize()
else:
    plain = AESGCM(ke[:-4]).decrypt(ke[-4:] + iv, body + icv, msg[:enc + 4])
print(plain.hex())
)";

// An SA that owns its key set and hands it out through crypto(), so code given only the SA reaches
// the same keys the tests inspect. trafficChecks counts the calls, which lets a test see that
// sealing triggered one.
struct Sa2 : FakeSa {
    Sa2() : FakeSa(IKE_VERSION_2, IKE_SA_HA_ACTIVE) { logger.level = 3; }
    IkeCrypto* crypto() override { return &keys; }
    void checkTraffic() override { ++trafficChecks; }
    Ike2Crypto keys;
    int trafficChecks = 0;
};

struct Xchg : Ike2Exchange {
    Xchg() { script = runningRow(); }
    ~Xchg() override { completed(); }
    uint8_t exchange() const override { return IKE2_INFORMATIONAL; }
    IkeExchangeType exchangeType() const override { return IKE_XCHG_INFO2; }
};

// Holds the initiator and responder ends in one process. The framework builds a new fixture for
// each test, so the statistics and flags start afresh, but a test that loops over proposals calls
// key() again on the same two SAs.
struct Protect : ProviderCase {
    void TearDown() override {
        // The key sets close their instances before the provider stops.
        init.keys.release();
        resp.keys.release();
        ProviderCase::TearDown();
    }

    // Both ends of one IKE SA keyed with the proposal.
    void key(uint32_t integrity, uint32_t cipher) { keyIke2Ends(init, init.keys, resp, resp.keys, integrity, cipher); }

    // A protected INFORMATIONAL request of the initiator: header, Encrypted
    // payload, one Nonce payload of innerLength bytes inside.
    Bytes sealed(unsigned innerLength, int* status = nullptr) {
        // The 64 spare bytes are room for what sealing appends. With AES-CBC and a 16-byte
        // checksum that is at most 15 bytes of padding, the Pad Length and the checksum, 32 in
        // total.
        Bytes m(28 + 4 + init.keys.ivLen + innerLength + 64, 0);
        memcpy(&m[0], &init.mySpi, 8);
        memcpy(&m[8], &init.peerSpi, 8);
        m[16] = 46;
        m[17] = 0x20;
        m[18] = 37;
        m[19] = 0x08;
        // Message ID 5, which the window test relies on: it registers its exchange under the same
        // number.
        ikePut32(&m[20], 5);
        const uint32_t enc = 28;
        m[enc] = 40;  // the first inner payload
        const uint32_t inner = enc + 4 + init.keys.ivLen;
        // Only the length of the inner payload header is set. Its first byte stays 0, so no
        // payload follows it.
        ikePut16(&m[inner + 2], (uint16_t)innerLength);
        for (unsigned i = 4; i < innerLength; ++i) m[inner + i] = (uint8_t)(0x30 + i);
        uint32_t length = inner + innerLength;
        // length goes in as the end of the inner payloads and comes back as the end of the sealed
        // message; m.size() is the capacity. The SA is passed so that its sent counters and
        // traffic check are updated.
        const int s = ike2SealEncrypted(init.keys, m.data(), length, (uint32_t)m.size(), enc, &init);
        if (status != nullptr) *status = s;
        EXPECT_EQ(s, 0);
        m.resize(length);
        return m;
    }

    Sa2 init, resp;
};

}  // namespace

TEST(Padding, InnerPayloadsPaddingAndPadLengthFillWholeBlocks) {
    // The rule is that inner + pad + 1 is a multiple of the block, the 1 being the Pad Length
    // byte. 37 + 10 + 1 = 48 and 15 + 0 + 1 = 16, while an inner length of 32 already fills two
    // blocks and still needs 15 more, giving 48.
    struct Case {
        uint32_t inner;
        unsigned block, pad;
    } cases[] = {{37, 16, 10}, {37, 1, 0}, {32, 16, 15}, {15, 16, 0}, {0, 8, 7}, {9, 8, 6}};
    for (const Case& c : cases) EXPECT_EQ(ike2EncPad(c.inner, c.block), c.pad) << c.inner << "/" << c.block;
}

TEST_F(Protect, SealedMessageOpensAtThePeerWithItsPadding) {
    key(0x66005000, 0x2002F10);  // AES-CBC-128, HMAC-SHA2-256-128
    const Bytes m = sealed(37);
    EXPECT_EQ(m.size(), 28u + 4 + 16 + 48 + 16) << "37 inner, 10 padding, Pad Length, checksum";
    EXPECT_EQ(ikeGet32(&m[24]), m.size());
    // The payload length runs from the payload header to the end of the checksum: 112 - 28 = 84.
    EXPECT_EQ(ikeGet16(&m[30]), m.size() - 28);
    EXPECT_EQ(init.stats.encMessagesSent, 1u);
    // Counts the ciphertext alone, 37 + 10 + 1, without the IV or the checksum.
    EXPECT_EQ(init.stats.encBytesSent, 48u);
    EXPECT_EQ(init.trafficChecks, 1);
    // Opening writes the plaintext here and leaves the received bytes as they were, so the same m
    // can be opened again below.
    Bytes copy(m.size());
    Ike2Opened o;
    ASSERT_EQ(ike2OpenEncrypted(resp.keys, m.data(), copy.data(), (uint32_t)m.size(), 28, o, &resp), 0);
    EXPECT_EQ(o.firstType, 40);
    EXPECT_EQ(o.innerLength, 37u);
    // 28 of header, 4 of payload header and 16 of IV.
    EXPECT_EQ(o.innerOffset, 48u);
    EXPECT_EQ(
        toHex(&copy[48], 37), toHex(Bytes(m.size()).data(), 0) + [&] {
            Bytes want(37, 0);
            ikePut16(&want[2], 37);
            for (unsigned i = 4; i < 37; ++i) want[i] = (uint8_t)(0x30 + i);
            return toHex(want.data(), 37);
        }());
    EXPECT_EQ(toHex(&copy[48 + 37], 11), "000102030405060708090A") << "padding 0 to 9, Pad Length 10";
    // The payload length in the copy is cut from 84 to 20, so a walk along the chain steps from
    // offset 28 to 48, where the first inner payload begins.
    EXPECT_EQ(ikeGet16(&copy[30]), 4u + 16) << "the chain continues into the inner payloads";
    EXPECT_EQ(resp.stats.encMessagesReceived, 1u);
    // The sender's own receive key is not its send key.
    Ike2Opened wrong;
    EXPECT_EQ(ike2OpenEncrypted(init.keys, m.data(), copy.data(), (uint32_t)m.size(), 28, wrong), IKE2_ERR_TAMPERED);
    // Two messages get different IVs.
    const Bytes again = sealed(37);
    // The IV starts at 32, right after the payload header. The two messages have the same contents
    // and Message ID, so only the sealing can make these bytes differ.
    EXPECT_NE(toHex(&m[32], 16), toHex(&again[32], 16));
}

TEST_F(Protect, BlockLengthOneCarriesNoPadding) {
    key(0, 0x6A002F10);  // AES-GCM with a 16-byte ICV
    EXPECT_EQ(init.keys.blockLen, 1);
    const Bytes m = sealed(37);
    // 94 bytes: the IV takes 8, and the 37 inner bytes need only the Pad Length after them.
    EXPECT_EQ(m.size(), 28u + 4 + 8 + 37 + 1 + 16);
    Bytes copy(m.size());
    Ike2Opened o;
    ASSERT_EQ(ike2OpenEncrypted(resp.keys, m.data(), copy.data(), (uint32_t)m.size(), 28, o), 0);
    EXPECT_EQ(copy[28 + 4 + 8 + 37], 0) << "Pad Length 0";
    EXPECT_EQ(o.innerLength, 37u);
    // A changed header byte (associated data) fails the tag.
    Bytes bad = m;
    // The top byte of the Message ID, turning 5 into 0x01000005. It travels in the clear, so only
    // the tag can reveal the change.
    bad[20] ^= 1;
    EXPECT_EQ(ike2OpenEncrypted(resp.keys, bad.data(), copy.data(), (uint32_t)m.size(), 28, o), IKE2_ERR_TAMPERED);
}

TEST_F(Protect, ThePythonReferenceDecryptsOurMessages) {
    if (!kt::fileExists(kPython) || kt::run({kPython, "-c", "import cryptography"}).status != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 with python3-cryptography";
    struct Case {
        const char* mode;
        uint32_t integrity, cipher;
    } cases[] = {{"cbc", 0x66005000, 0x2002F10}, {"gcm", 0, 0x6A002F10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        key(c.integrity, c.cipher);
        const Bytes m = sealed(37);
        // Index 0 holds the keys of the initiator's direction, the ones that sealed m. The script
        // prints lower case hex, hence upper().
        const std::string plain = upper(python(
            kDecrypt, {c.mode, toHex(init.keys.rawE[0].bytes.data(), init.keys.rawE[0].bytes.size()),
                       toHex(init.keys.rawA[0].bytes.data(), init.keys.rawA[0].bytes.size()), toHex(m.data(), m.size()),
                       "28", std::to_string(init.keys.ivLen), std::to_string(init.keys.icvLen)}));
        Bytes copy(m.size());
        Ike2Opened o;
        ASSERT_EQ(ike2OpenEncrypted(resp.keys, m.data(), copy.data(), (uint32_t)m.size(), 28, o), 0);
        // Compares everything between the IV and the checksum, so the padding and Pad Length must
        // agree too: 48 bytes for cbc, 38 for gcm.
        EXPECT_EQ(plain, toHex(&copy[o.innerOffset], m.size() - o.innerOffset - init.keys.icvLen));
    }
}

TEST_F(Protect, TsharkDecryptsOurMessages) {
    KT_REQUIRE_PROGRAM("tshark");
    struct Case {
        uint32_t integrity, cipher;
        const char* enc;
        const char* integ;
    } cases[] = {{0x66005000, 0x2002F10, "AES-CBC-128 [RFC3602]", "HMAC_SHA2_256_128 [RFC4868]"},
                 {0, 0x6A002F10, "AES-GCM-128 with 16 octet ICV [RFC5282]", "NONE [RFC4306]"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.enc);
        key(c.integrity, c.cipher);
        const Bytes m = sealed(37);
        auto hexOf = [](const Ike2KeyCopy& k) { return toHex(k.bytes.data(), k.bytes.size()); };
        // The SPIs are the first 16 bytes of the message itself, so the row matches this SA. The
        // algorithm names must be spelled exactly as tshark lists them.
        TsharkIke2Keys k{toHex(m.data(), 8),
                         toHex(m.data() + 8, 8),
                         hexOf(init.keys.rawE[0]),
                         hexOf(init.keys.rawE[1]),
                         c.enc,
                         hexOf(init.keys.rawA[0]),
                         hexOf(init.keys.rawA[1]),
                         c.integ};
        const auto rows = tsharkFields(
            kt::makeTempDir(), {m},
            {"isakmp.enc.decrypted", "isakmp.enc.icd", "isakmp.enc.pad_length", "isakmp.nonce", "_ws.malformed"}, {k});
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_GE(rows[0].size(), 5u);
        EXPECT_EQ(rows[0][2], c.integrity ? "10" : "0") << "Pad Length as tshark reads it";
        // tshark reports the nonce without its 4-byte payload header, which leaves 33 bytes.
        Bytes nonce;
        for (unsigned i = 4; i < 37; ++i) nonce.push_back((uint8_t)(0x30 + i));
        EXPECT_EQ(upper(rows[0][3]), toHex(nonce.data(), nonce.size()));
        EXPECT_EQ(rows[0][4], "");
    }
}

#ifdef KORMINE_KEYFILE
// The test key file's tshark rows: both ends of the SA note the same row,
// and with the file as its decryption table tshark opens the initiator's
// message; the SA's line holds the keys the cluster copy holds.
TEST_F(Protect, TheKeyFileIsTsharksDecryptionTable) {
    KT_REQUIRE_PROGRAM("tshark");
    ASSERT_EQ(kt::run({"mkdir", "-p", systemLogDir()}).status, 0);
    const std::string table = std::string(systemLogDir()) + "ikev2_decryption_table";
    const std::string lines = std::string(systemLogDir()) + "ike_sa";
    const struct { uint32_t integrity, cipher; } cases[] = {{0x66005000, 0x2002F10}, {0, 0x6A002F10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cipher);
        // Keying is what writes these files, so both are removed first; rows left from the
        // previous proposal would break the comparison of the whole table below.
        unlink(table.c_str());
        unlink(lines.c_str());
        key(c.integrity, c.cipher);
        const std::string rows = kt::readFile(table);
        const size_t end = rows.find('\n');
        ASSERT_NE(end, std::string::npos) << "no row: " << rows;
        const std::string row = rows.substr(0, end + 1);
        EXPECT_EQ(rows, row + row) << "one row from each end";
        // The row's fields, its names unquoted.
        std::vector<std::string> f;
        for (size_t at = 0; at < end;) {
            // When no comma is left, find() gives npos and min() turns it into the end of the row,
            // so the last field stops before the newline and the loop ends. Two commas in a row
            // give an empty field, which keeps the count at 8 when there is no integrity key.
            const size_t comma = std::min(row.find(',', at), end);
            std::string field = row.substr(at, comma - at);
            if (field.size() >= 2 && field.front() == '"') field = field.substr(1, field.size() - 2);
            f.push_back(field);
            at = comma + 1;
        }
        ASSERT_EQ(f.size(), 8u) << row;
        const TsharkIke2Keys k{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]};
        const Bytes m = sealed(37);
        const auto got = tsharkFields(kt::makeTempDir(), {m}, {"isakmp.nonce", "_ws.malformed"}, {k});
        ASSERT_EQ(got.size(), 1u);
        ASSERT_GE(got[0].size(), 2u);
        Bytes nonce;
        for (unsigned i = 4; i < 37; ++i) nonce.push_back((uint8_t)(0x30 + i));
        EXPECT_EQ(upper(got[0][0]), toHex(nonce.data(), nonce.size()));
        EXPECT_EQ(got[0][1], "");
        const std::string sent = toHex(init.keys.rawE[0].bytes.data(), init.keys.rawE[0].bytes.size());
        EXPECT_NE(upper(kt::readFile(lines)).find(" SK_EI=" + sent + " "), std::string::npos);
    }
}

// A row takes keys of any first hex digit (one starting with "b" is no
// blob); a key the provider does not export leaves the SA without a row.
TEST_F(Protect, TheKeyFileRowTakesEveryKeyInTheClear) {
    const uint8_t seed[16] = {1, 2, 3}, spiI[8] = {0x11}, spiR[8] = {0x22};
    IkeCryptoHandle prf = nullptr, keymat = nullptr;
    ASSERT_EQ(cryptoOpen(0x6005000, IKE_CLASS_PRF, 0, seed, sizeof seed, prf), 0);
    Bytes first(16);
    // Derives key material again and again until the first hex digit is B. The bound is 255
    // because a uint8_t is always below 256, so that bound would never end the loop.
    for (uint8_t i = 0; i < 255; ++i) {
        // Closes the handle of the previous pass before it is overwritten. The break comes before
        // the next close, so keymat and first still belong together after the loop.
        ike2CloseKeymat(keymat);
        ASSERT_EQ(cryptoKdfMixData(prf, &i, 1), 0);
        ASSERT_EQ(cryptoKdfFiniAndExpandKeymat(prf, keymat), 0);
        uint32_t n = 16;
        ASSERT_EQ(cryptoExportKey(keymat, 16, first.data(), n), 0);
        if (first[0] >> 4 == 0xB) break;
    }
    ASSERT_EQ(first[0] >> 4, 0xB) << "no key material starting with b";
    ike_keyfile::Note note(2, spiI, spiR, 0x2002F10, 0, 0x6005000);
    note.add("SK_ei", keymat, 16);
    note.add("SK_er", keymat, 16);
    const std::string key = toHex(first.data(), 16);
    EXPECT_EQ(upper(note.tsharkRow()), upper("1100000000000000,2200000000000000," + key + "," + key +
                                             ",\"AES-CBC-128 [RFC3602]\",,,\"NONE [RFC4306]\"\n"));
    ike_keyfile::Note unexported(2, spiI, spiR, 0x2002F10, 0, 0x6005000);
    unexported.add("SK_ei", keymat, 16);
    // The missing key drops the whole tshark row, while the SA's own line is still written with a
    // dash in its place.
    unexported.add("SK_er", nullptr, 16);
    EXPECT_EQ(unexported.tsharkRow(), "");
    EXPECT_NE(unexported.line().find(" SK_er=-\n"), std::string::npos) << unexported.line();
    ike2CloseKeymat(keymat);
    cryptoClose(prf);
}
#endif

TEST_F(Protect, RefusalsTamperingPaddingAndLength) {
    key(0x66005000, 0x2002F10);
    Bytes copy(256);
    Ike2Opened o;
    // One flipped ciphertext byte.
    Bytes m = sealed(37);
    // Ciphertext occupies offsets 48 to 95 here, so byte 60 lies inside it.
    m[60] ^= 0x01;
    EXPECT_EQ(ike2OpenEncrypted(resp.keys, m.data(), copy.data(), (uint32_t)m.size(), 28, o, &resp), IKE2_ERR_TAMPERED);
    EXPECT_EQ(resp.stats.encMessagesReceived, 0u) << "nothing counted for a failed check";
    // A Pad Length beyond the data, under a valid checksum.
    Bytes p(28 + 4 + 16 + 32 + 16, 0);
    memcpy(p.data(), sealed(37).data(), 28);
    // The copied header still states the 112 bytes of the message it came from; this one has 96.
    ikePut32(&p[24], (uint32_t)p.size());
    p[28] = 40;
    ikePut16(&p[30], (uint16_t)(p.size() - 28));
    // The last of the 32 plaintext bytes, where Pad Length sits. At most 31 bytes can precede it,
    // so 200 cannot be true.
    p[28 + 4 + 16 + 31] = 200;
    // Encrypts through the key set directly, because ike2SealEncrypted would add correct padding
    // of its own.
    ASSERT_EQ(init.keys.encrypt(p.data(), p.data(), 32, (unsigned)p.size() - 16), 0);
    EXPECT_EQ(ike2OpenEncrypted(resp.keys, p.data(), copy.data(), (uint32_t)p.size(), 28, o), IKE2_ERR_TAMPERED);
    // An Encrypted payload of 4 + IV + ICV: no room for the Pad Length.
    Bytes s(28 + 4 + 16 + 16, 0);
    ikePut16(&s[30], 4 + 16 + 16);
    // The length error comes back although no checksum was ever computed for these bytes, so the
    // size is judged before the check.
    EXPECT_EQ(ike2OpenEncrypted(resp.keys, s.data(), copy.data(), (uint32_t)s.size(), 28, o), IKE2_ERR_PAYLOAD_LENGTH);
    Message tiny(s);
    // Shorter than the 4-byte payload header itself.
    ikePut16(&s[30], 3);
    EXPECT_FALSE(checkPldENC(&tiny, IkePayload(s.data() + 28)));
    EXPECT_EQ(tiny.errorReason(), IKE2_ERR_PAYLOAD_LENGTH);
}

TEST_F(Protect, ProcessingARequestApprovesItsWindowOnlyWhenVerified) {
    key(0x66005000, 0x2002F10);
    Ike2Exchanges window(&resp, true);
    window.wndSize(4);
    window.setMargins(5, 5);
    auto* x = new Xchg;
    x->flags |= IKE_XF_RESPONDER;
    // The exchange takes Message ID 5, the one sealed() writes, with both margins at 5.
    ASSERT_EQ(window.addExchange(x, 5), IKE2_WND_FITS);

    // A flipped byte: event 84, error 112, the margins stay.
    Bytes bad = sealed(37);
    bad[70] ^= 0x80;
    {
        LogCapture log;
        Message m(bad);
        // procENC returns true for the refused message as well. The failure shows only in the
        // message's error, so a caller has to look there and not at the return value.
        ASSERT_TRUE(procENC(x, &m, m.firstPayload(), 0));
        EXPECT_EQ(m.errorReason(), IKE2_ERR_TAMPERED);
        EXPECT_EQ(window.left(), 5u);
        EXPECT_EQ(window.right(), 5u);
        const auto ids = log.ids();
        EXPECT_EQ(std::count(ids.begin(), ids.end(), 84u), 1);
        EXPECT_FALSE(resp.getFlags() & IKE_SA_VERIFIED);
    }
    // The good one: authenticated, the chain readable, the window moved.
    const Bytes good = sealed(37);
    Message m(good);
    // The same exchange accepts the good message, so the refused one did not use up its Message
    // ID.
    ASSERT_TRUE(procENC(x, &m, m.firstPayload(), 0));
    EXPECT_FALSE(m.hasError()) << m.error();
    EXPECT_EQ(m.state(), 6u);
    EXPECT_TRUE(resp.getFlags() & IKE_SA_VERIFIED);
    EXPECT_EQ(window.left(), 6u);
    EXPECT_EQ(window.right(), 6u);
    // On the wire this length is 84; 20 can only come from the copy.
    EXPECT_EQ(m.firstPayload().length(), 4u + 16) << "read through the decrypted copy";
    EXPECT_EQ(m.firstPayload().following().length(), 37u);
    EXPECT_EQ(m.firstPayload().next(), 40);
}

TEST_F(Protect, FormingSealsTheMessageOfAnExchange) {
    key(0, 0x6A002F10);
    Xchg x;
    FakeStub stub;
    stub.sa = &init;
    x.stub = &stub;
    IkeOutMessage out;
    out.newMessage(&x, x.formState);
    // Offsets in the out buffer are 4 higher than in the message, which starts at out.data() + 4.
    // That is why m is cut there and the payload is later opened at at - 4.
    const uint32_t at = out.size();
    // formENC runs twice. The first call, with offset 0, reserves the payload header and the
    // 8-byte IV and returns false; the second gets the payload's offset and seals what was added
    // in between.
    EXPECT_FALSE(formENC(&x, &out, 0, nullptr, 0, 0)) << "deferred after the inner payloads";
    EXPECT_EQ(out.size(), at + 4 + 8);
    // The inner payload type must be in place before the second call: with AES-GCM the payload
    // header is associated data, and changing it after sealing would fail the tag.
    out.data()[at] = 40;
    uint8_t* n = out.allocate(37);
    memset(n, 0x55, 37);
    ikePut16(n + 2, 37);
    n[0] = 0;
    EXPECT_TRUE(formENC(&x, &out, at, nullptr, 0, 0));
    EXPECT_EQ(x.result, IKE_RESULT_NOT_STARTED) << "no error";
    const Bytes m(out.data() + 4, out.data() + out.size());
    EXPECT_EQ(ikeGet32(&m[24]), m.size());
    EXPECT_EQ(m[19], 0x08) << "the initiator's I flag";
    Bytes copy(m.size());
    Ike2Opened o;
    ASSERT_EQ(ike2OpenEncrypted(resp.keys, m.data(), copy.data(), (uint32_t)m.size(), at - 4, o), 0);
    EXPECT_EQ(o.innerLength, 37u);
    // stub is declared after x and so is destroyed first, while the destructor of x still calls
    // completed(). Clearing the pointer keeps x from holding a dead stub at that point.
    x.stub = nullptr;
}
