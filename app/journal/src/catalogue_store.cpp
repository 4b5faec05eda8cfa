// The current formats table, the system log level and the catalogue lock.
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>

#include "journal/log_catalogue.h"
#include "journal/log_ids.h"
#include "journal/log_queue.h"
#include "text_format.h"

namespace {

// Always usable, so that a message made outside the service's lifetime
// cannot meet a destroyed lock.
pthread_rwlock_t g_lock = PTHREAD_RWLOCK_INITIALIZER;
std::atomic<int> g_level{0};

struct owned_table_t {
    explicit owned_table_t(const log_message_format_t* builtin, unsigned count)
        : rows(new log_message_format_t[count]) {
        memcpy(rows.get(), builtin, count * sizeof(log_message_format_t));
        table = {rows.get(), count, nullptr};
    }
    std::unique_ptr<log_message_format_t[]> rows;
    log_formats_table_t table;
};

owned_table_t& eng() {
    static owned_table_t t(log_messages_table_eng, log_messages_table_eng_count);
    return t;
}
owned_table_t& rus() {
    static owned_table_t t(log_messages_table_rus, log_messages_table_rus_count);
    return t;
}

log_formats_table_t* g_current = nullptr;

log_formats_table_t* current() { return g_current != nullptr ? g_current : &eng().table; }

const log_message_format_t* builtin_rows(const log_formats_table_t* table) {
    return table == &rus().table ? log_messages_table_rus : log_messages_table_eng;
}

void report_reload_failure(const char* format, const char* path) {
    char text[1024];
    snprintf(text, sizeof text, format, path);
    add_log_message(nullptr, LOG_MSG_TODO_INFO_1ARG, text);
}

// Replaces the current table's texts from a file of NUL-terminated texts.
// A row whose conversions differ from its built-in row keeps its text, so a
// file can never make a format read an argument of another type.
bool reload_texts(const char* path) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return false;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || st.st_size <= 0) {
        fclose(f);
        return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    char* buffer = new char[size];
    const bool whole = fread(buffer, 1, size, f) == size;
    fclose(f);
    if (!whole || buffer[size - 1] != '\0') {
        delete[] buffer;
        return false;
    }
    unsigned count = 0;
    for (size_t i = 0; i < size; ++i)
        if (buffer[i] == '\0') ++count;

    char* previous = nullptr;
    unsigned refused = 0;
    {
        pthread_rwlock_wrlock(&g_lock);
        log_formats_table_t* table = current();
        if (count != table->count) {
            pthread_rwlock_unlock(&g_lock);
            delete[] buffer;
            return false;
        }
        const log_message_format_t* builtin = builtin_rows(table);
        const char* text = buffer;
        for (unsigned id = 0; id < table->count; ++id) {
            if (elog::conversion_sequence(text) == elog::conversion_sequence(builtin[id].format))
                table->rows[id].format = text;
            else
                ++refused;
            text += strlen(text) + 1;
        }
        previous = table->texts;
        table->texts = buffer;
        pthread_rwlock_unlock(&g_lock);
    }
    delete[] previous;
    if (refused != 0) {
        char text[1024];
        snprintf(text, sizeof text, "%u log messages of file '%s' ignored: their conversions differ", refused, path);
        add_log_message(nullptr, LOG_MSG_TODO_INFO_1ARG, text);
    }
    return true;
}

}  // namespace

const char* log_severity_word(log_msg_bits bits) {
    static const char* const kWords[] = {"ERROR", "WARN", "NOTICE", "INFO"};
    return kWords[log_bits_severity(bits)];
}

bool log_system_init(log_formats_table_t* table, int level, const char* path) {
    g_level = static_cast<int8_t>(level);
    pthread_rwlock_wrlock(&g_lock);
    g_current = table;
    pthread_rwlock_unlock(&g_lock);
    if (path != nullptr && !reload_log_messages(path)) return false;
    return true;
}

void log_system_fini(void) {
    pthread_rwlock_wrlock(&g_lock);
    g_current = nullptr;
    pthread_rwlock_unlock(&g_lock);
}

void set_formats_table(log_formats_table_t* table) {
    pthread_rwlock_wrlock(&g_lock);
    g_current = table;
    pthread_rwlock_unlock(&g_lock);
}

int print_log_message(char* buffer, unsigned size, log_msg_bits* bits, log_msg_id id, va_list args) {
    pthread_rwlock_rdlock(&g_lock);
    const log_formats_table_t* table = current();
    int result = 0;
    if (id < table->count) {
        *bits = table->rows[id].bits;
        result = elog::format_escaped(buffer, size, table->rows[id].format, args);
    }
    pthread_rwlock_unlock(&g_lock);
    return result;
}

const log_message_format_t* get_log_message_format_lock(log_msg_id id) {
    pthread_rwlock_rdlock(&g_lock);
    const log_formats_table_t* table = current();
    return id < table->count ? &table->rows[id] : nullptr;
}

void get_log_message_format_unlock(void) { pthread_rwlock_unlock(&g_lock); }

__log_level get_subsystem_log_level(int) { return __log_level{g_level.load()}; }

void set_system_log_level(int level) { g_level = static_cast<int8_t>(level); }

bool reload_log_messages(const char* path) {
    if (path != nullptr && reload_texts(path)) return true;
    report_reload_failure("failed to load log messages from file '%s'", path != nullptr ? path : "");
    return false;
}

namespace elog {

log_formats_table_t* formats_table_eng() { return &eng().table; }
log_formats_table_t* formats_table_rus() { return &rus().table; }

void free_reloaded_texts(log_formats_table_t* table) {
    pthread_rwlock_wrlock(&g_lock);
    char* texts = table->texts;
    table->texts = nullptr;
    memcpy(table->rows, builtin_rows(table), table->count * sizeof(log_message_format_t));
    pthread_rwlock_unlock(&g_lock);
    delete[] texts;
}

}  // namespace elog
