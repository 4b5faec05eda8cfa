// The message catalogue: one row per message id in each language, the
// system log level, and the store that selects the current table and formats
// its rows.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#define JOURNAL_API __attribute__((visibility("default")))

typedef uint16_t log_msg_id;
typedef uint32_t log_msg_bits;

// A message object marked with this id writes nothing.
constexpr log_msg_id LOG_MSG_NONE = 0xFFFF;
constexpr unsigned LOG_MESSAGE_COUNT = 667;

// Fields of log_msg_bits.
inline unsigned log_bits_id(log_msg_bits bits) { return bits & 0xFFFFu; }
inline unsigned log_bits_channel(log_msg_bits bits) { return (bits >> 16) & 0xFu; }
inline unsigned log_bits_severity(log_msg_bits bits) { return (bits >> 20) & 0x3u; }
inline unsigned log_bits_detail(log_msg_bits bits) { return (bits >> 22) & 0x3u; }

enum log_severity_t : unsigned { LOG_SEV_ERROR = 0, LOG_SEV_WARN = 1, LOG_SEV_NOTICE = 2, LOG_SEV_INFO = 3 };

// "ERROR", "WARN", "NOTICE" or "INFO".
JOURNAL_API const char* log_severity_word(log_msg_bits bits);

struct log_message_format_t {
    const char* format;  // tag, tab, printf-like body
    log_msg_bits bits;
};

// One language: its rows and the texts buffer a reload put in place.
struct log_formats_table_t {
    log_message_format_t* rows;
    unsigned count;
    char* texts;  // owned; null until a reload
};

struct __log_level {
    int level;
};

extern "C" {

JOURNAL_API extern const log_message_format_t log_messages_table_eng[];
JOURNAL_API extern const unsigned log_messages_table_eng_count;
JOURNAL_API extern const log_message_format_t log_messages_table_rus[];
JOURNAL_API extern const unsigned log_messages_table_rus_count;

JOURNAL_API bool log_system_init(log_formats_table_t* table, int level, const char* path);
JOURNAL_API void log_system_fini(void);
JOURNAL_API void set_formats_table(log_formats_table_t* table);
JOURNAL_API int print_log_message(char* buffer, unsigned size, log_msg_bits* bits, log_msg_id id, va_list args);
// Leaves the catalogue lock held for reading until the unlock call; null
// (lock still held) for an id that is not a row.
JOURNAL_API const log_message_format_t* get_log_message_format_lock(log_msg_id id);
JOURNAL_API void get_log_message_format_unlock(void);
JOURNAL_API __log_level get_subsystem_log_level(int subsystem);
JOURNAL_API void set_system_log_level(int level);
JOURNAL_API bool reload_log_messages(const char* path);

}  // extern "C"

namespace elog {
// The formats tables of both languages, over private copies of the built-in
// rows so that a reload can repoint their texts.
JOURNAL_API log_formats_table_t* formats_table_eng();
JOURNAL_API log_formats_table_t* formats_table_rus();
// Frees a table's reloaded texts and restores its built-in ones.
JOURNAL_API void free_reloaded_texts(log_formats_table_t* table);
}  // namespace elog
