// The SA database's handlers of the kernel's SA events: each
// becomes a request to the IKE engine and, where IKE cannot act, a change of
// the storage and the kernel. The destroyed-SA and reference-update
// receivers live with the removal of SAs (sadb_delete.cpp).
#include <arpa/inet.h>
#include <stdint.h>

#include <string>

#include "ike/ike_interface.h"
#include "ike/ike_sa_list.h"
#include "kernel/kern_calls.h"
#include "kernel/kern_receivers.h"
#include "sadb/sadb_delete.h"
#include "sadb/sadb_events.h"
#include "sadb/sadb_log.h"
#include "sadb/sadb_lookup.h"
#include "sadb/sadb_sel.h"
#include "sadb/sadb_spi.h"
#include "sadb/sadb_storage.h"

namespace LPSADB {

std::string& operator<<(std::string& out, const IkeIpPort& at) { return out += peer_text(at); }

void log_in_out_spi_with_proto(std::string& out, const _spi_with_proto* in, uint32_t in_count,
                               const _spi_with_proto* outbound, uint32_t out_count) {
    auto list = [&out](const char* head, const _spi_with_proto* e, uint32_t n) {
        out += head;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t proto = static_cast<uint8_t>(e[i].proto);
            out += proto == PROTO_ESP ? "esp(" : proto == PROTO_AH ? "ah(" : "ipcomp(";
            out += spi4_text(e[i].spi);
            out += i + 1 < n ? ")," : ")";
        }
    };
    list(" in: ", in, in_count);
    list(" out: ", outbound, out_count);
}

IkeProtocolNumber protocol_index(uint8_t protocol) {
    return protocol == PROTO_ESP ? IKE_PROTO_ESP : protocol == PROTO_IPCOMP ? IKE_PROTO_IPCOMP : IKE_PROTO_AH;
}

namespace {

// The detail log: verbose only, message 364, the prefix, the reference's
// 8 bytes in hex, then the rest.
void detail(const char* prefix, uint64_t ref, const std::string& rest = std::string()) {
    if (!verbose_on()) return;
    log_info(prefix + saref_text(ref) + rest, no_log_ident());
}

std::string spi_list_text(const _spi_with_proto* in, uint32_t in_count, const _spi_with_proto* out,
                          uint32_t out_count) {
    std::string text;
    log_in_out_spi_with_proto(text, in, in_count, out, out_count);
    return text;
}

IkeIpPort host_order(uint32_t address, uint16_t port) { return IkeIpPort(ntohl(address), ntohs(port)); }

// The second a bundle's time lifetime ends; none: never.
uint64_t time_end(const sa_bundle_t& b) {
    const sa_pair_t* p = b.esp != nullptr ? b.esp : b.ah;
    if (p == nullptr || p->in.hard_time == 0) return UINT64_MAX;
    return uint64_t(b.created) + p->in.hard_time;
}

// Whether a live bundle of the same peer (identity and address), filter and
// rule carries all of this bundle's traffic past this bundle's end. An IKEv1
// rekey links no pair to the one it replaces, and the responder, whose soft
// lifetime is its hard one, hears of its soft expiry only at the end:
// without this test it would renegotiate a bundle the initiator already
// replaced, one extra bundle per lifetime (and each of those again at its
// own end). The replacement may stand under a newer IKE SA of the peer (a
// phase 1 renewed before the Quick Mode).
bool outlived(const sa_bundle_t& b) {
    const ike_sa_t* own = b.ike_sa;
    if (own == nullptr) return false;
    const uint64_t end = time_end(b);
    if (end == UINT64_MAX) return false;
    auto carries_on = [&b, end](const sa_bundle_t& n) {
        if (&n == &b || n.filter != b.filter || n.rule != b.rule || time_end(n) <= end) return false;
        if ((n.esp == nullptr && n.ah == nullptr) || !n.trsel.encompass(b.trsel)) return false;
        for (const sa_pair_t* p : {n.ah, n.esp})
            if (p != nullptr && !(sa_live(*p, true) && sa_live(*p, false))) return false;
        return true;
    };
    for (const ike_sa_t* rec : g_sadb.peer_records(*own)) {
        for (const sa_bundle_t* n : rec->bundle_list)
            if (carries_on(*n)) return true;
    }
    return false;
}

}  // namespace

void LPSADB_sa_soft_expired(uint64_t ref, const _spi_with_proto* in, uint32_t count, const kern_sel_block_t* sel,
                            uint32_t in_sa_idx, uint32_t reason) {
    uint32_t triple[3] = {0, 0, 0};
    FILTER_ID filter = FILTER_ID_INVALID;
    IPSEC_RULE_ID rule = IPSEC_RULE_ID_INVALID;
    bool found = false;
    {
        read_lock_t lock;
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t proto = static_cast<uint8_t>(in[i].proto);
            const sa_pair_t* p = lock.sa_pair_get_by_in_ident(proto, in[i].spi);
            if (p != nullptr && p->rekeyed_by_spi == 0 && (p->bundle == nullptr || !outlived(*p->bundle))) {
                const sa_bundle_t* b = p->bundle;
                if (b != nullptr) {
                    filter = b->filter;
                    rule = b->rule;
                    found = true;
                    if (b->ipcomp != nullptr && triple[IKE_PROTO_IPCOMP] == 0)
                        triple[IKE_PROTO_IPCOMP] = b->ipcomp->in.spi;
                }
                triple[protocol_index(proto)] = in[i].spi;
                continue;
            }
            detail(p != nullptr ? "LPSADB_sa_soft_expired SA already rekeyed isar: "
                                : "LPSADB_sa_soft_expired SA not found isar: ",
                   ref,
                   " in_sa_id: " + std::to_string(in_sa_idx) + ", spi-in: " + spi4_text(in[i].spi) +
                       ", proto: " + std::to_string(proto));
        }
    }
    IkeRequestsInterface* ike = lp_sadb_ike_interface();
    if (!found || ike == nullptr) return;
    IkeTrSel selectors;
    if (sel != nullptr) sel_block_to_ike_trsel(*sel, selectors);
    // Refused (no IKE SA to rekey on, none may be started): the SAs run to their hard expiry.
    if (!ike->IkeRekeySa(ref, selectors, filter, rule, triple[0], triple[1], triple[2], reason))
        detail("LPSADB_sa_soft_expired rekey refused isar: ", ref);
}

void LPSADB_sa_hard_expired(uint64_t ref, const _spi_with_proto* in, uint32_t count, uint32_t reason) {
    if (count == 0) return;
    uint32_t triple[3] = {0, 0, 0};
    for (uint32_t i = 0; i < count; ++i) triple[protocol_index(static_cast<uint8_t>(in[i].proto))] = in[i].spi;
    IkeRequestsInterface* ike = lp_sadb_ike_interface();
    if (ike != nullptr && ike->IkeDeleteSaBundle(ref, triple[0], triple[1], triple[2], reason)) return;
    read_lock_t lock;
    for (uint32_t i = 0; i < count; ++i) {
        sa_pair_t* p = lock.sa_pair_get_by_in_ident(static_cast<uint8_t>(in[i].proto), in[i].spi);
        if (p == nullptr) continue;
        if (p->bundle != nullptr) p->bundle->delete_reason.store(reason);
        if (p->in_dead.load() == 0 && p->in.sa_idx != 0) lp_sadb_mrv_sa_kill(p->in.sa_idx, "LPSADB_sa_hard_expired in");
        if (p->out_dead.load() == 0 && p->out.sa_idx != 0)
            lp_sadb_mrv_sa_kill(p->out.sa_idx, "LPSADB_sa_hard_expired out");
    }
}

}  // namespace LPSADB

// ---- the receivers the kernel link calls ----

using LPSADB::detail;

void LPSADB_sa_start_dpd(uint64_t ref) {
    IkeRequestsInterface* ike = LPSADB::lp_sadb_ike_interface();
    if (ike == nullptr) return;
    detail("LPSADB_sa_start_dpd isar: ", ref);
    if (ike->IkeCheckLiveness(ref)) return;
    bool found;
    {
        LPSADB::read_lock_t lock;
        found = lock.delete_sa_group_request(ref, LPSADB::REASON_DPD);
    }
    (void)found;                        // the kernel forgets the reference either way
    (void)mrv_sadb_ike_sa_delete(ref);  // refused only when the module channel is gone, and the SAs with it
}

void LPSADB_sa_stop_dpd() {}

void LPSADB_sa_esp_udp_peer_changed(uint64_t ref, uint32_t address, uint16_t port) {
    const IkeIpPort peer = LPSADB::host_order(address, port);
    detail("LPSADB_sa_esp_udp_peer_changed isar: ", ref, ", remote: " + LPSADB::peer_text(peer));
    {
        LPSADB::write_lock_t lock;
        lock.update_remote_ip_port(ref, peer);
    }
    // Through the bound interface, whose slot calls the engine's function:
    // the engine's own would tie this library to the engine's exchanges.
    // While none is bound, IKE does not run and has nothing to update.
    if (IkeRequestsInterface* ike = LPSADB::lp_sadb_ike_interface()) ike->IkeUpdateRemoteIpPort(ref, peer);
}

#define SADB_SOFT_EVENT(name, reason)                                                              \
    void name(uint64_t ref, const _spi_with_proto* in, const _spi_with_proto* out, uint32_t count, \
              const kern_sel_block_t* sel, uint32_t in_sa_idx) {                                   \
        detail(#name " isar: ", ref, LPSADB::spi_list_text(in, count, out, count));                \
        LPSADB::LPSADB_sa_soft_expired(ref, in, count, sel, in_sa_idx, reason);                    \
    }
SADB_SOFT_EVENT(LPSADB_sa_soft_trf_expired, LPSADB::REASON_TRAFFIC_EXCEEDED)
SADB_SOFT_EVENT(LPSADB_sa_soft_seq_number_overflow, LPSADB::REASON_SN_OVERFLOW)
SADB_SOFT_EVENT(LPSADB_sa_soft_lifetime_expired, LPSADB::REASON_TIME_EXPIRED)
#undef SADB_SOFT_EVENT

#define SADB_HARD_EVENT(name, reason)                                                         \
    void name(uint64_t ref, uint32_t, uint16_t, const _spi_with_proto* in, uint32_t in_count, \
              const _spi_with_proto* out, uint32_t out_count) {                               \
        detail(#name " isar: ", ref, LPSADB::spi_list_text(in, in_count, out, out_count));    \
        LPSADB::LPSADB_sa_hard_expired(ref, in, in_count, reason);                            \
    }
SADB_HARD_EVENT(LPSADB_sa_hard_trf_expired, LPSADB::REASON_TRAFFIC_EXCEEDED)
SADB_HARD_EVENT(LPSADB_sa_hard_lifetime_expired, LPSADB::REASON_TIME_EXPIRED)
SADB_HARD_EVENT(LPSADB_sa_seq_overflow, LPSADB::REASON_SN_OVERFLOW)
#undef SADB_HARD_EVENT

void LPSADB_IkeNotifyType_INVALID_SPI(uint32_t peer_addr, uint16_t peer_port, uint32_t local_addr, uint16_t local_port,
                                      uint8_t protocol, uint32_t spi) {
    const IkeIpPort peer = LPSADB::host_order(peer_addr, peer_port);
    const IkeIpPort local = LPSADB::host_order(local_addr, local_port);
    std::string text = "LPSADB_IkeNotifyType_INVALID_SPI: " + LPSADB::spi4_text(spi) +
                       ", proto: " + std::to_string(protocol) + ", peer: " + LPSADB::peer_text(peer) +
                       ", local: " + LPSADB::peer_text(local);
    if (LPSADB::findSPI(protocol, spi)) {
        LPSADB::log_info(text + ", spi found", no_log_ident());
        return;
    }
    LPSADB::log_info(text, no_log_ident());
    IkeRequestsInterface* ike = LPSADB::lp_sadb_ike_interface();
    if (ike == nullptr) return;
    IkePartner partner;
    partner.address = peer;
    // A courtesy to the peer, logged above; nothing is left to do when it cannot be sent.
    (void)ike->IkeNotifyPeer(1, partner, local, LPSADB::protocol_index(protocol), spi);
}

void LPSADB_ha_del_sa_pkt(uint64_t ref, uint32_t peer_addr, uint16_t peer_port, uint8_t protocol, uint32_t spi) {
    const IkeIpPort peer = LPSADB::host_order(peer_addr, peer_port);
    detail("LPSADB_ha_del_sa_pkt isar: ", ref,
           ", spi: " + LPSADB::spi4_text(spi) + ", proto: " + std::to_string(protocol) +
               ", peer: " + LPSADB::peer_text(peer));
    IkeRequestsInterface* ike = LPSADB::lp_sadb_ike_interface();
    if (ike != nullptr && !ike->IkeDeleteSa(ref, LPSADB::protocol_index(protocol), spi, 0))
        detail("LPSADB_ha_del_sa_pkt delete refused isar: ", ref);
}

void LPSADB_ha_del_sa_expired() {}
