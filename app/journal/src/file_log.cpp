// The log file writer. It runs only on the event log's writer thread, so it
// keeps its state without a lock.
#include "journal/file_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "backup_scan.h"
#include "journal/log_ids.h"
#include "journal/log_queue.h"
#include "prodinfo.h"

namespace {

constexpr size_t kMaxBase = 4080;
constexpr mode_t kFileMode = 0640;

struct writer_t {
    bool initialised = false;
    std::string path;
    size_t base_length = 0;       // up to the last "."
    size_t directory_length = 0;  // up to and including the last "/"
    FILE* stream = nullptr;
    uint64_t size = 0;
    uint32_t max_size = 0;
    uint16_t depth = 0;
};
writer_t g_file;

bool check_path(const char* path, size_t* base_length, size_t* directory_length) {
    if (path == nullptr || *path == '\0') return false;
    const std::string p(path);
    const size_t dot = p.rfind('.');
    const size_t slash = p.rfind('/');
    const size_t base = dot == std::string::npos ? p.size() : dot;
    const size_t directory = slash == std::string::npos ? 0 : slash + 1;
    if (base < 1 || base > kMaxBase || directory >= base) return false;
    *base_length = base;
    *directory_length = directory;
    return true;
}

// Never truncates: whatever the file holds stays, and the size counts it.
bool open_stream() {
    const int fd = open(g_file.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    if (fd < 0) return false;
    struct stat st;
    FILE* stream = fstat(fd, &st) == 0 ? fdopen(fd, "a") : nullptr;
    if (stream == nullptr) {
        close(fd);
        return false;
    }
    g_file.stream = stream;
    g_file.size = static_cast<uint64_t>(st.st_size);
    return true;
}

void close_stream() {
    if (g_file.stream != nullptr) fclose(g_file.stream);
    g_file.stream = nullptr;
}

void write_line(log_msg_bits bits, uint32_t time, const char* source, const char* text) {
    char stamp[32];
    if (g_file.stream == nullptr || format_time_string(time, stamp) == 0) return;
    const int n = fprintf(g_file.stream, "%s\t%s\t\t%s\t%s\n", stamp, source != nullptr ? source : "",
                          log_severity_word(bits), text != nullptr ? text : "");
    if (n > 0) g_file.size += static_cast<unsigned>(n);
}

std::string directory_part() { return g_file.path.substr(0, g_file.directory_length); }
std::string base_name() {
    return g_file.path.substr(g_file.directory_length, g_file.base_length - g_file.directory_length);
}

// Moves the file aside without replacing anything that exists at the target.
bool rename_no_replace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a hard link refuses an existing target too.
    if (link(from.c_str(), to.c_str()) != 0) return false;
    unlink(from.c_str());
    return true;
}

void report_failed_backup(const std::string& target) {
    char text[1024];
    snprintf(text, sizeof text, "failed to back up the event log file to '%s': %s; logging goes on in '%s'",
             target.c_str(), strerror(errno), g_file.path.c_str());
    add_log_message(nullptr, LOG_MSG_TODO_ERROR_1ARG, text);
}

// The stream stays open until the file has been moved aside, so a failed
// rename leaves the writer where it was.
void rotate() {
    const unsigned depth = g_file.depth;
    if (depth != 0) on_creating_backup(write_line);
    if (g_file.stream != nullptr) fflush(g_file.stream);

    const std::string directory = directory_part();
    elog::backup_set_t backups = elog::scan_backups(directory, base_name());
    uint32_t number = elog::next_backup_number(backups, depth);
    for (const std::string& name : elog::backups_to_delete(backups, depth)) unlink((directory + name).c_str());

    std::string backup_path;
    if (depth == 0) {
        unlink(g_file.path.c_str());
    } else {
        char suffix[32];
        snprintf(suffix, sizeof suffix, "_%010u.bak", number);
        backup_path = g_file.path.substr(0, g_file.base_length) + suffix;
        if (!rename_no_replace(g_file.path, backup_path)) {
            report_failed_backup(backup_path);
            if (g_file.stream == nullptr) open_stream();
            return;
        }
    }
    close_stream();
    if (open_stream() && depth != 0) on_backup_created(write_line, backup_path.c_str());
}

// Formats a catalogue row of the current language with the given arguments.
void write_notice(file_log_line_writer_t write, log_msg_id id, const char* arg1, const char* arg2) {
    char text[1024];
    log_msg_bits bits = 0;
    const log_message_format_t* row = get_log_message_format_lock(id);
    if (row != nullptr) {
        bits = row->bits;
        snprintf(text, sizeof text, row->format, arg1, arg2);
    }
    get_log_message_format_unlock();
    if (row != nullptr) write(bits, static_cast<uint32_t>(time(nullptr)), "", text);
}

}  // namespace

unsigned format_time_string(uint32_t value, char* buffer) {
    const time_t t = static_cast<time_t>(value);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) return 0;
    return static_cast<unsigned>(strftime(buffer, 30, "%Y.%m.%d %H:%M:%S", &local));
}

bool file_log_init(unsigned backup_depth, uint32_t max_size, const char* path) {
    size_t base = 0, directory = 0;
    if (!check_path(path, &base, &directory)) return false;
    writer_t saved = g_file;
    g_file.path = path;
    g_file.base_length = base;
    g_file.directory_length = directory;
    if (!open_stream()) {
        g_file = saved;
        return false;
    }
    g_file.initialised = true;
    g_file.max_size = max_size;
    g_file.depth = static_cast<uint16_t>(backup_depth);
    return true;
}

void file_log_fini(void) {
    close_stream();
    g_file = writer_t();
}

void file_log_message(log_msg_bits bits, uint32_t time, const char* source, const char* text) {
    if (!g_file.initialised) return;
    if (g_file.stream == nullptr && !open_stream()) return;
    write_line(bits, time, source, text);
    if (g_file.size >= g_file.max_size) {
        g_file.size = 0;
        rotate();
    }
}

void file_log_flush(void) {
    if (g_file.stream != nullptr) fflush(g_file.stream);
}

void file_log_backup(void) {
    if (g_file.initialised && g_file.size != 0) rotate();
}

bool file_log_try_change_settings(unsigned backup_depth, uint32_t max_size, const char* path) {
    if (path != nullptr && g_file.path != path) {
        size_t base = 0, directory = 0;
        if (!check_path(path, &base, &directory)) return false;
        if (g_file.stream != nullptr) rotate();
        close_stream();
        g_file.path = path;
        g_file.base_length = base;
        g_file.directory_length = directory;
        g_file.initialised = true;
    }
    g_file.max_size = max_size;
    g_file.depth = static_cast<uint16_t>(backup_depth);
    return true;
}

void on_creating_backup(file_log_line_writer_t write) {
    if (get_subsystem_log_level(0).level >= 2)
        write_notice(write, LOG_MSG_SYSTEM_CREATING_EVENT_LOG_BACKUP, nullptr, nullptr);
}

void on_backup_created(file_log_line_writer_t write, const char* backup_path) {
    if (get_subsystem_log_level(0).level >= 1)
        write_notice(write, LOG_MSG_SYSTEM_EVENT_LOG_BACKED_UP, backup_path, productSpecs());
}
