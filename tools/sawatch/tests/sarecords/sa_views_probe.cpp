// Prints the SA views of one fixture set, decoded from the stand-in daemon's
// encoder, in the form its argument names (table, details, list, line, and
// "russian" for the details in Russian), for the golden files:
// an IKEv1 and an IKEv2 SA, an AH+ESP bundle under the first and an
// ESP+IPComp bundle under the second.
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "cmdlink/stream.h"
#include "kt/fake_records_sa.h"
#include "sawatch/monitor_localizer.h"
#include "sawatch/sa_views.h"

namespace {

// Created later than any run: the lifetimes show whole.
const uint32_t kCreated = 4000000000u;

// The encoded bytes stay in a named local, so they outlive the stream that reads them.
template <class Record, class Wire>
void decode(const Wire& wire, Record& record) {
    const std::string bytes = wire.bytes();
    CommandStreamIn in(bytes);
    Record::ClientGet(in, record);
}

kt::rec::IkeSa ikev1() {
    kt::rec::IkeSa sa;
    sa.role = 0;
    sa.version = 1;
    sa.goal = 3;
    sa.state = 8;
    sa.vendor = 80;
    sa.exchange = 1;
    sa.created = kCreated;
    // An eight-hour lifetime. The sum, 4000028800, still fits in 32 bits.
    sa.expires = kCreated + 28800;
    sa.spi_i = 0x1122334455667788ull;
    sa.spi_r = 0x99AABBCCDDEEFF00ull;
    sa.local_ip = 0x0A510001;
    sa.peer_ip = 0x0A510002;
    sa.local_auth = sa.peer_auth = 2;
    sa.local_ext = sa.peer_ext = 1;
    sa.natt = 1;
    sa.sa_flags = 3;
    sa.features = 1u << 0 | 1u << 1;
    sa.log_level = 2;
    sa.expire_traffic = 1023;
    sa.bytes_sent = 123456;
    sa.bytes_received = 654321;
    sa.msgs_sent = 12;
    sa.msgs_received = 11;
    sa.exch_initiated = 3;
    sa.child_initiated = 1;
    sa.id_local = "10.81.0.1";
    sa.id_remote = "10.81.0.2";
    sa.rule = "k_peer";
    sa.key_length = 16;
    sa.alg[0][0] = "AES-CBC";
    sa.alg[1][0] = "SHA2-256";
    sa.alg[2][0] = "MODP2048";
    return sa;
}

// The IKEv2 side differs from ikev1() wherever a view may choose another text: role, ports,
// authentication, a redirect address, an EAP identity and a PRF.
kt::rec::IkeSa ikev2() {
    kt::rec::IkeSa sa;
    sa.role = 1;
    sa.version = 2;
    sa.state = 8;
    sa.vendor = 7;
    sa.exchange = 8;
    sa.created = kCreated;
    // No end time here, whereas ikev1() has one, so the golden files hold both cases.
    sa.expires = 0;
    sa.spi_i = 0x0102030405060708ull;
    sa.spi_r = 0x1112131415161718ull;
    sa.local_ip = 0x0A510001;
    sa.local_port = 4500;
    sa.peer_ip = 0x0A510003;
    sa.peer_port = 4500;
    sa.local_auth = 1;
    sa.local_ext = 13;
    sa.peer_auth = 3;
    sa.peer_sign = 2;
    sa.natt = 5;
    sa.redirect_ip = 0x0A510009;
    sa.features = 1u << 8 | 1u << 12;
    sa.log_level = 1;
    // 3 GiB, or 3221225472 bytes. The ull suffix matters, because the same shift done in int would
    // overflow.
    sa.expire_traffic = 3ull << 30;
    sa.expire_children = 4;
    sa.eap_local = "user@example.org";
    sa.id_local = "CN=gwA";
    // The tab inside the id puts a control character through every form, including the tables.
    sa.id_remote = "CN=peer\tbad";
    sa.rule = "k_road";
    sa.key_length = 32;
    sa.alg[0][0] = "AES-GCM-16";
    sa.alg[0][1] = "Builtin";
    sa.alg[2][0] = "ECP256";
    sa.alg[3][0] = "";
    sa.alg[4][0] = "PRF-HMAC-SHA256";
    return sa;
}

// Common values for one protocol's pair of SAs. The soft limit is half the hard one, 512 KiB
// against 1 MiB, and callers override single fields afterwards.
kt::rec::SaPair pair(uint32_t number, uint32_t spi_in, uint32_t spi_out) {
    kt::rec::SaPair p;
    p.number = number;
    p.rule = "r_tunnel";
    p.spi_in = spi_in;
    p.spi_out = spi_out;
    p.created = kCreated;
    p.lifetime = 3600;
    p.soft_bytes = 524288;
    p.hard_bytes = 1048576;
    p.log_level = 1;
    p.in[0] = 10;
    p.in[1] = 3000;
    p.out_[0] = 12;
    p.out_[1] = 4800;
    return p;
}

kt::rec::Bundle ahEsp() {
    kt::rec::Bundle b;
    // Equal to spi_i of ikev1(), as the other bundle's value equals that of ikev2(). The tree link
    // itself is made in Fixture, not from this number.
    b.ike_saref = 0x1122334455667788ull;
    b.ike_id_remote = "10.81.0.2";
    b.addresses = {2u | 1u << 13, 0x0A510001, 0, 0x0A510002, 500};
    // Protocol 6 is TCP: the peer side is narrowed to port 80, while the local side spans 0 to
    // 65535.
    b.peer_sels = {{1, 6, 0x0A510002, 0, 80, 80}};
    b.local_sels = {{1, 6, 0x0A510001, 0, 0, 0xFFFF}};
    b.ike_cfg_server = 0x0A000001;
    b.dhgroup = "MODP2048";
    b.filter = "f_tunnel";
    b.rule = "r_tunnel";
    b.df = 0;
    b.tos = 0;
    b.has_ah = true;
    b.ah = pair(1, 0x0A0B0C0D, 0x01020304);
    b.ah.integrity = "HMAC-SHA1";
    b.ah.replay_window = 64;
    // Bit 29 gives anti-replay with extended sequence numbers; the ESP part below uses bit 28, the
    // plain kind, so both texts get printed.
    b.ah.flags = 1u << 29;
    b.esp = pair(2, 0xC0DE0001, 0xC0DE0002);
    b.esp.rekey_spi = 0xC0DE0000;
    b.esp.cipher = "AES-CBC-128";
    b.esp.integrity = "HMAC-SHA256";
    b.esp.replay_window = 32;
    b.esp.flags = 1u << 28 | 1u << 14;
    b.esp.pmtu = 1400;
    b.esp.status_out = 1;
    b.esp.esp_addresses = {1u << 4 | 1u << 10, 0xC0A80001, 4500, 0xC0A80002, 4500};
    return b;
}

// has_esp is not set here because a new Bundle already carries an ESP part; only IPComp has to be
// switched on.
kt::rec::Bundle espIpcomp() {
    kt::rec::Bundle b;
    b.ike_saref = 0x0102030405060708ull;
    b.ike_id_remote = "CN=peer";
    b.addresses = {1u | 1u << 8, 0x0A510001, 4500, 0x0A510003, 4500};
    b.peer_sels = {{3, 0, 0x0A520000, 0xFFFF0000, 0, 0}};
    b.local_sels = {{3, 0, 0x0A510000, 0xFFFFFF00, 0, 0}, {1, 1, 0x0A510005, 0, 8 << 8, 8 << 8 | 255}};
    b.dhgroup = "";
    b.filter = "f_road";
    b.rule = "r_road";
    b.df = 1;
    b.tos = 0xFF00;
    b.esp = pair(3, 0xCAFE0001, 0xCAFE0002);
    b.esp.cipher = "AES-GCM-16";
    // These zeros must follow the pair() assignment, which would otherwise put back the limit of
    // 1048576 and the lifetime of 3600.
    b.esp.hard_bytes = 0;
    b.esp.lifetime = 0;
    b.has_ipcomp = true;
    // An IPComp CPI is 16 bits wide, so both values stay below 0x10000, unlike the SPIs of the
    // other parts.
    b.ipcomp = pair(4, 0x4321, 0x8765);
    b.ipcomp.compression = "Deflate";
    b.ipcomp.in[7] = 1000;
    b.ipcomp.out_[3] = 7;
    b.ipcomp.out_[4] = 9000;
    b.ipcomp.out_[5] = 4500;
    return b;
}

// Owns the records and the nodes that point at them. The records are declared first and so
// destroyed last, and the children go before their parents. A Fixture must stay where it was
// built, since the nodes keep the addresses of its members; the printing functions therefore take
// it by reference.
struct Fixture {
    MON::IKE::container_t ike1, ike2;
    MON::IPsec::container_t bundle1, bundle2;
    std::unique_ptr<CmdLineIkeSaData> node1, node2;
    std::unique_ptr<CmdLineIPsecSaData> child1, child2;

    Fixture() {
        ike1.id = 1;
        ike2.id = 2;
        bundle1.id = 11;
        bundle2.id = 12;
        decode(ikev1(), ike1);
        decode(ikev2(), ike2);
        decode(ahEsp(), bundle1);
        decode(espIpcomp(), bundle2);
        node1.reset(new CmdLineIkeSaData(&ike1));
        node2.reset(new CmdLineIkeSaData(&ike2));
        child1.reset(new CmdLineIPsecSaData(&bundle1, node1.get()));
        child2.reset(new CmdLineIPsecSaData(&bundle2, node2.get()));
        // line() walks this list to print the bundles under their IKE SA, so a child left out of
        // it would be missing there.
        node1->children.push_back(child1.get());
        node2->children.push_back(child2.get());
    }
};

// IKE SAs and bundles have different columns, so each kind gets its own table, with the header set
// up and printed before the first row.
void table(Fixture& f) {
    ConsoleTableViewWrap ike;
    MON::IKE::clitable_View::ClientViewHeader(ike, 0);
    ike.PrintHeader();
    f.node1->Print(ike);
    f.node2->Print(ike);
    ConsoleTableViewWrap ipsec;
    MON::IPsec::clitable_View::ClientViewHeader(ipsec, 0);
    ipsec.PrintHeader();
    f.child1->Print(ipsec);
    f.child2->Print(ipsec);
}

void details(Fixture& f) {
    ConsoleTableViewDetails view;
    f.node1->PrintInfo(view);
    f.node2->PrintInfo(view);
    f.child1->PrintInfo(view);
    f.child2->PrintInfo(view);
}

// One view serves all four nodes, so each PrintList has to leave the view's level as it found it.
void list(Fixture& f) {
    ConsoleListViewWrap view;
    f.node1->PrintList(view);
    f.node2->PrintList(view);
    f.child1->PrintList(view);
    f.child2->PrintList(view);
}

// Prints each IKE SA followed by its bundles in their child form, then the first bundle once more
// in its standalone form.
void line(Fixture& f) {
    ConsoleLineViewWrap view;
    for (CmdLineIkeSaData* node : {f.node1.get(), f.node2.get()}) {
        node->PrintLine(view);
        for (CmdLineIPsecSaData* child : node->children) child->PrintLineChild(view);
    }
    f.child1->PrintLine(view);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    // The language must be set before the Fixture is built, because decoding already makes some of
    // the records' texts in the current language.
    if (strcmp(argv[1], "russian") == 0) MON::LC::setlang(MON::LC::LANG_RU);
    Fixture f;
    const std::string form = argv[1];
    if (form == "table")
        table(f);
    else if (form == "details" || form == "russian")
        details(f);
    else if (form == "list")
        list(f);
    else if (form == "line")
        line(f);
    else
        return 2;
    fflush(stdout);
    return 0;
}
