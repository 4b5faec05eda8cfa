// The start-up table: the daemon's seventeen stages, started in order and
// finalised in reverse, with the start log tunneld_init.log that records
// every stage line by line.
#pragma once

#include <stddef.h>
#include <stdio.h>

#include <string>

#include "frame/mrv_status.h"
#include "update/update_service.h"

// The start log in the log directory: created anew at start, appended to at
// stop. When it cannot be opened every write is skipped.
class VpnInitLog {
public:
    enum Mode { Start, Stop };
    explicit VpnInitLog(Mode mode);
    ~VpnInitLog();
    VpnInitLog(const VpnInitLog&) = delete;
    VpnInitLog& operator=(const VpnInitLog&) = delete;

    // "[time] <prefix><text>\n"
    void log(const char* prefix, const char* text);
    // "[time] <text>\n"
    void logMsg(const char* text);
    // "[time] initializing module %-30s", the stage's result follows on the line.
    void log_start_init(const char* name);
    // Ends the stage line once: "done\n" for 0, else "failed. Error code 0x%x\n".
    void log_done_init(MRV_STATUS status);
    void log_start_finit(const char* name);
    void log_done_finit(MRV_STATUS status);

    bool isOpen() const { return file_ != nullptr; }
    static std::string path();

private:
    void write(const char* format, ...) __attribute__((format(printf, 2, 3)));

    FILE* file_ = nullptr;
    bool resultWritten_ = false;
};

// One stage: its name, its start (null: none) and its stop (null: none).
struct vpn_init_row {
    const char* name;
    MRV_STATUS (*init)();
    void (*fini)();
};

extern const vpn_init_row vpn_init_table[];
extern const size_t vpn_init_table_size;

// The name of the stage after which the event log runs.
extern const char* const kLogStageName;

// The start log of the start in progress, for the installed-file check.
extern VpnInitLog* g_initlog;

// The context handed to the update library; its command runs last at stop.
extern UpdateSvcContext updateContext;

// Starts every stage of the table; on a failure the started stages are
// finalised in reverse and that stage's status is returned.
[[nodiscard]] MRV_STATUS VPN_Init();
// Stops every stage in reverse and runs the update command last.
void VPN_Fini();

// The same over any table: the start table's engine, also used by the tests.
[[nodiscard]] MRV_STATUS vpn_run_init(const vpn_init_row* rows, size_t count);
void vpn_run_fini(const vpn_init_row* rows, size_t count);

// True between the log stage's start and the moment it is about to stop.
bool vpn_event_log_running();
