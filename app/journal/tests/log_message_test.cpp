// Structured messages: formatting of typed attributes, identities, the level
// test and the messages held back until the log starts.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "journal/log_message.h"
#include "journal/value_text.h"
#include "kt/support.h"
#include "message_hooks.h"
#include "test_host.h"

namespace {

// A row with the given format, for the formatting cases.
class Formatting : public ::testing::Test {
protected:
    // Row 0 of the English table, shared by the whole process, is copied first, because text()
    // overwrites its format and later cases read the same table.
    void SetUp() override {
        log_formats_table_t* t = elog::formats_table_eng();
        saved_ = t->rows[0];
        ASSERT_TRUE(log_system_init(t, 1, nullptr));
    }
    void TearDown() override {
        elog::formats_table_eng()->rows[0] = saved_;
        log_system_fini();
    }
    // Formats m by way of row 0, so it works only for messages made with id 0. The row keeps the
    // pointer and not a copy, so format must live as long as the row may be read; the cases pass
    // literals.
    std::string text(const char* format, TLogMessage& m) {
        elog::formats_table_eng()->rows[0].format = format;
        std::string out;
        m.getText(out);
        return out;
    }
    log_message_format_t saved_;
};

TEST_F(Formatting, AttributesByConversion) {
    using type = elog::message_t::attr_t;
    const uint32_t u = 255;
    const int32_t minus = -2;
    const uint64_t big = 1ull << 40;
    const unsigned char bytes[] = {0x0A, 0xFF};
    // A plain number with the first octet on top: C0.A8.00.01 is shown as 192.168.0.1.
    const uint32_t address = 0xC0A80001;
    // The algorithm stands in the upper 16 bits: 2 there is shown as SHA1, while 255, which leaves
    // the upper half zero, is shown as Unknown.
    const uint32_t sha1 = 2 << 16;
    struct {
        const char* format;
        type::type_t kind;
        const void* data;
        unsigned length;
        const char* shown;
    } cases[] = {
        {"T\t%x", type::u32, &u, 4, "T\tff"},
        {"T\t%X", type::u32, &u, 4, "T\tFF"},
        {"T\t%s", type::u32, &u, 4, "T\t255"},
        {"T\t%d", type::i32, &minus, 4, "T\t-2"},
        {"T\t%lu", type::u64, &big, 8, "T\t1099511627776"},
        {"T\t%x", type::hex, bytes, 2, "T\t0aff"},
        {"T\t%s", type::hex, bytes, 2, "T\t0AFF"},
        {"T\t%s.", type::ipv4, &address, 4, "T\t192.168.0.1."},
        {"T\t%s", type::pki_alg, &sha1, 4, "T\tSHA1"},
        {"T\t%s", type::pki_alg, &u, 4, "T\tUnknown"},
        {"T\t[%s]", type::none, &u, 4, "T\t[]"},
        {"T\t%s", type::string, "a\nb\tc", 5, "T\ta\\x0ab\\x09c"},
    };
    for (const auto& c : cases) {
        TLogMessage probe(0, no_log_ident());
        probe.append_attr(c.kind, c.data, c.length);
        EXPECT_EQ(text(c.format, probe), c.shown) << c.format;
        elog::formats_table_eng()->rows[0].format = "T\tnone";
    }
}

TEST_F(Formatting, ConversionsAndPercentSigns) {
    // Text after the last attribute is copied as it stands: with one attribute "%s%%" keeps both
    // percent signs, while "%s %% %s" with two gives "A % B". %08X and %llu are copied too and use
    // up no attribute, so the A goes to the %s behind them. Attributes beyond the conversions are
    // ignored.
    struct {
        const char* format;
        unsigned attrs;
        const char* shown;
    } cases[] = {
        {"T\t%s and %s", 1, "T\tA and %s"}, {"T\t%s%%", 1, "T\tA%%"}, {"T\t%s %% %s", 2, "T\tA % B"},
        {"T\t%08X %s", 1, "T\t%08X A"},     {"T\t%s", 3, "T\tA"},     {"T\t100%% %d", 0, "T\t100%% %d"},
        {"T\t%llu %s", 1, "T\t%llu A"},
    };
    for (const auto& c : cases) {
        TLogMessage m(0, no_log_ident());
        const char* values[] = {"A", "B", "C"};
        for (unsigned i = 0; i < c.attrs; ++i) m.addStr(values[i]);
        EXPECT_EQ(text(c.format, m), c.shown) << c.format;
        // m is still alive here. Whatever its destructor does with row 0 then meets a format
        // without conversions.
        elog::formats_table_eng()->rows[0].format = "T\tnone";
    }
}

TEST(LogIdent, Text) {
    TLogIdent id = {{1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 5}, -1, 2, 2};
    std::string out;
    // Kind 2 gives 16 hex digits, a dot, 8 hex digits and a comma with the role letter: 16 + 1 + 8
    // + 2 = 27 characters.
    EXPECT_EQ(id.toStr(out), "0102030405060708.00000005,R");
    EXPECT_EQ(out.size(), 27u);
    id.role = 1;
    out.clear();
    EXPECT_EQ(id.toStr(out), "0102030405060708.00000005,I");
    id.role = 7;
    // Kind 1 shows the first eight bytes alone, so the odd role 7 has no effect; kind 0 shows
    // nothing.
    id.kind = 1;
    out.clear();
    EXPECT_EQ(id.toStr(out), "0102030405060708");
    id.kind = 0;
    out.clear();
    EXPECT_EQ(id.toStr(out), "");
}

// Messages queued through the recording host.
class Queueing : public jt::RecordingLog {
protected:
    Queueing() : RecordingLog(1) {}
    void TearDown() override {
        // The probe is a setting of the process; left in place it would make later cases verbose.
        elog::set_verbose_probe(nullptr);
        RecordingLog::TearDown();
    }
    // Running the timers makes the queue write what waits. The record is then emptied, so each
    // call returns just the lines since the one before.
    std::vector<jt::written_t> drain() {
        jt::timer_host::run_timers();
        std::vector<jt::written_t> out = jt::written();
        jt::written().clear();
        return out;
    }
};

bool verbose_on() { return true; }

// log_message_admitted answers as the destructor decides, at every step.
TEST_F(Queueing, LevelTestAgainstDetail) {
    // Row 18 has detail 1; row 12 detail 0.
    set_system_log_level(1);
    // A row passes when its detail is below the level. At level 1 detail 0 passes and detail 1
    // does not; at level 2 detail 1 passes as well.
    EXPECT_FALSE(log_message_admitted(18, no_log_ident()));
    EXPECT_TRUE(log_message_admitted(12, no_log_ident()));
    // The temporary is destroyed at the end of the statement, and that is when the message is
    // queued or dropped.
    TLogMessage(18, no_log_ident()).addStr("m");
    TLogMessage(12, no_log_ident()).addStr("1.0");
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "SYSTEM\tVPN driver version: 1.0");
    EXPECT_EQ(out[0].bits, log_messages_table_eng[12].bits);

    set_system_log_level(2);
    EXPECT_TRUE(log_message_admitted(18, no_log_ident()));
    TLogMessage(18, no_log_ident()).addStr("m");
    EXPECT_EQ(drain().size(), 1u);

    // The object's own level wins over the system level.
    TLogIdent quiet = no_log_ident();
    // The system level is 2 here, yet detail 0 is refused, since 0 is not below the object's level
    // 0.
    quiet.level = 0;
    EXPECT_FALSE(log_message_admitted(12, quiet));
    TLogMessage(12, quiet).addStr("x");
    EXPECT_EQ(drain().size(), 0u);
    // Verbose mode outranks even the object's level 0 and lets detail 2 through, but ids without a
    // row stay refused.
    elog::set_verbose_probe(verbose_on);
    EXPECT_TRUE(log_message_admitted(24, quiet));
    TLogMessage(24, quiet);  // detail 2
    EXPECT_EQ(drain().size(), 1u);
    EXPECT_FALSE(log_message_admitted(LOG_MSG_NONE, quiet));
    EXPECT_FALSE(log_message_admitted(LOG_MESSAGE_COUNT + 5, quiet)) << "no such row";
}

TEST_F(Queueing, SourceIsTheIdentityText) {
    TLogIdent id = {{0xAB, 0, 0, 0, 0, 0, 0, 0xCD}, {0}, -1, 1, 0};
    TLogMessage(13, id).addStr("x");
    auto out = drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].source, "AB000000000000CD");
}

TEST_F(Queueing, FormerAndBuilderAttributes) {
    {
        strbuf_out_t<64> text;
        text.str("drv ").u32(5);
        TLogMessage(12, no_log_ident()) << text;
    }
    {
        strbuf_out_t<16> builder;
        // builder is declared before m and so outlives it, which the destructor of m needs when it
        // queues the text. The 43 characters do not fit the 16 of the builder and make it grow.
        TLogMessageFormer<strbuf_out_t<16>> m(12, no_log_ident(), builder);
        m.text().str("a long text that grows past the inline room");
    }
    auto out = drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, "SYSTEM\tVPN driver version: drv 5");
    EXPECT_EQ(out[1].text, "SYSTEM\tVPN driver version: a long text that grows past the inline room");
}

// The held-back list lives for the whole process: one case covers it.
// Holding back ends for good when the log first starts in a process.
TEST_F(Queueing, DeferredMessagesWaitForTheLogAndTakeItsLevelThen) {
    KT_RUN_IN_FRESH_PROCESS();
    // Level 0 would refuse every one of these if it were tested now. The test waits until
    // log_deffered_messages, so level 1 must be set before that call: the two rows of detail 0
    // pass, and row 18 with detail 1 is dropped.
    set_system_log_level(0);
    TLogMessageDeffered(12, no_log_ident()).addStr("first");
    TLogMessageDeffered(18, no_log_ident()).addStr("detail");
    TLogMessageDeffered(13, no_log_ident()).addStr("second");
    EXPECT_EQ(drain().size(), 0u);

    set_system_log_level(1);
    elog::log_deffered_messages();
    auto out = drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, "SYSTEM\tVPN driver version: first");
    EXPECT_EQ(out[1].text, "SYSTEM\tVPN service (second) started normally");

    // Once the list has been released, a deferred message goes straight to the queue.
    TLogMessageDeffered(12, no_log_ident()).addStr("now");
    EXPECT_EQ(drain().size(), 1u);
}

}  // namespace
