// What the IKE SA and IPsec SA bundle records share: the record header every
// area record begins with, and the one rule for showing a peer's identity.
#pragma once

#include <stdint.h>

#include <string>

#include "cmdlink/stream.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/monitor_requests.h"

namespace MON {

// A peer identity as the monitor shows it. A peer may send its identity
// before it is authenticated, so the C0 bytes (TAB and LF included, which
// keeps the line view one line per SA), DEL and the UTF-8 forms of U+0080 to
// U+009F become "\xNN" (the code point): no escape sequence reaches the
// administrator's terminal. Every other byte is kept.
void AssignShownPeerText(const std::string& raw, std::string& shown);

namespace sa_detail {

inline const char* en_ru(const char* en, const char* ru) { return LC::getstr_EN_RU(en, ru); }

// A fixed block is read only when all of it is there: a cut block leaves
// its members as they were.
inline void requireBytes(CommandStreamIn& in, uint64_t n) {
    if (in.remaining() < n) throw CommandStreamError();
}

// "%llu / %llu", the form of the records' sent/received pairs.
std::string pairText(unsigned long long a, unsigned long long b);

}  // namespace sa_detail
}  // namespace MON
