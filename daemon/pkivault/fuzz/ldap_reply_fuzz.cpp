// LDAP replies as libcurl delivers them: the first byte is the separator of
// the deliveries that follow. The reader keeps at most its limit and never
// more than was delivered.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "ldap_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char separator = char(data[0]);
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string value;
    CM::LdapReply reply(value, 64);
    size_t start = 0;
    for (;;) {
        const size_t end = rest.find(separator, start);
        const std::string piece = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!reply.Deliver(piece.data(), piece.size())) break;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (value.size() > 64 || value.size() > rest.size()) abort();
    return 0;
}
