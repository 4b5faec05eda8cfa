// Algorithm identifiers from peers and files: IKEv2 signature
// AlgorithmIdentifiers, DigestInfos, PBES2 parameters, OIDs in DER and as
// dotted text, and the OID map file. The first byte picks the reader.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "asn_printable.h"
#include "derkit.h"
#include "pkcs8_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const size_t n = size - 1;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
    if (n != 0) memcpy(copy.get(), data + 1, n);
    const uint8_t* der = copy.get();
    const uint32_t len = static_cast<uint32_t>(n);

    switch (mode % 5) {
        case 0: {
            asn_ike_signalg_t alg;
            if (asn_read_ike_signalg(der, len, alg)) {
                const pki_alg_t value = alg.to_pki_alg();
                // What we send for a value reads back as a signature value.
                const asn_const_bytes_t sent = asn_form_ike_signalg(value);
                asn_ike_signalg_t back;
                if (sent.size != 0 && (!asn_read_ike_signalg(sent.data, sent.size, back) || back.to_pki_alg() == 0))
                    abort();
            }
            break;
        }
        case 1: {
            asn_algorid_t alg;
            const std::string info(reinterpret_cast<const char*>(der), n);
            if (asn_read_alg_from_digest(alg, info)) {
                const pki_alg_t hash = PKI_OID_TO_HASH_ALG(alg.oid.data, alg.oid.length);
                std::string digest = "0123456789abcdef0123";
                if (hash != 0 && !asn_add_alg_to_digest(digest, hash)) abort();
            }
            break;
        }
        case 2: {
            pkcs5_pbe_gost_t pbe;
            if (asn_read_pkcs5_pbe_gost(der, len, pbe)) {
                std::string written;
                asn_write_pkcs5_pbe_gost(pbe, written);
            }
            break;
        }
        case 3: {
            // One OID TLV: its name, and its dotted text back to the same octets.
            std::string text;
            asn_oid_to_printable(der, len, text, mode & 8, OID_MAP_HANDLE_DEFAULT);
            uint32_t clen = 0;
            const uint8_t* content = asn1_read_tag(asn_tag_t::OBJECT_IDENTIFIER, der, len, &clen);
            std::string dotted;
            if (content != nullptr && oid_asn_to_str_(content, content + clen, dotted)) {
                uint8_t octets[512];
                const uint32_t back = oid_str_to_asn_(dotted.data(), dotted.data() + dotted.size(), octets);
                if (back != 0 && (back != clen || memcmp(octets, content, clen) != 0)) abort();
            }
            break;
        }
        default: {
            // The OID map file, then lookups of its own lines' texts.
            oid_map_handle_t map = oid_map_parse(reinterpret_cast<const char*>(der), len);
            oid_map_find_str(map, reinterpret_cast<const char*>(der), len);
            oid_map_find_sn(map, reinterpret_cast<const char*>(der), len > 8 ? 8 : len);
            oid_map_find_asn(map, der, len);
            uint8_t octets[512];
            const uint32_t k =
                oid_str_to_asn_(reinterpret_cast<const char*>(der), reinterpret_cast<const char*>(der) + n, octets);
            if (k > 506) abort();
            oid_map_release(map);
            break;
        }
    }
    return 0;
}
