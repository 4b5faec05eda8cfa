// An IKE SA's cluster records: what the active node writes for each backup
// type, what the passive node takes back, and how a malformed or
// incomplete record is handled; the passive node's restore of a whole SA.
#include <string.h>

#include "ike/ike_interface.h"
#include "machinery_fakes.h"
#include "memory_record.h"
#include "sa_fixture.h"

namespace ikt {
namespace {

// Exports an IKE SA into a MemoryRecord by backup type and imports the record into another SA
// object, then compares the two. Type 1 is the full record, 129 the state, flags and counters, 130
// the peer's address, 131 the lifetimes. Updates need a copy that has first taken a full record,
// since counters and addresses are judged against what the copy holds. The last test goes through
// IkeImportIkeSa, IkeUpdateIkeSa and IkeDestroyIkeSa instead, which work on ikeSaList by ref. SAs
// from established() are handed back with releaseSa(); copies belong to their unique_ptr.
const uint32_t kAesCbc256 = 0x2002F20;

struct Cluster : SaCore {
    void SetUp() override {
        SaCore::SetUp();
        neighbours().reset();
        ikeLogger->level = 3;
    }
    void TearDown() override {
        // The restore test switches the list to passive; the mode goes back before the base
        // fixture cleans up.
        ikeSaList.setHaMode(IKE_HA_SINGLE);
        SaCore::TearDown();
    }

    // An established SA with every exported field set to a value of its own.
    static FakeSa* established() {
        FakeSa* sa = add(IKE_VERSION_2, true, IkeIpPort(0x0A000002, 4500));
        // The fields are set under the SA's own lock, which is let go when the function returns.
        basekit::ObjectLevelLockable::Lock lock(*sa);
        sa->state = IKE_STATE_WITH_IPSEC;
        sa->flags = 0x4000 | 0x10000;
        sa->goal = IKE_GOAL_IPSEC;
        memcpy(sa->conditions, "\x01\x02\x03\x04", 4);
        sa->vids = 0x100;
        sa->peerVendors = 0x4000;
        sa->myAuth = 3u << 24 | 2u << 8;
        sa->peerAuth = 2u << 24;
        sa->redirectIp = 0x0A0000FE;
        sa->myIdent.set((IkeIdentityType)2, "gw.example", 10);
        sa->peerIdent.set((IkeIdentityType)1, "\x0A\x00\x00\x02", 4);
        sa->myEapIdent.set((IkeIdentityType)3, "me@example", 10);
        // 1 << 33 doesn't fit in 32 bits, so a field cut to that width would arrive as 0 and be
        // noticed.
        sa->expireTraffic = 1ull << 33;
        sa->expireTime = 3600;
        sa->expireChildren = 12;
        sa->expireEncMessages = 5000;
        sa->predecessor = 0x1111;
        sa->successor = 0x2222;
        sa->maxSentMsgLen = 1400;
        // The import works out the block length from this value, so it has to be a cipher with a
        // known one; the malformed records below use one without.
        sa->cryptoObj.cipher = kAesCbc256;
        sa->cryptoObj.integrity = 0x5000120;
        sa->cryptoObj.prf = 0x6000120;
        sa->cryptoObj.dhGroup = 14;
        sa->cryptoObj.provider = 3;
        IkeSaStats& s = sa->stats;
        s.bytesSent = 100000;
        s.bytesReceived = 200000;
        s.encBytesSent = 90000;
        s.encBytesReceived = 180000;
        // The sixteen 32-bit counters are filled as an array starting at messagesSent, which
        // relies on them lying next to each other in IkeSaStats. They get 10 to 25, so two swapped
        // counters would show.
        uint32_t* words = &s.messagesSent;
        for (unsigned i = 0; i < 16; ++i) words[i] = 10 + i;
        return sa;
    }
    // A cluster copy of the passive node, not in the table.
    static std::unique_ptr<FakeSa> copyOf(uint64_t ref) {
        // The copy is never added to ikeSaList; importSa() is called on it directly and the
        // unique_ptr deletes it.
        return std::unique_ptr<FakeSa>(
            new FakeSa(FakeSa::ClusterCopy{}, IKE_VERSION_2, ref, IKE_XCHG_SA_INIT, IKE_SA_FROM_CLUSTER));
    }
    static MemoryRecord exported(IkeSa* sa, unsigned short type) {
        MemoryRecord r;
        // A failed export marks the test as failed but still returns what was written, so tests
        // that expect failure call exportSa() themselves.
        EXPECT_TRUE(sa->exportSa(type, r)) << type;
        return r;
    }
};

// The fields of one SA that a full record carries.
void expectSameSa(IkeSa& a, IkeSa& b) {
    EXPECT_EQ(a.ikeRule, b.ikeRule);
    EXPECT_EQ(a.goal, b.goal);
    EXPECT_EQ(0, memcmp(a.conditions, b.conditions, 4));
    EXPECT_EQ(a.vids, b.vids);
    EXPECT_EQ(a.peerVendors, b.peerVendors);
    EXPECT_EQ(a.myAuth, b.myAuth);
    EXPECT_EQ(a.peerAuth, b.peerAuth);
    EXPECT_EQ(a.peerSpi, b.peerSpi);
    EXPECT_EQ(a.local, b.local);
    EXPECT_EQ(a.remote, b.remote);
    EXPECT_EQ(a.redirectIp, b.redirectIp);
    // Walks the four identities through member pointers; type and value are compared separately
    // because equal bytes may belong to different types.
    for (auto pick : {&IkeSa::myIdent, &IkeSa::peerIdent, &IkeSa::myEapIdent, &IkeSa::peerEapIdent}) {
        EXPECT_EQ((a.*pick).type(), (b.*pick).type());
        EXPECT_EQ((a.*pick).idref(), (b.*pick).idref());
    }
    EXPECT_EQ(a.expireTraffic, b.expireTraffic);
    EXPECT_EQ(a.expireTime, b.expireTime);
    EXPECT_EQ(a.expireChildren, b.expireChildren);
    EXPECT_EQ(a.expireEncMessages, b.expireEncMessages);
    EXPECT_EQ(a.predecessor, b.predecessor);
    EXPECT_EQ(a.successor, b.successor);
    EXPECT_EQ(a.maxSentMsgLen, b.maxSentMsgLen);
    EXPECT_EQ(a.creationTime, b.creationTime);
    EXPECT_EQ(a.crypto()->cipher, b.crypto()->cipher);
    EXPECT_EQ(a.crypto()->integrity, b.crypto()->integrity);
    EXPECT_EQ(a.crypto()->prf, b.crypto()->prf);
    EXPECT_EQ(a.crypto()->dhGroup, b.crypto()->dhGroup);
    EXPECT_EQ(a.crypto()->provider, b.crypto()->provider);
    // Compared with a number, not with a: this checks the length that importing the AES-CBC cipher
    // must produce, 16 bytes.
    EXPECT_EQ(16u, b.crypto()->blockLen);
    EXPECT_EQ(a.state, b.state);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(0, memcmp(&a.stats, &b.stats, sizeof a.stats));
}

TEST_F(Cluster, EachBackupTypeRoundTrips) {
    FakeSa* sa = established();
    // Full record into a fresh copy.
    MemoryRecord full = exported(sa, 1);
    EXPECT_EQ(0x0001, full.order.front()) << "the backup type first";
    // A field added to or dropped from the full record changes this count, so it has to be updated
    // together with the export.
    EXPECT_EQ(62u + 1, full.order.size()) << "the backup type and every row";
    EXPECT_EQ(0u, full.fields.count(0x800C)) << "the ref is the record's key, not a field";
    // Field 0x0002 holds a point in time, the creation time plus the 3600 seconds set in
    // established(); the lifetime itself travels in 0x8017.
    EXPECT_EQ((uint32_t)(sa->creationTime + 3600), full.value<uint32_t>(0x0002));
    auto copy = copyOf(sa->mySpi);
    IkeIpPort original;
    {
        LogCapture logs(3);
        // The third argument receives the peer's original address, which is compared further down;
        // the updates pass nullptr for it.
        ASSERT_TRUE(copy->importSa(1, full, &original));
        EXPECT_FALSE(logs.has("No field")) << "nothing is missing";
        EXPECT_FALSE(logs.has("Incomplete"));
    }
    expectSameSa(*sa, *copy);
    EXPECT_EQ(sa->originalRemote(), original);
    EXPECT_EQ(3, copy->logLevel()) << "the rule's log level";

    // The updates into that copy.
    sa->stats.bytesSent += 500;
    sa->stats.addressChanges += 1;
    sa->state = 0xFB;
    sa->flags |= 0x1;
    MemoryRecord counters = exported(sa, 129);
    EXPECT_EQ(0x0001, counters.order.front());
    // The twenty counters are the four byte counts and the sixteen 32-bit words filled in
    // established().
    EXPECT_EQ(1u + 22, counters.order.size()) << "state, flags and twenty counters";
    ASSERT_TRUE(copy->importSa(129, counters, nullptr));
    EXPECT_EQ(0xFB, copy->state);
    EXPECT_EQ(sa->flags, copy->flags);
    EXPECT_EQ(0, memcmp(&sa->stats, &copy->stats, sizeof sa->stats));

    sa->remote = IkeIpPort(0x0A0000AA, 4501);
    // Without a higher change count the copy would ignore the new address.
    sa->stats.addressChanges += 1;
    MemoryRecord address = exported(sa, 130);
    // The order is part of the expectation: the change count comes before the address it decides
    // on.
    EXPECT_EQ((std::vector<uint16_t>{0x0001, 0x8111, 0x8010, 0x8011}), address.order);
    ASSERT_TRUE(copy->importSa(130, address, nullptr));
    EXPECT_EQ(sa->remote, copy->remote);
    EXPECT_EQ(sa->stats.addressChanges, copy->stats.addressChanges);

    sa->expireTime = 7200;
    // 77 is far below the earlier 1 << 33: unlike counters, lifetimes may go down.
    sa->expireTraffic = 77;
    sa->flags |= 0x2;
    MemoryRecord lifetime = exported(sa, 131);
    EXPECT_EQ((std::vector<uint16_t>{0x0001, 0x8007, 0x8017, 0x8016}), lifetime.order);
    ASSERT_TRUE(copy->importSa(131, lifetime, nullptr));
    EXPECT_EQ(7200u, copy->expireTime);
    EXPECT_EQ(77u, copy->expireTraffic);
    EXPECT_EQ(sa->flags, copy->flags);

    // Another type carries only itself and changes nothing.
    MemoryRecord other = exported(sa, 7);
    EXPECT_EQ(std::vector<uint16_t>{0x0001}, other.order);
    EXPECT_EQ(7u, other.value<uint16_t>(1));
    // The full record is passed on purpose. It still says 3600 for the lifetime, so finding 7200
    // afterwards shows that nothing in it was read for type 7.
    ASSERT_TRUE(copy->importSa(7, full, nullptr));
    EXPECT_EQ(7200u, copy->expireTime);
    ikeSaList.releaseSa(sa);
}

TEST_F(Cluster, AnExportWithoutTheRulesBytesStopsAfterTheAge) {
    FakeSa* sa = established();
    host().invalidRules.insert(sa->ikeRule);
    MemoryRecord r;
    EXPECT_FALSE(sa->exportSa(1, r));
    // The record keeps what was written before the failure, so only the false result tells a
    // caller that it is unusable.
    EXPECT_EQ((std::vector<uint16_t>{0x0001, 0x0002, 0x801B}), r.order);
    host().invalidRules.clear();
    ikeSaList.releaseSa(sa);
}

TEST_F(Cluster, MalformedFullRecordsFailWithTheFieldsName) {
    FakeSa* sa = established();
    MemoryRecord good = exported(sa, 1);
    struct Case {
        const char* what;
        std::function<void(MemoryRecord&)> spoil;
        const char* text;
    };
    // Each row spoils one field. The peer SPI must be 8 bytes and not 0, conditions may have at
    // most 4 bytes, and an identity of 65536 bytes is one more than allowed. A missing rule is an
    // error like an unknown one, whereas missing counters are tolerated in a type 129 update.
    const std::vector<Case> cases = {
        {"peer SPI 0", [](MemoryRecord& r) { r.put<uint64_t>(0x800D, 0); }, "(invalid field <Peer SPI>)"},
        {"peer SPI of 4 bytes", [](MemoryRecord& r) { r.put<uint32_t>(0x800D, 9); }, "(invalid field <Peer SPI>)"},
        {"conditions of 5 bytes", [](MemoryRecord& r) { r.setRaw(0x8006, "12345"); }, "(invalid field <Conditions>)"},
        {"an identity over 65535 bytes", [](MemoryRecord& r) { r.setRaw(0x8013, std::string(65536, 'x')); },
         "(invalid field <My ID>)"},
        {"an age of 2 bytes", [](MemoryRecord& r) { r.put<uint16_t>(0x801B, 5); }, "(invalid field <Creation time>)"},
        {"a cipher of no block length", [](MemoryRecord& r) { r.put<uint32_t>(0x8080, 0x0C000110); },
         "(invalid field <Cipher>)"},
        {"an unknown rule", [](MemoryRecord& r) { r.setRaw(0x8015, "nonesuch"); }, "(invalid field <IKE Rule>)"},
        {"no rule", [](MemoryRecord& r) { r.erase(0x8015); }, "(invalid field <IKE Rule>)"},
    };
    for (const Case& c : cases) {
        // Record and SA are new for each row, so neither an earlier spoiled field nor a half-done
        // import can cause the failure.
        MemoryRecord r = good;
        c.spoil(r);
        auto copy = copyOf(sa->mySpi);
        LogCapture logs(3);
        EXPECT_FALSE(copy->importSa(1, r, nullptr)) << c.what;
        EXPECT_TRUE(logs.has(std::string("SA synchronization failed: Invalid sync message ") + c.text)) << c.what;
    }
    {
        // The unknown rule once more, because it logs a second line that points to differing
        // policies; the table looks only for the general message.
        MemoryRecord r = good;
        r.setRaw(0x8015, "nonesuch");
        LogCapture logs(3);
        EXPECT_FALSE(copyOf(sa->mySpi)->importSa(1, r, nullptr));
        EXPECT_TRUE(logs.has("Cannot find corresponding Rule, possible policy mismatch"));
    }
    {
        // A lifetime update is refused as a whole too.
        MemoryRecord r = exported(sa, 131);
        // Eight bytes are the wrong width for this field. A lifetime update then returns false,
        // while a malformed counter in type 129 ends the import with true.
        r.put<uint64_t>(0x8017, 5);
        auto copy = copyOf(sa->mySpi);
        LogCapture logs(3);
        EXPECT_FALSE(copy->importSa(131, r, nullptr));
        EXPECT_TRUE(logs.has("(invalid field <Expire time>)"));
    }
    // Four bytes of conditions or fewer: the rest is zeroed.
    MemoryRecord r = good;
    r.setRaw(0x8006, "\x09");
    auto copy = copyOf(sa->mySpi);
    ASSERT_TRUE(copy->importSa(1, r, nullptr));
    EXPECT_EQ(0, memcmp(copy->conditions, "\x09\0\0\0", 4));
    ikeSaList.releaseSa(sa);
}

TEST_F(Cluster, CountersOnlyGoForward) {
    FakeSa* sa = established();
    MemoryRecord full = exported(sa, 1);
    auto copy = copyOf(sa->mySpi);
    ASSERT_TRUE(copy->importSa(1, full, nullptr));

    // Bytes sent went down: no counter changes, state and flags are taken.
    MemoryRecord back = exported(sa, 129);
    // One below what the copy holds (99999 against 100000) is enough to reject all counters of the
    // record, including messagesSent, which did go up.
    back.put<uint64_t>(0x8100, sa->stats.bytesSent - 1);
    back.put<uint32_t>(0x8104, sa->stats.messagesSent + 5);
    back.put<uint8_t>(0x8005, 0xFB);
    back.put<uint32_t>(0x8007, 0x77);
    ASSERT_TRUE(copy->importSa(129, back, nullptr));
    EXPECT_EQ(0, memcmp(&sa->stats, &copy->stats, sizeof sa->stats));
    EXPECT_EQ(0xFB, copy->state);
    EXPECT_EQ(0x77u, copy->flags);

    // A node that sends no fragment counters: both become 0, and the import
    // says the record was incomplete.
    MemoryRecord old = exported(sa, 129);
    old.erase(0x8106);
    old.erase(0x8107);
    // One counter is raised so that the test can tell whether the fields that are present are
    // still taken.
    old.put<uint32_t>(0x8108, sa->stats.exchangesInitiated + 1);
    {
        LogCapture logs(3);
        ASSERT_TRUE(copy->importSa(129, old, nullptr));
        EXPECT_TRUE(logs.has("No field <Message Fragments> in sync message"));
        // Two fields are gone but one message is logged: the pair is reported once, under a common
        // name.
        EXPECT_EQ(1, logs.count("No field"));
        EXPECT_TRUE(logs.has("Incomplete IKE SA synchronization (incompatible cluster nodes)"));
    }
    EXPECT_EQ(0u, copy->stats.fragmentsSent);
    EXPECT_EQ(0u, copy->stats.fragmentsReceived);
    EXPECT_EQ(sa->stats.exchangesInitiated + 1, copy->stats.exchangesInitiated);

    // A malformed counter ends the import there: what came before it stays.
    MemoryRecord bad = exported(sa, 129);
    bad.put<uint8_t>(0x8005, 0xFC);
    // Two bytes where the counter needs four. The state was read before it and is kept; the copy's
    // fragment counters are 0 by now and the record's are not, so counters taken after the bad one
    // would show.
    bad.put<uint16_t>(0x8104, 1);
    const IkeSaStats before = copy->stats;
    ASSERT_TRUE(copy->importSa(129, bad, nullptr));
    EXPECT_EQ(0xFC, copy->state);
    EXPECT_EQ(0, memcmp(&before, &copy->stats, sizeof before));
    ikeSaList.releaseSa(sa);
}

TEST_F(Cluster, ABeingRekeyedSaRestoresIdentityAndStateOnly) {
    FakeSa* sa = established();
    // The state is changed before the export because the import decides by the state in the record
    // how much to restore.
    sa->state = ikeSaInPhase(IKE_STATE_ESTABLISHED, IKE_STATE_REKEYING);
    MemoryRecord full = exported(sa, 1);
    auto copy = copyOf(sa->mySpi);
    LogCapture logs(3);
    ASSERT_TRUE(copy->importSa(1, full, nullptr));
    EXPECT_EQ(ikeSaInPhase(IKE_STATE_ESTABLISHED, IKE_STATE_REKEYING), copy->state);
    EXPECT_EQ(sa->peerIdent.idref(), copy->peerIdent.idref());
    EXPECT_EQ(sa->peerSpi, copy->peerSpi);
    // The source has non-zero flags and counters, so these zeros show that the import left them
    // out. It must do so without reporting them as missing.
    EXPECT_EQ(0u, copy->flags);
    EXPECT_EQ(0u, copy->stats.bytesSent);
    EXPECT_EQ(0u, copy->stats.addressChanges);
    EXPECT_FALSE(logs.has("No field"));
    EXPECT_FALSE(logs.has("Incomplete"));
    ikeSaList.releaseSa(sa);
}

TEST_F(Cluster, AnAddressUpdateNeedsAHigherCount) {
    FakeSa* sa = established();
    auto copy = copyOf(sa->mySpi);
    MemoryRecord full = exported(sa, 1);
    ASSERT_TRUE(copy->importSa(1, full, nullptr));
    const IkeIpPort before = copy->remote;

    sa->remote = IkeIpPort(0x0A0000BB, 4500);
    // The record carries a new address with an old count. The import succeeds but keeps the
    // address, so a repeated or late update can't undo a newer one.
    MemoryRecord same = exported(sa, 130);  // the count did not move
    ASSERT_TRUE(copy->importSa(130, same, nullptr));
    EXPECT_EQ(before, copy->remote);

    // Counts need not follow one another: a jump of two is accepted, and the copy takes over the
    // sender's count.
    sa->stats.addressChanges += 2;
    MemoryRecord moved = exported(sa, 130);
    ASSERT_TRUE(copy->importSa(130, moved, nullptr));
    EXPECT_EQ(sa->remote, copy->remote);
    EXPECT_EQ(sa->stats.addressChanges, copy->stats.addressChanges);
    ikeSaList.releaseSa(sa);
}

TEST_F(Cluster, RestoreRegistersTheSaOnceAndUpdatesFindIt) {
    FakeSa* sa = established();
    // The ref and the record are taken while the SA still exists; after the release only these two
    // are used.
    const uint64_t ref = sa->mySpi;
    MemoryRecord full = exported(sa, 1);
    sa->destroy(ikeReason(IKE_DEL_SYSTEM));
    ikeSaList.releaseSa(sa);
    ASSERT_EQ(0u, ikeSaList.size());

    ikeSaList.setHaMode(IKE_HA_PASSIVE);
    host().infoNew.clear();
    // Returns 0 on success and 1 on failure, unlike importSa(), which returns true or false.
    ASSERT_EQ(0, IkeImportIkeSa(ref, full));
    ASSERT_EQ(1u, ikeSaList.size());
    EXPECT_EQ(std::vector<uint64_t>{ref}, host().infoNew);
    // getSa() hands out a reference, so each lookup is paired with a releaseSa().
    IkeSa* restored = ikeSaList.getSa(ref);
    ASSERT_NE(nullptr, restored);
    EXPECT_TRUE(restored->constFlags & IKE_SA_FROM_CLUSTER);
    EXPECT_EQ(IKE_STATE_WITH_IPSEC, restored->getState());
    ikeSaList.releaseSa(restored);

    // A second full record for the ref fails at registration; the new
    // object goes without announcing anything.
    host().infoGone.clear();
    EXPECT_EQ(1, IkeImportIkeSa(ref, full));
    // Both imports built an object, and the second was dropped when registration refused it, so
    // the list still holds one SA.
    EXPECT_EQ(2, neighbours().saBuilt);
    EXPECT_EQ(1u, ikeSaList.size());
    EXPECT_TRUE(host().infoGone.empty());

    // A failed import deletes the new object too.
    MemoryRecord bad = full;
    bad.put<uint64_t>(0x800D, 0);
    // A ref that isn't registered, so the failure comes from the peer SPI of 0 and not from a
    // duplicate.
    EXPECT_EQ(1, IkeImportIkeSa(ref + 2, bad));
    EXPECT_EQ(1u, ikeSaList.size());

    // An update reaches the restored SA.
    MemoryRecord counters;
    // The update takes its backup type from field 1 of the record. The counters are missing
    // altogether, and it still returns 0 and applies the state.
    counters.put<uint16_t>(1, 129);
    counters.put<uint8_t>(0x8005, 0xFB);
    EXPECT_EQ(0, IkeUpdateIkeSa(ref, counters));
    restored = ikeSaList.getSa(ref);
    EXPECT_EQ(0xFB, restored->getState());
    ikeSaList.releaseSa(restored);
    // The reference from the last lookup is already released, so the SA can leave the list at
    // once.
    EXPECT_EQ(0, IkeDestroyIkeSa(ref));
    EXPECT_EQ(0u, ikeSaList.size());
}

}  // namespace
}  // namespace ikt
