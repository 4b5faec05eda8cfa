// Loading sections of the settings file: clamps, malformed and ignored text,
// value names in any letter case, unknown names and sections, missing members.
#include <gtest/gtest.h>

#include <sstream>

#include "store_fixture.h"

using namespace store_test;

class SectionLoad : public StoreCase {};

namespace {

struct SectionCase {
    const char* group;
    const char* body;                  // lines of the section, before its "end="
    const char* param;                 // the member whose line is checked afterwards
    const char* expected;              // that member's line after the load
    std::vector<std::string> reports;  // besides the missing-member count
};

const SectionCase kSectionCases[] = {
    // Numbers are clamped into their range.
    {"LOG", "FACILITY=9", "FACILITY", "FACILITY=7", {}},
    {"LOG", "BACKUP_DEPTH=5000", "BACKUP_DEPTH", "BACKUP_DEPTH=1000", {}},
    {"JK", "MAX_REQUESTS_QUEUE=3", "MAX_REQUESTS_QUEUE", "MAX_REQUESTS_QUEUE=10", {}},
    {"ADMIN", "SESSION_EXPTIME=100000", "SESSION_EXPTIME", "SESSION_EXPTIME=86400", {}},
    {"IKE", "IKE_PORT=0", "IKE_PORT", "IKE_PORT=1", {}},
    {"IKE", "EXCHANGE_TIMEOUT=2", "EXCHANGE_TIMEOUT", "EXCHANGE_TIMEOUT=5", {}},
    {"IKE", "EXCHANGE_TIMEOUT=1000", "EXCHANGE_TIMEOUT", "EXCHANGE_TIMEOUT=600", {}},
    {"IKE", "RRI_TABLE_ID=300", "RRI_TABLE_ID", "RRI_TABLE_ID=255", {}},
    {"IKE", "IPSEC_TRSEL_MAX_SIZE=0", "IPSEC_TRSEL_MAX_SIZE", "IPSEC_TRSEL_MAX_SIZE=1", {}},
    {"POLICY", "PMP_TIMEOUT=1", "PMP_TIMEOUT", "PMP_TIMEOUT=5", {}},
    {"LOG", "MAX_LOG_SIZE= \t42", "MAX_LOG_SIZE", "MAX_LOG_SIZE=42", {}},
    // Text that is no value of the field keeps the earlier value.
    {"IKE", "IKE_PORT=70000", "IKE_PORT", "IKE_PORT=500", {"MALFORMED IKE_PORT|70000"}},
    {"LOG", "MAX_LOG_SIZE=4294967296", "MAX_LOG_SIZE", "MAX_LOG_SIZE=104857600", {"MALFORMED MAX_LOG_SIZE|4294967296"}},
    {"LOG", "MAX_LOG_SIZE=-5", "MAX_LOG_SIZE", "MAX_LOG_SIZE=104857600", {"MALFORMED MAX_LOG_SIZE|-5"}},
    {"LOG", "MAX_LOG_SIZE=abc", "MAX_LOG_SIZE", "MAX_LOG_SIZE=104857600", {"MALFORMED MAX_LOG_SIZE|abc"}},
    {"LOG", "SYSLOG_ON=yes", "SYSLOG_ON", "SYSLOG_ON=0", {"MALFORMED SYSLOG_ON|yes"}},
    {"LOG", "SYSLOG_ON=2", "SYSLOG_ON", "SYSLOG_ON=0", {"MALFORMED SYSLOG_ON|2"}},
    {"LOG", "SYSLOG_ON=1", "SYSLOG_ON", "SYSLOG_ON=1", {}},
    // An empty value is malformed and must not swallow the next line.
    {"IKE", "IKE_PORT=\n        NATT_PORT=4600", "NATT_PORT", "NATT_PORT=4600", {"MALFORMED IKE_PORT|"}},
    // Text after a valid value is dropped and reported.
    {"IKE", "IKE_PORT=4501 extra words", "IKE_PORT", "IKE_PORT=4501", {"IGNORED IKE_PORT| extra words"}},
    // Value names: any letter case, the first matching piece, no trimming.
    {"LOG", "LOG_LEVEL=_ll_details", "LOG_LEVEL", "LOG_LEVEL=_LL_DETAILS", {}},
    {"LOG", "LOG_LEVEL=chatty", "LOG_LEVEL", "LOG_LEVEL=_LL_EVENTS", {"MALFORMED LOG_LEVEL|chatty"}},
    {"LOG", "LOG_LEVEL=bogus|_LL_VERBOSE", "LOG_LEVEL", "LOG_LEVEL=_LL_VERBOSE", {}},
    {"LOG", "LOG_LEVEL= _LL_VERBOSE", "LOG_LEVEL", "LOG_LEVEL=_LL_EVENTS", {"MALFORMED LOG_LEVEL| _LL_VERBOSE"}},
    {"LOG", "LOG_LEVEL=", "LOG_LEVEL", "LOG_LEVEL=_LL_EVENTS", {"MALFORMED LOG_LEVEL|"}},
    {"IKE", "NATT_POLICY=natt_policy_auto_force", "NATT_POLICY", "NATT_POLICY=NATT_POLICY_AUTO_FORCE", {}},
    {"IKE", "IPSEC_ANTI_REPLAY_WINDOW=16*32", "IPSEC_ANTI_REPLAY_WINDOW", "IPSEC_ANTI_REPLAY_WINDOW=16*32", {}},
    {"POLICY", "PMP_IDTYPE=PMPID_KEY_ID_HEX", "PMP_IDTYPE", "PMP_IDTYPE=PMPID_KEY_ID_HEX", {}},
    {"HA", "HA_MODE=HA_MULTICAST", "HA_MODE", "HA_MODE=HA_MULTICAST", {}},
    {"UPDATE",
     "SETTING=UpSrv::SOMETIMES",
     "SETTING",
     "SETTING=UpSrv::DISABLED",
     {"MALFORMED SETTING|UpSrv::SOMETIMES"}},
    // Texts take the whole rest of the line.
    {"HA", "KEY=a b=c ", "KEY", "KEY=a b=c ", {}},
    {"ADMIN", "ADMIN_GROUP=", "ADMIN_GROUP", "ADMIN_GROUP=", {}},
    // A covert flag is written only while true.
    {"IKE", "ANYCONNECT=1", "ANYCONNECT", "ANYCONNECT=1", {}},
    // Unknown names and sections are reported and passed over; a known
    // parameter written as a section still loads.
    {"LOG", "NO_SUCH=1\n    FACILITY=3", "FACILITY", "FACILITY=3", {"UNKNOWN NO_SUCH|LOG"}},
    {"LOG",
     "/EXTRA=\n  A=1\n  /DEEP=\n  end=\nend=\nFACILITY=4",
     "FACILITY",
     "FACILITY=4",
     {"UNKNOWN EXTRA|LOG", "UNKNOWN A|EXTRA", "UNKNOWN DEEP|EXTRA"}},
    {"LOG", "/FACILITY=5", "FACILITY", "FACILITY=5", {}},
    // List elements, one line or section each, in file order.
    {"HA",
     "/MULTICAST_ADDRS=\n MULTICAST_ADDR=10.0.0.1\n MULTICAST_ADDR=eth1\n MULTICAST_ADDR=10.0.0.3\n end=",
     "MULTICAST_ADDRS",
     "/MULTICAST_ADDRS=\n    MULTICAST_ADDR=10.0.0.1\n    MULTICAST_ADDR=eth1\n    MULTICAST_ADDR=10.0.0.3\nend=",
     {}},
};

}  // namespace

TEST_F(SectionLoad, ValuesAndReports) {
    for (const SectionCase& c : kSectionCases) {
        SCOPED_TRACE(std::string(c.group) + ": " + c.body);
        std::unique_ptr<ParamGroup> group = groupNamed(c.group).newBlank();
        RecordingLog log;
        EXPECT_TRUE(loadSection(*group, std::string(c.body) + "\n    end=\n", log));
        Param* member = group->getParam(c.param);
        ASSERT_NE(nullptr, member);
        EXPECT_EQ(std::string(c.expected) + "\n", lineOf(*member));
        EXPECT_EQ(c.reports, log.withoutMissing());
    }
}

TEST_F(SectionLoad, MissingMembersAreCountedPerSection) {
    RecordingLog log;
    LOG_t group;
    EXPECT_TRUE(loadSection(group, "FACILITY=1\nFACILITY=2\nend=\n", log));
    // A member given twice counts twice.
    EXPECT_EQ(std::vector<std::string>{"MISSING 12|14|LOG"}, log.reports);

    // A false covert flag writes no line, so reading its group back misses it.
    IKE_t ike;
    std::ostringstream out;
    ike.save(out, 0);
    IKE_t reread;
    RecordingLog rereadLog;
    std::string text = out.str();
    EXPECT_TRUE(loadSection(reread, text.substr(text.find('\n') + 1), rereadLog));
    EXPECT_EQ(std::vector<std::string>{"MISSING 1|38|IKE"}, rereadLog.reports);
}

TEST_F(SectionLoad, InterfaceListAppendsElements) {
    RecordingLog log;
    ParamVector<INTERFACE_t> list(nullptr, "INTERFACES");
    EXPECT_TRUE(loadSection(list,
                            "/INTERFACE=\n REAL_NAME=eth0\n PSEUDO_NAME=lan\n TYPE=IP_ENC_L2_BRIDGE\n end=\n"
                            "/INTERFACE=\n REAL_NAME=eth1\n end=\nend=\n",
                            log));
    ASSERT_EQ(2u, list.items.size());
    EXPECT_EQ("eth0", list.items[0]->REAL_NAME.getValue());
    EXPECT_EQ("lan", list.items[0]->PSEUDO_NAME.getValue());
    EXPECT_EQ(1, list.items[0]->TYPE.getValue());
    EXPECT_EQ("eth1", list.items[1]->REAL_NAME.getValue());
    EXPECT_EQ(std::vector<std::string>{"MISSING 2|3|INTERFACE"}, log.reports);
}

TEST_F(SectionLoad, SectionThatNeverEndsFails) {
    RecordingLog log;
    LOG_t group;
    EXPECT_FALSE(loadSection(group, "FACILITY=6\nBACKUP_DEPTH=3", log));
    EXPECT_EQ(6u, group.FACILITY.getValue());
    EXPECT_EQ(3u, group.BACKUP_DEPTH.getValue());
}

TEST_F(SectionLoad, DeeplyNestedUnknownSectionsAreRefusedNotFollowed) {
    std::string body;
    for (int i = 0; i < 200000; ++i) body += "/X=";
    RecordingLog log;
    LOG_t group;
    EXPECT_FALSE(loadSection(group, body, log));
    EXPECT_FALSE(log.reports.empty());
}

TEST_F(SectionLoad, EnumOutsideItsTableSettlesOnTheDefaultWhenWritten) {
    EnumParam level(nullptr, "LOG_LEVEL", 1, LOG_LEVEL_VARIANTS);
    level.setValue(42);
    EXPECT_EQ(42, level.getValue());
    EXPECT_EQ("LOG_LEVEL=_LL_EVENTS\n", lineOf(level));
    EXPECT_EQ(1, level.getValue());
}
