// The packet-event log: the texts the handlers of disp_in_log and
// disp_out_log (kern_receivers.h) build from the module's packet summaries,
// ARP forms and cookies. Each writes into the caller's buffer and never
// allocates.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : size_t {
    DISP_LOG_SUMMARY_MIN = 16,    // the IPv4 part of a packet summary
    DISP_LOG_SUMMARY_MAX = 20,    // with the transport part
    DISP_LOG_SUMMARY_TEXT = 128,  // room for any summary's text
    DISP_LOG_ARP_TEXT = 128,      // room for any ARP text
    DISP_LOG_COOKIE_TEXT = 43,    // an event cookie's text and its NUL
};

// The size of the packet summary at p, 16 or 20, when that many of the
// available bytes hold it; 0 when it does not fit.
uint32_t disp_log_summary_size(const uint8_t* p, uint32_t available);
// The summary's text ("TCP 60 10.0.0.1:80 <= 10.0.0.2:1234"), local side
// first: inbound the destination, outbound the source. Returns its length.
size_t disp_log_print_summary(const uint8_t* summary, bool inbound, char* out, size_t size);
// The text of an 8- or 22-byte ARP form; false for any other length.
[[nodiscard]] bool disp_log_print_arp(const uint8_t* form, uint32_t length, char* out, size_t size);
// An event cookie's text (20 bytes, "XXXXXXXXXXXXXXXX.XXXXXXXXXXXXXXXX.XXXXXXXX");
// none (the message has no source) when all bytes are 0.
const char* disp_log_cookie_source(const uint8_t* cookie, char out[DISP_LOG_COOKIE_TEXT]);
