// The SA database's notices and the composite texts that fill them.
#pragma once

#include <stdint.h>

#include <string>

#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "sadb/sadb_storage.h"

namespace LPSADB {

const char* mode_name(uint8_t mode);
const char* delete_reason_name(uint32_t reason);
// The reason of a deletion notice: its name, and in brackets what ended
// the IKE SA when that is known ("DeleteIkeSa (Peer reported fatal error)").
std::string delete_reason_text(uint32_t reason, const std::string& detail);
// An SPI field as upper-case hex of its stored bytes: 8 digits, or for a
// CPI 4 digits of the field's low 16 bits.
std::string spi_text(uint8_t protocol, uint32_t spi);

// Bundle-created notice (375) and its attributes.
std::string bundle_selector_text(const sa_bundle_t& bundle);
std::string bundle_mode_text(const sa_bundle_t& bundle);
std::string pair_info_text(const sa_pair_t& pair);
void lp_sadb_log_sa_bundle_insert_(const sa_bundle_t& bundle, const TLogIdent& ident);

// Pair-deleted notice (378) and its counter attributes.
std::string pair_packets_text(const sa_pair_t& pair);
std::string pair_errors_text(const sa_pair_t& pair);
void lp_sadb_log_sa_pair_delete_(const sa_pair_t& pair, uint32_t reason, const std::string& detail,
                                 const TLogIdent& ident);

// Bundle-deleted notice (379).
std::string bundle_pairs_text(const sa_bundle_t& bundle);
void lp_sadb_log_sa_bundle_delete_(const sa_bundle_t& bundle, const TLogIdent& ident);

// A one-string detail text (364).
void log_info(const std::string& text, const TLogIdent& ident);

}  // namespace LPSADB
