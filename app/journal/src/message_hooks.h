// What the service gives the structured messages from the local parameters.
#pragma once

namespace elog {
// Reads VERBOSE_MODE_ON (under its own lock); none: off.
void set_verbose_probe(bool (*probe)());
}  // namespace elog
