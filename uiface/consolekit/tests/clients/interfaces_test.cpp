// The interface controller, the event log's two functions and the update
// service's controller against the stand-in daemon.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "consolekit/eventlog_client.h"
#include "consolekit/interf_controller.h"
#include "consolekit/sessions_pool.h"
#include "consolekit/upsvc_controller.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records_clients.h"

namespace {

using kt::FakeAnswer;
namespace rec = kt::rec;

uint32_t Address(const char* text) { return inet_addr(text); }  // network order, as the table keeps it

// The cases share this record and spell out its values: alias "wan", MTU 1400 and the two
// addresses in this order. A change here has to be carried into their expectations. Two addresses
// against one broadcast keep the two lists from being mistaken for each other.
rec::Interface Wan() {
    rec::Interface i;
    i.name = "eth0";
    i.alias = "wan";
    i.addresses = {Address("10.0.0.1"), Address("192.168.1.1")};
    i.broadcasts = {Address("10.0.0.255")};
    i.mtu = 1400;
    i.mode = 2;
    return i;
}

// Makes the console's own struct by encoding the record with the test helpers and decoding it with
// the operator under test, so cases start from a value as the daemon would have sent it.
NetInterfaceInfo Read(const rec::Interface& record) {
    std::string bytes = rec::bytes(record);
    CommandStreamIn in(bytes);
    NetInterfaceInfo info;
    in >> info;
    return info;
}

// The sessions pool is a single instance for the whole process, so a session opened in one case
// would still be there in the next, bound to a daemon that has gone. It is therefore closed both
// before and after each case.
class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override { SessionsPool::Instance().CloseSession(SESSION_LPARAMS); }
    // The console's session is closed while the daemon still runs; only then is the daemon
    // stopped.
    void TearDown() override {
        SessionsPool::Instance().CloseSession(SESSION_LPARAMS);
        daemon.stop();
    }
    // With no request recorded this gives a default-made one, so an expectation fails with a
    // readable difference instead of calling back() on an empty vector.
    kt::FakeRequest last() {
        const std::vector<kt::FakeRequest> all = daemon.requests();
        return all.empty() ? kt::FakeRequest() : all.back();
    }

    kt::FakeDaemon daemon;
};

TEST_F(ServicesTest, AnInterfaceRecordRoundTripsWithoutItsIndex) {
    NetInterfaceInfo info;
    info.name = "eth1";
    info.alias = "lan";
    info.description = "third";
    info.addresses = {Address("172.16.0.1")};
    info.broadcasts = {Address("172.16.255.255"), Address("255.255.255.255")};
    info.mtu = 9000;
    // The expected record below has no counterpart for the index, so the byte comparison fails if
    // the writer ever sends it.
    info.index = 12;
    info.encapsulation = 1;
    std::string bytes;
    CommandStreamOut writer(bytes);
    writer << info;
    rec::Interface expected;
    expected.name = "eth1";
    expected.alias = "lan";
    expected.third = "third";
    expected.addresses = info.addresses;
    expected.broadcasts = info.broadcasts;
    expected.mtu = 9000;
    // The encapsulation travels in the record's mode word, and the description in its third text.
    expected.mode = 1;
    EXPECT_EQ(bytes, rec::bytes(expected));

    NetInterfaceInfo back;
    // A value other than 0 shows that reading resets the index: a reader that merely skipped the
    // field would leave 5.
    back.index = 5;
    CommandStreamIn in(bytes);
    in >> back;
    // Nothing may remain, or the next record of a list would be read from the wrong offset.
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(back.name, info.name);
    EXPECT_EQ(back.alias, info.alias);
    EXPECT_EQ(back.description, info.description);
    EXPECT_EQ(back.addresses, info.addresses);
    EXPECT_EQ(back.broadcasts, info.broadcasts);
    EXPECT_EQ(back.mtu, info.mtu);
    EXPECT_EQ(back.encapsulation, info.encapsulation);
    EXPECT_EQ(back.index, 0u);

    // Cut anywhere, the record throws.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        // The lengths run from 0 to one byte short of the whole; the full length is left out
        // because it reads without error.
        CommandStreamIn shorter(bytes.data(), static_cast<uint32_t>(cut));
        NetInterfaceInfo partial;
        EXPECT_THROW(shorter >> partial, CommandStreamError) << cut;
    }
}

TEST_F(ServicesTest, GetAndSetInterfacesTravelOnTheCommonSession) {
    rec::Interface lan;
    lan.name = "eth1";
    // The answers to command 0 are used up in order by the three reads below: two interfaces, then
    // a bare count of 0, then a refusal. Command 1 takes the single write and gets an empty reply.
    daemon.script(bridge::module::NetInterfaces, 0,
                  {FakeAnswer::reply(rec::list(std::vector<rec::Interface>{Wan(), lan})),
                   FakeAnswer::reply(rec::word(0)), FakeAnswer::withCode(CommandResponse::Refused)});
    daemon.script(bridge::module::NetInterfaces, 1, {FakeAnswer::reply()});
    ASSERT_TRUE(daemon.start());

    // Five entries beforehand show that the read replaces the list: appending would give seven,
    // not two.
    std::vector<NetInterfaceInfo> table(5);
    ASSERT_TRUE(InterfController::getInterfaces(table));
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].alias, "wan");
    EXPECT_EQ(table[0].mtu, 1400u);
    EXPECT_EQ(table[1].name, "eth1");
    EXPECT_EQ(last().sessionName, "Common");
    EXPECT_EQ(last().payload, "");

    ASSERT_TRUE(InterfController::setInterfaces(table));
    EXPECT_EQ(last().command, 1);
    // The table was filled by the read above, so equal bytes mean that reading and writing lose
    // nothing of either record.
    EXPECT_EQ(last().payload, rec::list(std::vector<rec::Interface>{Wan(), lan}));

    ASSERT_TRUE(InterfController::getInterfaces(table));
    EXPECT_TRUE(table.empty()) << "a count of 0 empties the list";
    // The list is empty at this point, so it needs an entry before the failing read; otherwise
    // "left alone" and "cleared" would look the same.
    table.resize(1);
    EXPECT_FALSE(InterfController::getInterfaces(table));
    EXPECT_EQ(table.size(), 1u) << "a failed command leaves the list";
}

TEST_F(ServicesTest, AnAliasThatAnotherInterfaceHasIsRefused) {
    rec::Interface first = Wan();
    first.alias = "";
    // Entry 0 has no alias and entry 1 holds "wan", so giving "wan" to entry 0 collides while
    // giving it to entry 1 only meets itself.
    std::vector<NetInterfaceInfo> table = {Read(first), Read(Wan())};
    EXPECT_FALSE(InterfController::setInterfaceAlias(table, 0, "wan"));
    EXPECT_EQ(table[0].alias, "");
    EXPECT_FALSE(InterfController::setInterfaceAlias(table, 0, "wan")) << "refused again, nothing changed";
    EXPECT_TRUE(InterfController::setInterfaceAlias(table, 1, "wan")) << "its own alias is no conflict";
    EXPECT_TRUE(InterfController::setInterfaceAlias(table, 0, "WAN")) << "compared with regard to case";
    EXPECT_EQ(table[0].alias, "WAN");
    EXPECT_TRUE(InterfController::setInterfaceAlias(table, 0, ""));
    EXPECT_EQ(table[0].alias, "");
    // The alias is already empty from the call before, so it is filled first to make the effect of
    // the null pointer visible: null clears the alias just as "" does.
    table[0].alias = "x";
    EXPECT_TRUE(InterfController::setInterfaceAlias(table, 0, nullptr));
    EXPECT_EQ(table[0].alias, "");
}

TEST_F(ServicesTest, LocalAddressesAreJoinedByCommaAndBlank) {
    const NetInterfaceInfo wan = Read(Wan());
    std::string out;
    InterfController::getLocalAddresses(wan, out);
    EXPECT_EQ(out, "10.0.0.1, 192.168.1.1");
    // The text already in the string shows that the function appends, so a caller wanting only the
    // addresses must pass an empty string.
    out = "before: ";
    InterfController::getLocalAddresses(NetInterfaceInfo(), out);
    EXPECT_EQ(out, "before: ") << "no addresses, nothing appended";
}

TEST_F(ServicesTest, TheEventLogIsCleanedOnTheCommonSessionAndNamedUnderTheLogDirectory) {
    // This failed attempt comes before the daemon starts; the same call succeeding below shows
    // that the failure does not keep a later one from connecting.
    EXPECT_FALSE(cleanLogFile()) << "no daemon";
    daemon.script(bridge::module::EventLog, 0, {FakeAnswer::reply()});
    ASSERT_TRUE(daemon.start());
    EXPECT_TRUE(cleanLogFile());
    EXPECT_EQ(last().module, bridge::module::EventLog);
    EXPECT_EQ(last().command, 0);
    EXPECT_EQ(last().payload, "");
    EXPECT_EQ(last().sessionName, "Common");

    // Here the old text is replaced, unlike getLocalAddresses, which appends. The expected path is
    // built from TOLVANE_ROOT, which must be set, as a std::string cannot be made from a null
    // pointer.
    std::string name = "old";
    getFullLogSpecification(name);
    EXPECT_EQ(name, std::string(getenv("TOLVANE_ROOT")) + "/var/tolvane/log/bin_log.txt");
}

TEST_F(ServicesTest, TheUpdateServicesStatusEventsAndParameters) {
    const ModuleIdType kModule = bridge::module::UpdateEvents;
    rec::UpdateParams params;
    // Every value and text differs from the others, so two fields exchanged in reading or writing
    // would show. The second is the largest 32-bit value, which a signed or narrower step could
    // spoil.
    params.values[0] = 1;
    params.values[1] = 0xFFFFFFFFu;
    params.values[2] = 3;
    for (int i = 0; i < 7; ++i) params.texts[i] = "text " + std::to_string(i);
    // The first status reply has four bytes more than the word 7, and they are ignored. The second
    // has three bytes, one short of a word, and makes the call throw.
    daemon.script(kModule, 0, {FakeAnswer::reply(rec::word(7) + "more"), FakeAnswer::reply("abc")});
    daemon.script(kModule, 1, {FakeAnswer::reply()});
    // The second parameters reply is one word only, so reading fails after the record has begun.
    daemon.script(kModule, 2, {FakeAnswer::reply(rec::bytes(params)), FakeAnswer::reply(rec::word(1))});
    daemon.script(kModule, 3, {FakeAnswer::reply()});
    ASSERT_TRUE(daemon.start());

    upd_status_t status = 0;
    ASSERT_TRUE(VpnUpsvcController::cmdGetStatus(status));
    EXPECT_EQ(status, 7u);
    EXPECT_THROW((void)VpnUpsvcController::cmdGetStatus(status), CommandStreamError) << "a reply under 4 bytes";
    EXPECT_EQ(status, 7u);

    // Four different bytes make a swapped byte order or a cut value visible in the payload.
    ASSERT_TRUE(VpnUpsvcController::cmdSendEvent(0x01020304));
    EXPECT_EQ(last().payload, rec::word(0x01020304));
    EXPECT_EQ(last().payload.size(), 4u);

    Update_LParam_Struct read;
    ASSERT_TRUE(VpnUpsvcController::cmdGetParams(read));
    ASSERT_TRUE(VpnUpsvcController::cmdSetParams(read));
    EXPECT_EQ(last().command, 3);
    EXPECT_EQ(last().payload, rec::bytes(params)) << "set sends what get read";
    // A copy to compare with after the throw: the call must not leave a mix of new and old fields
    // behind.
    const Update_LParam_Struct before = read;
    EXPECT_THROW((void)VpnUpsvcController::cmdGetParams(read), CommandStreamError);
    EXPECT_TRUE(read == before) << "a reply cut short leaves the record";
    EXPECT_EQ(last().sessionName, "Common");
}

TEST_F(ServicesTest, WithoutADaemonNothingIsSent) {
    // The two entries here and the status 4 below are not defaults, so a failed call that cleared
    // its output would be noticed.
    std::vector<NetInterfaceInfo> table(2);
    EXPECT_FALSE(InterfController::getInterfaces(table));
    EXPECT_EQ(table.size(), 2u);
    EXPECT_FALSE(InterfController::setInterfaces(table));
    upd_status_t status = 4;
    EXPECT_FALSE(VpnUpsvcController::cmdGetStatus(status));
    EXPECT_EQ(status, 4u);
    EXPECT_FALSE(VpnUpsvcController::cmdSendEvent(1));
    Update_LParam_Struct params;
    EXPECT_FALSE(VpnUpsvcController::cmdGetParams(params));
    EXPECT_FALSE(VpnUpsvcController::cmdSetParams(params));
}

}  // namespace
