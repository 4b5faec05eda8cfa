// Module 7 payloads against records written at the registry's offsets by the
// tests' own writer; every reply length that does not fit is a bad answer.
#include <gtest/gtest.h>

#include <string>

#include "cryptoadm/actions.h"
#include "cryptoadm/payloads.h"
#include "kt/fake_records_cp.h"

namespace {

using cryptoadm::Decoded;
using cryptoadm::ReplyKind;
using kt::rec::u32;

// Version numbers and algorithm counts differ pairwise (2 and 1, 6 and 5), so a decoder that swaps
// neighbouring fields fails the test.
kt::rec::CpPlugin samplePlugin() {
    kt::rec::CpPlugin p;
    p.name = "gostplug_user";
    p.versionMajor = 2;
    p.versionMinor = 1;
    p.company = "DUNRO+";
    p.flags = 0x257;
    p.algs = 6;
    p.activeAlgs = 5;
    p.service = "svc";
    p.path = "/opt/lib/gostplug_user.so";
    return p;
}

// Thirteen consecutive values, 100 to 112, give each descriptor word its own number: a word read
// at the wrong offset shows which one was taken.
kt::rec::CpAlg sampleAlg() {
    kt::rec::CpAlg a;
    for (uint32_t i = 0; i < 13; ++i) a.words[i] = 100 + i;
    a.name = "GOST 28147-89 CFB";
    a.flags = 0x106;
    return a;
}

TEST(Replies, RecordsDecodeAtTheirOffsets) {
    cryptoadm::PluginRecord p;
    const Decoded d = cryptoadm::decodePluginInfoReply(kt::rec::cpPluginReply(samplePlugin()), p);
    ASSERT_EQ(d.kind, ReplyKind::Ok);
    EXPECT_EQ(p.name, "gostplug_user");
    EXPECT_EQ(p.versionMajor, 2);
    EXPECT_EQ(p.versionMinor, 1);
    EXPECT_EQ(p.company, "DUNRO+");
    EXPECT_EQ(p.flags, 0x257u);
    EXPECT_EQ(p.algs, 6);
    EXPECT_EQ(p.activeAlgs, 5);
    EXPECT_EQ(p.path, "/opt/lib/gostplug_user.so");

    cryptoadm::AlgRecord a;
    ASSERT_EQ(cryptoadm::decodeAlgInfoReply(kt::rec::cpAlgReply(sampleAlg()), a).kind, ReplyKind::Ok);
    EXPECT_STREQ(a.info.Name, "GOST 28147-89 CFB");
    EXPECT_EQ(a.info.Flags, 0x106u);
    EXPECT_EQ(a.info.Id, 100u);
    // Id is word 0 and Noncelen word 12, so 100 and 112 pin both ends of the descriptor.
    EXPECT_EQ(a.info.Noncelen, 112u);
    // The descriptor goes back out as it came in.
    EXPECT_EQ(cryptoadm::requestAlg("gost", a.info), u32(4) + "gost" + sampleAlg().descriptor());
}

// The over-long texts check that decoding stops at the field's bound rather than at the first zero
// byte, which may lie in a later field.
TEST(Replies, TextsWithoutTerminatorStopAtTheirField) {
    kt::rec::CpPlugin p = samplePlugin();
    p.name = std::string(300, 'n');
    p.company = std::string(300, 'c');
    p.path = std::string(600, 'p');
    std::string bytes = u32(1) + p.bytes();
    // The index skips the 4-byte status word and lands on the last byte of the 256-byte name. Only
    // this field loses its terminator, hence 256 characters of name below but 255 of company,
    // where the writer's zero remains.
    bytes[4 + 255] = 'n';  // no terminator in the name's field
    cryptoadm::PluginRecord got;
    ASSERT_EQ(cryptoadm::decodePluginInfoReply(bytes, got).kind, ReplyKind::Ok);
    EXPECT_EQ(got.name, std::string(256, 'n'));
    EXPECT_EQ(got.company, std::string(255, 'c'));
    EXPECT_EQ(got.path, std::string(515, 'p'));
}

// One reply and the kind each of the five decoders must give for it; `change` is for
// decodeAlgReply, `remove` for decodeRemoveReply.
struct LengthCase {
    const char* name;
    std::string reply;
    ReplyKind plugin, alg, status, change, remove;
};

// With status 1 the plug-in and algorithm decoders want their exact record, while another status
// needs just its four bytes and may be followed by more. The status decoder takes exactly four
// bytes. The change and removal decoders want their full length even on failure: status 12 alone
// is a bad answer to both, yet 29 plus a count is a failed removal.
TEST(Replies, EveryLengthThatDoesNotFitIsABadAnswer) {
    const ReplyKind ok = ReplyKind::Ok, failed = ReplyKind::Failed, bad = ReplyKind::BadAnswer;
    const std::string pluginBytes = samplePlugin().bytes();
    const std::string algRecord = sampleAlg().record();
    const LengthCase cases[] = {
        {"empty", "", bad, bad, bad, bad, bad},
        {"three bytes", std::string(3, '\1'), bad, bad, bad, bad, bad},
        {"status 1 alone", u32(1), bad, bad, ok, bad, bad},
        {"status 12 alone", u32(12), failed, failed, failed, bad, bad},
        {"status 12 and more", u32(12) + "xyz", failed, failed, bad, bad, bad},
        {"plug-in record one short", u32(1) + pluginBytes.substr(1), bad, bad, bad, bad, bad},
        {"plug-in record", u32(1) + pluginBytes, ok, bad, bad, bad, bad},
        {"plug-in record and one more", u32(1) + pluginBytes + "x", bad, bad, bad, bad, bad},
        {"algorithm record one short", u32(1) + algRecord.substr(1), bad, bad, bad, bad, bad},
        {"algorithm record", u32(1) + algRecord, bad, ok, bad, bad, bad},
        {"descriptor back", u32(1) + sampleAlg().descriptor(), bad, bad, bad, ok, bad},
        {"descriptor back, refused", u32(10) + sampleAlg().descriptor(), failed, failed, bad, failed, bad},
        {"removal", u32(1) + u32(0), bad, bad, bad, bad, ok},
        {"removal in use", u32(29) + u32(3), failed, failed, bad, bad, failed},
    };
    // Each reply goes through all five decoders, so a reply meant for one command is also tried as
    // the answer to the others.
    for (const LengthCase& c : cases) {
        cryptoadm::PluginRecord p;
        cryptoadm::AlgRecord a;
        CP_ALG_INFO info{};
        uint32_t inUse = 0;
        EXPECT_EQ(cryptoadm::decodePluginInfoReply(c.reply, p).kind, c.plugin) << c.name;
        EXPECT_EQ(cryptoadm::decodeAlgInfoReply(c.reply, a).kind, c.alg) << c.name;
        EXPECT_EQ(cryptoadm::decodeStatusReply(c.reply).kind, c.status) << c.name;
        EXPECT_EQ(cryptoadm::decodeAlgReply(c.reply, info).kind, c.change) << c.name;
        EXPECT_EQ(cryptoadm::decodeRemoveReply(c.reply, inUse).kind, c.remove) << c.name;
    }
    // A refused removal still delivers its second word: status 29 comes back together with the
    // count 3.
    uint32_t inUse = 0;
    EXPECT_EQ(cryptoadm::decodeRemoveReply(u32(29) + u32(3), inUse).status, 29u);
    EXPECT_EQ(inUse, 3u);
}

// A plug-in name sent alone carries no length, whereas texts in the install and remove requests
// follow a 32-bit length: "/a.plg" goes out after a 6.
TEST(Requests, FieldsInTheirOrder) {
    EXPECT_EQ(cryptoadm::requestPluginName("std"), "std");
    EXPECT_EQ(cryptoadm::requestPluginInfo(3), u32(3));
    EXPECT_EQ(cryptoadm::requestAlgInfo(2, 5), u32(2) + u32(5));
    // An empty second path is still sent as a zero length, so the request keeps both fields.
    EXPECT_EQ(cryptoadm::requestInstall("/a.plg", ""), u32(6) + "/a.plg" + u32(0));
    EXPECT_EQ(cryptoadm::requestInstall("/a.plg", "/a.so"), u32(6) + "/a.plg" + u32(5) + "/a.so");
    EXPECT_EQ(cryptoadm::requestRemove("gost"), u32(4) + "gost");
}

// Among the small values, 0x4 turns disable into enable and 0x1 beside 0x2 turns user into kernel.
// With neither of the low two bits set the first word is empty, which leaves the leading comma.
TEST(Texts, FlagsLevelsAndBackupNames) {
    const struct {
        uint32_t flags;
        const char* text;
    } flags[] = {
        {0x257, "kernel,enable,not running,multicore,rng not initialized"},
        {0x2, "user,disable"},
        {0x6, "user,enable"},
        {0x3, "kernel,disable"},
        {0x0, ",disable"},
    };
    for (const auto& f : flags) EXPECT_EQ(cryptoadm::ExpandFlagsToStr(f.flags), f.text) << f.flags;

    const struct {
        const char* text;
        bool ok;
        int level;
    } levels[] = {
        {"", true, 0},          {"ERROR", true, 0},        {"note", true, 1},
        {"Warning", true, 2},   {"debug", true, 4},        {"DISABLE", true, -1},
        {"disabled", true, -1}, {"quiet", true, -1},       {"3", true, 3},
        {"0", true, 0},         {"3x", false, 0},          {"-1", false, 0},
        {" 3", false, 0},       {"99999999999", false, 0},
    };
    // Starting from 77 proves that the parser writes the level even when it refuses the text: "3x"
    // must leave 0, not the old value. Names match in either case, and a number must be digits
    // throughout and fit, so " 3" and "99999999999" are refused.
    for (const auto& l : levels) {
        int level = 77;
        EXPECT_EQ(cryptoadm::parseLogLevel(l.text, level), l.ok) << l.text;
        EXPECT_EQ(level, l.level) << l.text;
    }

    // A trailing slash or backslash marks a directory, to which plgcfg_<name>.bak is added;
    // anything else is taken as the file itself and the plug-in name is not used.
    EXPECT_EQ(cryptoadm::backupPath("dir/", "gost"), "dir/plgcfg_gost.bak");
    EXPECT_EQ(cryptoadm::backupPath("dir\\", "gost"), "dir\\plgcfg_gost.bak");
    EXPECT_EQ(cryptoadm::backupPath("saved.txt", "gost"), "saved.txt");
}

}  // namespace
