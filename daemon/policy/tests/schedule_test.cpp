// Schedules: the section and its value forms, and the in-force test with its
// change time, in UTC and in Europe/Berlin across the summer-time switches,
// with date(1) as the oracle of local times.
#include <gtest/gtest.h>
#include <stdint.h>
#include <time.h>

#include <limits>
#include <memory>
#include <string>

#include "kt/support.h"
#include "policy/lp_cfg_parse.h"
#include "policy_log.h"
#include "policy_parse_support.h"

using LPCFG::schedule_t;

namespace {

pt::parsed_t parse_schedule(const std::string& fields, schedule_t& s) {
    return pt::parse_value("schedule s ( " + fields + " )", "s", ___lpcfg_auto_parse__schedule, s);
}

// The process's time zone for the scope.
class Zone {
public:
    explicit Zone(const char* zone) : env_(new kt::ScopedEnv("TZ", zone)) { tzset(); }
    ~Zone() {
        env_.reset();
        tzset();
    }

private:
    std::unique_ptr<kt::ScopedEnv> env_;
};

// Seconds since the epoch of a local time "YYYY-MM-DD HH:MM" in the zone, by date(1).
time_t oracle(const char* zone, const std::string& local) {
    const kt::CommandResult r = kt::runWithEnv({std::string("TZ=") + zone}, {"date", "-d", local, "+%s"});
    EXPECT_EQ(r.status, 0) << local;
    return static_cast<time_t>(std::stoll(r.output));
}

struct tm local_tm(time_t t) {
    struct tm out = {};
    localtime_r(&t, &out);
    return out;
}

}  // namespace

TEST(Schedule, FieldsAndTheirForms) {
    struct {
        const char* fields;
        log_msg_id error;  // 0: accepted with the schedule below
        schedule_t::day_t days;
        schedule_t::hhmm_t start, end;
        schedule_t::yyyymmdd_t start_date, end_date;
    } cases[] = {
        {"", 0, 0x7F, {0, 0}, {24, 0}, {0, 0, 0}, {0, 0, 0}},
        {"days = MON, FRI days = SUN", 0, 0x23, {0, 0}, {24, 0}, {0, 0, 0}, {0, 0, 0}},
        {"days = SUNDAY", 0, 0x01, {0, 0}, {24, 0}, {0, 0, 0}, {0, 0, 0}},
        {"start_time = 8 : 05 end_time = 17:30", 0, 0x7F, {8, 5}, {17, 30}, {0, 0, 0}, {0, 0, 0}},
        {"time = 09:00-18:00", 0, 0x7F, {9, 0}, {18, 0}, {0, 0, 0}, {0, 0, 0}},
        {"time = 22:00-", 0, 0x7F, {22, 0}, {24, 0}, {0, 0, 0}, {0, 0, 0}},
        {"time = -06:00", 0, 0x7F, {0, 0}, {6, 0}, {0, 0, 0}, {0, 0, 0}},
        {"time = 10:00-10:00", 0, 0x7F, {10, 0}, {10, 0}, {0, 0, 0}, {0, 0, 0}},
        {"time = 09:00-18:00 start_time = 10:00", 0, 0x7F, {10, 0}, {18, 0}, {0, 0, 0}, {0, 0, 0}},
        {"start_time = 10:00 time = 11:00-12:00", 0, 0x7F, {11, 0}, {12, 0}, {0, 0, 0}, {0, 0, 0}},
        {"date = 2024.05.01-2024.05.31", 0, 0x7F, {0, 0}, {24, 0}, {2024, 5, 1}, {2024, 5, 31}},
        {"date = 2024.05.01-", 0, 0x7F, {0, 0}, {24, 0}, {2024, 5, 1}, {0, 0, 0}},
        {"date = -2024.05.31", 0, 0x7F, {0, 0}, {24, 0}, {0, 0, 0}, {2024, 5, 31}},
        {"start_date = 2021.02.31", 0, 0x7F, {0, 0}, {24, 0}, {2021, 2, 31}, {0, 0, 0}},  // not checked against the
                                                                                          // month
        {"time = 18:00-09:00", 416, 0, {}, {}, {}, {}},
        {"time = 10:00", 416, 0, {}, {}, {}, {}},
        {"time = 10:60-11:00", 416, 0, {}, {}, {}, {}},
        {"start_time = 25:00", 415, 0, {}, {}, {}, {}},
        {"end_time = 24:00", 415, 0, {}, {}, {}, {}},
        {"start_time = 10", 415, 0, {}, {}, {}, {}},
        {"date = 2024.05.01-2024.04.30", 418, 0, {}, {}, {}, {}},
        {"date = 2024.13.01-", 418, 0, {}, {}, {}, {}},
        {"start_date = 1999.12.31", 417, 0, {}, {}, {}, {}},
        {"end_date = 2024.01.32", 417, 0, {}, {}, {}, {}},
        {"days = monday", 403, 0, {}, {}, {}, {}},
        {"weeks = 1", 420, 0, {}, {}, {}, {}},
    };
    pt::PolicyLog log;
    for (const auto& c : cases) {
        schedule_t s;
        const pt::parsed_t p = parse_schedule(c.fields, s);
        log_msg_id error = 0;
        for (const pt::logged_t& l : log.take())
            if (l.severity == LOG_SEV_ERROR) error = l.id;
        EXPECT_EQ(error, c.error) << c.fields;
        EXPECT_EQ(p.ok, c.error == 0) << c.fields;
        if (c.error != 0) continue;
        EXPECT_EQ(s.days, c.days) << c.fields;
        EXPECT_EQ(s.start.hours * 100 + s.start.minutes, c.start.hours * 100 + c.start.minutes) << c.fields;
        EXPECT_EQ(s.end.hours * 100 + s.end.minutes, c.end.hours * 100 + c.end.minutes) << c.fields;
        EXPECT_EQ(s.start_date.year * 10000 + s.start_date.month * 100 + s.start_date.day,
                  c.start_date.year * 10000 + c.start_date.month * 100 + c.start_date.day)
            << c.fields;
        EXPECT_EQ(s.end_date.year * 10000 + s.end_date.month * 100 + s.end_date.day,
                  c.end_date.year * 10000 + c.end_date.month * 100 + c.end_date.day)
            << c.fields;
    }
    schedule_t other;
    const pt::parsed_t wrong = pt::parse_value("netobj s ( days = MON )", "s", ___lpcfg_auto_parse__schedule, other);
    EXPECT_NE(wrong.diagnostics.find("unexpected section type: netobj s"), std::string::npos)
        << "the type is checked before any field";
}

// In force at a local time, and the next change, in two zones; the expected
// change is the oracle's reading of a local time.
TEST(Schedule, InForceAndTheNextChange) {
    KT_REQUIRE_PROGRAM("date");
    struct {
        const char* fields;
        const char* now;  // local time tested
        bool in_force;
        const char* change;  // the local time of the change; "" none
    } cases[] = {
        // 2024-03-04 is a Monday, 2024-03-03 a Sunday.
        {"days = MON", "2024-03-04 10:00", true, "2024-03-05 00:00"},
        {"days = MON", "2024-03-03 10:00", false, "2024-03-04 00:00"},
        {"days = MON", "2024-03-05 10:00", false, "2024-03-11 00:00"},
        {"time = 09:00-18:00", "2024-03-04 18:00", false, "2024-03-05 09:00"},
        {"time = 09:00-18:00", "2024-03-04 17:59", true, "2024-03-04 18:00"},
        {"time = 09:00-18:00", "2024-03-04 08:59", false, "2024-03-04 09:00"},
        {"time = 22:00-", "2024-03-04 22:00", true, "2024-03-05 00:00"},
        {"time = 22:00-", "2024-03-04 21:59", false, "2024-03-04 22:00"},
        {"time = -06:00", "2024-03-04 00:00", true, "2024-03-04 06:00"},
        {"time = -06:00", "2024-03-04 06:00", false, "2024-03-05 00:00"},
        {"time = 10:00-10:00", "2024-03-04 10:00", false, "2024-03-05 10:00"},
        {"time = 10:00-10:00", "2024-03-04 09:00", false, "2024-03-04 10:00"},
        {"start_time = 18:00 end_time = 09:00", "2024-03-04 19:00", false, "2024-03-05 18:00"},
        // Date limits: over yesterday, ends today, starts next week.
        {"date = -2024.03.03", "2024-03-04 10:00", false, ""},
        {"date = -2024.03.04", "2024-03-04 10:00", true, "2024-03-05 00:00"},
        {"date = -2024.03.04 time = 08:00-12:00", "2024-03-04 13:00", false, ""},
        {"date = 2024.03.11- time = 08:00-", "2024-03-04 10:00", false, "2024-03-11 08:00"},
        {"date = 2024.03.11- days = WED", "2024-03-04 10:00", false, "2024-03-13 00:00"},
        {"date = 2024.03.11-", "2024-03-04 10:00", false, "2024-03-11 00:00"},
        {"days = MON days = TUE time = 23:00-", "2024-03-04 23:30", true, "2024-03-05 00:00"},
        // Across the summer-time switches of 2024 (31 March, 27 October).
        {"days = MON", "2024-03-30 12:00", false, "2024-04-01 00:00"},
        {"time = 01:00-04:00", "2024-03-31 01:30", true, "2024-03-31 04:00"},
        {"time = -06:00", "2024-03-31 05:00", true, "2024-03-31 06:00"},
        {"days = MON", "2024-10-26 12:00", false, "2024-10-28 00:00"},
        {"time = 04:00-", "2024-10-27 01:00", false, "2024-10-27 04:00"},
        {"date = -2024.10.27", "2024-10-27 12:00", true, "2024-10-28 00:00"},
    };
    for (const char* zone : {"UTC", "Europe/Berlin"}) {
        Zone scoped(zone);
        for (const auto& c : cases) {
            schedule_t s;
            ASSERT_TRUE(parse_schedule(c.fields, s).ok) << c.fields;
            const struct tm now = local_tm(oracle(zone, c.now));
            time_t change = 0;
            EXPECT_EQ(lp_cfg_filter_check_schedule_(s, now, &change), c.in_force)
                << zone << " " << c.fields << " at " << c.now;
            EXPECT_EQ(change, c.change[0] ? oracle(zone, c.change) : 0) << zone << " " << c.fields << " at " << c.now;
        }
    }
}

TEST(Schedule, TheEarliestChangeIsKept) {
    Zone scoped("UTC");
    const time_t monday_10 = 1709546400;  // 2024-03-04 10:00 UTC
    const struct tm now = local_tm(monday_10);
    schedule_t until_noon, until_evening, never;
    ASSERT_TRUE(parse_schedule("time = -12:00", until_noon).ok);
    ASSERT_TRUE(parse_schedule("time = -18:00", until_evening).ok);
    never.days = 0;
    time_t change = 0;
    EXPECT_TRUE(lp_cfg_filter_check_schedule_(until_evening, now, &change));
    EXPECT_EQ(change, monday_10 + 8 * 3600);
    EXPECT_TRUE(lp_cfg_filter_check_schedule_(until_noon, now, &change));
    EXPECT_EQ(change, monday_10 + 2 * 3600) << "an earlier change replaces the later";
    EXPECT_TRUE(lp_cfg_filter_check_schedule_(until_evening, now, &change));
    EXPECT_EQ(change, monday_10 + 2 * 3600) << "a later one does not";
    EXPECT_FALSE(lp_cfg_filter_check_schedule_(never, now, &change)) << "no days: never, no change";
    EXPECT_EQ(change, monday_10 + 2 * 3600);
}

// Start and end dates at the bounds of the calendar code: the years of the
// 32-bit change time's top (2038), of the calendar fields' int (2^31 - 1 and
// 2^31, 2^31 - 1 + 1900 and past it) and of the 32-bit year the parser takes.
// A date the fields cannot hold starts later than any time they give.
TEST(Schedule, YearsAtTheCalendarsBounds) {
    KT_REQUIRE_PROGRAM("date");
    Zone scoped("UTC");
    const struct tm now = local_tm(1709546400);  // 2024-03-04 10:00 UTC, a Monday
    constexpr time_t kBeyond = std::numeric_limits<time_t>::max();
    struct {
        const char* fields;
        bool in_force;
        const char* change;  // the oracle's local time; "" none, "beyond" past the calendar
    } cases[] = {
        {"start_date = 2037.12.31", false, "2037-12-31 00:00"},
        {"start_date = 2038.01.19 start_time = 03:14", false, "2038-01-19 03:14"},
        {"start_date = 2038.01.19 start_time = 03:15", false, "2038-01-19 03:15"},
        {"start_date = 2147483647.01.01", false, "2147483647-01-01 00:00"},
        {"start_date = 2147483648.01.01", false, "2147483648-01-01 00:00"},
        {"start_date = 2147483648.12.31 days = MON", false, "2147483649-01-04 00:00"},
        // The last year the fields take, a start carried into the next.
        {"start_date = 2147485546.12.31 days = MON", false, "2147485547-01-06 00:00"},
        {"start_date = 2147485547.01.01", false, "beyond"},
        {"start_date = 3000000000.01.01", false, "beyond"},
        {"date = 4294967295.12.31-", false, "beyond"},
        {"start_date = 4294967295.01.01 end_date = 4294967294.12.31", false, ""},
        {"start_date = 3000000000.01.01 end_date = 3000000000.01.01", false, "beyond"},
        {"end_date = 4294967295.12.31", true, "2024-03-05 00:00"},
        {"date = 2000.01.01-4294967295.12.31 time = 08:00-12:00", true, "2024-03-04 12:00"},
        {"date = 2000.01.01-2147485547.01.01 days = TUE", false, "2024-03-05 00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        schedule_t s;
        ASSERT_TRUE(parse_schedule(c.fields, s).ok);
        time_t change = 0;
        EXPECT_EQ(lp_cfg_filter_check_schedule_(s, now, &change), c.in_force);
        const std::string expected = c.change;
        EXPECT_EQ(change, expected.empty() ? 0 : expected == "beyond" ? kBeyond : oracle("UTC", expected));
    }
}

// The policy's 32-bit change time from a schedule's change: never at or
// before the parse's time (the policy would be activated again at once,
// over and over), the field's top for anything later than it holds, none
// when the field holds no time after now.
TEST(Schedule, TheChangeTimeFieldIsBetweenNowAndItsTop) {
    constexpr time_t kNow = 1709546400, kTop = INT32_MAX;
    constexpr time_t kBeyond = std::numeric_limits<time_t>::max();
    const struct {
        time_t change, now;
        int32_t field;
    } cases[] = {
        {kNow + 3600, kNow, static_cast<int32_t>(kNow + 3600)},
        {kNow + 1, kNow, static_cast<int32_t>(kNow + 1)},
        {kNow, kNow, static_cast<int32_t>(kNow + 1)},
        {kNow - 86400, kNow, static_cast<int32_t>(kNow + 1)},
        {-587144960, kNow, static_cast<int32_t>(kNow + 1)},
        {std::numeric_limits<time_t>::min(), kNow, static_cast<int32_t>(kNow + 1)},
        {kTop - 1, kNow, INT32_MAX - 1},
        {kTop, kNow, INT32_MAX},
        {kTop + 1, kNow, INT32_MAX},
        {kBeyond, kNow, INT32_MAX},
        {kNow, kTop - 1, INT32_MAX},
        {kBeyond, kTop - 1, INT32_MAX},
        {kBeyond, kTop, 0},
        {kTop + 10, kTop + 5, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lp_cfg_changetime_of(c.change, c.now), c.field) << c.change << " at " << c.now;
}
