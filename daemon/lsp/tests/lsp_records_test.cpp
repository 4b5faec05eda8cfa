// The policy records against hand-made wire bytes, in the consoles' field order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "lsp/lsp_records.h"

namespace {

// Wire bytes written by hand: host-order integers, one-byte flags, strings
// behind a u32 length.
class Wire {
public:
    Wire& i32(int32_t v) { return raw(&v, 4); }
    Wire& u8(uint8_t v) { return raw(&v, 1); }
    Wire& str(const std::string& s) {
        uint32_t n = static_cast<uint32_t>(s.size());
        raw(&n, 4);
        bytes_ += s;
        return *this;
    }
    const std::string& bytes() const { return bytes_; }

private:
    Wire& raw(const void* p, size_t n) {
        bytes_.append(static_cast<const char*>(p), n);
        return *this;
    }
    std::string bytes_;
};

void fillPmp(LSPpmp_params_t& p) {
    p.servers = "10.0.0.1:4500,gw";
    p.loglevel = 1;
    p.auth = PMPAUTH_PSK;
    p.auth_mode = PMPAUTH_AM;
    p.idtype = PMPID_EMAIL;
    p.iddata = "a@b";
    p.cert_subject = "CN=x";
    p.psk_name = "key1";
    p.timeout = 77;
}

// The twelve head fields for the values of fillPmp, type 3, path and ddp 1.
Wire headWire() {
    Wire w;
    w.i32(3)
        .str("/etc/p.lsp")
        .str("10.0.0.1:4500,gw")
        .i32(1)
        .i32(1)
        .i32(1)
        .i32(3)
        .str("a@b")
        .str("CN=x")
        .str("key1")
        .i32(77)
        .i32(1);
    return w;
}

void fillHead(LSPbase_info_t& b) {
    b.type = LSP_TYPE_PMP;
    b.path = "/etc/p.lsp";
    fillPmp(b.pmp);
    b.ddp = LSP_DDP_DROP_ALL_EXCEPT_DHCP;
}

void expectPmp(const LSPpmp_params_t& p) {
    EXPECT_EQ(p.servers, "10.0.0.1:4500,gw");
    EXPECT_EQ(p.loglevel, 1);
    EXPECT_EQ(p.auth, PMPAUTH_PSK);
    EXPECT_EQ(p.auth_mode, PMPAUTH_AM);
    EXPECT_EQ(p.idtype, PMPID_EMAIL);
    EXPECT_EQ(p.iddata, "a@b");
    EXPECT_EQ(p.cert_subject, "CN=x");
    EXPECT_EQ(p.psk_name, "key1");
    EXPECT_EQ(p.timeout, 77);
}

void expectHead(const LSPbase_info_t& b) {
    EXPECT_EQ(b.type, LSP_TYPE_PMP);
    EXPECT_EQ(b.path, "/etc/p.lsp");
    expectPmp(b.pmp);
    EXPECT_EQ(b.ddp, LSP_DDP_DROP_ALL_EXCEPT_DHCP);
}

template <class T>
std::string write(const T& record) {
    std::string out;
    CommandStreamOut s(out);
    s << record;
    return out;
}

template <class T>
T read(const std::string& bytes) {
    T record;
    CommandStreamIn in(bytes);
    in >> record;
    EXPECT_EQ(in.remaining(), 0u);
    return record;
}

}  // namespace

TEST(LspRecords, DefaultsOfNewRecords) {
    LSPinfo_t info;
    EXPECT_EQ(info.type, LSP_TYPE_DDP);
    EXPECT_EQ(info.ddp, LSP_DDP_PASS_ALL);
    EXPECT_EQ(info.pmp.loglevel, _LL_VERBOSE);
    EXPECT_EQ(info.pmp.auth, PMPAUTH_SIG);
    EXPECT_EQ(info.pmp.auth_mode, PMPAUTH_MM);
    EXPECT_EQ(info.pmp.idtype, PMPID_DN);
    EXPECT_EQ(info.pmp.timeout, 10);
    EXPECT_TRUE(info.pmp.servers.empty() && info.pmp.iddata.empty() && info.pmp.cert_subject.empty() &&
                info.pmp.psk_name.empty());
    EXPECT_TRUE(info.cred_present);
    EXPECT_FALSE(info.from_db || info.connected || info.in_progress);
    LSPrequest_t request;
    EXPECT_EQ(request.ddp, 2);
    EXPECT_EQ(request.pmp.idtype, 4);
}

TEST(LspRecords, InfoHasTwentySevenFieldsWithTheSessionAfterTheCertificate) {
    LSPinfo_t info;
    fillHead(info);
    info.time = 1700000000;
    info.from_db = true;
    info.connected = false;
    info.cred_present = false;
    info.in_progress = true;
    info.title = "T";
    info.hash = "ABCD";
    info.last_error = "#warn: w";
    info.pmp_session = "sess";
    info.pmp_cert_subject = "CN=s";
    info.pmp_cert_key_alg = 9;
    info.pmp_cert_issuer = "CN=i";
    info.pmp_cert_serial = "01";
    info.cert_status = -5;
    info.cert_status_text = "bad";

    Wire w = headWire();
    w.i32(1700000000)
        .u8(1)
        .u8(0)
        .u8(0)
        .u8(1)
        .str("T")
        .str("ABCD")
        .str("#warn: w")
        .str("CN=s")
        .i32(9)
        .str("CN=i")
        .str("01")
        .str("sess")
        .i32(-5)
        .str("bad");
    EXPECT_EQ(write(info), w.bytes());

    LSPinfo_t back = read<LSPinfo_t>(w.bytes());
    expectHead(back);
    EXPECT_EQ(back.time, 1700000000);
    EXPECT_TRUE(back.from_db);
    EXPECT_FALSE(back.connected);
    EXPECT_FALSE(back.cred_present);
    EXPECT_TRUE(back.in_progress);
    EXPECT_EQ(back.title, "T");
    EXPECT_EQ(back.hash, "ABCD");
    EXPECT_EQ(back.last_error, "#warn: w");
    EXPECT_EQ(back.pmp_cert_subject, "CN=s");
    EXPECT_EQ(back.pmp_cert_key_alg, 9);
    EXPECT_EQ(back.pmp_cert_issuer, "CN=i");
    EXPECT_EQ(back.pmp_cert_serial, "01");
    EXPECT_EQ(back.pmp_session, "sess");
    EXPECT_EQ(back.cert_status, -5);
    EXPECT_EQ(back.cert_status_text, "bad");
}

TEST(LspRecords, SettingsHaveThirteenFieldsWithTheLogLevelLast) {
    LSPcmd::LSPsettings_t settings;
    settings.source = 2;
    settings.ddp = 0;
    settings.ddp_loglevel = 3;
    settings.path = "/p";
    fillPmp(settings.pmp);

    Wire w;
    w.i32(2)
        .i32(0)
        .str("/p")
        .str("10.0.0.1:4500,gw")
        .i32(1)
        .i32(1)
        .i32(1)
        .i32(3)
        .str("a@b")
        .str("CN=x")
        .str("key1")
        .i32(77)
        .i32(3);
    EXPECT_EQ(write(settings), w.bytes());
    LSPcmd::LSPsettings_t back = read<LSPcmd::LSPsettings_t>(w.bytes());
    EXPECT_EQ(back.source, 2);
    EXPECT_EQ(back.ddp, 0);
    EXPECT_EQ(back.ddp_loglevel, 3);
    EXPECT_EQ(back.path, "/p");
    expectPmp(back.pmp);
}

TEST(LspRecords, RequestCarriesTwelveFieldsAndNoText) {
    LSPrequest_t request;
    fillHead(request);
    request.text = "policy text";
    EXPECT_EQ(write(request), headWire().bytes());
    LSPrequest_t back = read<LSPrequest_t>(headWire().bytes());
    expectHead(back);
    EXPECT_TRUE(back.text.empty());
}

TEST(LspRecords, ShortPayloadsAndFlagsOtherThanOne) {
    Wire w = headWire();
    w.i32(5).u8(2).u8(1).u8(0xFF).u8(0).str("").str("").str("").str("").i32(0).str("").str("").str("").i32(0).str("");
    LSPinfo_t info = read<LSPinfo_t>(w.bytes());
    EXPECT_FALSE(info.from_db);  // only 1 reads as true
    EXPECT_TRUE(info.connected);
    EXPECT_FALSE(info.cred_present);

    // Every cut of a valid payload is refused with the stream error.
    for (size_t cut = 0; cut < w.bytes().size(); ++cut) {
        LSPinfo_t partial;
        CommandStreamIn in(w.bytes().data(), static_cast<uint32_t>(cut));
        EXPECT_THROW(in >> partial, CommandStreamError) << cut;
    }
}
