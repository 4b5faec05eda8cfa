// The IKE SA record: the reply written by the stand-in daemon's own encoder,
// decoded into the display texts.
#include <gtest/gtest.h>

#include "cmdlink/stream.h"
#include "kt/fake_records_sa.h"
#include "sawatch/ike_sa_record.h"
#include "sawatch/monitor_localizer.h"

namespace {

using MON::IKE::container_t;

// Each call decodes into a new record, so no text can be left over from an earlier reply. The
// position check catches an encoder and decoder that disagree on the length, which would otherwise
// pass unnoticed when the extra bytes come last.
container_t decoded(const kt::rec::IkeSa& sa) {
    const std::string payload = sa.bytes();
    CommandStreamIn in(payload);
    container_t record;
    container_t::ClientGet(in, record);
    EXPECT_EQ(in.position(), in.size()) << "the whole reply is read";
    return record;
}

// The signature kinds are left at their defaults; a test that needs them sets local_sign and
// peer_sign itself.
kt::rec::IkeSa ikev2(uint32_t local_auth, uint32_t local_ext, uint32_t peer_auth, uint32_t peer_ext) {
    kt::rec::IkeSa sa;
    sa.version = 2;
    sa.local_auth = local_auth;
    sa.local_ext = local_ext;
    sa.peer_auth = peer_auth;
    sa.peer_ext = peer_ext;
    return sa;
}

// A row gives the version, then method, extension and signature kind for the local side and again
// for the peer, then the three texts. In the first row local method 1 with extension 13 reads
// "EAP-TLS", and peer method 3 with signature 2 reads "Signature RSA".
struct AuthCase {
    uint32_t version, local_auth, local_ext, local_sign, peer_auth, peer_ext, peer_sign;
    const char *auth_method, *peer_auth_method, *auth_combined;
};

// The peer's text is dropped in some pairs, not whenever both sides match: two IKEv2 preshared
// keys still read "PSK / PSK", while equal IKEv1 details collapse to one part. In IKEv1 extension
// 1 adds "+ XAUTH", so two sides that differ just in it are both shown.
TEST(IkeSaRecord, AuthenticationTexts) {
    const AuthCase cases[] = {
        // An EAP-TLS initiator against a peer that signs with RSA.
        {2, 1, 13, 0, 3, 0, 2, "EAP-TLS", "Signature RSA", "EAP-TLS / RSA-Sig"},
        // Both EAP: the local text alone.
        {2, 1, 29, 0, 1, 29, 0, "EAP-MSCHAPv2", "", "EAP-MSCHAPv2"},
        {2, 6, 151, 0, 6, 151, 0, "Secure Password Method (PACE)", "", "SPM(PACE)"},
        {2, 2, 0, 0, 2, 0, 0, "Preshared key", "Preshared key", "PSK / PSK"},
        {2, 3, 0, 2, 3, 0, 2, "Signature RSA", "Signature RSA", "RSA-Sig / RSA-Sig"},
        // A local method of 0 shows no peer method but still the peer's short part.
        {2, 0, 0, 0, 2, 0, 0, "Unknown ", "", "-? / PSK"},
        // IKEv1 with equal details: no peer method at all.
        {1, 2, 1, 0, 2, 1, 0, "Preshared key + XAUTH", "", "PSK + XAUTH"},
        {1, 3, 0, 0, 3, 0, 0, "Signature ", "", "-Sig"},
        {1, 3, 1, 6, 3, 0, 6, "Signature GOST3410.2001 + XAUTH", "Signature GOST3410.2001",
         "GOST3410.2001-Sig + XAUTH / GOST3410.2001-Sig"},
        {1, 9, 0, 9, 9, 1, 9, "Unknown Unknown", "Unknown Unknown + XAUTH", "Unknown-? / Unknown-? + XAUTH"},
    };
    for (const AuthCase& c : cases) {
        kt::rec::IkeSa sa = ikev2(c.local_auth, c.local_ext, c.peer_auth, c.peer_ext);
        sa.version = c.version;
        sa.local_sign = c.local_sign;
        sa.peer_sign = c.peer_sign;
        const container_t r = decoded(sa);
        // The combined text differs in every row, so it is enough to tell which case failed.
        SCOPED_TRACE(c.auth_combined);
        EXPECT_EQ(c.auth_method, r.auth_method);
        EXPECT_EQ(c.peer_auth_method, r.peer_auth_method);
        EXPECT_EQ(c.auth_combined, r.auth_combined);
    }
}

// The version decides which field receives the two SPIs: 1 fills the cookie, 2 fills the SPI, and
// 3 fills neither although it is still named IKEv2. Flag value 2 stands for Resumed and 1 for
// Synchronized, so 3 gives both words.
TEST(IkeSaRecord, TypeCookieAndSpi) {
    kt::rec::IkeSa sa;
    // Every byte is different, so the byte order is visible: on a little-endian machine the lowest
    // byte, 08, comes first in the text.
    sa.spi_i = 0x0102030405060708ull;
    sa.spi_r = 0x1112131415161718ull;
    sa.version = 3;
    container_t r = decoded(sa);
    EXPECT_EQ("IKEv2", r.type);
    EXPECT_EQ("", r.cookie);
    EXPECT_EQ("", r.spi);

    sa.version = 1;
    sa.goal = 3;
    sa.sa_flags = 3;
    r = decoded(sa);
    EXPECT_EQ("IKEv1(PMP), Resumed, Synchronized", r.type);
    EXPECT_EQ("0807060504030201.1817161514131211", r.cookie) << "memory order, as the bytes go";
    EXPECT_EQ("", r.spi);

    sa.version = 2;
    sa.goal = 1;
    sa.sa_flags = 0;
    r = decoded(sa);
    EXPECT_EQ("IKEv2", r.type);
    EXPECT_EQ("0807060504030201.1817161514131211", r.spi);
}

// The values 8 and 98 lie right after known vendors, so a lookup that took the nearest entry would
// fail here. State, exchange and role fall back to "Unknown", the log level to "UNDEFINED".
TEST(IkeSaRecord, NamesOfVendorsStatesAndExchanges) {
    const struct {
        uint32_t value;
        const char* vendor;
    } vendors[] = {{7, "strongSwan"}, {80, "Kormine"}, {97, "Kormine 6.1"},
                   {8, "Unknown"},    {98, "Unknown"}, {0, "Unknown"}};
    for (const auto& v : vendors) {
        kt::rec::IkeSa sa;
        sa.vendor = v.value;
        EXPECT_EQ(v.vendor, decoded(sa).vendor_text) << v.value;
    }
    kt::rec::IkeSa sa;
    sa.state = 11;
    sa.exchange = 11;
    sa.role = 2;
    sa.log_level = 4;
    container_t r = decoded(sa);
    EXPECT_EQ("Unknown", r.state);
    EXPECT_EQ("Unknown (Unknown)", r.role_mode_text);
    EXPECT_EQ("UNDEFINED", r.log_level_text);
    sa.state = 8;
    sa.exchange = 7;
    sa.role = 1;
    r = decoded(sa);
    EXPECT_EQ("Active", r.state);
    EXPECT_EQ("Responder (IKE SA Init)", r.role_mode_text);
}

// One natt number carries both the variant and whether a NAT was found: 1 and 5 share a variant
// and differ in the state. The version changes just the wording of that variant, "Standard
// (RFC3947)" for IKEv1 and "Supported" for IKEv2.
TEST(IkeSaRecord, NatTraversalTexts) {
    const struct {
        uint32_t version, natt;
        const char *variant, *state;
    } cases[] = {
        {1, 1, "Standard (RFC3947)", "No"},
        {2, 1, "Supported", "No"},
        {2, 5, "Supported", "Yes (behind NAT)"},
        {1, 8, "draft-nat-t-ike-02/03", "Yes (behind NAT)"},
        {1, 11, "Old (draft-huttunen-esp-in-udp)", "Forced"},
        {2, 12, "Unknown", "Unknown"},
        {2, 0, "Not supported", ""},
    };
    for (const auto& c : cases) {
        kt::rec::IkeSa sa;
        sa.version = c.version;
        sa.natt = c.natt;
        const container_t r = decoded(sa);
        EXPECT_EQ(c.variant, r.natt_text) << c.natt;
        EXPECT_EQ(c.state, r.nat_detected_text) << c.natt;
    }
}

TEST(IkeSaRecord, LimitsFeaturesAndAlgorithms) {
    kt::rec::IkeSa sa;
    // The limit is in bytes and shown in whole units of 1024, rounded down: 1023 gives "0". That
    // differs from a limit of 0, which gives no text.
    sa.expire_traffic = 1023;
    sa.expire_children = 0;
    sa.features = 1u << 0 | 1u << 12;
    // Key length is in bytes: 32 * 8 = 256 bits.
    sa.key_length = 32;
    sa.alg[0][0] = "AES-CBC";
    sa.alg[0][1] = "Kernel AES";
    sa.alg[1][0] = "SHA1";
    sa.alg[2][0] = "MODP2048";
    // An empty provider name must not leave a pair of empty brackets behind the algorithm.
    sa.alg[2][1] = "";
    container_t r = decoded(sa);
    EXPECT_EQ("0", r.expire_traffic_text);
    EXPECT_EQ("", r.expire_children_text);
    EXPECT_EQ("DPD\nQCD", r.features);
    EXPECT_EQ("AES-CBC(256 bit) (Kernel AES)", r.algcipher);
    EXPECT_EQ("SHA1", r.alghash) << "no key length but the cipher's";
    EXPECT_EQ("MODP2048", r.dhgroup);

    // 3221225472 bytes fit in 32 unsigned bits but not in a signed int, hence the 3u. Divided by
    // 1024 this is 3145728, shown in groups of three digits.
    sa.expire_traffic = 3u * 1024 * 1024 * 1024;
    sa.expire_children = 5;
    sa.features = 0;
    r = decoded(sa);
    EXPECT_EQ("3 145 728", r.expire_traffic_text);
    EXPECT_EQ("5", r.expire_children_text);
    EXPECT_EQ("", r.features);

    // Without limits the rows go; a record decoded before keeps them.
    sa.expire_traffic = 0;
    sa.expire_children = 0;
    container_t fresh = decoded(sa);
    EXPECT_EQ("", fresh.expire_traffic_text);
    EXPECT_EQ("", fresh.expire_children_text);
}

TEST(IkeSaRecord, AddressesStatisticsAndEndpoints) {
    kt::rec::IkeSa sa;
    // The high byte is the first part of the address: C0 A8 00 01 is 192.168.0.1.
    sa.local_ip = 0xC0A80001;
    sa.local_port = 4500;
    sa.peer_ip = 0x0A000002;
    sa.peer_port = 0;
    sa.redirect_ip = 0x0A000009;
    // A counter cut to 32 bits would show 0 here.
    sa.bytes_sent = 1ull << 40;
    sa.bytes_received = 7;
    sa.msgs_sent = 3;
    sa.msgs_received = 4;
    sa.child_initiated = 2;
    sa.peer_updates = 9;
    const container_t r = decoded(sa);
    EXPECT_EQ("192.168.0.1 : 4500", r.local_endpoint);
    EXPECT_EQ("10.0.0.2 : Any", r.peer_endpoint);
    EXPECT_EQ("10.0.0.9", r.redirect_ip_text);
    EXPECT_EQ("1099511627776 / 7", r.bytes_text);
    EXPECT_EQ("3 / 4", r.msgs_text);
    EXPECT_EQ("2 / 0", r.exch_child_text);
    EXPECT_EQ("9", r.peer_updates_text);
    EXPECT_EQ("0", r.invalid_text);
}

TEST(IkeSaRecord, UpdatesCountEveryDecodeAndSkipZero) {
    kt::rec::IkeSa sa;
    const std::string payload = sa.bytes();
    container_t r;
    // One more than UINT32_MAX wraps to 0, which is the count of a record not decoded yet, so the
    // decoder goes on to 1.
    r.updates = UINT32_MAX;
    CommandStreamIn in(payload);
    EXPECT_EQ(1u, container_t::ClientGet(in, r));
    EXPECT_EQ(1u, r.updates);
    CommandStreamIn again(payload);
    EXPECT_EQ(2u, container_t::ClientGet(again, r));
}

// A reply cut inside the algorithm entries: the entries before the cut hold
// their new texts, the later ones the old, and updates does not move.
TEST(IkeSaRecord, ReplyCutInsideTheAlgorithms) {
    kt::rec::IkeSa sa;
    // The entries travel in the order cipher, hash, DH group, integrity, PRF, which the checks
    // below follow.
    for (int k = 0; k < 5; ++k) sa.alg[k][0] = "new" + std::to_string(k);
    const std::string payload = sa.bytes();
    // The last three entries take 36 bytes (a 4-byte name and an empty
    // provider's name each); the cut falls inside the DH group's provider.
    const std::string cut = payload.substr(0, payload.size() - 36 + 8 + 2);
    container_t r;
    r.alghash = r.dhgroup = r.algintegrity = r.algprf = "old";
    r.updates = 4;
    CommandStreamIn in(cut);
    // Written out instead of EXPECT_THROW so that the text of the error can be checked too.
    try {
        container_t::ClientGet(in, r);
        FAIL() << "no error";
    } catch (const CommandStreamError& e) {
        EXPECT_STREQ("CommandStreamError", e.what());
    }
    EXPECT_EQ("new0", r.algcipher);
    EXPECT_EQ("new1", r.alghash);
    EXPECT_EQ("old", r.dhgroup);
    EXPECT_EQ("old", r.algintegrity);
    EXPECT_EQ("old", r.algprf);
    EXPECT_EQ(4u, r.updates);
}

// Every cut of a whole reply fails with the stream error and nothing else.
TEST(IkeSaRecord, EveryShorterReplyIsAStreamError) {
    kt::rec::IkeSa sa;
    sa.id_remote = "peer";
    sa.spi_i = 9;
    sa.alg[0][0] = "AES";
    const std::string payload = sa.bytes();
    for (size_t n = 0; n < payload.size(); ++n) {
        const std::string cut = payload.substr(0, n);
        CommandStreamIn in(cut);
        container_t r;
        EXPECT_THROW(container_t::ClientGet(in, r), CommandStreamError) << n;
        EXPECT_EQ(0u, r.updates);
        // spi_i was set to 9, so a block copied in part would show up as a value other than 0.
        if (n < MON::IKE::info_t::kWireSize) {
            EXPECT_EQ(0u, r.info.spi_i) << "a cut block is not read at all";
        }
    }
}

// Peer identities arrive before the peer is authenticated: control
// characters are shown escaped, other bytes as they are.
TEST(IkeSaRecord, PeerIdentitiesShowControlCharactersEscaped) {
    // The bytes C2 9B are U+009B, a control character that some terminals treat like ESC [, so
    // they are escaped as one character. C2 A0, U+00A0, lies just past that control range and
    // passes unchanged, as does the Cyrillic letter.
    kt::rec::IkeSa sa;
    sa.id_remote = std::string("CN=a\tb\nc\x1b[2J\x7f") + "\xc2\x9b" + "\xc2\xa0Ж";
    // With no EAP identity, id_remote falls back to the IKE identity.
    sa.eap_remote = "";
    sa.id_local = "local\tid";
    const container_t r = decoded(sa);
    EXPECT_EQ("CN=a\\x09b\\x0Ac\\x1B[2J\\x7F\\x9B\xc2\xa0Ж", r.ikeid_remote);
    EXPECT_EQ(r.ikeid_remote, r.id_remote);
    EXPECT_EQ("local\tid", r.ikeid_local) << "the administrator's own text stays";
    // The explicit length keeps the zero byte and what follows it; a plain C string would end
    // after "u".
    sa.eap_remote = std::string("u\0@x", 4);
    EXPECT_EQ("u\\x00@x", decoded(sa).id_remote) << "the EAP identity comes first";
}

TEST(IkeSaRecord, RussianTexts) {
    // The language is global state. It is set back before the checks, so later tests see English,
    // and the Russian texts still found in the record show that they are made while decoding, not
    // when they are read.
    MON::LC::setlang(MON::LC::LANG_RU);
    kt::rec::IkeSa sa;
    sa.version = 1;
    sa.sa_flags = 2;
    sa.natt = 5;
    sa.key_length = 16;
    sa.alg[0][0] = "AES";
    const container_t r = decoded(sa);
    MON::LC::setlang(MON::LC::LANG_EN);
    EXPECT_EQ("IKEv1, Восстановлена", r.type);
    EXPECT_EQ("Стандартный (RFC3947)", r.natt_text);
    EXPECT_EQ("Да (за NAT)", r.nat_detected_text);
    EXPECT_EQ("AES(128 бит)", r.algcipher);
    EXPECT_EQ("Симметричный ключ", r.auth_method);
}

}  // namespace
