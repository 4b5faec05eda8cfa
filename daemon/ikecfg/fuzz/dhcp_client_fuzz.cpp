// A received DHCP datagram through the client's answer checks for every
// expected type (against its own xid and another), the option scan, the
// lease options and the dump. Input: the datagram.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "ikecfg/dhcp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::unique_ptr<dhcp::message_t> message(new dhcp::message_t);
    if (size > sizeof message->data) return 0;
    // Bytes past the datagram are garbage, as in a receive buffer used before.
    memset(message->data, 0xA5, sizeof message->data);
    memcpy(message->data, data, size);
    message->length = (uint32_t)size;
    const uint32_t xid = dhcp::field32(*message, dhcp::OFF_XID);
    for (int expected = dhcp::OPT_TYPE_NOT_FOUND; expected <= dhcp::DHCPINFORM; ++expected) {
        (void)dhcp::reject_reason(*message, expected, xid);  // only a crash counts
        (void)dhcp::reject_reason(*message, expected, xid + 1);
    }
    for (unsigned code = 0; code < 256; ++code) {
        const uint8_t* value = nullptr;
        uint8_t length = 0;
        if (dhcp::find_option(*message, (uint8_t)code, value, length) &&
            (value < message->data || value + length > message->data + size))
            __builtin_trap();  // an option reaching outside the datagram
    }
    dhcp::params_t params;
    dhcp::lease_options(*message, params);
    (void)dhcp::server_identifier(*message);
    (void)dhcp::dump_text(*message, 0x0A010202, 0);
    (void)dhcp::params_text(params);
    return 0;
}
