// What the service gives the structured messages from the local parameters,
// and what the queue asks of the log limits.
#pragma once

namespace elog {
// Reads VERBOSE_MODE_ON (under its own lock); none: off.
void set_verbose_probe(bool (*probe)());
// True, and the line counted, when a HeldBackLines lives on this thread.
bool hold_back_line();
}  // namespace elog
