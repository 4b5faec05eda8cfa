// The IKE engine's read-only questions about its IPsec SAs.
#include "sadb/sadb_lookup.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "ike/ike_log.h"
#include "kernel/kern_calls.h"
#include "sadb/sadb_log.h"
#include "sadb/sadb_storage.h"

namespace LPSADB {

// IKE's protocol index to the storage's protocol byte; 0 names no map.
uint8_t ike_proto_byte(IkeProtocolNumber protocol) {
    switch (protocol) {
        case IKE_PROTO_AH: return PROTO_AH;
        case IKE_PROTO_ESP: return PROTO_ESP;
        case IKE_PROTO_IPCOMP: return PROTO_IPCOMP;
        default: return 0;
    }
}

std::string spi4_text(uint32_t value) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&value);
    char text[9];
    snprintf(text, sizeof text, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
    return text;
}

std::string saref_text(uint64_t value) {
    uint8_t b[8];
    memcpy(b, &value, 8);
    std::string text;
    char two[3];
    for (uint8_t byte : b) {
        snprintf(two, sizeof two, "%02X", byte);
        text += two;
    }
    return text;
}

std::string peer_text(const IkeIpPort& at) {
    char text[24];
    at.print(text);
    return text;
}

namespace {

const char* status_name(unsigned status) {
    return status == SADB_SA_ACTIVE ? "Active" : status == SADB_SA_REKEYED ? "Rekeyed" : "No SA";
}

unsigned status_of(const sa_pair_t* pair, bool inbound) {
    if (pair == nullptr || !sa_live(*pair, inbound)) return SADB_SA_NONE;
    return pair->rekeyed_by_spi != 0 ? SADB_SA_REKEYED : SADB_SA_ACTIVE;
}

// ", sa found, <partner>: X", ", dead sa found, <partner>: X" or ", sa not found ".
std::string found_text(const sa_pair_t* pair, const char* partner, uint32_t partner_spi) {
    if (pair == nullptr) return ", sa not found ";
    const bool live = sa_live(*pair, true) && sa_live(*pair, false);
    return std::string(live ? ", sa found, " : ", dead sa found, ") + partner + ": " + spi4_text(partner_spi);
}

}  // namespace

uint32_t sadbGetInSa(uint64_t saref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t out_spi) {
    const uint8_t proto = ike_proto_byte(protocol);
    uint32_t result = 0;
    std::string text = "sadbGetInSa spi-out: " + spi4_text(out_spi) + ", proto: " + std::to_string(proto);
    {
        read_lock_t lock;
        const sa_pair_t* p = lock.sa_pair_get_by_out_ident(proto, out_spi, saref, peer);
        if (p != nullptr && sa_live(*p, true) && sa_live(*p, false)) result = p->in.spi;
        text += found_text(p, "spi-in", p != nullptr ? p->in.spi : 0);
    }
    log_info(text, saref_log_ident(saref));
    return result;
}

uint32_t sadbGetOutSa(IkeProtocolNumber protocol, uint32_t in_spi) {
    const uint8_t proto = ike_proto_byte(protocol);
    uint32_t result = 0;
    std::string text = "sadbGetOutSa spi-in: " + spi4_text(in_spi) + ", proto: " + std::to_string(proto);
    {
        read_lock_t lock;
        const sa_pair_t* p = lock.sa_pair_get_by_in_ident(proto, in_spi);
        if (p != nullptr && sa_live(*p, true) && sa_live(*p, false)) result = p->out.spi;
        text += found_text(p, "spi-out", p != nullptr ? p->out.spi : 0);
    }
    log_info(text, no_log_ident());
    return result;
}

uint64_t sadbGetSaref(const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t out_spi) {
    const uint8_t proto = ike_proto_byte(protocol);
    uint64_t result = 0;
    {
        read_lock_t lock;
        const sa_pair_t* p = lock.sa_pair_get_by_out_ident(proto, out_spi, 0, peer);
        if (p != nullptr && sa_live(*p, false) && p->bundle != nullptr && p->bundle->ike_sa != nullptr)
            result = p->bundle->ike_saref();
    }
    if (verbose_on())
        log_info("sadbGetSaref spi-out: " + spi4_text(out_spi) + ", proto: " + std::to_string(proto) +
                     ", remote: " + peer_text(peer) + ", saref: " + saref_text(result),
                 no_log_ident());
    return result;
}

unsigned sadbOutSaStatus(uint64_t saref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t out_spi) {
    const uint8_t proto = ike_proto_byte(protocol);
    unsigned status;
    {
        read_lock_t lock;
        status = status_of(lock.sa_pair_get_by_out_ident(proto, out_spi, saref, peer), false);
    }
    if (verbose_on())
        log_info("sadbOutSaStatus spi-out: " + spi4_text(out_spi) + ", proto: " + std::to_string(proto) +
                     ", status: " + status_name(status),
                 saref_log_ident(saref));
    return status;
}

unsigned sadbOutSaStatus(IkeProtocolNumber protocol, uint32_t out_spi) {
    const uint8_t proto = ike_proto_byte(protocol);
    unsigned status = SADB_SA_NONE;
    {
        read_lock_t lock;
        const sa_pair_t* first = g_sadb.out_pairs.find(proto, out_spi);
        const sa_pair_t* p = first;
        while (p != nullptr) {
            status = std::max(status, status_of(p, false));
            p = p->out_spi_ring.next;
            if (p == first) break;
        }
    }
    if (verbose_on())
        log_info("sadbOutSaStatus spi-out: " + spi4_text(out_spi) + ", proto: " + std::to_string(proto) +
                     ", status: " + status_name(status),
                 no_log_ident());
    return status;
}

unsigned sadbInSaStatus(IkeProtocolNumber protocol, uint32_t in_spi) {
    const uint8_t proto = ike_proto_byte(protocol);
    unsigned status;
    uint64_t saref = 0;
    {
        read_lock_t lock;
        const sa_pair_t* p = lock.sa_pair_get_by_in_ident(proto, in_spi);
        status = status_of(p, true);
        if (p != nullptr && p->bundle != nullptr && p->bundle->ike_sa != nullptr) saref = p->bundle->ike_saref();
    }
    if (verbose_on())
        log_info("sadbInSaStatus spi-in: " + spi4_text(in_spi) + ", proto: " + std::to_string(proto) +
                     ", status: " + status_name(status) + ", saref: " + saref_text(saref),
                 no_log_ident());
    return status;
}

uint32_t sadb_check_for_out_traffic(const IkeIpPort& local, const IkeIpPort& remote) {
    uint32_t time = 0;
    const bool ok = mrv_out_sadb_get_esp_udp_traffic_timestamp(htonl(local.address), htons(local.port),
                                                               htonl(remote.address), htons(remote.port), &time);
    if (!ok) time = 0;
    if (verbose_on())
        log_info("sadbCheckForOutTraffic local: " + peer_text(local) + ", remote: " + peer_text(remote) +
                     (ok ? ", success" : ", fail") + ", traffic_timestamp_t: " + spi4_text(time),
                 no_log_ident());
    return time;
}

bool sadbCheckForOutTraffic(const IkeIpPort& local, const IkeIpPort& remote) {
    return sadb_check_for_out_traffic(local, remote) != 0;
}

bool sadbExistsAnySa(const uint64_t& saref, const TLogIdent& ident) {
    bool exists;
    {
        read_lock_t lock;
        exists = lock.exist_alive_sa(saref);
    }
    if (verbose_on())
        log_info("sadbExistsAnySa saref: " + saref_text(saref) + (exists ? ", exist" : ", not found"), ident);
    return exists;
}

}  // namespace LPSADB
