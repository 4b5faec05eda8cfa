// The active security policy: one policy object guarded by one process-wide
// reader/writer lock, its accessors and the entry points that replace and
// clear it.
//
// Readers take LPCFG_read_lock and reach the active policy through the
// accessors below or the id lookups; what they get is valid only while the
// lock is held, so whatever must outlive it (names, ids) is copied out. The
// write lock is taken only by swap, clear, the algorithm reload and the
// management-protocol rule changes. A thread holding the read lock may take
// it again, but never asks for the write lock.
#pragma once

#include <stdint.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "basekit/locks.h"
#include "journal/log_message.h"
#include "policy/lp_cfg_algs.h"
#include "policy/lp_cfg_ids.h"
#include "policy/lp_cfg_index.h"
#include "policy/lp_cfg_types.h"
#include "reactor.h"

namespace cfg {
class reader_t;
}

namespace LPCFG {

// The read interface of a parsed policy, through which policy activation
// looks at a new policy before it swaps it in.
class vlsp_t {
public:
    virtual ~vlsp_t() = default;
    // Destroys and frees the object.
    virtual void release() = 0;
    virtual const header_t& header() const = 0;
    virtual const std::vector<rule_isakmp_t*>& isakmp_rules() const = 0;
    virtual const std::vector<rule_ipsec_t*>& ipsec_rules() const = 0;
    virtual const std::vector<cfg_filter_t*>& filters() const = 0;
    // The header's "smc" ISAKMP rules.
    virtual const std::vector<rule_isakmp_t*>& smc_rules() const = 0;
    virtual const std::vector<std::string>& interfaces() const = 0;
    // Lookups in this object's stores; no management-protocol mapping.
    virtual rule_isakmp_t* rule_isakmp_by_id(const IKE_RULE_ID& id) const = 0;
    virtual rule_ipsec_t* rule_ipsec_by_id(const IPSEC_RULE_ID& id) const = 0;
    virtual cfg_filter_t* filter_by_id(const FILTER_ID& id) const = 0;
    // The next time (seconds since the epoch) the schedules change which
    // filters are active; 0 none.
    virtual int32_t changetime() const = 0;
    virtual const std::vector<eth_filter_t*>& eth_filters() const = 0;
};

// A policy object: the active one, or one just parsed.
class lsp_t : public vlsp_t {
public:
    lsp_t() = default;
    ~lsp_t() override = default;
    lsp_t(const lsp_t&) = delete;
    lsp_t& operator=(const lsp_t&) = delete;

    void release() override { delete this; }
    const header_t& header() const override { return header_; }
    const std::vector<rule_isakmp_t*>& isakmp_rules() const override { return isakmp_.objects; }
    const std::vector<rule_ipsec_t*>& ipsec_rules() const override { return ipsec_.objects; }
    const std::vector<cfg_filter_t*>& filters() const override { return filters_.objects; }
    const std::vector<rule_isakmp_t*>& smc_rules() const override { return header_.smc; }
    const std::vector<std::string>& interfaces() const override { return interfaces_; }
    rule_isakmp_t* rule_isakmp_by_id(const IKE_RULE_ID& id) const override { return isakmp_.find(id); }
    rule_ipsec_t* rule_ipsec_by_id(const IPSEC_RULE_ID& id) const override { return ipsec_.find(id); }
    cfg_filter_t* filter_by_id(const FILTER_ID& id) const override { return filters_.find(id); }
    int32_t changetime() const override { return changetime_; }
    const std::vector<eth_filter_t*>& eth_filters() const override { return eth_filters_.objects; }

    // Empties the policy: indexes, filters, IPsec and ISAKMP rules (their
    // numbering goes on), the header's values and the interface names. The
    // algorithms stay until the next activation replaces them.
    void clear();

    // After the text has been read (the top level calls them on the new
    // policy): the identity and parameter-set indexes of the ISAKMP rules,
    // and the IKE configuration filters of the address pools. The second
    // ends the parse with cfg::parse_error_t when the pools conflict.
    bool post_process_isakmp_rules(cfg::reader_t& reader);
    bool post_process_ikecfg_pools(cfg::reader_t& reader);

    // The members, in the order they are built and (reversed) destroyed.
    IsakmpRulesStorage isakmp_;
    IPsecRulesStorage ipsec_;
    FiltersStorage filters_;
    AlgsStorage_t algs_;
    std::vector<std::string> interfaces_;
    header_t header_;
    ike_id_Storage_t ike_ids_;
    ike_params_Storage_t ike_params_;
    // Filters their schedules leave inactive now; reported and freed before the parse ends.
    std::vector<std::unique_ptr<cfg_filter_t>> inactive_filters_;
    int32_t changetime_ = 0;
    EthFiltersStorage eth_filters_;
};

}  // namespace LPCFG

// The policy lock; reader-preferring (the platform default), because a
// reader may take it again while a writer waits.
extern basekit::ReadWriteLockable g_lp_cfg_storage_rw_lock;

class LPCFG_read_lock : public basekit::ReadWriteLockable::ReadLock {
public:
    LPCFG_read_lock() : ReadLock(g_lp_cfg_storage_rw_lock) {}
};

class LPCFG_write_lock : public basekit::ReadWriteLockable::WriteLock {
public:
    LPCFG_write_lock() : WriteLock(g_lp_cfg_storage_rw_lock) {}
};

// Accessors of the active policy. They take no lock: the caller holds an
// LPCFG_read_lock (or the write lock) for as long as it uses the result.
AlgsStorage_t* lp_cfg_get_algs_Storage();
ike_params_Storage_t* lp_cfg_get_ike_params_Storage();
ike_id_Storage_t* lp_cfg_get_ike_id_Storage();
const std::vector<LPCFG::rule_isakmp_t*>& lp_cfg_get_isakmp_rules();
const std::vector<LPCFG::rule_ipsec_t*>& lp_cfg_get_ipsec_rules();
const std::vector<LPCFG::cfg_filter_t*>& lp_cfg_get_filters();
const std::vector<LPCFG::rule_isakmp_t*>& lp_cfg_get_smc_rules();
// The id lookups; IKE_RULE_ID_PMP and IPSEC_RULE_ID_PMP give the
// management-protocol rules.
LPCFG::rule_isakmp_t* lp_cfg_get_rule_isakmp_by_id(const IKE_RULE_ID& id);
LPCFG::rule_ipsec_t* lp_cfg_get_rule_ipsec_by_id(const IPSEC_RULE_ID& id);
LPCFG::cfg_filter_t* lp_cfg_get_filter_by_id(const FILTER_ID& id);
// Index of the policy interface that owns the address, or 0xFFFFFFFF.
uint32_t lp_cfg_get_interface_by_addr(uint32_t address);
// The policy interface name at the index: "any" when the policy names none,
// "???" for an index beyond the list.
const char* lp_cfg_get_interface_name(unsigned index);

// A new, empty policy whose stores continue the numbering of the active
// policy (taken under the read lock); the caller owns it.
LPCFG::lsp_t* lp_cfg_lsp_create();
// Makes a fresh policy continue the active policy's ISAKMP rule, IPsec rule
// and filter numbering; its Ethernet filters start at 1. Caller holds the read lock.
void lp_cfg_snapshot(LPCFG::lsp_t* policy);
// Moves the parsed policy's content into the active policy and the active
// content into it; caller holds the write lock. The text is not used.
void lp_cfg_lsp_swap_and_clear(LPCFG::lsp_t* policy, const TLogIdent* ident, const char* text);

// LPCFG::parse with the time its schedule tests use.
LPCFG::lsp_t* lp_cfg_parse_at(const char* text, size_t size, std::string* diagnostics, time_t now);

// Hooks of the policy stage; nothing to do yet.
void lp_cfg_storage_init();
void lp_cfg_storage_finit();

namespace LPCFG {

// The title of the active policy.
void getLspTitle(std::string& title);
// A copy of the active header (its ISAKMP rule lists as pointer lists).
void getHeader(header_t& header);
// A copy of the active policy's interface names.
void get_used_interfaces(std::vector<std::string>& names);
// Clears the address server's leases (without the policy lock), then the
// active policy. The mode (the engine's IkeClearMode) is not used.
void clearall(int mode);
// Activates a parsed policy: swaps it in under the write lock, then releases
// the object (which then holds the previous content). The text is not used.
void swap(vlsp_t* policy, const TLogIdent* ident, const char* text);
// After a crypto plug-in change: resolves the active policy's and the
// management rules' algorithms again (messages 546/548, 547/549). Runs as an
// event-manager callback; the record is not read.
void cp_reload_event_handler(const _em_dest_t* event);
// The policy stage of the daemon: seeds the pseudo-random generator (the
// random tunnel order of IPsec rules) and starts the storage; finit clears
// the active policy.
void init();
void finit();
// Reads a policy text file whole; false when it cannot be opened or read,
// and for an empty file. The identity is not used.
[[nodiscard]] bool read(const char* path, const TLogIdent* ident, std::string& text);
// Parses a policy text into a new policy whose ids continue the active
// policy's, or none when the text is not a valid policy; the diagnostics text
// (when given) receives every warning and the error. A second caller waits
// for a running parse. The identity is not used.
lsp_t* parse(const std::string& text, const TLogIdent* ident, std::string* diagnostics);

// Upper-cases the letters a to f, in place; every other byte stays.
void lp_cfg_hex_normalize_(std::string& text);

// Appends the policy name of the algorithm the id denotes (the active
// policy's entries, then the management rules'); nothing when neither has it.
void getAlgName(uint32_t id, alg_type_t type, alg_level_t level, std::string& name);

}  // namespace LPCFG
