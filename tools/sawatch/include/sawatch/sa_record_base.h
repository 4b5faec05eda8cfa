// What the IKE SA and IPsec SA bundle records share: the record header every
// area record begins with, and the one rule for showing a peer's identity.
#pragma once

#include <stdint.h>

#include <string>

#include "sawatch/monitor_requests.h"

namespace MON {

// A peer identity as the monitor shows it. A peer may send its identity
// before it is authenticated, so the C0 bytes (TAB and LF included, which
// keeps the line view one line per SA), DEL and the UTF-8 forms of U+0080 to
// U+009F become "\xNN" (the code point): no escape sequence reaches the
// administrator's terminal. Every other byte is kept.
void AssignShownPeerText(const std::string& raw, std::string& shown);

}  // namespace MON
