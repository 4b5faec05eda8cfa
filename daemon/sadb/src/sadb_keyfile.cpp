// The test key file (compiled only with KORMINE_KEYFILE): tshark's ESP SA
// table, one line per SA, appended as bundles are installed.
#include "sadb/sadb_keyfile.h"

#include <string>

#include "cp/cp_keynote.h"
#include "hexcodec.h"
#include "ike/ike_keyfile.h"
#include "iputils.h"
#include "sadb/sadb_create.h"
#include "secret_wipe.h"

namespace LPSADB {

namespace {

// tshark's names of the engine's ciphers (compared without the key length
// code) and integrity algorithms; others are not in its table.
const char* cipher_name(uint32_t id) {
    switch (id & 0xFFFFFF00u) {
        case 0x1001A00: return "NULL";
        case 0x2000300: return "TripleDES-CBC [RFC2451]";
        case 0x2002F00: return "AES-CBC [RFC3602]";
        case 0xB002F00: return "AES-CTR [RFC3686]";
        case 0x2A002F00: return "AES-GCM with 8 octet ICV [RFC4106]";
        case 0x4A002F00: return "AES-GCM with 12 octet ICV [RFC4106]";
        case 0x6A002F00: return "AES-GCM with 16 octet ICV [RFC4106]";
        default: return nullptr;
    }
}
const char* integrity_name(uint32_t id) {
    switch (id) {
        case 0: return "NULL";
        case 0x46001200: return "HMAC-MD5-96 [RFC2403]";
        case 0x46001400: return "HMAC-SHA-1-96 [RFC2404]";
        case 0x66005000: return "HMAC-SHA-256-128 [RFC4868]";
        case 0xA6005100: return "HMAC-SHA-384-192 [RFC4868]";
        case 0xC6005200: return "HMAC-SHA-512-256 [RFC4868]";
        default: return nullptr;
    }
}

std::string hex(const std::string& bytes) { return "0x" + hexcodec::encode(bytes, hexcodec::Case::Lower); }

std::string dotted(uint32_t host_order) {
    char text[IPUtils::kIpTextSize];
    return IPUtils::ip2str(host_order, text);
}

// The noted key of an instance; empty for none (NULL encryption or integrity).
std::string key_of(IkeCryptoHandle handle) {
    std::string key;
    if (handle != nullptr) (void)cp_keynote_get(handle, key);  // an instance never noted leaves it empty
    return key;
}

void wipe(std::string& text) {
    if (!text.empty()) secret::wipe(&text[0], text.size());
}

}  // namespace

void lp_sadb_keyfile_write(const IkeIPsecEncap& encap, const IkeIPsecSa& sa) {
    const IkeIPsecSa::Slot& esp = sa.slots[SA_SLOT_ESP];
    const char* cipher = cipher_name(esp.words[2]);
    const char* integrity = integrity_name(esp.words[1]);
    if (esp.spi[0] == 0 || esp.spi[1] == 0 || cipher == nullptr || integrity == nullptr) return;
    const std::string local = dotted(encap.localAddr), remote = dotted(encap.remote.address);
    std::string lines;
    // Direction 0 is outbound (the peer's SPI, our keys index 0 and 2),
    // direction 1 inbound; an SPI prints in its wire order.
    for (int direction = 0; direction < 2; ++direction) {
        const std::string spi_text = "0x" + hexcodec::encode(&esp.spi[direction], 4, hexcodec::Case::Lower);
        std::string enc_key = hex(key_of(esp.crypto[direction]));
        std::string auth_key = esp.words[1] != 0 ? hex(key_of(esp.crypto[2 + direction])) : std::string();
        lines += "\"IPv4\",\"" + (direction == 0 ? local : remote) + "\",\"" + (direction == 0 ? remote : local) +
                 "\",\"" + spi_text + "\",\"" + cipher + "\",\"" + enc_key + "\",\"" + integrity + "\",\"" + auth_key +
                 "\"\n";
        wipe(enc_key);
        wipe(auth_key);
    }
    ike_keyfile::append("esp_sa", lines);
}

}  // namespace LPSADB
