// The SA records against a running daemon's own listeners: lists the IKE
// SAs (2/9) and the bundles (3/12) on one "Monitor" session, fetches every
// record (2/11, asked again while the reply is empty; 3/14), decodes it and
// prints one line per record, tab-separated NAME=VALUE fields:
//   IKE version= cookie= spi= peer= peer_port= remote_id= vendor= auth= bytes_out= bytes_in=
//   BUNDLE saref= mode= peer= peer_port= esp_in= esp_out= bytes_in= bytes_out= packets_in= packets_out=
// then "END". A record that does not decode to its last byte ends the probe
// with status 1 and its reason on stderr; no daemon: status 2.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "cmdlink/client.h"
#include "cmdlink/session.h"
#include "cmdlink/stream.h"
#include "sawatch/ike_sa_record.h"
#include "sawatch/ipsec_sa_record.h"

namespace {

const int kRecordDeadlineSeconds = 30;

template <class T>
void append(std::string& payload, T value) {
    payload.append(reinterpret_cast<const char*>(&value), sizeof value);
}

[[noreturn]] void failed(const char* what, unsigned long long id, const std::string& reply) {
    fprintf(stderr, "%s (id %llu, %zu bytes)\n", what, id, reply.size());
    exit(1);
}

template <class Id>
std::vector<Id> created(BridgeSession* session, ModuleIdType module, long command) {
    std::string reply;
    if (!session->__SendCommand(module, command, nullptr, 0, &reply)) failed("the list was refused", 0, reply);
    std::vector<Id> ids, gone;
    CommandStreamIn in(reply);
    in >> ids >> gone;
    return ids;
}

// A decode that must end on the reply's last byte.
template <class Record>
void decodeWhole(const std::string& reply, Record& record, unsigned long long id) {
    CommandStreamIn in(reply);
    try {
        Record::ClientGet(in, record);
    } catch (const CommandStreamError&) {
        failed("the record is shorter than its layout", id, reply);
    }
    if (in.position() != in.size()) failed("bytes are left after the record", id, reply);
}

void printIke(BridgeSession* session, uint64_t id) {
    std::string payload, reply;
    append(payload, id);
    append(payload, uint32_t(0));
    const time_t deadline = time(nullptr) + kRecordDeadlineSeconds;
    // The listener answers empty while the SA is busy and keeps the record
    // for the next request, as the monitor asks again on its next pass.
    for (;;) {
        if (!session->__SendCommand(2, 11, payload.data(), unsigned(payload.size()), &reply))
            failed("the IKE SA record was refused", id, reply);
        if (!reply.empty()) break;
        if (time(nullptr) > deadline) failed("the IKE SA record never came", id, reply);
    }
    MON::IKE::container_t r;
    r.id = id;
    decodeWhole(reply, r, id);
    printf(
        "IKE\tversion=%u\tcookie=%s\tspi=%s\tpeer=%s\tpeer_port=%u\tremote_id=%s\tvendor=%s\tauth=%s\tbytes_out=%llu\t"
        "bytes_in=%llu\n",
        r.info.ike_version, r.cookie.c_str(), r.spi.c_str(), r.peer_ip_text.c_str(), r.info.peer_port,
        r.id_remote.c_str(), r.vendor_text.c_str(), r.auth_combined.c_str(), (unsigned long long)r.stats.bytes_sent,
        (unsigned long long)r.stats.bytes_received);
}

void printBundle(BridgeSession* session, uint32_t id) {
    std::string payload, reply;
    append(payload, id);
    append(payload, uint32_t(0));
    if (!session->__SendCommand(3, 14, payload.data(), unsigned(payload.size()), &reply))
        failed("the bundle record was refused", id, reply);
    MON::IPsec::container_t r;
    r.id = id;
    decodeWhole(reply, r, id);
    const MON::ESP::container_t* esp = r.esp.get();
    printf(
        "BUNDLE\tsaref=%s\tmode=%s\tpeer=%s\tpeer_port=%s\tesp_in=%s\tesp_out=%s\tbytes_in=%llu\tbytes_out=%llu\t"
        "packets_in=%llu\tpackets_out=%llu\n",
        r.ike_saref_str.c_str(), r.mode_text.c_str(), r.peer_ip_text.c_str(), r.peer_port_text.c_str(),
        esp ? esp->spi_in.c_str() : "-", esp ? esp->spi_out.c_str() : "-",
        esp ? (unsigned long long)esp->bytes_decap : 0ull, esp ? (unsigned long long)esp->bytes_encap : 0ull,
        esp ? (unsigned long long)esp->pkts_decap : 0ull, esp ? (unsigned long long)esp->pkts_encap : 0ull);
}

}  // namespace

int main() {
    BridgeSession* session = CommandSender::Instance().OpenNewSession("Monitor", RW_MODE_TIMEOUT);
    if (session == nullptr) {
        fprintf(stderr, "no daemon\n");
        return 2;
    }
    for (uint64_t id : created<uint64_t>(session, 2, 9)) printIke(session, id);
    for (uint32_t id : created<uint32_t>(session, 3, 12)) printBundle(session, id);
    printf("END\n");
    CommandSender::Instance().CloseSession(session);
    return 0;
}
