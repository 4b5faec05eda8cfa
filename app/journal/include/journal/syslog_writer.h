// Sends log records to syslog with the ident "tunneld".
#pragma once

#include <stdint.h>

#include "journal/log_catalogue.h"
#include "xlat_codepages.h"

// Converts between two code pages; the bytes written, 0 on failure.
typedef unsigned (*msg_converter_t)(codepage_t from, codepage_t to, const char* input, unsigned length, char* output,
                                    unsigned output_size);

extern "C" {

JOURNAL_API bool syslog_writer_init(msg_converter_t converter, codepage_t from, codepage_t to, int facility);
JOURNAL_API void syslog_writer_change_enconding(codepage_t from, codepage_t to);
JOURNAL_API void syslog_writer_write_message(log_msg_bits bits, uint32_t time, const char* source,
                                             unsigned source_length, char* text, unsigned text_length,
                                             bool single_line);
JOURNAL_API void syslog_writer_fini(void);
JOURNAL_API unsigned msg_converter(codepage_t from, codepage_t to, const char* input, unsigned length, char* output,
                                   unsigned output_size);

}  // extern "C"
