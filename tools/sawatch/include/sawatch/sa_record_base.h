// What the IKE SA and IPsec SA bundle records share: the record header every
// area record begins with, and the one rule for showing a peer's identity.
#pragma once

#include <stdint.h>

#include <string>

namespace MON {

// valid, missing, updates, id: the header of every area record.
template <class Id>
struct record_header_t {
    typedef Id id_type;
    uint8_t valid = 1;
    uint8_t missing = 0;
    uint32_t updates = 0;
    Id id{};

    // A decoder's last step: a wrap to 0 becomes 1.
    uint32_t countDecode() {
        if (++updates == 0) updates = 1;
        return updates;
    }
};

// A peer identity as the monitor shows it. A peer may send its identity
// before it is authenticated, so the C0 bytes (TAB and LF included, which
// keeps the line view one line per SA), DEL and the UTF-8 forms of U+0080 to
// U+009F become "\xNN" (the code point): no escape sequence reaches the
// administrator's terminal. Every other byte is kept.
void AssignShownPeerText(const std::string& raw, std::string& shown);

}  // namespace MON
