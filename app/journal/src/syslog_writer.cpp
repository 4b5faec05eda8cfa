#include "journal/syslog_writer.h"

#include <string.h>
#include <syslog.h>

#include "xlat.h"

namespace {

constexpr unsigned kMaxText = 8191;
constexpr const char* kIdent = "tunneld";

struct syslog_state_t {
    msg_converter_t converter = nullptr;
    codepage_t from = 0;
    codepage_t to = 0;
    int facility = LOG_LOCAL0;
};
syslog_state_t g_syslog;

int facility_of(int number) {
    static const int kLocal[] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2, LOG_LOCAL3,
                                 LOG_LOCAL4, LOG_LOCAL5, LOG_LOCAL6, LOG_LOCAL7};
    return number >= 0 && number <= 7 ? kLocal[number] : LOG_LOCAL0;
}

int priority_of(log_msg_bits bits) {
    static const int kPriority[] = {LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO};
    return kPriority[log_bits_severity(bits)];
}

}  // namespace

bool syslog_writer_init(msg_converter_t converter, codepage_t from, codepage_t to, int facility) {
    g_syslog.converter = converter;
    g_syslog.from = from;
    g_syslog.to = to;
    g_syslog.facility = facility_of(facility);
    openlog(kIdent, 0, g_syslog.facility);
    return true;
}

void syslog_writer_change_enconding(codepage_t from, codepage_t to) {
    g_syslog.from = from;
    g_syslog.to = to;
}

void syslog_writer_write_message(log_msg_bits bits, uint32_t, const char* source, unsigned source_length, char* text,
                                 unsigned text_length, bool single_line) {
    const bool cut = text_length > kMaxText;
    if (cut) text_length = kMaxText;
    char buffer[kMaxText + 1];
    char* work = text;
    unsigned length = text_length;
    if (g_syslog.from != g_syslog.to) {
        length = g_syslog.converter != nullptr
                     ? g_syslog.converter(g_syslog.from, g_syslog.to, text, text_length, buffer, kMaxText)
                     : 0;
        buffer[length] = '\0';
        work = buffer;
    } else if (single_line || cut) {
        memcpy(buffer, text, text_length);
        buffer[text_length] = '\0';
        work = buffer;
    }
    // The record's text is NUL-terminated at its full length; in place, the
    // tab is cut out for the call and put back after it.
    char* tab = static_cast<char*>(memchr(work, '\t', length));
    const char* tag = "";
    const char* body = work;
    if (tab != nullptr) {
        *tab = '\0';
        tag = work;
        body = tab + 1;
    }
    if (single_line && work == buffer)
        for (char* p = const_cast<char*>(body); *p; ++p)
            if (*p == '\r' || *p == '\n') *p = ' ';

    const bool has_tag = tab != nullptr;
    const bool has_source = source_length != 0;
    openlog(kIdent, 0, g_syslog.facility);
    syslog(priority_of(bits), "%s%s%s%s%s%s%s", has_tag ? "Source = " : "", tag, has_tag ? ", " : "",
           has_source ? "Id = " : "", has_source ? source : "", has_source ? ", " : "", body);
    if (tab != nullptr && work == text) *tab = '\t';
}

void syslog_writer_fini(void) { closelog(); }

unsigned msg_converter(codepage_t from, codepage_t to, const char* input, unsigned length, char* output,
                       unsigned output_size) {
    xlat converter(from, to);
    return converter.convert_safe(input, length, output, output_size);
}
