// The built-in catalogue's invariants, formatting a row and reloading texts.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <map>
#include <string>

#include "journal/log_catalogue.h"
#include "kt/support.h"
#include "test_host.h"
#include "text_format.h"

namespace {

int print(char* buffer, unsigned size, log_msg_bits* bits, unsigned id, ...) {
    va_list args;
    va_start(args, id);
    const int n = print_log_message(buffer, size, bits, id, args);
    va_end(args);
    return n;
}

std::string tag_of(const char* text) {
    const char* tab = strchr(text, '\t');
    return tab != nullptr ? std::string(text, tab) : std::string();
}

TEST(Catalogue, BothLanguagesHaveEveryRowWithItsOwnId) {
    ASSERT_EQ(log_messages_table_eng_count, LOG_MESSAGE_COUNT);
    ASSERT_EQ(log_messages_table_rus_count, LOG_MESSAGE_COUNT);
    for (unsigned id = 0; id < LOG_MESSAGE_COUNT; ++id) {
        SCOPED_TRACE(id);
        const log_message_format_t& eng = log_messages_table_eng[id];
        const log_message_format_t& rus = log_messages_table_rus[id];
        EXPECT_EQ(log_bits_id(eng.bits), id);
        EXPECT_EQ(eng.bits, rus.bits);
        EXPECT_EQ(eng.bits >> 24, 0u);
        EXPECT_LE(log_bits_channel(eng.bits), 5u);
        EXPECT_FALSE(tag_of(eng.format).empty());
        EXPECT_EQ(tag_of(eng.format), tag_of(rus.format));
        EXPECT_EQ(elog::conversion_sequence(eng.format), elog::conversion_sequence(rus.format));
    }
}

TEST(Catalogue, SeverityAndDetailCountsAndTagRanges) {
    unsigned severity[4] = {0}, detail[4] = {0};
    std::map<std::string, unsigned> tags;
    for (unsigned id = 0; id < LOG_MESSAGE_COUNT; ++id) {
        ++severity[log_bits_severity(log_messages_table_eng[id].bits)];
        ++detail[log_bits_detail(log_messages_table_eng[id].bits)];
        ++tags[tag_of(log_messages_table_eng[id].format)];
    }
    EXPECT_EQ(severity[0], 253u);
    EXPECT_EQ(severity[1], 128u);
    EXPECT_EQ(severity[2], 152u);
    EXPECT_EQ(severity[3], 134u);
    EXPECT_EQ(detail[0], 473u);
    EXPECT_EQ(detail[1], 143u);
    EXPECT_EQ(detail[2], 51u);
    EXPECT_EQ(detail[3], 0u);
    EXPECT_EQ(tags["TODO"], 8u);
    EXPECT_EQ(tags["IKE"], 81u);
    EXPECT_EQ(tags["UPDATE SERVICE"], 15u);
    EXPECT_EQ(tags["LPARAMS"], 10u);
    EXPECT_EQ(tag_of(log_messages_table_eng[112].format), "LP");
    EXPECT_EQ(tag_of(log_messages_table_eng[20].format), "EM");
}

TEST(Catalogue, RowsThatHoldTheOtherLanguage) {
    EXPECT_STREQ(log_messages_table_rus[110].format, "IKE\tCannot initiane exchange - Initiator role is disabled");
    EXPECT_STREQ(log_messages_table_rus[371].format, "LPSADB\tFailed to load IPsec SA to kernel. Rule: %s, %s");
    EXPECT_EQ(strncmp(log_messages_table_eng[110].format, "IKE\t\xD0\x9D", 6), 0);  // Cyrillic
    EXPECT_STREQ(log_messages_table_eng[150].format,
                 "CM\t\xD0\xA1"
                 "ertificate deleted: %s \\\n\ttoken: %s");
    EXPECT_STREQ(log_messages_table_rus[24].format, "SYSTEM\tВключен отладочный режим протоколирования");
    EXPECT_STREQ(log_messages_table_eng[22].format,
                 "SYSTEM\tATTENTION: %u log messages have been lost due to log file output queue overflow. "
                 "To avoid this, reduce the log level");
    EXPECT_EQ(log_bits_severity(log_messages_table_eng[22].bits), LOG_SEV_WARN);
}

TEST(Catalogue, PrintFormatsLikeVsnprintfAndEscapesStrings) {
    ASSERT_TRUE(log_system_init(elog::formats_table_eng(), 1, nullptr));
    char buffer[64];
    log_msg_bits bits = 0;
    const std::string expected = "EM\tThread Pool extended. Threads count: 7";
    EXPECT_EQ(print(buffer, sizeof buffer, &bits, 20, 7u), static_cast<int>(expected.size()));
    EXPECT_EQ(buffer, expected);
    EXPECT_EQ(bits, log_messages_table_eng[20].bits);

    // Cut to the buffer, the full length returned.
    char small[8];
    EXPECT_EQ(print(small, sizeof small, &bits, 20, 7u), static_cast<int>(expected.size()));
    EXPECT_STREQ(small, "EM\tThre");

    // A string from outside cannot start a new line.
    print(buffer, sizeof buffer, &bits, 21, "a\nb\x7f");
    EXPECT_STREQ(buffer, "SYSTEM\tFailed to load library a\\x0ab\\x7f");

    // Widths and long integers as printf gives them.
    char ours[256], theirs[256];
    print(ours, sizeof ours, &bits, 241, 0xabcu, 1ull << 40, 2ull, 3ull, 4ull);
    snprintf(theirs, sizeof theirs, log_messages_table_eng[241].format, 0xabcu, 1ull << 40, 2ull, 3ull, 4ull);
    EXPECT_STREQ(ours, theirs);
    print(ours, sizeof ours, &bits, 267, "in ", "pkt", 0x1234u);
    snprintf(theirs, sizeof theirs, log_messages_table_eng[267].format, "in ", "pkt", 0x1234u);
    EXPECT_STREQ(ours, theirs);
    EXPECT_NE(strstr(ours, "SPI[00001234]"), nullptr);

    set_formats_table(elog::formats_table_rus());
    char wide[256];
    print(wide, sizeof wide, &bits, 24);
    EXPECT_STREQ(wide, log_messages_table_rus[24].format);
    log_system_fini();
}

class CatalogueReload : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(log_queue_init([] {
            static log_queue_callbacks_t c = jt::recording_callbacks();
            return &c;
        }()));
        ASSERT_TRUE(log_system_init(elog::formats_table_eng(), 1, nullptr));
    }
    void TearDown() override {
        log_queue_fini();
        elog::free_reloaded_texts(elog::formats_table_eng());
        log_system_fini();
    }
    // A file of n texts: "T<id>\tline <id>", with row 20's conversion kept.
    std::string write_texts(unsigned n, bool terminated = true) {
        std::string data;
        for (unsigned id = 0; id < n; ++id) {
            data += "T\ttext " + std::to_string(id);
            if (id < LOG_MESSAGE_COUNT) data += elog::conversion_sequence(log_messages_table_eng[id].format);
            data.push_back('\0');
        }
        if (!terminated) data.pop_back();
        const std::string path = kt::testRoot() + "/texts.bin";
        kt::writeFile(path, data);
        return path;
    }
    std::string queued_text() {
        jt::written().clear();
        log_queue_fini();
        log_queue_callbacks_t c = jt::recording_callbacks();
        log_queue_init(&c);
        return jt::written().empty() ? std::string() : jt::written().back().text;
    }
};

TEST_F(CatalogueReload, RefusedFilesLeaveTheCatalogueAndReport) {
    const std::string empty = kt::testRoot() + "/empty.bin";
    kt::writeFile(empty, "");
    const std::string cases[] = {write_texts(LOG_MESSAGE_COUNT - 1), empty};
    for (const std::string& path : cases) {
        EXPECT_FALSE(reload_log_messages(path.c_str()));
        EXPECT_EQ(queued_text(), "TODO\tfailed to load log messages from file '" + path + "'");
    }
    EXPECT_FALSE(reload_log_messages(write_texts(LOG_MESSAGE_COUNT + 1).c_str()));
    EXPECT_FALSE(reload_log_messages(write_texts(LOG_MESSAGE_COUNT, false).c_str()));
    EXPECT_FALSE(reload_log_messages((kt::testRoot() + "/missing").c_str()));
    const log_message_format_t* row = get_log_message_format_lock(20);
    EXPECT_STREQ(row->format, log_messages_table_eng[20].format);
    get_log_message_format_unlock();
}

TEST_F(CatalogueReload, ReplacesTextsInOrderKeepsBitsAndRefusesOtherConversions) {
    std::string data;
    for (unsigned id = 0; id < LOG_MESSAGE_COUNT; ++id) {
        // Row 12 tries to read an integer where a text is passed.
        const std::string conversions = id == 12 ? "%u" : elog::conversion_sequence(log_messages_table_eng[id].format);
        data += "T\tnew " + std::to_string(id) + " " + conversions;
        data.push_back('\0');
    }
    const std::string path = kt::testRoot() + "/texts.bin";
    kt::writeFile(path, data);
    ASSERT_TRUE(reload_log_messages(path.c_str()));
    EXPECT_NE(queued_text().find("1 log messages"), std::string::npos);

    for (unsigned id : {0u, 20u, LOG_MESSAGE_COUNT - 1}) {
        const log_message_format_t* row = get_log_message_format_lock(static_cast<log_msg_id>(id));
        EXPECT_EQ(std::string(row->format).substr(0, 6 + std::to_string(id).size()), "T\tnew " + std::to_string(id));
        EXPECT_EQ(row->bits, log_messages_table_eng[id].bits);
        get_log_message_format_unlock();
    }
    const log_message_format_t* refused = get_log_message_format_lock(12);
    EXPECT_STREQ(refused->format, log_messages_table_eng[12].format);
    get_log_message_format_unlock();

    // The other language was not touched.
    set_formats_table(elog::formats_table_rus());
    const log_message_format_t* rus = get_log_message_format_lock(20);
    EXPECT_STREQ(rus->format, log_messages_table_rus[20].format);
    get_log_message_format_unlock();
}

TEST(CatalogueGenerator, RefusesATranslationWithOtherConversions) {
    // Debian's interpreter: the first python3 on PATH may be another one.
    KT_REQUIRE_PROGRAM("/usr/bin/python3");
    const std::string dir = kt::makeTempDir("gen");
    std::string listing;
    for (unsigned id = 0; id < LOG_MESSAGE_COUNT; ++id) listing += "- " + std::to_string(id) + " E/0/0 \"T\\tx %s\"\n";
    kt::writeFile(dir + "/listing.txt", listing);
    kt::writeFile(dir + "/good.txt", "- 5 \"T\\tу %s\"\n");
    kt::writeFile(dir + "/bad.txt", "- 5 \"T\\tу %d\"\n");
    const std::string script = std::string(JOURNAL_TOOLS_DIR) + "/gen_catalogue.py";
    const std::string python = "/usr/bin/python3";
    EXPECT_EQ(kt::run({python, script, dir + "/listing.txt", dir + "/good.txt", dir + "/out.cpp"}).status, 0);
    EXPECT_NE(kt::readFile(dir + "/out.cpp").find("{\"T\\tу %s\", 0x00000005u}"), std::string::npos);
    EXPECT_NE(kt::run({python, script, dir + "/listing.txt", dir + "/bad.txt", dir + "/out2.cpp"}).status, 0);
}

// The checked-in tables are exactly what the listings beside the generator make:
// a text changed in one place only, or a hand edit of the tables, fails here.
TEST(CatalogueGenerator, CheckedInTablesAreWhatTheListingsGenerate) {
    KT_REQUIRE_PROGRAM("python3");
    const std::string dir = kt::makeTempDir("gen");
    const std::string tools = JOURNAL_TOOLS_DIR;
    const kt::CommandResult r =
        kt::run({"python3", tools + "/gen_catalogue.py", tools + "/catalogue_eng.txt", tools + "/catalogue_rus.txt",
                 dir + "/catalogue_tables.cpp", dir + "/log_ids.h"});
    ASSERT_EQ(r.status, 0);
    for (const char* file : {"src/catalogue_tables.cpp", "include/journal/log_ids.h"}) {
        const std::string name = strrchr(file, '/') + 1;
        const std::string generated = kt::readFile(dir + "/" + name);
        const std::string checkedIn = kt::readFile(tools + "/../" + file);
        ASSERT_FALSE(checkedIn.empty()) << file;
        EXPECT_TRUE(generated == checkedIn) << file << " differs from what tools/gen_catalogue.py makes of "
                                            << "tools/catalogue_eng.txt and tools/catalogue_rus.txt";
    }
}

// The names of the header follow the rules written in the generator: one case
// per rule, each in a listing whose other rows are all alike.
TEST(CatalogueGenerator, NamesRowsByTheirTexts) {
    KT_REQUIRE_PROGRAM("/usr/bin/python3");
    struct Case {
        unsigned id;
        const char* row;   // severity/channel/detail and text, as listed
        const char* name;  // expected in the header
    };
    const Case cases[] = {
        // Tag and the first four words; little words, conversions and apostrophes are not words.
        {10, "N/0/0 \"SYSTEM\\tThe VPN service (%s) of the host can't start now\"",
         "LOG_MSG_SYSTEM_VPN_SERVICE_HOST_CANT"},
        // A tag of several words; a symbol before a colon names the row by itself.
        {11, "N/0/0 \"UPDATE SERVICE\\tChecking for update\"", "LOG_MSG_UPDATE_SERVICE_CHECKING_UPDATE"},
        {12, "I/1/2 \"LPCFG\\tLOG_MSG_LP_CFG_INFO: %s, %s\"", "LOG_MSG_LP_CFG_INFO"},
        // Rows sharing more than four words add the three where they diverge.
        {13, "E/1/0 \"LP\\tPolicy parse error at line %s: section expected here\"",
         "LOG_MSG_LP_POLICY_PARSE_ERROR_LINE_SECTION_EXPECTED_HERE"},
        {14, "E/1/0 \"LP\\tPolicy parse error at line %s: field expected\"",
         "LOG_MSG_LP_POLICY_PARSE_ERROR_LINE_FIELD_EXPECTED"},
        // Same words: the severity, then the number of conversions, then the position.
        {15, "E/0/0 \"CP\\t%s%s\"", "LOG_MSG_CP_ERROR"},
        {16, "I/0/0 \"CP\\t%s%s\"", "LOG_MSG_CP_INFO"},
        {17, "W/0/0 \"JK\\t%s\"", "LOG_MSG_JK_1ARG"},
        {18, "W/0/0 \"JK\\t%s%u\"", "LOG_MSG_JK_2ARGS"},
        {19, "E/0/0 \"HA\\tDone\"", "LOG_MSG_HA_DONE"},
        {20, "E/0/0 \"HA\\tDone\"", "LOG_MSG_HA_DONE_2"},
        // A Cyrillic look-alike letter reads as Latin; a row in Cyrillic is named by its translation.
        {21, "N/4/0 \"CM\\t\u0421ertificate deleted\"", "LOG_MSG_CM_CERTIFICATE_DELETED"},
        {22, "E/2/0 \"IKE\\t\u0420\u043e\u043b\u044c\"", "LOG_MSG_IKE_ROLE_DISABLED"},
    };
    std::map<unsigned, const Case*> byId;
    for (const Case& c : cases) byId[c.id] = &c;
    std::string listing;
    for (unsigned id = 0; id < LOG_MESSAGE_COUNT; ++id) {
        const auto it = byId.find(id);
        listing += "- " + std::to_string(id) + " " + (it != byId.end() ? it->second->row : "I/0/0 \"T\\tx\"") + "\n";
    }
    const std::string dir = kt::makeTempDir("gen");
    kt::writeFile(dir + "/listing.txt", listing);
    kt::writeFile(dir + "/rus.txt", "- 22 \"IKE\\tRole disabled\"\n");
    const std::string script = std::string(JOURNAL_TOOLS_DIR) + "/gen_catalogue.py";
    ASSERT_EQ(kt::run({"/usr/bin/python3", script, dir + "/listing.txt", dir + "/rus.txt", dir + "/out.cpp",
                       dir + "/log_ids.h"})
                  .status,
              0);
    const std::string header = kt::readFile(dir + "/log_ids.h");
    for (const Case& c : cases) {
        const std::string line = std::string("constexpr log_msg_id ") + c.name + " = " + std::to_string(c.id) + ";\n";
        EXPECT_NE(header.find(line), std::string::npos) << "row " << c.id << ": no " << line;
    }
    // The filler rows: one keeps the plain name, the others follow in id order.
    EXPECT_NE(header.find("constexpr log_msg_id LOG_MSG_T_X = 0;\n"), std::string::npos);
    EXPECT_NE(header.find("constexpr log_msg_id LOG_MSG_T_X_2 = 1;\n"), std::string::npos);
}

}  // namespace
