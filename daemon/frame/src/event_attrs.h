// Typed attributes the frame's events carry beside strings and 32-bit ints.
#pragma once

#include <stdint.h>

#include "journal/log_message.h"

inline TLogMessage& addU32(TLogMessage& message, uint32_t value) {
    return message.append_attr(elog::message_t::attr_t::u32, &value, sizeof value);
}
