// The event log service: start and stop, the writer fan-out and the check
// that applies the LOG group of the local parameters.
#include <memory>

#include "events_logger.h"
#include "journal/file_log.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "journal/log_queue.h"
#include "journal/syslog_writer.h"
#include "journal/value_text.h"
#include "message_hooks.h"
#include "prodinfo.h"
#include "service_state.h"
#include "settingstore/server.h"
#include "cmdlink/server_sender.h"

namespace elog {
namespace {

constexpr int kRussian = 1;

LPARAMS::Server::LOG_t& group() { return LPARAMS::server.LOG; }

const char* level_name(int level) { return I2S_LOG_LEVEL[0].getString(static_cast<unsigned>(level), "UNKNOWN"); }
const char* on_off(bool on) { return on ? "on" : "off"; }

log_formats_table_t* table_of(int language) { return language == kRussian ? formats_table_rus() : formats_table_eng(); }

bool verbose_probe() { return group().VERBOSE_MODE_ON.getValue(); }
// Structured messages read VERBOSE_MODE_ON whenever the library is loaded.
const bool g_probe_installed = (set_verbose_probe(verbose_probe), true);

// The writer fan-out: the queue hands each record here on the timer thread.
void write_log_message(log_msg_bits bits, uint32_t time, const char* source, unsigned source_length, const char* text,
                       unsigned text_length) {
    service_t& s = service();
    if (s.file.active) file_log_message(bits, time, source, text);
    // The record belongs to the queue and may be changed in place for syslog.
    if (s.syslog.active)
        syslog_writer_write_message(bits, time, source, source_length, const_cast<char*>(text), text_length,
                                    s.syslog.single_line);
    snmp_writer().WriteMessage(bits, time, source, text);
}

void log_flush() {
    if (service().file.active) file_log_flush();
}

void reload_settings_timer_proc(service_timer_t*) { check_log_settings(); }

void enable_kernel_timer_proc(service_timer_t*) {
    service_t& s = service();
    s.kernel.set_level = s.pending.set_log_level;
    s.kernel.set_verbose = s.pending.set_verbose_mode;
    check_log_settings();
}

void file_log_cleanup_timer_proc(service_timer_t*) {
    service_t& s = service();
    const bool was_on = group().FILELOG_ON.getValue();
    if (!was_on || !s.file.active) {
        group().FILELOG_ON.setValue(true);
        check_log_settings();
    }
    if (s.file.active) {
        file_log_backup();
        bridge::server::NotifyClients(NOTIFY_LOG_CLEANUP, std::string(), 0);
        log_levels(s.level, s.verbose, s.kernel.level, s.kernel.verbose);
    }
    if (!was_on) {
        group().FILELOG_ON.setValue(false);
        check_log_settings();
    }
}

service_timer_t reload_settings_timer = SERVICE_TIMER_INIT(reload_settings_timer_proc);
service_timer_t cleanup_timer = SERVICE_TIMER_INIT(file_log_cleanup_timer_proc);
service_timer_t enable_kernel_timer = SERVICE_TIMER_INIT(enable_kernel_timer_proc);

std::unique_ptr<VpnEventsLogger> g_listener;

// Runs after a remote change of the LOG group: the new values are applied on
// the timer thread. The host refuses to arm an armed timer, hence the delete.
void log_apply_lparams_(bool before) {
    if (before) return;
    service_t& s = service();
    s.timers.del_timer_sync(&reload_settings_timer);
    s.timers.add_delayed_timer(&reload_settings_timer, 0);
}

void check_file_log(service_t& s) {
    auto& g = group();
    const bool on = g.FILELOG_ON.getValue();
    const unsigned depth = g.BACKUP_DEPTH.getValue();
    const unsigned max_size = g.MAX_LOG_SIZE.getValue();
    if (s.file.active) {
        if (!on) {
            file_log_fini();
            s.file.active = false;
        } else if ((depth != s.file.depth || max_size != s.file.max_size) &&
                   file_log_try_change_settings(depth, max_size, s.file.path.c_str())) {
            s.file.depth = depth;
            s.file.max_size = max_size;
        }
    } else if (on) {
        s.file.depth = depth;
        s.file.max_size = max_size;
        s.file.active = file_log_init(depth, max_size, s.file.path.c_str());
    }
}

void check_syslog(service_t& s) {
    auto& g = group();
    const bool on = g.SYSLOG_ON.getValue();
    const int from = g.ENCODING_FROM.getValue();
    const int to = g.ENCODING_TO.getValue();
    const unsigned facility = g.FACILITY.getValue();
    if (s.syslog.active && !on) {
        syslog_writer_fini();
        s.syslog.active = false;
    } else if (s.syslog.active) {
        if (facility != s.syslog.facility) {
            syslog_writer_fini();
            s.syslog.from = from;
            s.syslog.to = to;
            s.syslog.facility = facility;
            syslog_writer_init(msg_converter, from, to, static_cast<int>(facility));
        } else if (from != s.syslog.from || to != s.syslog.to) {
            s.syslog.from = from;
            s.syslog.to = to;
            syslog_writer_change_enconding(from, to);
        }
    } else if (on) {
        s.syslog.from = from;
        s.syslog.to = to;
        s.syslog.facility = facility;
        s.syslog.active = syslog_writer_init(msg_converter, from, to, static_cast<int>(facility));
    }
    if (s.syslog.active) s.syslog.single_line = g.SYSLOG_SINGLELINE.getValue();
}

}  // namespace

service_t& service() {
    static service_t s;
    return s;
}

void log_levels(int level, bool verbose, int kernel_level, bool kernel_verbose) {
    add_log_message(nullptr, LOG_MSG_SYSTEM_APPLICATION_LOG_LEVEL_VERBOSE, level_name(level), on_off(verbose),
                    level_name(kernel_level), on_off(kernel_verbose));
}

void request_cleanup() { service().timers.add_delayed_timer(&cleanup_timer, 0); }

void check_log_settings() {
    service_t& s = service();
    auto& g = group();
    check_file_log(s);
    check_syslog(s);

    const int language = g.LANGUAGE.getValue();
    if (language != s.language) {
        s.language = language;
        set_formats_table(table_of(language));
    }

    const bool verbose = g.VERBOSE_MODE_ON.getValue();
    const int level = verbose ? 3 : g.LOG_LEVEL.getValue();
    bool changed = false;
    if (level != s.level) {
        s.level = level;
        set_system_log_level(level);
        changed = true;
    }
    if (verbose != s.verbose) {
        s.verbose = verbose;
        changed = true;
        if (verbose)
            add_log_message(nullptr, LOG_MSG_SYSTEM_VERBOSE_LOGGING_MODE_ENABLED);
        else
            add_log_message(nullptr, LOG_MSG_SYSTEM_VERBOSE_LOGGING_MODE_DISABLED_DEFAULT_LOG_LEVEL,
                            level_name(s.level));
    }

    kernel_log_settings& k = s.kernel;
    if (k.set_verbose != nullptr) {
        const bool kernel_verbose = g.VERBOSE_MODE_ON_KERNEL.getValue();
        if (!k.verbose_applied || kernel_verbose != k.verbose) {
            changed = true;
            if (k.set_verbose(kernel_verbose) != 0) {
                k.verbose_applied = true;
                k.verbose = kernel_verbose;
                if (kernel_verbose)
                    add_log_message(nullptr, LOG_MSG_SYSTEM_VERBOSE_LOGGING_MODE_ENABLED_KERNEL_MODULE);
                else
                    add_log_message(nullptr, LOG_MSG_SYSTEM_VERBOSE_LOGGING_MODE_DISABLED_KERNEL_MODULE_DEFAULT,
                                    level_name(k.level));
            }
        }
    }
    if (k.set_level != nullptr) {
        const int kernel_level = g.LOG_LEVEL_KERNEL.getValue();
        if (!k.level_applied || kernel_level != k.level) {
            if (k.set_level(kernel_level) != 0) {
                k.level_applied = true;
                k.level = kernel_level;
                add_log_message(nullptr, LOG_MSG_SYSTEM_DEFAULT_LOG_LEVEL_KERNEL, level_name(kernel_level));
            }
            changed = true;
        }
    }
    if (changed) log_levels(s.level, s.verbose, k.level, k.verbose);
}

bool init(const _elog_timer_callbacks* timers) {
    service_t& s = service();
    s.timers = *timers;
    s.file = file_log_settings();
    s.file.path = std::string(systemLogDir()) + "bin_log.txt";
    s.syslog = syslog_settings();
    s.kernel = kernel_log_settings();
    s.verbose = false;

    auto& g = group();
    s.level = g.LOG_LEVEL.getValue();
    s.language = g.LANGUAGE.getValue();
    if (!log_system_init(table_of(s.language), s.level, nullptr)) return false;
    const log_queue_callbacks_t callbacks = {s.timers.add_timer, s.timers.del_timer_sync, write_log_message, log_flush};
    if (!log_queue_init(&callbacks)) {
        log_system_fini();
        return false;
    }
    check_log_settings();
    log_deffered_messages();

    g_listener.reset(new VpnEventsLogger);
    try {
        AddCommandListener(g_listener.get());
    } catch (...) {
        g_listener.reset();
        throw;
    }
    LPARAMS::Server::Param::Lock guard(g);
    g.applyCallbacks.push_back(log_apply_lparams_);
    return true;
}

void fini() {
    service_t& s = service();
    {
        auto& g = group();
        LPARAMS::Server::Param::Lock guard(g);
        auto& callbacks = g.applyCallbacks;
        for (auto it = callbacks.begin(); it != callbacks.end();)
            it = *it == log_apply_lparams_ ? callbacks.erase(it) : it + 1;
    }
    g_listener.reset();
    s.timers.del_timer_sync(&cleanup_timer);
    s.timers.del_timer_sync(&reload_settings_timer);
    log_queue_fini();
    if (s.syslog.active) syslog_writer_fini();
    s.syslog.active = false;
    if (s.file.active) file_log_fini();
    s.file.active = false;
    ClearSnmpParams();
    free_reloaded_texts(formats_table_eng());
    free_reloaded_texts(formats_table_rus());
    log_system_fini();
}

bool init_kernel(const _elog_kernel_callbacks* kernel) {
    service_t& s = service();
    s.pending = *kernel;
    s.timers.add_delayed_timer(&enable_kernel_timer, 0);
    return true;
}

void fini_kernel() { service().timers.del_timer_sync(&enable_kernel_timer); }

}  // namespace elog
