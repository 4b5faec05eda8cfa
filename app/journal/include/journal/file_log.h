// The event log file (bin_log.txt): one line per record, rotated into
// numbered backups beside it when it reaches its size limit.
#pragma once

#include <stdint.h>

#include "journal/log_catalogue.h"

// Writes one log line into the file; the rotation notices go through it.
typedef void (*file_log_line_writer_t)(log_msg_bits bits, uint32_t time, const char* source, const char* text);

extern "C" {

// Local time "%Y.%m.%d %H:%M:%S" into a buffer of at least 30 bytes; the length, 0 on failure.
JOURNAL_API unsigned format_time_string(uint32_t time, char* buffer);
JOURNAL_API bool file_log_init(unsigned backup_depth, uint32_t max_size, const char* path);
JOURNAL_API void file_log_fini(void);
JOURNAL_API void file_log_message(log_msg_bits bits, uint32_t time, const char* source, const char* text);
JOURNAL_API void file_log_flush(void);
JOURNAL_API void file_log_backup(void);
JOURNAL_API bool file_log_try_change_settings(unsigned backup_depth, uint32_t max_size, const char* path);
JOURNAL_API void on_creating_backup(file_log_line_writer_t write);
JOURNAL_API void on_backup_created(file_log_line_writer_t write, const char* backup_path);

}  // extern "C"
