// The event-log messages the policy writes (catalogue rows of the LP and
// LPCFG tags).
#pragma once

#include "journal/log_catalogue.h"

namespace lp_msg {
constexpr log_msg_id ALGS_UNDEFINED = 544;         // at activation
constexpr log_msg_id PMP_ALGS_UNDEFINED = 545;     // management rules built
constexpr log_msg_id RELOAD_ALGS_UNDEFINED = 546;  // after a plug-in change
constexpr log_msg_id RELOAD_PMP_ALGS_UNDEFINED = 547;
constexpr log_msg_id RELOAD_ALGS_DEFINED = 548;
constexpr log_msg_id RELOAD_PMP_ALGS_DEFINED = 549;
}  // namespace lp_msg
