// IPv4 addresses, masks, ranges, subnets, IP protocol numbers and ports as
// text and back. One source for every program that shows or reads them, so
// that an address typed into one tool reads the same in the log of another.
//
// Addresses and masks are 32-bit numbers in host order (a.b.c.d is
// a<<24 | b<<16 | c<<8 | d). Nothing here allocates, throws or keeps state;
// writers NUL-terminate and never write past the size they are given.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace IPUtils {

// Buffer sizes that hold every text of the fixed-form writers.
enum : size_t { kIpTextSize = 16, kSubnetTextSize = 32, kRangeTextSize = 33 };

// The address of a dotted text ("a.b.c.d", each part 1-4 digits up to 255,
// nothing after); 0 for null, empty or malformed text (so 0.0.0.0 and a
// failure read alike).
uint32_t str2ip(const char* text);
// True for a non-empty text of digits and dots with at least one dot; the
// values of the parts are not checked.
bool is_dot_notation(const char* text);

// "%u.%u.%u.%u" into buffer (at least kIpTextSize bytes); returns buffer.
char* ip2str(uint32_t address, char* buffer);
// "/24" in prefix form, else the mask as an address; buffer of kIpTextSize.
char* mask2str(uint32_t mask, char* buffer, bool prefix);
// "a.b.c.d/len" or "a.b.c.d/m.m.m.m"; buffer of kSubnetTextSize.
char* subnet2str(uint32_t address, uint32_t mask, char* buffer, bool prefix);
// One address when from == to or to is 0, a subnet when the range is one,
// else "a.b.c.d..e.f.g.h"; buffer of kRangeTextSize.
char* iprange2str(uint32_t from, uint32_t to, char* buffer, bool prefix);

// True when from..to is exactly one subnet (from's bits all set in to, and
// the differing bits a low-order block).
bool range_is_subnet(uint32_t from, uint32_t to);
// The mask of the subnet from..to; false (mask untouched) when it is none.
[[nodiscard]] bool iprange2subnet(uint32_t from, uint32_t to, uint32_t& mask);
// The smallest subnet that holds both addresses.
void expand_to_subnet(uint32_t a, uint32_t b, uint32_t& network, uint32_t& mask);

// One protocol number (1-4 digits, up to 255); names are refused. The
// output is written on success only.
[[nodiscard]] bool str2protocol(const char* text, uint8_t& protocol);
// "N" or "N..M" with N <= M; `from` may be written before a failure is found.
[[nodiscard]] bool str2protocol_range(const char* text, uint8_t& from, uint8_t& to);
// "*" for 0, "50(esp)" and the like, else the number with the system's
// name of the protocol when it has one; cut to size (at least 1).
void protocol2str(uint8_t protocol, char* buffer, size_t size);

// One port (1-7 digits, up to 65535); written on success only.
[[nodiscard]] bool str2port(const char* text, uint16_t& port);
// "N" or "N..M" with N <= M; `from` may be written before a failure is found.
[[nodiscard]] bool str2port_range(const char* text, uint16_t& from, uint16_t& to);
// "*" for 0, else the host-order number with the system's service name for
// TCP (6), UDP (17) or any protocol; `port` is in network order. Cut to size.
void port2str(uint16_t port, char* buffer, size_t size, uint8_t protocol);

// "a.b.c.d", "a.b.c.d..e.f.g.h" (from <= to), "a.b.c.d/len" or
// "a.b.c.d/m.m.m.m" (contiguous mask, no host bits); false otherwise.
// `from` may be written before a failure is found in a ".." range.
[[nodiscard]] bool str2ip_range(const char* text, uint32_t& from, uint32_t& to);

// The peer of a connected IPv4 socket, address and port in host order;
// false when getpeername fails.
[[nodiscard]] bool get_address(int socket, uint32_t& address, uint16_t& port);

}  // namespace IPUtils
