// The syslog writer against a real receiver at /dev/log.
#include <gtest/gtest.h>

#include <string.h>
#include <syslog.h>

#include <string>

#include "journal/syslog_writer.h"
#include "kt/support.h"
#include "test_host.h"
#include "xlat.h"

namespace {

class Syslog : public ::testing::Test {
protected:
    void SetUp() override {
        KT_REQUIRE_ROOT();
        std::string error;
        ASSERT_TRUE(receiver_.open(&error)) << error;
    }
    void TearDown() override { syslog_writer_fini(); }
    bool receive(int* priority, std::string* message) { return receiver_.receive(priority, message); }
    void send(log_msg_id id, const char* source, std::string text, bool single_line = false) {
        const log_msg_bits bits = log_messages_table_eng[id].bits;
        const std::string before = text;
        syslog_writer_write_message(bits, 0, source, static_cast<unsigned>(strlen(source)), &text[0],
                                    static_cast<unsigned>(text.size()), single_line);
        EXPECT_EQ(text, before);  // the record is handed on unchanged
    }
    jt::dev_log_receiver receiver_;
};

TEST_F(Syslog, LineShapesAndPriorities) {
    ASSERT_TRUE(syslog_writer_init(msg_converter, xlat_cp::utf8, xlat_cp::utf8, 0));
    struct {
        log_msg_id id;  // picks the severity
        const char* source;
        const char* text;
        int priority;
        const char* received;
    } cases[] = {
        {84, "0102030405060708", "IKE\tRcvd tampered", LOG_LOCAL0 | LOG_ERR,
         "Source = IKE, Id = 0102030405060708, Rcvd tampered"},
        {22, "", "SYSTEM\tlost", LOG_LOCAL0 | LOG_WARNING, "Source = SYSTEM, lost"},
        {12, "src", "no tab here", LOG_LOCAL0 | LOG_NOTICE, "Id = src, no tab here"},
        {29, "", "SYSTEM\tfirst\tsecond", LOG_LOCAL0 | LOG_INFO, "Source = SYSTEM, first\tsecond"},
    };
    for (const auto& c : cases) {
        send(c.id, c.source, c.text);
        int priority = 0;
        std::string message;
        ASSERT_TRUE(receive(&priority, &message)) << c.text;
        EXPECT_EQ(priority, c.priority);
        EXPECT_EQ(message, c.received);
    }
}

TEST_F(Syslog, SingleLineModeAndFacilities) {
    const struct {
        int number;
        int facility;
    } facilities[] = {{0, LOG_LOCAL0}, {3, LOG_LOCAL3}, {7, LOG_LOCAL7}, {8, LOG_LOCAL0}, {-1, LOG_LOCAL0}};
    for (const auto& f : facilities) {
        syslog_writer_fini();
        ASSERT_TRUE(syslog_writer_init(msg_converter, xlat_cp::utf8, xlat_cp::utf8, f.number));
        send(80, "", "IKE\tIKEv2 SA created: \\\n\tCause:\tx\r\n", true);
        int priority = 0;
        std::string message;
        ASSERT_TRUE(receive(&priority, &message));
        EXPECT_EQ(priority, f.facility | LOG_NOTICE) << f.number;
        EXPECT_EQ(message, "Source = IKE, IKEv2 SA created: \\ \tCause:\tx  ");
    }
}

TEST_F(Syslog, ConvertsTheCodePage) {
    KT_REQUIRE_PROGRAM("iconv");
    const std::string text = "SYSTEM\tВключен отладочный режим протоколирования";
    ASSERT_TRUE(syslog_writer_init(msg_converter, xlat_cp::utf8, xlat_cp::cp1251, 1));
    send(24, "", text);
    int priority = 0;
    std::string message;
    ASSERT_TRUE(receive(&priority, &message));
    const kt::CommandResult expected = kt::run({"iconv", "-f", "UTF-8", "-t", "CP1251"}, text.substr(7));
    ASSERT_EQ(expected.status, 0);
    EXPECT_EQ(message, "Source = SYSTEM, " + expected.output);
    EXPECT_EQ(priority, LOG_LOCAL1 | LOG_NOTICE);

    // Only the code pages change; the facility stays.
    syslog_writer_change_enconding(xlat_cp::utf8, xlat_cp::koi8r);
    send(24, "", text);
    ASSERT_TRUE(receive(&priority, &message));
    const kt::CommandResult koi = kt::run({"iconv", "-f", "UTF-8", "-t", "KOI8-R"}, text.substr(7));
    EXPECT_EQ(message, "Source = SYSTEM, " + koi.output);
    EXPECT_EQ(priority, LOG_LOCAL1 | LOG_NOTICE);
}

}  // namespace
