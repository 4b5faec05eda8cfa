// Golden texts of the SA's reports (start, creation, deletion and failure)
// and its information record.
#include <gtest/gtest.h>

#include "ike/ike_payloads.h"
#include "journal/log_catalogue.h"
#include "sa_fixture.h"

using namespace ikt;

namespace {

// Eight bytes counting up from first are copied into the integer's memory, so the SPI has the same
// wire bytes on a host of either byte order. spiOf(0x01) is 01 02 to 08, and the different
// starting bytes used in these tests show at a glance which SPI a report printed.
uint64_t spiOf(uint8_t first) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = (uint8_t)(first + i);
    uint64_t spi;
    memcpy(&spi, b, 8);
    return spi;
}

// Builds on SaCore's fixture. The SAs made by sa() belong to the test through the unique_ptr,
// while the last test takes one from add() and has to release it through the SA list.
struct Reports : SaCore {
    // An SA with known SPIs and addresses, not in the table.
    static std::unique_ptr<FakeSa> sa(uint8_t version, bool responder) {
        std::unique_ptr<FakeSa> s(new FakeSa(version, responder, IkeIpPort(0x0A000002, 500)));
        s->mySpi = spiOf(0x01);
        s->peerSpi = spiOf(0x11);
        return s;
    }
};

// The common lines of an initiator (own SPI first) and a responder.
const std::string kInitiatorTail =
    " \\\n\tPeer Address:\t10.0.0.2:500 \\\n\tIKE SPIs:\t0102030405060708:1112131415161718";
// The initiator's SPI comes first whichever side is reporting, so a responder's own SPI,
// 0102030405060708, stands second.
const std::string kResponderTail =
    " \\\n\tPeer Address:\t10.0.0.2:500 \\\n\tIKE SPIs:\t1112131415161718:0102030405060708";

TEST_F(Reports, SpiIsItsWireBytesInHex) {
    // Sixteen hex digits and the terminating zero.
    char text[17];
    printIKESPI(spiOf(0x01), text);
    EXPECT_STREQ("0102030405060708", text);
    IkeLogBuffer out(1);
    // Starting at 0xF8 the bytes run up to 0xFF, so high bytes must come out as two digits without
    // sign extension.
    printIKESPI(spiOf(0xF8), out);
    EXPECT_EQ("F8F9FAFBFCFDFEFF", out.text());
}

// The upper half of the delete word selects the reason. For the two exchange error words, 0x50 and
// 0x51, an initiator's report also gives the attempts in progress, one less than the lower half: 3
// prints 2, while 1 and 0 both print None. The 0x0E row has 2 in its lower half but gets no such
// line. The event number varies between 81 and 82 with the reason and the count, so it is checked
// beside the text.
TEST_F(Reports, FailedCreationByRoleReasonAndAttempts) {
    struct Row {
        bool responder;
        uint32_t deleteWord;
        unsigned id;
        std::string text;
    } rows[] = {
        {false, 0x510003, 82,
         "IKE\tFailed to create IKEv2 SA: \\\n\tReason:\tExchange error" + kInitiatorTail +
             " \\\n\tAttempts in progress:\t2"},
        {false, 0x510001, 81,
         "IKE\tFailed to create IKEv2 SA: \\\n\tReason:\tExchange error" + kInitiatorTail +
             " \\\n\tAttempts in progress:\tNone"},
        {false, 0x500000, 81,
         "IKE\tFailed to create IKEv2 SA: \\\n\tReason:\tExchange error" + kInitiatorTail +
             " \\\n\tAttempts in progress:\tNone"},
        {false, 0x0E0002, 82, "IKE\tFailed to create IKEv2 SA: \\\n\tReason:\tErroneous SA" + kInitiatorTail},
        {true, 0x360000, 82,
         "IKE\tFailed to create IKEv2 SA: \\\n\tReason:\tNo expected activity from initiator" + kResponderTail},
        {true, 0x580000, 81, "IKE\tFailed to create IKEv2 SA: \\\n\tReason:\tExchange timeout" + kResponderTail},
        {true, 0x640000, 81, "IKE\tFailed to create IKEv2 SA: \\\n\tReason:\tAuthentication failed" + kResponderTail},
    };
    for (const Row& r : rows) {
        // A new capture for each row keeps the lines and event numbers of earlier rows out of the
        // comparison.
        LogCapture log;
        auto s = sa(IKE_VERSION_2, r.responder);
        // The SA died in the acked phase, before it was established, so the report is worded as a
        // failed creation and not as a deletion.
        s->state = ikeSaInPhase(IKE_STATE_ACKED, IKE_STATE_DEAD);
        s->deleteWord = r.deleteWord;
        s->deleted();
        // Comparing whole vectors also proves that exactly one line was logged.
        EXPECT_EQ(std::vector<std::string>{r.text}, plainLines(log));
        EXPECT_EQ(std::vector<unsigned>{r.id}, log.ids()) << std::hex << r.deleteWord;
    }
}

// The error notify the peer ended the SA with: in the deletion report after
// the reason, and in the end text the SA gives other services (the SA
// database's deletion notices, the failed creation's drop bundle). (The
// names come from the version's notify table, which this binary may lack:
// the notify is then shown by its number.)
TEST_F(Reports, ThePeersErrorNotifyAfterTheReason) {
    // The expected name is made by the notify printer itself, so the comparison holds for a name
    // as well as for a bare number.
    auto name = [](uint16_t type) {
        IkeLogBuffer out(1);
        IkeNotifyName(2, type, 0, out);
        return out.text();
    };
    LogCapture log;
    auto s = sa(IKE_VERSION_2, true);
    EXPECT_EQ(s->endText(), "") << "no reason yet";
    s->state = ikeSaInPhase(IKE_STATE_ACKED, IKE_STATE_DEAD);
    // Records the reason together with the notify type, 24, which both endText and the deletion
    // report then show.
    s->takeFailure(ikeReason(IKE_DEL_PEER_FATAL), 24);
    EXPECT_EQ(s->endText(), "Peer reported fatal error: " + name(24));
    s->deleted();
    EXPECT_EQ(std::vector<std::string>{"IKE\tFailed to create IKEv2 SA: \\\n\tReason:\tPeer reported fatal error"
                                       " \\\n\tError notification(s) from peer:\t" +
                                       name(24) + kResponderTail},
              plainLines(log));
    // A smaller reason recorded first stays, with its own notify (none).
    auto t = sa(IKE_VERSION_2, false);
    // The timeout is recorded first, so the later peer error and its notify 14 leave the end text
    // as it was.
    t->takeFailure(ikeReason(IKE_DEL_TIMEOUT), 0);
    t->takeFailure(ikeReason(IKE_DEL_PEER_ERROR), 14);
    EXPECT_EQ(t->endText(), "Exchange timeout");
    // The same peer error on a fresh SA is taken, which shows that the earlier reason, not the
    // call itself, kept it out above.
    auto u = sa(IKE_VERSION_2, false);
    u->takeFailure(ikeReason(IKE_DEL_PEER_ERROR), 14);
    EXPECT_EQ(u->endText(), "Peer reported error: " + name(14));
}

// The two calls separate the two conditions. The first runs at the default level with no reason
// set; the second has a reason but level 0. Neither may log a line.
TEST_F(Reports, NothingToReportWithoutAReasonOrLevel) {
    LogCapture log;
    auto s = sa(IKE_VERSION_1, false);
    s->deleted();
    s->logger.level = 0;
    s->deleteWord = 0x150000;
    s->deleted();
    EXPECT_TRUE(log.lines().empty());
}

// An established SA that dies gets the deletion form, event 83, with the peer's identity and the
// statistics. The counters differ within most pairs (7/6, 2/1, 4/0), so swapped sides would show
// in the text.
TEST_F(Reports, DeletionOfAnEstablishedSaWithItsStatistics) {
    LogCapture log;
    auto s = sa(IKE_VERSION_1, false);
    s->state = ikeSaInPhase(IKE_STATE_ESTABLISHED, IKE_STATE_DEAD);
    s->deleteWord = ikeReason(IKE_DEL_INITIAL_CONTACT);
    // With the initial contact reason this SPI appears in parentheses after the reason, and the
    // Successor line still says None.
    s->successor = spiOf(0x21);
    const uint8_t id[] = "peer.example";
    // The size without 1 would take the string's terminating zero into the identity.
    s->peerIdent.set(IKE_ID_FQDN, id, sizeof id - 1);
    // Larger than 32 bits can hold: a counter cut to 32 bits would print 705032704 instead.
    s->stats.bytesSent = 5000000000ull;
    s->stats.bytesReceived = 42;
    s->stats.messagesSent = 7;
    s->stats.messagesReceived = 6;
    s->stats.retransmitted = 2;
    s->stats.oldReceived = 1;
    s->stats.addressChanges = 3;
    s->stats.exchangesInitiated = 4;
    s->stats.failedResponded = 1;
    s->deleted();
    const std::string expected =
        "IKE\tIKEv1 SA deleted: \\\n\tReason:\tINITIAL-CONTACT Notification from peer (2122232425262728)" +
        kInitiatorTail +
        " \\\n\tPeer ID:\t(FQDN) \"peer.example\" \\\n\tSuccessor:\tNone \\\n\tStatistics:"
        " \\\n\t\tTotal bytes sent/received:\t5000000000/42"
        " \\\n\t\tEncrypted bytes sent/received:\t0/0"
        " \\\n\t\tTotal messages sent/received:\t7/6"
        " \\\n\t\tMessages retransmitted/Old messages received:\t2/1"
        " \\\n\t\tInvalid messages received:\t0"
        " \\\n\t\tNumber of times peer address updated:\t3"
        " \\\n\t\tTotal exchanges initiated/responded to:\t4/0"
        " \\\n\t\tUnsuccessful exchanges initiated/responded to:\t0/1"
        " \\\n\t\tIPsec exchanges initiated/responded to:\t0/0";
    EXPECT_EQ(std::vector<std::string>{expected}, plainLines(log));
    EXPECT_EQ(std::vector<unsigned>{83}, log.ids());
    // The report itself resets the field, so code that needs the successor has to read it before
    // deleted() runs.
    EXPECT_EQ(0u, s->successor) << "reported once, then cleared";
}

// This SA was never established, but as the heir of a rekey that had reached the keyed phase it is
// reported as deleted, not as a failed creation. The reason stays empty for a timeout here, and
// neither a peer identity nor statistics follow.
TEST_F(Reports, RekeyHeirThatGotKeyedReportsItsSuccessor) {
    LogCapture log;
    auto s = sa(IKE_VERSION_2, false);
    s->constFlags |= IKE_SA_REKEY_HEIR;
    s->state = ikeSaInPhase(IKE_STATE_KEYED_ACKED, IKE_STATE_DEAD);
    s->deleteWord = ikeReason(IKE_DEL_TIMEOUT);
    s->deleted();
    EXPECT_EQ(
        std::vector<std::string>{"IKE\tIKEv2 SA deleted: \\\n\tReason:\t" + kInitiatorTail + " \\\n\tSuccessor:\tNone"},
        plainLines(log));
}

// The first argument of started() is the SPI of the SA being replaced, 0 for none; the second
// tells whether a redirect led here. The three calls run on one SA in this order because the last
// depends on what the second left behind.
TEST_F(Reports, StartOfACreationOrRekey) {
    LogCapture log;
    auto s = sa(IKE_VERSION_2, false);
    s->local = IkeIpPort(0x0A000001, 4500);
    s->started(0, false);
    s->started(spiOf(0x31), false);
    // 0xC0000263 is 192.0.2.99. The address is printed after the peer's address in the third
    // report, the one whose call passes true.
    s->redirectIp = 0xC0000263;
    // Passing 0 does not forget the predecessor, so the origin still reads as a rekey of
    // 3132333435363738.
    s->started(0, true);
    const std::string common = " \\\n\tRole:\tInitiator \\\n\tLocal Address:\t10.0.0.1:4500" + kInitiatorTail;
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ((std::vector<std::string>{
                  "IKE\tStart creating new IKEv2 SA: \\\n\tCause:\tRequest from system \\\n\tPurpose:\tIPsec "
                  "\\\n\tOrigin:\tNew SA" +
                      common,
                  "IKE\tStart creating new IKEv2 SA: \\\n\tCause:\tRequest from system \\\n\tPurpose:\tIPsec "
                  "\\\n\tOrigin:\tRekey of 3132333435363738" +
                      common,
                  "IKE\tStart creating new IKEv2 SA: \\\n\tCause:\tRequest from system \\\n\tPurpose:\tIPsec "
                  "\\\n\tOrigin:\tRekey of 3132333435363738 \\\n\tRole:\tInitiator \\\n\tLocal "
                  "Address:\t10.0.0.1:4500 \\\n\tPeer Address:\t10.0.0.2:500 \\\n\tRedirected from:\t192.0.2.99"
                  " \\\n\tIKE SPIs:\t0102030405060708:1112131415161718"}),
              plainLines(log));
    EXPECT_EQ(spiOf(0x31), s->predecessor);
}

// Fills nearly every field that the creation report can show and compares the whole line, so a
// changed label, order or separator fails here. The responder role also turns the cause into a
// request from the peer.
TEST_F(Reports, CreationNamesPeerAuthCryptoNatLifetimeAndRule) {
    LogCapture log;
    auto s = sa(IKE_VERSION_2, true);
    s->state = IKE_STATE_ESTABLISHED;
    // The two flags show in different places: initial contact right after the SPIs, and being
    // behind NAT at the end of the NAT line.
    s->flags = IKE_SA_INITIAL_CONTACT | IKE_SA_BEHIND_NAT;
    s->conditions[0] = 0x61;
    s->conditions[3] = 0x83;
    s->peerVendors = 0x1 | 0x4;
    const uint8_t peer[] = "peer.example", own[] = "gw.example";
    s->peerIdent.set(IKE_ID_FQDN, peer, sizeof peer - 1);
    s->myIdent.set(IKE_ID_FQDN, own, sizeof own - 1);
    s->peerAuth = 3u << 24 | 2u << 8;  // signature, RSA
    s->myAuth = 2u << 24 | 3;          // preshared key, the responder also by XAUTH
    // The low byte is the key length in bytes and the report gives bits: 0x20 is 32 bytes, hence
    // Keylen=256.
    s->cryptoObj.cipher = 0x2002F20;   // AES-CBC with a 32-byte key
    s->cryptoObj.integrity = 0x46001400;
    s->cryptoObj.prf = 0x6005000;
    s->cryptoObj.dhGroup = 0x1006300;
    s->expireTime = 3600;
    // Held in bytes and printed in units of 1024: 10 * 1024 * 1024 bytes give 10240 Kb.
    s->expireTraffic = 10ull * 1024 * 1024;
    s->expireChildren = 5;
    s->features = "DPD";
    s->ikeRule = 7;
    s->created(0, false);
    const std::string expected =
        "IKE\tIKEv2 SA created: \\\n\tCause:\tRequest from peer \\\n\tPurpose:\tIPsec \\\n\tOrigin:\tNew SA"
        " \\\n\tRole:\tResponder \\\n\tLocal Address:\t10.0.0.1:500" +
        kResponderTail +
        " (Initial contact) \\\n\tPeer Type:\tKormine 6.1"
        " \\\n\tPeer Auth:\tMethod=Signature, Algorithm=RSA, ID=(FQDN) \"peer.example\""
        " \\\n\tMy Auth:\tMethod=Preshared Key + XAUTH, ID=(FQDN) \"gw.example\""
        " \\\n\tCrypto params:\tGroup=MODP-2048, Encryption=AES-CBC(Keylen=256), Integrity=SHA1-HMAC96,"
        " PRF=SHA2.256-HMAC"
        " \\\n\tNAT Traversal:\tSupported, NAT detected (host is behind NAT)"
        " \\\n\tLifetime:\t3600 sec., 10240 Kb., 5 Child SAs \\\n\tFeatures:\tDPD \\\n\tRule:\tike-rule-7";
    EXPECT_EQ(std::vector<std::string>{expected}, plainLines(log));
    EXPECT_EQ(std::vector<unsigned>{80}, log.ids());
}

// IKEv1 reports a hash where IKEv2 reports integrity, and names the PRF just when it differs from
// that hash. The first row pairs SHA1 with its own HMAC and leaves the PRF out; the second uses
// SHA2.256 and shows it.
TEST_F(Reports, Ikev1CreationNamesTheHashAndAnUnusualPrf) {
    struct Row {
        uint32_t prf;
        uint8_t natKind;
        const char* crypto;
        const char* nat;
    } rows[] = {
        {0x6001400, 0x02, "Group=MODP-1024, Encryption=3DES-CBC, Hash=SHA1", "draft-nat-t-ike-02/03, no NAT detected"},
        {0x6005000, 0x81, "Group=MODP-1024, Encryption=3DES-CBC, Hash=SHA1, PRF=SHA2.256-HMAC",
         "Old (draft-huttunen-esp-in-udp), NAT detected"},
    };
    for (const Row& r : rows) {
        LogCapture log;
        auto s = sa(IKE_VERSION_1, false);
        s->cryptoObj.cipher = 0x2000318;
        s->cryptoObj.integrity = 0x1001400;
        s->cryptoObj.prf = r.prf;
        s->cryptoObj.dhGroup = 0x1006100;
        // The top bit says that NAT was detected and the low bits choose the variant: 0x02 is the
        // 02/03 draft without NAT, 0x81 the old draft with NAT.
        s->conditions[3] = r.natKind;
        s->created(0, false);
        // at() throws when no line was logged, so the test fails cleanly instead of reading past
        // an empty vector.
        const std::string line = plainLines(log).at(0);
        // The separator at the end of the pattern makes the value stop there, so a PRF wrongly
        // added to the first row would be caught.
        EXPECT_NE(std::string::npos, line.find(std::string("Crypto params:\t") + r.crypto + " \\\n")) << line;
        EXPECT_NE(std::string::npos, line.find(std::string("NAT Traversal:\t") + r.nat + " \\\n")) << line;
        EXPECT_NE(std::string::npos, line.find("Peer Type:\tUnknown"));
        // None of the three limits was set, and that reads as unlimited.
        EXPECT_NE(std::string::npos, line.find("Lifetime:\tUnlimited"));
    }
}

TEST_F(Reports, TwinCreationNamesTheWinner) {
    LogCapture log;
    auto s = sa(IKE_VERSION_2, false);
    // A first argument other than 0 marks this SA as the losing twin and gives the SPI of the
    // winner, bytes 41 to 48.
    s->created(spiOf(0x41), false);
    EXPECT_NE(std::string::npos, plainLines(log).at(0).find("Origin:\tNew SA (erroneous twin of 4142434445464748)"));
}

// One SA is read through getInfo several times: configured, at each log level, in every listed
// state and finally dead. Later parts build on the fields set earlier, so the order of the blocks
// matters.
TEST_F(Reports, InformationRecord) {
    auto s = sa(IKE_VERSION_2, true);
    s->state = IKE_STATE_CONFIGURED;
    s->goal = IKE_GOAL_PMPV2;
    s->peerVendors = 0x1;
    s->conditions[0] = 0x61;  // 97
    s->conditions[3] = 0x82;
    s->flags = IKE_SA_BEHIND_NAT;
    s->myAuth = 2u << 24 | 3;  // the responder (this side) also by XAUTH
    s->peerAuth = 1u << 24 | 29;
    s->cryptoObj.cipher = 0x2002F10;
    s->cryptoObj.dhGroup = 0x1007400;
    s->creationTime = 5000;
    s->expireTime = 600;
    s->expireTraffic = 77;
    const uint8_t peer[] = "peer";
    // The ordinary peer identity is left unset, so the reference checked below can come from the
    // EAP identity alone.
    s->peerEapIdent.set(IKE_ID_NAME, peer, 4);
    IkeSaInfo info;
    s->getInfo(info);
    EXPECT_EQ(1u, info.role);
    EXPECT_EQ(2u, info.major);
    EXPECT_EQ(0u, info.minor);
    EXPECT_EQ(3u, info.goal);
    EXPECT_EQ(8u, info.state);
    EXPECT_EQ(97u, info.peerType);
    EXPECT_EQ(spiOf(0x01), info.mySpi);
    EXPECT_EQ(s->peerEapIdent.idref(), info.peerIdRef) << "an EAP peer is known by its EAP identity";
    EXPECT_EQ(0x0A000002u, info.remoteAddress);
    EXPECT_EQ(2u, info.myAuthClass);
    // The detail is 1 because the low byte, 3, adds XAUTH for the responder, which is this side.
    // For an EAP peer the same field carries the method number, 29.
    EXPECT_EQ(1u, info.myAuthDetail);
    EXPECT_EQ(1u, info.peerAuthClass);
    EXPECT_EQ(29u, info.peerAuthDetail) << "EAP: the method type";
    EXPECT_EQ(8u, info.natt);
    EXPECT_EQ(0x2002F10u, info.cipher);
    EXPECT_EQ(0x1007400u, info.dhGroup);
    // The record gives a point in time, not a duration: creation at 5000 plus a lifetime of 600.
    EXPECT_EQ(5600u, info.expiry);
    EXPECT_EQ(77u, info.expireTraffic);
    EXPECT_EQ(3u, info.logLevel);
    // A rule without a level of its own stores -1: the SA then logs at the
    // system level, which the record carries (its field holds 0 to 3).
    const int before = get_subsystem_log_level(0).level;
    // Two different system levels show that the value is looked up at each call and is not the 3
    // left in the record from before.
    for (int system : {1, 2}) {
        set_system_log_level(system);
        s->logger.level = -1;
        s->getInfo(info);
        EXPECT_EQ(static_cast<uint32_t>(system), info.logLevel);
    }
    // The system level is shared by the whole process, so it has to be put back for the tests that
    // run after this one.
    set_system_log_level(before);

    struct Row {
        uint8_t state;
        uint32_t code;
    } codes[] = {{0xF0, 2}, {0xF1, 4}, {0xF2, 3}, {0xF5, 5}, {0xF6, 6},  {0xF8, 7},
                 {0xFA, 8}, {0xE7, 9}, {0xC7, 9}, {0x40, 1}, {0x37, 10}, {0x17, 10}};
    // The record holds a small code instead of the raw state byte. Several states may share a
    // code: 0xE7 and 0xC7 both give 9, 0x37 and 0x17 both give 10.
    for (const Row& r : codes) {
        s->state = r.state;
        s->getInfo(info);
        // The unary plus turns the byte into an int; otherwise the stream would print it as a
        // character.
        EXPECT_EQ(r.code, info.state) << std::hex << +r.state;
    }

    // Every field set, then each read alone, as a column of the SNMP table reads it.
    s->state = IKE_STATE_CONFIGURED;
    s->exchangeType = IKE_XCHG_SA_INIT;
    // The peer's SPI gets eight different bytes, so a half read from the wrong place cannot match
    // by chance.
    s->peerSpi = 0x1122334455667788ull;
    s->local = IkeIpPort(0x0A000001, 4500);
    s->redirectIp = 0x0A000009;
    s->constFlags |= IKE_SA_RESUMED;
    s->ikeRule = 7;
    s->expireChildren = 3;
    s->expireEncMessages = 9;
    // The class, algorithm and low bytes are all filled, and differ from those of the peer below,
    // so mixing up the two sides would show.
    s->myAuth = 2u << 24 | 5u << 8 | 3;
    s->peerAuth = 3u << 24 | 6u << 8 | 1;
    ikt::expectEachInfoWordReadAlone(*s);

    // A dead SA gives its role, version, goal and state code only.
    s->state = ikeSaInPhase(IKE_STATE_ESTABLISHED, IKE_STATE_DEAD);
    // The record still holds the values of the live SA, so getInfo has to clear what it does not
    // set. The memcmp over the whole record catches any word left over.
    s->getInfo(info);
    IkeSaInfo expected{};
    expected.role = 1;
    expected.major = 2;
    expected.goal = 3;
    EXPECT_EQ(0, memcmp(&expected, &info, sizeof info));
}

// Reaches the record by the two ways in: as an event processed by the SA, which hands it to the
// host, and through an accessor built directly on the SA.
TEST_F(Reports, AccessorGivesTheSaAndItsSlots) {
    FakeSa* s = add();
    setState(s, IKE_STATE_ESTABLISHED);
    IkeRequestNotifyPeer notify(39, 0, IKE_PROTO_IKE);
    // Sending the notify starts an exchange in slot 0, which the next lines rewrite and the
    // accessor later reports as running.
    s->processEventNR(&notify, false);
    s->slots[0]->mid = 0x01000000;
    // Type and role share one field: the exchange type times two, with the low bit set for the
    // responder. The accessor splits them again below.
    s->slots[0]->typeRole = IKE_XCHG_INFO2 * 2 + 1;
    s->processEventNR(&reqAccessSaInfo, false);
    // Has to be an ASSERT, because the next lines index the first entry.
    ASSERT_EQ(1u, host().infoAccesses.size());
    EXPECT_EQ(8u, host().infoAccesses[0].state);
    EXPECT_EQ(s->mySpi, host().infoAccesses[0].mySpi);

    IkeSaInfo info;
    s->getInfo(info);
    IkeSaInfoAccessor access(s, info);
    const IkeExchangeInfo* x = access.exchangeInfo(0);
    ASSERT_NE(nullptr, x);
    EXPECT_EQ(1u, x->responder);
    EXPECT_EQ((uint32_t)IKE_XCHG_INFO2, x->type);
    EXPECT_EQ(1u, x->kind) << "running";
    // A slot with no exchange gives a null pointer, so callers must test the result before using
    // it.
    EXPECT_EQ(nullptr, access.exchangeInfo(1));
    // Writes through to the SA itself, not just to the record the accessor was given.
    access.updateIkeSaRule(42);
    EXPECT_EQ(42u, s->ikeRule);
    // Gives back the SA taken with add(); this must stay last, as s is not to be used afterwards.
    ikeSaList.releaseSa(s);
}

}  // namespace
