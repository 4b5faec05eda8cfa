// The event-log messages the policy writes (catalogue rows of the LP and
// LPCFG tags).
#pragma once

#include "journal/log_catalogue.h"

namespace lp_msg {
// The parser's diagnostics.
constexpr log_msg_id ENCODING = 387;
constexpr log_msg_id SECTION_TYPE_EXPECTED = 388;
constexpr log_msg_id SECTION_NAME_EXPECTED = 389;
constexpr log_msg_id SECTION_OPEN_EXPECTED = 390;
constexpr log_msg_id SECTION_CLOSE_EXPECTED = 391;
constexpr log_msg_id FIELD_EXPECTED = 392;
constexpr log_msg_id FIELD_REQUIRED = 393;
constexpr log_msg_id SECTION_EXISTS = 394;
constexpr log_msg_id SECTION_NOT_FOUND = 395;
constexpr log_msg_id SECTION_WRONG_TYPE = 396;
constexpr log_msg_id ASSIGN_EXPECTED = 398;
constexpr log_msg_id ONE_VALUE = 399;
constexpr log_msg_id CHAIN_EXPECTED = 400;
constexpr log_msg_id ENUM_EXPECTED = 401;
constexpr log_msg_id ENUM_DEPRECATED = 402;
constexpr log_msg_id ENUM_UNKNOWN = 403;
constexpr log_msg_id RVALUE_EXPECTED = 404;
constexpr log_msg_id EXTREF_EXPECTED = 405;
constexpr log_msg_id FW_NAME_EXPECTED = 406;
constexpr log_msg_id FW_ARGS_EXPECTED = 407;
constexpr log_msg_id PORT_EXPECTED = 408;
constexpr log_msg_id ADDR_EXPECTED = 409;
constexpr log_msg_id STRING_EXPECTED = 410;
constexpr log_msg_id HEX_EXPECTED = 411;
constexpr log_msg_id HEX16_EXPECTED = 412;
constexpr log_msg_id HEX20_EXPECTED = 413;
constexpr log_msg_id RANGE_EXPECTED = 414;
constexpr log_msg_id TIME_EXPECTED = 415;
constexpr log_msg_id TIME_RANGE_EXPECTED = 416;
constexpr log_msg_id DATE_EXPECTED = 417;
constexpr log_msg_id DATE_RANGE_EXPECTED = 418;
constexpr log_msg_id BOOL_EXPECTED = 419;
constexpr log_msg_id FIELD_UNKNOWN = 420;
constexpr log_msg_id REQUIRED_FIELD = 421;
constexpr log_msg_id REQUIRED_FIELDS = 422;
constexpr log_msg_id NONE_REFUSED = 423;
constexpr log_msg_id CHAIN_WRONG = 424;
constexpr log_msg_id BUNDLE_WRONG = 425;
constexpr log_msg_id DN_WRONG = 426;
constexpr log_msg_id DN_REVERSED = 427;
constexpr log_msg_id HEADER_FIRST = 428;
constexpr log_msg_id SECTION_UNUSED = 429;
constexpr log_msg_id FILTERS_INACTIVE = 430;
constexpr log_msg_id RELOAD_SCHEDULED = 431;
constexpr log_msg_id POOL_MALFORMED = 435;
constexpr log_msg_id PROTOCOL_ZERO = 433;
// Algorithms.
constexpr log_msg_id ALGS_UNDEFINED = 544;         // at activation
constexpr log_msg_id PMP_ALGS_UNDEFINED = 545;     // management rules built
constexpr log_msg_id RELOAD_ALGS_UNDEFINED = 546;  // after a plug-in change
constexpr log_msg_id RELOAD_PMP_ALGS_UNDEFINED = 547;
constexpr log_msg_id RELOAD_ALGS_DEFINED = 548;
constexpr log_msg_id RELOAD_PMP_ALGS_DEFINED = 549;
}  // namespace lp_msg
