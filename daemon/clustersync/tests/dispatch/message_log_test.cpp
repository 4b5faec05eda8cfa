// The log of a received listener message: the description of its head,
// header and fields, with detail mode (VERBOSE_MODE_ON, or any error) on
// and off, and the detail of each error code in 564.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch_support.h"
#include "journal/log_catalogue.h"
#include "settingstore/server.h"
#include "transport_fixture.h"

namespace {

using hadi::bytes;

std::string range(int from, int to) {
    std::string out;
    for (int b = from; b <= to; ++b) out += static_cast<char>(b);
    return out;
}
std::string upperHex(int from, int to) {
    std::string out;
    for (int b = from; b <= to; ++b) {
        char two[3];
        snprintf(two, sizeof two, "%02X", b);
        out += two;
    }
    return out;
}

class MessageLog : public ::testing::Test {
protected:
    void SetUp() override {
        static log_queue_callbacks_t callbacks = hatr::LogHost::callbacks();
        ASSERT_TRUE(log_queue_init(&callbacks));
        ASSERT_TRUE(log_system_init(elog::formats_table_eng(), 3, nullptr));
        hatr::LogHost::take();
    }
    void TearDown() override {
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
        log_queue_fini();
        log_system_fini();
        hatr::LogHost::clear();
    }

    // The HA message lines that logging the datagram with the error wrote.
    std::vector<std::string> Logged(const std::string& datagram, const HA::MessageError& error, unsigned* id) {
        HA::LogMessage(reinterpret_cast<const uint8_t*>(datagram.data()), static_cast<uint32_t>(datagram.size()),
                       error);
        std::vector<std::string> texts;
        for (const hatr::Logged& l : hatr::LogHost::take()) {
            if (!hadi::isMessageLog(l.id)) continue;
            *id = l.id;
            texts.push_back(l.text);
        }
        return texts;
    }
};

TEST_F(MessageLog, ProcessedMessageDescribesHeadHeaderAndFields) {
    struct case_t {
        const char* name;
        std::string datagram;
        bool verbose;
        std::string description;
    };
    const std::string fields = bytes({2, 5, 0, 1, 0xAA, 6, 0, 0});
    const case_t cases[] = {
        {"head only", bytes({0x09, 1, 0, 0}), false, "[4] { MID_IKE_CFG_ADD(#1), Header[0] {} }"},
        {"version and passive sender, header shown in detail", bytes({0x19, 2, 1, 2, 0xAB, 0xCD}), true,
         "[6] { MID_IKE_CFG_DEL(#2), v1, from passive, Header[2] {ABCD} }"},
        {"header not shown outside detail mode", bytes({0x49, 3, 0, 2, 0xAB, 0xCD}), false,
         "[6] { MID_IKE_CFG_CLEAR(#3), from active, Header[2] {} }"},
        {"an id without a name, both mode bits", bytes({0x59, 200, 0, 0}), false, "[4] { (#200), Header[0] {} }"},
        {"fields in detail mode", bytes({0x09, 1, 0, 0}) + fields, true,
         "[12] { MID_IKE_CFG_ADD(#1), Header[0] {}, Fields[8] {2: #5[1], #6[0]} }"},
        {"fields outside detail mode", bytes({0x09, 1, 0, 0}) + fields, false,
         "[12] { MID_IKE_CFG_ADD(#1), Header[0] {}, Fields[8] {2: ...} }"},
        {"a count of 0 in detail mode", bytes({0x09, 1, 0, 0, 0}), true,
         "[5] { MID_IKE_CFG_ADD(#1), Header[0] {}, Fields[1] {} }"},
        {"a count of 0 outside detail mode", bytes({0x09, 1, 0, 0, 0}), false,
         "[5] { MID_IKE_CFG_ADD(#1), Header[0] {}, Fields[1] {...} }"},
        {"a header of 31 bytes shown whole", bytes({0x09, 1, 0, 31}) + range(0, 30), true,
         "[35] { MID_IKE_CFG_ADD(#1), Header[31] {" + upperHex(0, 30) + "} }"},
        {"a header of 32 bytes by its ends", bytes({0x09, 1, 0, 32}) + range(0, 31), true,
         "[36] { MID_IKE_CFG_ADD(#1), Header[32] {" + upperHex(0, 15) + "..." + upperHex(16, 31) + "} }"},
        {"a header of 40 bytes by its ends", bytes({0x09, 1, 0, 40}) + range(0, 39) + fields, true,
         "[52] { MID_IKE_CFG_ADD(#1), Header[40] {" + upperHex(0, 15) + "..." + upperHex(24, 39) +
             "}, Fields[8] {2: #5[1], #6[0]} }"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(c.verbose);
        unsigned id = 0;
        EXPECT_EQ(Logged(c.datagram, {}, &id), (std::vector<std::string>{"HA\tProcessed message " + c.description}));
        EXPECT_EQ(id, LOG_MSG_HA_PROCESSED_MESSAGE);
    }
}

// Any error turns detail mode on; the detail follows the description, which
// stays open when the field list does not parse.
TEST_F(MessageLog, MalformedMessageGivesTheDetailOfEachCode) {
    struct case_t {
        const char* name;
        std::string datagram;
        HA::MessageError error;
        std::string description;
        std::string detail;
    };
    const auto error = [](int32_t code, uint8_t tag, uint16_t size16, uint32_t size32, const char* name) {
        HA::MessageError e;
        e.code = code;
        e.tag = tag;
        e.size16 = size16;
        e.size32 = size32;
        e.name = name;
        return e;
    };
    const std::string ok = bytes({0x09, 1, 0, 2, 0xAB, 0xCD, 1, 5, 0, 1, 0xAA});
    const std::string okDescription = "[11] { MID_IKE_CFG_ADD(#1), Header[2] {ABCD}, Fields[5] {1: #5[1]} }";
    const case_t cases[] = {
        {"1: the header does not fit, the bytes there shown", bytes({0x09, 1, 0, 40}) + range(0, 35),
         error(HA::MERR_HEADER_NOT_FIT, 0, 40, 36, ""),
         "[40] { MID_IKE_CFG_ADD(#1), Header[40] {" + upperHex(0, 15) + "..." + upperHex(20, 35) + "}",
         "header size: 40, out of rest packet size: 36"},
        {"2", ok, error(HA::MERR_HEADER_SIZE, 0, 2, 4, ""), okDescription, "expected header size: 4, but received: 2"},
        {"3: a cut field head leaves the description open", bytes({0x09, 1, 0, 0, 2, 5, 0, 1, 0xAA, 6}),
         error(HA::MERR_FIELD_HEAD, 6, 3, 1, "lease"), "[10] { MID_IKE_CFG_ADD(#1), Header[0] {}, Fields[6] {2: #5[1]}",
         "end of packet while parsing next field: lease(#6), rest: 1, need more than: 3"},
        {"4 without a size", ok, error(HA::MERR_FIELD_MISSING, 7, 0, 0, "address"), okDescription,
         "missing field: address(#7)"},
        {"4 with a size", ok, error(HA::MERR_FIELD_MISSING, 7, 0, 4, "address"), okDescription,
         "missing field: address(#7)[4]"},
        {"5: a value past the end leaves the description open", bytes({0x09, 1, 0, 0, 1, 5, 0, 3, 0xAA, 0xBB}),
         error(HA::MERR_FIELD_PAST_END, 5, 3, 2, ""), "[10] { MID_IKE_CFG_ADD(#1), Header[0] {}, Fields[6] {1: }",
         "field: (#5) data size: 3 out of rest packet size: 2"},
        {"6", ok, error(HA::MERR_FIELD_SIZE, 5, 1, 4, "address"), okDescription,
         "field: address(#5) expected data size: 4, but received: 1"},
        {"7", ok, error(HA::MERR_FIELD_UNWRAP, 5, 1, 0, "address"), okDescription,
         "can't unwrap field: address(#5) [1]"},
        {"7 with no name given", ok, error(HA::MERR_FIELD_UNWRAP, 5, 1, 0, nullptr), okDescription,
         "can't unwrap field: (#5) [1]"},
        {"a listener's own code", ok, error(42, 0, 0, 0, ""), okDescription, "error code: 42"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned id = 0;
        EXPECT_EQ(Logged(c.datagram, c.error, &id),
                  (std::vector<std::string>{"HA\tReceived malformed message " + c.description + " \t- " + c.detail}));
        EXPECT_EQ(id, LOG_MSG_HA_RECEIVED_MALFORMED_MESSAGE);
    }
}

// An accepted message is described only at a level that writes 563 (above
// 2), or with VERBOSE_MODE_ON at any level; a refusal is logged at every level.
TEST_F(MessageLog, ProcessedMessageOnlyAtALevelThatWritesIt) {
    struct case_t {
        int level;
        bool verbose;
        int32_t code;
        unsigned logged;  // 0: nothing
    };
    const case_t cases[] = {
        {3, false, HA::MERR_NONE, LOG_MSG_HA_PROCESSED_MESSAGE},
        {2, false, HA::MERR_NONE, 0},
        {1, false, HA::MERR_NONE, 0},
        {1, true, HA::MERR_NONE, LOG_MSG_HA_PROCESSED_MESSAGE},
        {0, true, HA::MERR_NONE, LOG_MSG_HA_PROCESSED_MESSAGE},
        {1, false, HA::MERR_HEADER_SIZE, LOG_MSG_HA_RECEIVED_MALFORMED_MESSAGE},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + (c.verbose ? " verbose" : "") + " code " + std::to_string(c.code));
        set_system_log_level(c.level);
        LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(c.verbose);
        HA::MessageError error;
        error.code = c.code;
        unsigned id = 0;
        const std::vector<std::string> texts = Logged(bytes({0x09, 1, 0, 0}), error, &id);
        EXPECT_EQ(texts.size(), c.logged != 0 ? 1u : 0u);
        if (c.logged != 0) {
            EXPECT_EQ(id, c.logged);
        }
    }
    set_system_log_level(3);
}

// A datagram shorter than the head is nothing to describe: no log (the
// dispatch logs its own line for it).
TEST_F(MessageLog, ShorterThanTheHeadLogsNothing) {
    unsigned id = 0;
    EXPECT_TRUE(Logged(bytes({0x09, 1, 0}), {}, &id).empty());
    HA::LogMessage(nullptr, 4, {});
    EXPECT_TRUE(hatr::LogHost::take().empty());
}

}  // namespace
