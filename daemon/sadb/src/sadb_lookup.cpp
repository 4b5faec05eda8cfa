// The IKE engine's read-only questions about its IPsec SAs.
#include "sadb/sadb_lookup.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hexcodec.h"
#include "ike/ike_log.h"
#include "kernel/kern_calls.h"
#include "policy/lp_cfg_ipsec.h"
#include "sadb/sadb_log.h"
#include "sadb/sadb_storage.h"

namespace LPSADB {

// IKE's protocol index to the storage's protocol byte; 0 names no map.
uint8_t ike_proto_byte(IkeProtocolNumber protocol) {
    switch (protocol) {
        case IKE_PROTO_AH: return PROTO_AH;
        case IKE_PROTO_ESP: return PROTO_ESP;
        case IKE_PROTO_IPCOMP: return PROTO_IPCOMP;
        // Without a match the result is 0, and a lookup with it finds no pair.
        default: return 0;
    }
}

// Both in memory order, as the other SA logs show them.
std::string spi4_text(uint32_t value) { return hexcodec::encode(&value, sizeof value); }

std::string saref_text(uint64_t value) { return hexcodec::encode(&value, sizeof value); }

std::string peer_text(const IkeIpPort& at) {
    // Enough for the longest dotted address with a port, 21 characters and the terminator.
    char text[24];
    at.print(text);
    return text;
}

namespace {

const char* status_name(unsigned status) {
    return status == SADB_SA_ACTIVE ? "Active" : status == SADB_SA_REKEYED ? "Rekeyed" : "No SA";
}

unsigned status_of(const sa_pair_t* pair, bool inbound) {
    // Judges one direction only, so a pair can be active outbound and have no SA inbound. Dead
    // comes before rekeyed: a replaced pair that has been killed reports no SA.
    if (pair == nullptr || !sa_live(*pair, inbound)) return SADB_SA_NONE;
    return pair->rekeyed_by_spi != 0 ? SADB_SA_REKEYED : SADB_SA_ACTIVE;
}

// ", sa found, <partner>: X", ", dead sa found, <partner>: X" or ", sa not found ".
std::string found_text(const sa_pair_t* pair, const char* partner, uint32_t partner_spi) {
    if (pair == nullptr) return ", sa not found ";
    // One dead direction is enough to call the whole pair dead, the same test the SPI lookups use
    // for their result.
    const bool live = sa_live(*pair, true) && sa_live(*pair, false);
    return std::string(live ? ", sa found, " : ", dead sa found, ") + partner + ": " + spi4_text(partner_spi);
}

// The proposal's protocols and parameter kinds.
constexpr uint32_t kProposalAh = 1, kProposalEsp = 2, kProposalIpcomp = 4;
constexpr uint32_t kKindMode = 0, kKindTransform = 1, kKindIntegrity = 2, kKindCompression = 3, kKindDhGroup = 5;
// A marker in pfs_group and not a group to offer; 0 there stands for no PFS.
constexpr uint32_t kPfsFromIkeSa = 1;

// The bundle's mode, then its PFS group: every group of the rule when the
// bundle took it from the IKE SA, its own only while the rule lists it.
void add_mode_and_pfs(IkeSaProposal& proposal, uint32_t protocol, const sa_bundle_t& bundle,
                      const std::vector<uint32_t>& groups) {
    proposal.addParam(protocol, kKindMode, bundle.mode, false);
    // Without PFS the proposal gets the mode and no group.
    if (bundle.pfs_group == 0) return;
    if (bundle.pfs_group == kPfsFromIkeSa) {
        // The marker does not say which group was used, so the rule's whole list goes in.
        for (uint32_t g : groups) proposal.addParam(protocol, kKindDhGroup, g, false);
    } else if (std::find(groups.begin(), groups.end(), bundle.pfs_group) != groups.end()) {
        proposal.addParam(protocol, kKindDhGroup, bundle.pfs_group, false);
    }
}

}  // namespace

// Returns 0 both for an unknown pair and for one with either direction dead. The log tells them
// apart, as it shows a dead pair's SPI too.
uint32_t sadbGetInSa(uint64_t saref, const IkeIpPort& peer, IkeProtocolNumber protocol, uint32_t out_spi) {
    const uint8_t proto = ike_proto_byte(protocol);
    uint32_t result = 0;
    std::string text = "sadbGetInSa spi-out: " + spi4_text(out_spi) + ", proto: " + std::to_string(proto);
    {
        read_lock_t lock;
        const sa_pair_t* p = lock.sa_pair_get_by_out_ident(proto, out_spi, saref, peer);
        if (p != nullptr && sa_live(*p, true) && sa_live(*p, false)) result = p->in.spi;
        // The pair may be read only under the lock, so its part of the text is made here and
        // written out after the release.
        text += found_text(p, "spi-in", p != nullptr ? p->in.spi : 0);
    }
    log_info(text, saref_log_ident(saref));
    return result;
}

// The inbound SPI and protocol are enough to find the pair, so no peer or saref is needed. The
// result follows the rule of sadbGetInSa: both directions must be live.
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
        // The saref is what is being looked for, so 0 is passed in its place and the peer address
        // has to pick the pair.
        const sa_pair_t* p = lock.sa_pair_get_by_out_ident(proto, out_spi, 0, peer);
        // Only the outbound direction has to be live here. A pair without a bundle, or a bundle
        // without an IKE SA record, leaves the result at 0.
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
        // The status is worked out inside the lock, because the pair must not be touched after it.
        status = status_of(lock.sa_pair_get_by_out_ident(proto, out_spi, saref, peer), false);
    }
    if (verbose_on())
        log_info("sadbOutSaStatus spi-out: " + spi4_text(out_spi) + ", proto: " + std::to_string(proto) +
                     ", status: " + status_name(status),
                 saref_log_ident(saref));
    return status;
}

// Without a saref or peer the SPI can match pairs of several peers, so the whole ring is walked
// and the highest status value wins.
unsigned sadbOutSaStatus(IkeProtocolNumber protocol, uint32_t out_spi) {
    const uint8_t proto = ike_proto_byte(protocol);
    unsigned status = SADB_SA_NONE;
    {
        read_lock_t lock;
        const sa_pair_t* first = g_sadb.out_pairs.find(proto, out_spi);
        const sa_pair_t* p = first;
        while (p != nullptr) {
            status = std::max(status, status_of(p, false));
            // The ring has no null end, so the walk stops on coming back to first; the null test
            // covers an SPI with no pair at all.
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
        // Fetched for the log line alone; it has no effect on the status.
        if (p != nullptr && p->bundle != nullptr && p->bundle->ike_sa != nullptr) saref = p->bundle->ike_saref();
    }
    if (verbose_on())
        log_info("sadbInSaStatus spi-in: " + spi4_text(in_spi) + ", proto: " + std::to_string(proto) +
                     ", status: " + status_name(status) + ", saref: " + saref_text(saref),
                 no_log_ident());
    return status;
}

// Addresses and ports are kept in host order and turned to network order for the module. A result
// of 0 means no recorded traffic or a failed call, and the log tells which.
uint32_t sadb_check_for_out_traffic(const IkeIpPort& local, const IkeIpPort& remote) {
    uint32_t time = 0;
    const bool ok = mrv_out_sadb_get_esp_udp_traffic_timestamp(htonl(local.address), htons(local.port),
                                                               htonl(remote.address), htons(remote.port), &time);
    // Drops whatever a failed call may have left in time, so failure reads as no traffic.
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
        // The answer holds for the moment of the lookup; once the lock is released another thread
        // may add or delete SAs.
        exists = lock.exist_alive_sa(saref);
    }
    if (verbose_on())
        log_info("sadbExistsAnySa saref: " + saref_text(saref) + (exists ? ", exist" : ", not found"), ident);
    return exists;
}

// spis holds the inbound SPIs in the order AH, ESP, IPcomp, and 0 skips that protocol. An SPI that
// is not found ends the call with false, and parameters added before that stay in proposal, so use
// it only on true.
bool sadbGetIPsecProposal(const IPSEC_RULE_ID& rule, const uint32_t* spis, IkeIPsecSaProposal& proposal, uint32_t,
                          const TLogIdent& ident) {
    if (verbose_on())
        log_info("sadbGetIPsecProposal spi ah: " + spi4_text(spis[0]) + ", esp: " + spi4_text(spis[1]) +
                     ", pcp: " + spi4_text(spis[2]),
                 ident);
    // The policy's lock is taken and released before the storage's.
    std::vector<uint32_t> groups;
    if (!LPCFG::lpGetIPsecProposalDHgroup(rule, proposal.preferredDhGroup(), groups, ident)) return false;

    // Held to the end, because p and its bundle are read until the last parameter is added.
    read_lock_t lock;
    const sa_pair_t* p = nullptr;
    // Sets p as a side effect, and each block below uses the pair it has just found. A pair
    // without a bundle counts as not found, since the mode comes from the bundle.
    auto find = [&](uint8_t proto, uint32_t spi) {
        p = lock.sa_pair_get_by_in_ident(proto, spi);
        return p != nullptr && p->bundle != nullptr;
    };
    if (spis[0] != 0) {
        if (!find(PROTO_AH, spis[0])) return false;
        proposal.addParam(kProposalAh, kKindTransform, p->transforms[1], false);
        add_mode_and_pfs(proposal, kProposalAh, *p->bundle, groups);
    }
    if (spis[1] != 0) {
        if (!find(PROTO_ESP, spis[1])) return false;
        // transforms keeps the integrity algorithm at 0, the AH or ESP transform at 1 and the
        // compression at 2.
        proposal.addParam(kProposalEsp, kKindTransform, p->transforms[1], false);
        proposal.addParam(kProposalEsp, kKindIntegrity, p->transforms[0], false);
        add_mode_and_pfs(proposal, kProposalEsp, *p->bundle, groups);
    }
    if (spis[2] != 0) {
        if (!find(PROTO_IPCOMP, spis[2])) return false;
        // IPcomp gets its mode directly, not through add_mode_and_pfs, so no DH group is added for
        // it.
        proposal.addParam(kProposalIpcomp, kKindMode, p->bundle->mode, false);
        proposal.addParam(kProposalIpcomp, kKindCompression, p->transforms[2], false);
    }
    return true;
}

}  // namespace LPSADB
