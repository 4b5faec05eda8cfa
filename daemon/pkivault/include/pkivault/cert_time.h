// The packed certificate time (cert_time64_t): year << 40 | month from 0 << 32 |
// day << 24 | hour << 16 | minute << 8 | second, compared as unsigned numbers.
#pragma once

#include <time.h>

#include "pkivault/cert_records.h"

// All ones when the year does not fit its 24 bits.
PKIVAULT_API cert_time64_t CertTimePack(unsigned year, unsigned month0, unsigned day, unsigned hour, unsigned minute,
                                        unsigned second);
// The UTC fields of a calendar time; all ones when they cannot be split.
PKIVAULT_API cert_time64_t CertTimeFromTime(time_t t);
PKIVAULT_API cert_time64_t CertTimeNow();
