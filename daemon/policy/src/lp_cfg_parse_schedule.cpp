// Schedules: the "schedule" section, its time and date forms, and the test of
// whether a schedule is in force at a local time, with its next change.
#include <limits.h>
#include <stdint.h>

#include <limits>

#include "policy/lp_cfg_parse.h"

using cfg::pos_t;
using cfg::rctx_t;
using cfg::word_t;
using LPCFG::schedule_t;

namespace {

const enum_row_t<schedule_t::day_t> kDays[] = {
    {nullptr, 0x7F, false},    {"SUNDAY", 0x01, true},   {"MONDAY", 0x02, true}, {"TUESDAY", 0x04, true},
    {"WEDNESDAY", 0x08, true}, {"THURSDAY", 0x10, true}, {"FRIDAY", 0x20, true}, {"SATURDAY", 0x40, true},
    {"SUN", 0x01, false},      {"MON", 0x02, false},     {"TUE", 0x04, false},   {"WED", 0x08, false},
    {"THU", 0x10, false},      {"FRI", 0x20, false},     {"SAT", 0x40, false},
};
const enum_map_t<schedule_t::day_t> kDaysMap = {kDays, sizeof kDays / sizeof kDays[0]};

// The seven day bits from Sunday, twice: a walk of up to a week from any weekday.
const schedule_t::day_t kWeek[14] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40,
                                     0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};

int compare_hhmm(int hours, int minutes, const schedule_t::hhmm_t& t) {
    if (hours != t.hours) return hours < t.hours ? -1 : 1;
    if (minutes != t.minutes) return minutes < t.minutes ? -1 : 1;
    return 0;
}

int compare_date(const schedule_t::yyyymmdd_t& a, const schedule_t::yyyymmdd_t& b) {
    if (a.year != b.year) return a.year < b.year ? -1 : 1;
    if (a.month != b.month) return a.month < b.month ? -1 : 1;
    if (a.day != b.day) return a.day < b.day ? -1 : 1;
    return 0;
}

schedule_t::yyyymmdd_t date_of(const struct tm& t) {
    return {static_cast<uint32_t>(static_cast<int64_t>(t.tm_year) + 1900), static_cast<uint8_t>(t.tm_mon + 1),
            static_cast<uint8_t>(t.tm_mday)};
}

// A change later than any time the calendar fields give: a date past them.
constexpr time_t kBeyond = std::numeric_limits<time_t>::max();

// The calendar fields count years from 1900 in an int. The last year they
// take here leaves room for the days and hours the test adds (up to two
// weeks), which may carry into the next year.
constexpr int64_t kLastYear = static_cast<int64_t>(INT_MAX) + 1900 - 1;

// 00:00 on the date (and `days` after it) as calendar fields; false when
// its year lies past what the fields hold.
bool midnight_of(const schedule_t::yyyymmdd_t& date, int days, struct tm& fields) {
    if (date.year > kLastYear) return false;
    fields = {};
    fields.tm_year = static_cast<int>(static_cast<int64_t>(date.year) - 1900);
    fields.tm_mon = date.month - 1;
    fields.tm_mday = date.day + days;
    return true;
}

// Local calendar fields to a time value, the fields normalised (their
// weekday too); days and hours beyond their range are carried over, the
// summer-time offset is the platform's. kBeyond when the platform cannot
// convert them.
time_t local_time(struct tm& fields) {
    fields.tm_isdst = -1;
    const time_t at = mktime(&fields);
    return at == static_cast<time_t>(-1) ? kBeyond : at;
}

}  // namespace

void ___lpcfg_auto_parse__enum_DAYS(rctx_t& ctx, schedule_t::day_t& day) {
    ___lpcfg_auto_parse__enum(ctx, kDaysMap, day);
}

bool ___lpcfg_auto_read_time(rctx_t& ctx, schedule_t::hhmm_t& time, bool range, bool optional) {
    const cfg::reader_t& r = ctx.reader;
    const log_msg_id failure =
        range ? LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_RANGE_FORMAT_HH : LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_FORMAT_HH_MM;
    const pos_t start = ctx.pos;
    uint8_t hours = 0, minutes = 0;
    if (!r.readUint<uint8_t>(&ctx.pos, true, &hours, 0, 23)) {
        if (!optional) lp_cfg_ctx_error(ctx, failure);
        ctx.pos = start;
        return false;
    }
    if (!r.skipChar(&ctx.pos, ':') || !r.readUint<uint8_t>(&ctx.pos, true, &minutes, 0, 59))
        lp_cfg_ctx_error(ctx, failure);
    time.hours = hours;
    time.minutes = minutes;
    return true;
}

bool ___lpcfg_auto_read_date(rctx_t& ctx, schedule_t::yyyymmdd_t& date, bool range, bool optional) {
    const cfg::reader_t& r = ctx.reader;
    const log_msg_id failure = range ? LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_RANGE_FORMAT_YYYY
                                     : LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_FORMAT_YYYY_MM;
    const pos_t start = ctx.pos;
    uint32_t year = 0;
    if (!r.readUint32(&ctx.pos, true, &year) || year < 2000) {
        if (!optional) lp_cfg_ctx_error(ctx, failure);
        ctx.pos = start;
        return false;
    }
    uint8_t month = 0, day = 0;
    if (!r.skipChar(&ctx.pos, '.') || !r.readUint<uint8_t>(&ctx.pos, true, &month, 1, 12) ||
        !r.skipChar(&ctx.pos, '.') || !r.readUint<uint8_t>(&ctx.pos, true, &day, 1, 31))
        lp_cfg_ctx_error(ctx, failure);
    date = {year, month, day};
    return true;
}

namespace {

// The schedule reader's state: the days named, which replace the default
// set once the section has been read.
struct schedule_state_t {
    schedule_t& schedule;
    bool days_given;
    schedule_t::day_t days;
};

void read_time_range(rctx_t& c, schedule_t& schedule) {
    schedule_t::hhmm_t start = {0, 0}, end = {24, 0};
    (void)___lpcfg_auto_read_time(c, start, true, true);  // optional: none keeps the default
    if (!c.reader.skipChar(&c.pos, '-')) lp_cfg_ctx_error(c, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_RANGE_FORMAT_HH);
    (void)___lpcfg_auto_read_time(c, end, true, true);  // optional: none keeps the default
    if (compare_hhmm(start.hours, start.minutes, end) > 0)
        lp_cfg_ctx_error(c, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_RANGE_FORMAT_HH);
    schedule.start = start;
    schedule.end = end;
}

void read_date_range(rctx_t& c, schedule_t& schedule) {
    schedule_t::yyyymmdd_t start = {0, 0, 0}, end = {0, 0, 0};
    const bool has_start = ___lpcfg_auto_read_date(c, start, true, true);
    if (!c.reader.skipChar(&c.pos, '-')) lp_cfg_ctx_error(c, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_RANGE_FORMAT_YYYY);
    const bool has_end = ___lpcfg_auto_read_date(c, end, true, true);
    if (has_start && has_end && compare_date(end, start) < 0)
        lp_cfg_ctx_error(c, LOG_MSG_LP_LOCAL_POLICY_PARSE_ERROR_RANGE_FORMAT_YYYY);
    schedule.start_date = start;
    schedule.end_date = end;
}

const lp_cfg_field_t<schedule_state_t> kScheduleFields[] = {
    {"days",
     [](rctx_t& ctx, schedule_state_t& s) {
         s.days_given = true;
         lp_cfg_read_values(ctx, false, [&](rctx_t& c) {
             schedule_t::day_t day = 0;
             ___lpcfg_auto_parse__enum_DAYS(c, day);
             s.days |= day;
         });
     }},
    {"start_time",
     [](rctx_t& ctx, schedule_state_t& s) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             (void)___lpcfg_auto_read_time(c, s.schedule.start, false, false);  // a bad time throws the parse error
         });
     }},
    {"end_time",
     [](rctx_t& ctx, schedule_state_t& s) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             (void)___lpcfg_auto_read_time(c, s.schedule.end, false, false);  // a bad time throws the parse error
         });
     }},
    {"start_date",
     [](rctx_t& ctx, schedule_state_t& s) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             // A bad date throws.
             (void)___lpcfg_auto_read_date(c, s.schedule.start_date, false, false);
         });
     }},
    {"end_date",
     [](rctx_t& ctx, schedule_state_t& s) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) {
             // A bad date throws.
             (void)___lpcfg_auto_read_date(c, s.schedule.end_date, false, false);
         });
     }},
    {"time",
     [](rctx_t& ctx, schedule_state_t& s) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { read_time_range(c, s.schedule); });
     }},
    {"date",
     [](rctx_t& ctx, schedule_state_t& s) {
         lp_cfg_read_values(ctx, true, [&](rctx_t& c) { read_date_range(c, s.schedule); });
     }},
};

}  // namespace

void ___lpcfg_auto_parse__schedule(rctx_t& ctx, schedule_t& schedule) {
    lp_cfg_check_type(ctx, "schedule");
    schedule_state_t state{schedule, false, 0};
    lp_cfg_read_fields(ctx, kScheduleFields, state);
    if (state.days_given) schedule.days = state.days;
}

bool lp_cfg_filter_check_schedule_(const schedule_t& schedule, const struct tm& now, time_t* change) {
    if (schedule.days == 0) return false;
    const schedule_t::yyyymmdd_t today = date_of(now);
    const bool has_end_date = schedule.end_date.year != 0;
    if (has_end_date && compare_date(today, schedule.end_date) > 0) return false;

    struct tm work = now;
    bool started = true;
    if (schedule.start_date.year != 0 && compare_date(today, schedule.start_date) < 0) {
        struct tm midnight;
        if (!midnight_of(schedule.start_date, 0, midnight) || local_time(midnight) == kBeyond) {
            // It starts past every date the calendar holds (and the change
            // time's field); one that ends before it starts never does.
            if (has_end_date && compare_date(schedule.start_date, schedule.end_date) > 0) return false;
            if (*change == 0) *change = kBeyond;  // any other is earlier
            return false;
        }
        work = midnight;
        started = false;
    }

    bool in_force = false;
    unsigned j = 0;
    int hours = schedule.start.hours, minutes = schedule.start.minutes;
    for (;; ++j) {
        if (j >= 14) return false;  // unreachable with a non-empty day set
        if (!(schedule.days & kWeek[(work.tm_wday + static_cast<int>(j)) % 7])) continue;
        if (j > 0) break;  // a later day: the change is its start
        const int at_start = compare_hhmm(work.tm_hour, work.tm_min, schedule.start);
        if (at_start < 0) break;  // before the start today
        if (!started) {
            // 00:00 on the start date with a start time of 00:00.
            hours = work.tm_hour;
            minutes = work.tm_min;
            break;
        }
        if (compare_hhmm(work.tm_hour, work.tm_min, schedule.end) < 0) {
            in_force = true;
            hours = schedule.end.hours;
            minutes = schedule.end.minutes;
            break;
        }
        // Past today's end: the next day in the set.
    }

    struct tm fields = work;
    fields.tm_mday += static_cast<int>(j);
    fields.tm_hour = hours;
    fields.tm_min = minutes;
    fields.tm_sec = 0;
    time_t at = local_time(fields);

    struct tm when = {};
    if (has_end_date && at != kBeyond && localtime_r(&at, &when) != nullptr &&
        compare_date(date_of(when), schedule.end_date) > 0) {
        if (!in_force) return false;
        struct tm after;
        at = midnight_of(schedule.end_date, 1, after) ? local_time(after) : kBeyond;
    }
    if (*change == 0 || at < *change) *change = at;
    return in_force;
}
