// The maker's private enterprise number: the traps' identifiers and the SNMP
// extension's objects lie under 1.3.6.1.4.1 and this number. A header of its
// own, so that the extension takes it without the rest of the event log.
#pragma once

namespace elog {
// The enterprise number of the traps' object identifiers.
constexpr unsigned SNMP_ENTERPRISE = 58762;
}  // namespace elog
