// The small tools both sides of the management protocol share: zlib
// compression of the bodies that travel in LSP.Body pieces, the system
// identity header an agent sends, the client identity text the relay names
// an agent by, and copies of received data kept in the log directory.
#pragma once

#include <stddef.h>

#include <string>

#include "basekit/locks.h"
#include "ike/ike_types.h"

class IkeQuery;

// The most a received body may inflate to: a small body that claims more
// is refused instead of filling the agent's memory.
constexpr size_t PMP_TOOLS_MAX_UNCOMPRESSED = size_t(64) << 20;

// The longest first line of MACHINE_ID_FILE taken as the machine's
// identity; a longer one (or a file with no line feed within it) is no
// identity and gives "undefined".
constexpr size_t PMP_TOOLS_MAX_MACHINE_ID = 4096;

// The system identity header ("pmp-sysid=" and the identity) once formed
// from a lasting source (the machine-id file or a MAC address); empty until
// then and after a change of the UPDATE group. Guarded by g_pmp_sysid_lock,
// which is also held while the header is formed.
extern std::string g_pmp_sysid;
extern basekit::ObjectLevelLockable g_pmp_sysid_lock;

// The plain zlib stream (compress2 at the default level) of input into
// output. An empty input gives an empty output. False on a zlib failure,
// output then unchanged.
[[nodiscard]] bool pmp_tools_compress_data(const std::string& input, std::string& output);

// Inflates one whole zlib stream into output in one pass (bytes after the
// stream's end are ignored, as zlib's uncompress ignores them). False,
// output unchanged, for an empty input, a corrupt or truncated stream, or
// more than PMP_TOOLS_MAX_UNCOMPRESSED bytes of output.
[[nodiscard]] bool pmp_tools_uncompress_data(const std::string& input, std::string& output);

// Adds the JK.Header "pmp-sysid=<identity>" to the message the query forms.
// The identity is the first line of UPDATE MACHINE_ID_FILE (after
// MACHINE_ID_TYPE and ":" when that is set), or "MAC:" and the first
// non-loopback 6-byte link address when no file is named; "undefined" when
// the source gives nothing, and then formed again for the next message.
void pmp_tools_add_attr_sysid(IkeQuery& query);

// Replaces text with the client identity of an agent: "EAP@" or "PSK@" for
// those methods, then "KEYID:", "IP4:", "FQDN:", "EMAIL:" or "DN:" and the
// identity; "Unknown" for any other type or identity data that do not read
// as their type says (an IPv4 identity not 4 bytes long, a DN not DER).
void pmp_tools_form_jk_client_id(const IkeIdPtr& id, unsigned method, std::string& text);

// Writes data to "hmcresponse.dat" and the suffix (none when null) in the log
// directory, mode 0640 whatever the umask, never through a symbolic link.
// True when the whole data were written; empty data leave an empty file and
// give false.
[[nodiscard]] bool pmp_tools_save_received_data_to_file(const std::string& data, const char* suffix = nullptr);

// Whether an agent's cookie value may go to the management server: present
// and every byte an RFC 6265 cookie-octet, so that it can neither end the
// header nor add a cookie of its own.
[[nodiscard]] bool pmp_tools_cookie_is_sendable(const char* cookie, size_t length);

// Whether a management server's host is on this host's loopback network:
// "localhost" and the names below it (which the transports reach without
// the resolver), or a name all of whose addresses are loopback ones. A name
// that does not resolve is not.
[[nodiscard]] bool pmp_tools_host_is_loopback(const std::string& host);

// Start and stop: the apply callback joins and leaves the UPDATE group.
void pmp_tools_init();
void pmp_tools_fini();
// The UPDATE group's apply callback: after a change (before == false) the
// cached header is dropped, so the next one reads the changed parameters.
void pmp_tools_apply_lparams_(bool before);
