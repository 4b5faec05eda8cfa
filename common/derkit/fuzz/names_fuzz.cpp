// Distinguished names from outside: DER Names from certificates and peers
// (first byte even) and name texts from policies and tools (odd). A DER name
// that converts to text must convert back to a name of the same text.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "asn_printable.h"

namespace {

void derName(const uint8_t* data, size_t size) {
    for (PrintableDnOrder order : {PrintableDnOrderDer, PrintableDnOrderReverse}) {
        std::string text;
        if (!asn_dn_to_printable(data, static_cast<uint32_t>(size), text, order, OID_MAP_HANDLE_DEFAULT)) continue;
        if (order != PrintableDnOrderDer) continue;
        std::string der;
        if (!printable_to_asn_dn(text.c_str(), der, OID_MAP_HANDLE_DEFAULT)) continue;
        std::string again;
        if (!asn_dn_to_printable(der.data(), static_cast<uint32_t>(der.size()), again, order, OID_MAP_HANDLE_DEFAULT))
            abort();  // a name we made ourselves does not read
        // Texts with a NUL cut short by the C interface cannot come back whole.
        if (text.find('\0') == std::string::npos && again != text) abort();
    }
}

void textName(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    const std::string c(text.c_str());  // the interface takes C texts
    std::vector<RDNdescr_t> attrs;
    printable_dn_parse(c.c_str(), attrs);
    std::string normal, der;
    if (printable_dn_normalize(c, normal, &der, OID_MAP_HANDLE_DEFAULT)) {
        // The normal form is a fixed point.
        std::string twice;
        if (!printable_dn_normalize(normal, twice, nullptr, OID_MAP_HANDLE_DEFAULT) || twice != normal) abort();
    }
    std::string viaDer;
    printable_to_asn_dn(c.c_str(), viaDer, nullptr);
    std::vector<char> copy(c.begin(), c.end());
    copy.push_back('\0');
    printable_dn_reverse(copy.data());
    printable_dn_C_before_CN(c.c_str());
    std::string value;
    printable_dn_get_attr(c.c_str(), "CN", value, PrintableDnGetAttrValue);
    printable_dn_get_attr(c.c_str(), "O", value, PrintableDnGetAttrWhole);
    printable_dn_contain_attrs(c.c_str(), c.c_str());
    printable_dn_contain_attrs("CN=a,O=b,C=RU", c.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0)
        derName(data + 1, size - 1);
    else
        textName(data + 1, size - 1);
    return 0;
}
