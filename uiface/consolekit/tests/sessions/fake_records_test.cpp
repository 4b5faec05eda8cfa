// The stand-in daemon's records read back by the daemon's own record types:
// the same layout written by two hands, every byte consumed.
#include <gtest/gtest.h>

#include <cstring>

#include "cmdlink/stream.h"
#include "kt/fake_records.h"
#include "lsp/lsp_records.h"
#include "tokenhub_records.h"

namespace {

template <class Record>
Record readAll(const std::string& bytes) {
    Record record;
    CommandStreamIn in(bytes);
    in >> record;
    EXPECT_EQ(in.remaining(), 0u) << "bytes left over";
    return record;
}

TEST(FakeRecords, TokenListReadsAsTheDaemonsTokenInfo) {
    kt::rec::Token first;
    first.handle = 7;
    first.label = "gwA";
    first.serial = "0123";
    first.hardwareVersion = "1.2";
    first.loginRequired = true;
    first.pinSaved = true;
    kt::rec::Token second;
    second.label = "undefined";
    second.writeProtected = true;
    second.extFlag4 = true;
    const std::vector<PKCS11::TokenInfo> read =
        readAll<std::vector<PKCS11::TokenInfo>>(kt::rec::list(std::vector<kt::rec::Token>{first, second}));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].tokenId, 7u);
    EXPECT_EQ(read[0].label, "gwA");
    EXPECT_EQ(read[0].serialNumber, "0123");
    EXPECT_EQ(read[0].hardwareVersion, "1.2");
    EXPECT_TRUE(read[0].loginRequired);
    EXPECT_TRUE(read[0].pinSaved);
    EXPECT_FALSE(read[0].writeProtected);
    EXPECT_EQ(read[1].label, "undefined");
    EXPECT_TRUE(read[1].writeProtected);
    EXPECT_TRUE(read[1].vendorExtFlag);
    EXPECT_FALSE(read[1].pinSaved);
}

TEST(FakeRecords, PolicyStatusAndSettingsReadAsTheDaemonsRecords) {
    kt::rec::PolicyInfo info;
    info.kind = 2;
    info.path = "/etc/tolvane/policy.lsp";
    info.idType = 1;
    info.pskName = "gw-psk";
    info.driverMode = 0;
    info.activated = 1700000000;
    info.fromDb = true;
    info.title = "gwA";
    info.lastError = "#warn: late";
    info.pmpCertSubject = "CN=gwA";
    info.pmpCertKeyAlg = 5;
    info.unused = "session";
    info.certStatus = 3;
    info.certDate = "tomorrow";
    const LSPinfo_t status = readAll<LSPinfo_t>(kt::rec::bytes(info));
    EXPECT_EQ(status.type, 2);
    EXPECT_EQ(status.path, info.path);
    EXPECT_EQ(status.pmp.idtype, 1);
    EXPECT_EQ(status.pmp.psk_name, "gw-psk");
    EXPECT_EQ(status.ddp, 0);
    EXPECT_EQ(status.time, 1700000000);
    EXPECT_TRUE(status.from_db);
    EXPECT_TRUE(status.cred_present);
    EXPECT_EQ(status.title, "gwA");
    EXPECT_EQ(status.last_error, "#warn: late");
    EXPECT_EQ(status.pmp_cert_subject, "CN=gwA");
    EXPECT_EQ(status.pmp_cert_key_alg, 5);
    EXPECT_EQ(status.pmp_session, "session");
    EXPECT_EQ(status.cert_status, 3);
    EXPECT_EQ(status.cert_status_text, "tomorrow");

    kt::rec::PolicySettings settings;
    settings.source = 1;
    settings.driverMode = 1;
    settings.path = "/x.lsp";
    settings.servers = "10.0.0.1";
    settings.timeout = 30;
    settings.driverLogLevel = 2;
    const LSPcmd::LSPsettings_t read = readAll<LSPcmd::LSPsettings_t>(kt::rec::bytes(settings));
    EXPECT_EQ(read.source, 1);
    EXPECT_EQ(read.ddp, 1);
    EXPECT_EQ(read.path, "/x.lsp");
    EXPECT_EQ(read.pmp.servers, "10.0.0.1");
    EXPECT_EQ(read.pmp.timeout, 30);
    EXPECT_EQ(read.ddp_loglevel, 2);
}

TEST(FakeRecords, FilterIdAndWordsHaveTheirFixedSizes) {
    kt::rec::FilterId id;
    id.first = 0x01020304;
    id.dynamic = true;
    const std::string bytes = kt::rec::bytes(id);
    ASSERT_EQ(bytes.size(), 12u);
    uint32_t first;
    std::memcpy(&first, bytes.data(), 4);
    EXPECT_EQ(first, 0x01020304u);
    EXPECT_EQ(bytes[8], 1);
    EXPECT_EQ(bytes.substr(9), std::string(3, '\0'));
    EXPECT_EQ(kt::rec::word(3).size(), 4u);
}

}  // namespace
