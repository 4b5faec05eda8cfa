// The address server's leases across the cluster (the listener messages 1
// to 3, sent by the node that changes a lease and applied by every node
// that receives them) and across policy changes (the rebind checks).
#include "ikecfg/lp_cfg_ikecfg_server_ha.h"

#include <arpa/inet.h>
#include <string.h>

#include "clustersync/clustersync.h"
#include "clustersync/hamulticast.h"
#include "hexcodec.h"
#include "ip4text.h"
#include "ike/ike_log.h"
#include "ike/ike_neighbours.h"
#include "journal/log_ids.h"
#include "policy/lp_cfg.h"
#include "policy/lp_cfg_queries.h"
#include "reactor.h"
#include "settingstore/server.h"

namespace {

// ---- texts ----

bool verbose() { return LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue(); }
std::string hex_idref(uint64_t idref) { return hexcodec::encode(&idref, sizeof idref); }
std::string dotted(uint32_t address) { return ip4text::format(address); }
std::string range_text(const LPCFG::IPRange_t& range) { return dotted(range.first) + ".." + dotted(range.last); }

void trace(const TLogIdent& ident, const std::string& text) {
    if (verbose()) TLogMessage(LOG_MSG_LP_CFG_INFO_1ARG, ident).addStr("[IKECFG_SERVER] " + text);
}

bool in_range(uint32_t address, const LPCFG::IPRange_t& range) {
    return address >= range.first && address <= range.last;
}

ikecfg_params_t* find_lease(uint64_t idref) {
    auto it = g_ikecfg_preffered_params.find(idref);
    return it == g_ikecfg_preffered_params.end() ? nullptr : it->second.get();
}

// Removes the address entry only when it is the lease's: another lease may
// hold that address now, and stripping its entry would let the address go
// out twice.
void forget_address(const ikecfg_params_t& lease, uint32_t address) {
    auto it = g_ikecfg_pickout_addrs.find(address);
    if (it != g_ikecfg_pickout_addrs.end() && it->second == &lease) g_ikecfg_pickout_addrs.erase(it);
}

// ---- message 1: fields ----

enum field_kind_t { BYTE_FLAG, U32, TEXT, RULE, ADDRESS_LIST };

struct field_t {
    uint8_t tag;
    const char* name;
    field_kind_t kind;
    bool dhcp;  // of the DHCP part (9 to 12)
};

constexpr field_t kFields[] = {
    {IKECFG_HA_IS_FETCHED, "is_fetched", BYTE_FLAG, false},
    {IKECFG_HA_FREE_TIME, "free_time", U32, false},
    {IKECFG_HA_REQUEST_TIME, "request_time", U32, false},
    {IKECFG_HA_MON_STATUS, "mon_status", U32, false},
    {IKECFG_HA_IKE_IP_REMOTE, "ike_ip_remote", U32, false},
    {IKECFG_HA_IKE_ID_REMOTE, "ike_id_remote", TEXT, false},
    {IKECFG_HA_IKERULE, "ikerule", RULE, false},
    {IKECFG_HA_IS_DHCP, "is_dhcp", BYTE_FLAG, false},
    {IKECFG_HA_DHCP_SERVERADDR, "dhcp:serveraddr", U32, true},
    {IKECFG_HA_DHCP_BROADCASTADDR, "dhcp:broadcastaddr", U32, true},
    {IKECFG_HA_DHCP_SUBNETMASK, "dhcp:subnetmask", U32, true},
    {IKECFG_HA_DHCP_DNSADDRS, "dhcp:dnsaddrs", ADDRESS_LIST, true},
};

// The 32-bit field of the lease (or of its DHCP part) that a tag names.
const uint32_t* u32_of(const ikecfg_params_t& lease, uint8_t tag) {
    switch (tag) {
        case IKECFG_HA_FREE_TIME: return &lease.free_time;
        case IKECFG_HA_REQUEST_TIME: return &lease.request_time;
        case IKECFG_HA_MON_STATUS: return &lease.mon_status;
        case IKECFG_HA_IKE_IP_REMOTE: return &lease.ike_ip_remote;
        case IKECFG_HA_DHCP_SERVERADDR: return &lease.dhcp->serveraddr;
        case IKECFG_HA_DHCP_BROADCASTADDR: return &lease.dhcp->broadcastaddr;
        case IKECFG_HA_DHCP_SUBNETMASK: return &lease.dhcp->subnetmask;
        default: return nullptr;
    }
}
uint32_t* u32_of(ikecfg_params_t& lease, uint8_t tag) {
    return const_cast<uint32_t*>(u32_of(static_cast<const ikecfg_params_t&>(lease), tag));
}

void put_bytes(std::vector<uint8_t>& out, const void* data, size_t length) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + length);
}

template <typename T>
void put_host(std::vector<uint8_t>& out, T value) {
    put_bytes(out, &value, sizeof value);
}

// A field's value never exceeds its 16-bit length: texts and lists are cut
// to what the length can say (a peer identity or a rule name is far shorter).
constexpr size_t kMaxValue = 0xFFFF;

void write_field(std::vector<uint8_t>& out, const field_t& field, const ikecfg_params_t& lease,
                 const std::string& rule_name) {
    out.push_back(field.tag);
    const size_t length_at = out.size();
    out.resize(out.size() + 2);
    const size_t value_at = out.size();
    switch (field.kind) {
        case BYTE_FLAG:
            out.push_back(field.tag == IKECFG_HA_IS_FETCHED ? lease.is_fetched : lease.dhcp != nullptr);
            break;
        case U32: put_host(out, *u32_of(lease, field.tag)); break;
        case TEXT:
        case RULE: {
            const std::string& text = field.kind == TEXT ? lease.ike_id_remote : rule_name;
            const uint16_t length = (uint16_t)std::min(text.size(), kMaxValue - sizeof(uint16_t));
            put_host(out, length);
            put_bytes(out, text.data(), length);
            break;
        }
        case ADDRESS_LIST: {
            const std::vector<uint32_t>& list = lease.dhcp->dnsaddrs;
            const uint16_t count = (uint16_t)std::min(list.size(), (kMaxValue - sizeof(uint16_t)) / sizeof(uint32_t));
            put_host(out, count);
            for (uint16_t i = 0; i < count; ++i) put_host(out, list[i]);
            break;
        }
    }
    const size_t length = out.size() - value_at;
    out[length_at] = (uint8_t)(length >> 8);
    out[length_at + 1] = (uint8_t)length;
}

// Reads one field into the lease; false with the error filled.
bool read_field(const field_t& field, const HA::MessageFields& fields, ikecfg_params_t& lease,
                HA::MessageError& error) {
    const HA::MessageField* found = fields.find(field.tag);
    error.name = field.name;
    error.tag = field.tag;
    if (found == nullptr) {
        error.code = HA::MERR_FIELD_MISSING;
        return false;
    }
    // Flags and numbers have one size; texts and lists say their own.
    const uint32_t expected = field.kind == BYTE_FLAG ? sizeof(uint8_t) : field.kind == U32 ? sizeof(uint32_t) : 0;
    if (expected != 0 && found->length != expected) {
        error.code = HA::MERR_FIELD_SIZE;
        error.size16 = found->length;
        error.size32 = expected;
        return false;
    }
    HA::MessageFieldStreamIn in(*found, error);
    switch (field.kind) {
        case BYTE_FLAG: {
            uint8_t flag = 0;
            if (!in.readBytes(&flag, sizeof flag)) return false;
            if (field.tag == IKECFG_HA_IS_FETCHED) {
                lease.is_fetched = flag != 0;
            } else if (flag != 0) {
                lease.dhcp.reset(new ikecfg_params_dhcp_t);
            }
            return true;
        }
        case U32: return in.readBytes(u32_of(lease, field.tag), sizeof(uint32_t));
        case TEXT:
        case RULE: {
            uint16_t length = 0;
            if (!in.readBytes(&length, sizeof length)) return false;
            std::string text(length, '\0');
            if (!in.readBytes(&text[0], length)) return false;
            if (field.kind == TEXT) {
                lease.ike_id_remote.swap(text);
                return true;
            }
            if (LPCFG::lpRestoreIkeRule(text.data(), text.size(), lease.ikerule)) return true;
            error.code = HA::MERR_FIELD_UNWRAP;
            error.size16 = found->length;
            return false;
        }
        case ADDRESS_LIST: {
            uint16_t count = 0;
            if (!in.readBytes(&count, sizeof count)) return false;
            std::vector<uint32_t>& list = lease.dhcp->dnsaddrs;
            list.assign(count, 0);
            for (uint32_t& address : list)
                if (!in.readBytes(&address, sizeof address)) return false;
            return true;
        }
    }
    return false;
}

// The header of messages 1 and 2; false with code 2 when its size is not 12.
bool read_header(const HA::MessageHead& head, const uint8_t* body, uint32_t length, uint64_t& idref, uint32_t& ip,
                 HA::MessageError& error) {
    if (head.size != IKECFG_HA_HEADER_SIZE || length < IKECFG_HA_HEADER_SIZE) {
        error.code = HA::MERR_HEADER_SIZE;
        error.tag = head.version;
        error.size16 = head.size;
        error.size32 = IKECFG_HA_HEADER_SIZE;
        return false;
    }
    memcpy(&idref, body, sizeof idref);
    memcpy(&ip, body + sizeof idref, sizeof ip);
    return true;
}

// ---- sending ----

void send(std::vector<uint8_t>& message) {
    // HA::Send refuses only a message shorter than its head: never one of these.
    (void)HA::Send(reinterpret_cast<HA::MessageHead*>(message.data()), (uint32_t)message.size());
}

std::vector<uint8_t> prefix(HA::MessageId id, uint64_t idref, uint32_t ip) {
    std::vector<uint8_t> out(IKECFG_HA_PREFIX_SIZE, 0);
    out[1] = (uint8_t)id;
    out[3] = IKECFG_HA_HEADER_SIZE;
    memcpy(&out[4], &idref, sizeof idref);
    memcpy(&out[12], &ip, sizeof ip);
    return out;
}

// ---- receiving ----

// Message 1: the whole state of one lease.
bool receive_sync(HA::MessageError& error, const HA::MessageHead& head, const uint8_t* body, uint32_t length) {
    uint64_t idref = 0;
    uint32_t ip = 0;
    if (!read_header(head, body, length, idref, ip, error)) return false;
    HA::MessageFields fields;
    if (!HA::MessageFieldsParse(fields, error, body + IKECFG_HA_HEADER_SIZE, length - IKECFG_HA_HEADER_SIZE))
        return false;
    std::unique_ptr<ikecfg_params_t> lease(new ikecfg_params_t);
    for (const field_t& field : kFields) {
        if (field.dhcp && !lease->dhcp) break;
        if (!read_field(field, fields, *lease, error)) return false;
    }
    lease->idref = idref;
    lease->ip = ip;
    // The address the DHCP server gave is the lease's; the message carries it
    // once, in the header.
    if (lease->dhcp) lease->dhcp->addr = ip;
    // A lease the tables refuse is freed here.
    (void)lp_ikecfg_server_ha_import_params_(lease, no_log_ident());
    return true;
}

// Message 2: one lease gone.
bool receive_delete(HA::MessageError& error, const HA::MessageHead& head, const uint8_t* body, uint32_t length) {
    uint64_t idref = 0;
    uint32_t ip = 0;
    if (!read_header(head, body, length, idref, ip, error)) return false;
    HA::MessageFields none;
    if (!HA::MessageFieldsParse(none, error, body + IKECFG_HA_HEADER_SIZE, length - IKECFG_HA_HEADER_SIZE))
        return false;
    std::string text = "DelCommand idref: " + hex_idref(idref) + ", ip: " + dotted(ip);
    {
        ikecfg_params_write_lock_t lock;
        auto it = lock.preffered_params().find(idref);
        if (it == lock.preffered_params().end()) {
            text += ", not found";
        } else if (it->second->ip != ip) {
            text += ", found, different addr: " + dotted(it->second->ip);
        } else {
            text += ", found";
            lp_ikecfg_server_mon_removed_(*it->second);
            forget_address(*it->second, ip);
            lock.preffered_params().erase(it);
        }
    }
    trace(no_log_ident(), text);
    return true;
}

// Message 3: all leases gone; only a passive node follows it.
bool receive_clear(HA::MessageError& error, const HA::MessageHead& head, const uint8_t* body, uint32_t length) {
    if (head.size != 0) {
        error.code = HA::MERR_HEADER_SIZE;
        error.tag = head.version;
        error.size16 = head.size;
        error.size32 = 0;
        return false;
    }
    HA::MessageFields none;
    if (!HA::MessageFieldsParse(none, error, body, length)) return false;
    std::string text = "ClearCommand";
    if (ikecfg_server_ops().ha_get_mode() == HA::MODE_PASSIVE) {
        lp_ikecfg_server_clearall_passive();
    } else {
        text += ", ignored";
    }
    trace(no_log_ident(), text);
    return true;
}

// The leases go out from an event-manager worker, never from the cluster
// receiver's thread; a call the event manager ran at once (no pool) does
// nothing.
void export_all_async_(const _em_dest_t* event) {
    if (event->flag != 0) return;
    lp_ikecfg_server_ha_export_all_params_();
}

// One listener per message id, registered while the program loads and
// removed at its exit.
class lease_listener_t : public HA::IMessageListener {
public:
    typedef bool (*receive_t)(HA::MessageError&, const HA::MessageHead&, const uint8_t*, uint32_t);
    lease_listener_t(HA::MessageId id, receive_t receive, bool answers_get_all)
        : id_(id), receive_(receive), answers_get_all_(answers_get_all) {
        HA::AddMessageListener(id_, this);
    }
    ~lease_listener_t() { HA::DelMessageListener(id_); }
    lease_listener_t(const lease_listener_t&) = delete;
    lease_listener_t& operator=(const lease_listener_t&) = delete;

    bool ProcessMessage(HA::MessageError& error, const HA::MessageHead& head, const uint8_t* body,
                        uint32_t length) override {
        return receive_(error, head, body, length);
    }
    void ProcessGetAllStates() override {
        if (answers_get_all_) EM_AsyncCall(export_all_async_, nullptr);
    }

private:
    const HA::MessageId id_;
    const receive_t receive_;
    const bool answers_get_all_;
};

lease_listener_t g_listenerSyncCommand(HA::MID_IKE_CFG_ADD, receive_sync, true);
lease_listener_t g_listenerDelCommand(HA::MID_IKE_CFG_DEL, receive_delete, false);
lease_listener_t g_listenerClearCommand(HA::MID_IKE_CFG_CLEAR, receive_clear, false);

std::string printed(const IkeId& id) {
    IkeLogBuffer text(3);
    id.print(text);
    return text.text();
}

}  // namespace

std::vector<uint8_t> lp_ikecfg_server_ha_write_params_(const ikecfg_params_t& lease) {
    std::vector<uint8_t> out;
    out.reserve(2048);
    out = prefix(HA::MID_IKE_CFG_ADD, lease.idref, lease.ip);
    std::string rule_name;  // empty when the rule is gone
    if (!LPCFG::lpGetIkeRuleNameIfExists(lease.ikerule, rule_name)) rule_name.clear();
    uint8_t count = 0;
    for (const field_t& field : kFields) {
        if (field.dhcp && !lease.dhcp) break;
        write_field(out, field, lease, rule_name);
        ++count;
    }
    out[IKECFG_HA_PREFIX_SIZE - 1] = count;
    return out;
}

void lp_ikecfg_server_ha_export_params_(const ikecfg_params_t& lease) {
    std::vector<uint8_t> message = lp_ikecfg_server_ha_write_params_(lease);
    send(message);
}

void lp_ikecfg_server_ha_delete_params_(const ikecfg_params_t& lease) {
    std::vector<uint8_t> message = prefix(HA::MID_IKE_CFG_DEL, lease.idref, lease.ip);
    send(message);
}

void lp_ikecfg_server_ha_clear_params_() {
    std::vector<uint8_t> message(IKECFG_HA_CLEAR_SIZE, 0);
    message[1] = HA::MID_IKE_CFG_CLEAR;
    send(message);
}

void lp_ikecfg_server_ha_export_all_params_() {
    ikecfg_params_read_lock_t lock;
    for (const auto& entry : lock.preffered_params()) lp_ikecfg_server_ha_export_params_(*entry.second);
}

bool lp_ikecfg_server_ha_import_params_(std::unique_ptr<ikecfg_params_t>& lease, const TLogIdent& ident) {
    ikecfg_params_t& taken = *lease;
    std::string text =
        "lp_ikecfg_server_ha_import_params_ idref: " + hex_idref(taken.idref) + ", ip: " + dotted(taken.ip);
    LPCFG::IPRange_t range;
    if (!lp_cfg_rule_ipsec_get_cfg_pool_(IPSEC_RULE_ID_INVALID, taken.ikerule, range, text)) {
        trace(ident, text);
        return false;
    }
    text += ", cfg_pool: " + range_text(range);
    {
        ikecfg_params_write_lock_t lock;
        std::unique_ptr<ikecfg_params_t>& slot = lock.preffered_params()[taken.idref];
        const ikecfg_server_ops_t& ops = ikecfg_server_ops();
        if (!slot) {
            if (ops.mon_add_param != nullptr) ops.mon_add_param(taken.idref);
        } else {
            const ikecfg_params_t& older = *slot;
            if (older.mon_status != synchronized && older.mon_status != not_synchronized && older.is_fetched)
                text += older.ip == taken.ip ? ", already fetched"
                                             : ", already fetched another preffered addr: " + dotted(older.ip);
            // A lease the monitor was told is gone comes back for it.
            if (older.mon_removed && ops.mon_add_param != nullptr) ops.mon_add_param(taken.idref);
            forget_address(older, older.ip);
        }
        slot = std::move(lease);
        // An address outside the pool or held by another lease is not
        // claimed: it must not go out twice. A DHCP server's address is the
        // server's to give: it takes no entry.
        bool claimed = !taken.is_fetched;
        if (taken.is_fetched && !in_range(taken.ip, range)) {
            text += ", not in pool";
        } else if (taken.is_fetched && taken.dhcp) {
            claimed = true;
        } else if (taken.is_fetched) {
            ikecfg_params_t*& entry = lock.pickout_addrs()[taken.ip];
            if (entry != nullptr && entry != &taken && entry->is_fetched) {
                text += ", addr is occupied by: " + hex_idref(entry->idref) + " [" + dotted(entry->ike_ip_remote) +
                        "] " + entry->ike_id_remote;
            } else {
                entry = &taken;
                claimed = true;
            }
        }
        if (claimed) {
            text += taken.is_fetched ? ", synchronized(fetched)" : ", synchronized";
            taken.mon_status = synchronized;
        } else {
            taken.is_fetched = false;
            taken.mon_status = not_synchronized;
        }
    }
    trace(ident, text);
    return true;
}

bool lp_cfg_rule_ipsec_get_cfg_pool_(const IPSEC_RULE_ID& ipsec, const IKE_RULE_ID& ike, LPCFG::IPRange_t& range,
                                     std::string& text) {
    LPCFG_read_lock lock;
    const std::string* name = nullptr;
    const std::vector<LPCFG::IPRange_t>* ranges = nullptr;
    if (ipsec == IPSEC_RULE_ID_INVALID) {
        const LPCFG::rule_isakmp_t* rule = lp_cfg_get_rule_isakmp_by_id(ike);
        if (rule != nullptr) {
            name = &rule->name;
            if (rule->ikecfg_pool != nullptr) ranges = &rule->ikecfg_pool->ip;
        }
    } else {
        const LPCFG::rule_ipsec_t* rule = lp_cfg_get_rule_ipsec_by_id(ipsec);
        if (rule != nullptr) {
            name = &rule->name;
            ranges = &rule->cfg_pool.ip;
        }
    }
    if (name == nullptr) {
        text += ", no rule";
        return false;
    }
    text += ", rule: " + *name;
    if (ranges == nullptr || ranges->empty()) {
        text += ", no pool";
        return false;
    }
    range = ranges->front();
    return true;
}

bool lp_ikecfg_server_ipsec_rebind_client_addr_(uint64_t idref, const IPSEC_RULE_ID& rule, uint32_t address,
                                                const TLogIdent& ident) {
    std::string text =
        "ike_cfg_server_ipsec_rebind_client_addr idref: " + hex_idref(idref) + ", ip: " + dotted(address);
    LPCFG::IPRange_t range;
    range.first = 0;
    range.last = 0xFFFFFFFFu;
    bool keep = false;
    if (lp_cfg_rule_ipsec_get_cfg_pool_(rule, IKE_RULE_ID_INVALID, range, text)) {
        ikecfg_params_write_lock_t lock;
        ikecfg_params_t* lease = find_lease(idref);
        if (lease == nullptr) {
            text += ", address not fetched";
        } else if (lease->ip != address) {
            text += ", != preffered ip: " + dotted(lease->ip);
            lease->mon_status = not_reallocated;
        } else if (!lease->is_fetched) {
            text += ", not fetched";
            lease->mon_status = not_reallocated;
        } else if (in_range(address, range)) {
            text += ", in cfg_pool: " + range_text(range);
            lease->mon_status = reallocated;
            keep = true;
        } else {
            text += ", not in cfg_pool: " + range_text(range);
            lease->mon_status = not_reallocated;
        }
    }
    trace(ident, text);
    return keep;
}

bool lp_ikecfg_server_ike_rebind_client_addr_(uint64_t idref, const LPCFG::rule_isakmp_t& rule,
                                              const TLogIdent& ident) {
    std::string text = "ike_cfg_server_ike_rebind_client_addr idref: " + hex_idref(idref) + ", rule: " + rule.name;
    bool keep = true;
    {
        ikecfg_params_write_lock_t lock;
        ikecfg_params_t* lease = find_lease(idref);
        if (lease == nullptr) {
            text += ", address not fetched";
        } else {
            text += ", preffered ip: " + dotted(lease->ip);
            if (!lease->is_fetched) {
                text += ", not fetched";
            } else {
                text += ", is fetched";
                const LPCFG::cfg_pool_t* pool = rule.ikecfg_pool;
                if (pool == nullptr) {
                    text += ", no cfg_pool in rule";
                    keep = false;
                } else if (!pool->ip.empty() && in_range(lease->ip, pool->ip.front())) {
                    text += ", in cfg_pool: " + range_text(pool->ip.front());
                    // The lease follows its SA to the new policy's rule (the first
                    // accepted, as the SA is kept under it); left on a rule id of
                    // the old policy, its release would find no rule and drop it.
                    if (lp_cfg_get_rule_isakmp_by_id(lease->ikerule) == nullptr) lease->ikerule = rule.id;
                } else {
                    if (!pool->ip.empty()) text += ", not in cfg_pool: " + range_text(pool->ip.front());
                    keep = false;
                }
                lease->mon_status = keep ? reallocated : not_reallocated;
            }
        }
    }
    trace(ident, text);
    return keep;
}

namespace LPCFG {

bool lpIkeCfgServerSyncParams(const IkeId& peer, const IkeIpPort& address, const IKE_RULE_ID& rule, uint32_t lease,
                              const TLogIdent& ident) {
    std::unique_ptr<ikecfg_params_t> params(new ikecfg_params_t);
    params->idref = peer.idref();
    params->ip = ntohl(lease);
    params->ikerule = rule;
    params->ike_ip_remote = address.address;
    params->ike_id_remote = printed(peer);
    params->request_time = ikecfg_server_ops().now();
    // A lease the tables refuse is freed here.
    (void)lp_ikecfg_server_ha_import_params_(params, ident);
    return true;
}

}  // namespace LPCFG
