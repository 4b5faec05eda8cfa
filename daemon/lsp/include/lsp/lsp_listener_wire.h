// The payloads of module 5 that carry fields, decoded without side effects:
// false for a payload too short for its fields or holding values the
// settings refuse. Bytes after the last field are ignored.
#pragma once

#include <string>

#include "lsp/lsp_records.h"

// Command 4: the 13 settings fields, with the PMP timeout at least 1, the
// default driver policy mode 0 to 2 and both log levels 0 to 3.
[[nodiscard]] bool lsp_listener_decode_settings(const std::string& in, LSPcmd::LSPsettings_t& settings);
// Commands 5, 6 and 7: the reason, then (command 7 only, `withText`) a
// policy text when bytes remain.
[[nodiscard]] bool lsp_listener_decode_activation(const std::string& in, bool withText, std::string& reason,
                                                  std::string& text);
