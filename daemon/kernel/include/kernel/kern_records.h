// Records the daemon writes for the packet module and reads from it, written
// field by field by serialisers (host byte order, packed), and the text form
// of the selectors they carry.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "pktcore/mod_serial.h"

// An address-and-key range: the key holds the protocol in bits 24-31, then
// the ICMP type (16-23) and identifier (0-15) or code (8-15), or the port (0-15).
struct kern_sel_range_t {
    uint32_t addr_from, key_from, addr_to, key_to;
};
// A selector block in memory: split peer ranges first, then the local ones.
struct kern_sel_block_t {
    uint32_t split;
    uint32_t count;
    const kern_sel_range_t* ranges;
};
// A pair selector of a dynamic filter: peer range, then local range.
struct kern_kpair_sel_t {
    kern_sel_range_t peer, local;
};

// A static filter as the filter database describes it to the module.
struct kern_sfilter_t {
    uint32_t cookie[2];
    uint32_t flags;  // 0x02: firewall procedures follow
    uint8_t action;
    uint8_t log_level;
    kern_sel_block_t sel;
    uint16_t iface_count;
    const uint16_t* ifaces;
    const char* name;
    uint32_t name_len;
    // The procedure texts ("name<args>"), iterated in order.
    uint32_t proc_count;
    const char* const* procs;
};
enum : uint32_t { SFILT_HAS_PROCS = 0x02 };

struct kern_bundle_t {
    uint32_t sa_count;  // 0 for a drop bundle
    const uint32_t* out_sa;
    const uint32_t* in_sa;
    kern_sel_block_t sel;
    uint32_t flags;  // bit 0: drop bundle
};
enum : uint32_t { BUNDLE_DROP = 0x01 };

// One entry of the interface table; its position is the interface number.
struct niid_k_t {
    uint32_t addr_count;
    const uint32_t* addr_list;  // network order
    const char* phys_name;
    uint8_t flags;
};

struct kern_eth_filter_t {
    uint32_t cookie[2];
    uint8_t match[16];
    uint16_t eth_half1, eth_half2;
    uint8_t eth_byte0;
    uint32_t eth_word1, eth_word2;  // network order
    uint8_t eth_byte1, eth_byte2, eth_byte3;
    const char* name;
    uint32_t name_len;
};
enum : uint32_t { ETH_FILTER_MAX_NAME = 1024 };

// An SA context with its protocol part (proto 50 ESP, 51 AH, 108 IPcomp).
// The SPI and the addresses are in network byte order, as they stand in the
// packet (the module copies them into the headers it writes); the selector
// ranges are plain numbers.
struct kern_sa_context_t {
    uint32_t flags;  // bits 0-1: 0 inbound, 1 outbound
    uint8_t proto;
    uint8_t tos;
    uint32_t log_level;
    uint32_t sa_idx;
    uint32_t spi;
    const kern_sel_block_t* selector;  // inbound only
    const char* rule_text;
    uint32_t local_addr, ikecfg_addr, dpd_idle;
    uint64_t ike_saref;
    uint64_t dpd_saref;
    uint32_t orig_local_addr, orig_remote_addr;
    uint16_t local_port, remote_port;
    uint32_t remote_addr;
    uint32_t soft_time, hard_time;
    uint64_t soft_bytes, hard_bytes;
    // ESP and AH
    uint16_t block_len, iv_len, icv_len;
    uint64_t cipher_handle, auth_handle;
    uint32_t replay_window;
    // IPcomp
    uint64_t comp_handle;
};
enum : uint32_t { SA_CONTEXT_MAX = 8300 };

typedef bool (*mrv_context_writer_fn)(uint8_t** cursor, serializer_ctx_t* ser, const kern_sa_context_t* context);
struct mrv_pmodule_t {
    const char* name;
    uint32_t proto;
    mrv_context_writer_fn write;
};
extern const mrv_pmodule_t _mrv_pmodule_tab[3];  // AH, ESP, IPcomp
const mrv_pmodule_t* mrv_pmodule_by_proto(uint8_t proto);

// A dynamic filter the module created (read from its event, 91 bytes).
struct kern_dfilter_info_t {
    uint32_t flags;
    uint8_t action;
    uint8_t log_level;
    uint32_t ttl;
    uint8_t parent_is_static;
    uint32_t handle[2];
    uint32_t parent[2];
    kern_kpair_sel_t sel1, sel2;
};
enum : uint32_t { DFILTER_INFO_SIZE = 91 };

// Writers: true when everything fitted; false at the first field that did not.
[[nodiscard]] bool export_sel_block_wire(uint8_t** cursor, serializer_ctx_t* ser, const kern_sel_block_t* block);
[[nodiscard]] bool export_sfilter_info(uint8_t** cursor, serializer_ctx_t* ser, const kern_sfilter_t* filter);
[[nodiscard]] bool _export_sfilter(uint8_t** cursor, serializer_ctx_t* ser, const kern_sfilter_t* filter, uint8_t kind);
[[nodiscard]] bool export_bundle(uint8_t** cursor, serializer_ctx_t* ser, const kern_bundle_t* bundle);
[[nodiscard]] bool export_niid_k_array(uint8_t** cursor, serializer_ctx_t* ser, const niid_k_t* entries,
                                       uint32_t count);
[[nodiscard]] bool export_eth_filter(uint8_t** cursor, serializer_ctx_t* ser, const kern_eth_filter_t* filter);
[[nodiscard]] bool export_fields_context_t(uint8_t** cursor, serializer_ctx_t* ser, const kern_sa_context_t* context);
[[nodiscard]] bool ah_export_callback(uint8_t** cursor, serializer_ctx_t* ser, const kern_sa_context_t* context);
[[nodiscard]] bool esp_export_callback(uint8_t** cursor, serializer_ctx_t* ser, const kern_sa_context_t* context);
[[nodiscard]] bool pcp_export_callback(uint8_t** cursor, serializer_ctx_t* ser, const kern_sa_context_t* context);
// The whole SA-context record: protocol byte, direction byte, the protocol's writer.
[[nodiscard]] bool export_sa_context(uint8_t** cursor, serializer_ctx_t* ser, const kern_sa_context_t* context);

// Copies length bytes when that many remain; false leaves the cursor.
[[nodiscard]] bool import_memory(const uint8_t** cursor, const uint8_t* end, void* destination, size_t length);
// All 91 bytes read and action 1-5, log level 0-3.
[[nodiscard]] bool import_dfilter_info(const uint8_t** cursor, const uint8_t* end, kern_dfilter_info_t* record);

// Selector texts; none writes the terminating NUL.
int _print_sel_range(const kern_sel_range_t* range, char* buffer);
char* _print_sel_ranges(const kern_sel_range_t* first, const kern_sel_range_t* last, char* buffer, char* end);
// "(" A arrow B ")": mode 1 "->", -1 "<-", 0 "<->".
char* _print_krange_sel(const kern_sel_range_t* a, uint32_t count_a, const kern_sel_range_t* b, uint32_t count_b,
                        int mode, char* buffer, char* end);
int _print_kpair_sel(const kern_kpair_sel_t* pair, int mode, char* buffer);
// A selector block: its local ranges, then its peer ranges.
char* print_sel_block(const kern_sel_block_t* block, int mode, char* buffer, char* end);
// The name of an IP protocol: this system's own for the IPsec-related ones,
// else the system protocol database's (cut to 15 characters, written to
// system_name, room for 16), else none.
const char* kern_protocol_name(uint32_t proto, char* system_name);
// Room _print_sel_range may need for one range.
enum : size_t { SEL_RANGE_TEXT_MAX = 80 };
