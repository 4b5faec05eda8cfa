// The crypto log (cp/cp_log.h).
#include "cp/cp_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "prodinfo.h"

namespace {

constexpr long kMaxLogFile = 10000000;
constexpr size_t kMaxText = 2048;

cp_log_hooks_t g_hook;         // the active hook (the host's or the file's)
cp_log_hooks_t g_plugin_hook;  // what plug-ins are handed
char g_task[128];
int g_level = 1;
FILE* g_file;
std::recursive_mutex g_file_lock;

void fileHook(const char* task, int set_level, int level, const char* text) {
    std::lock_guard<std::recursive_mutex> lock(g_file_lock);
    if (!g_file || level > set_level) return;
    if (ftell(g_file) > kMaxLogFile || (fseek(g_file, 0, SEEK_END) == 0 && ftell(g_file) > kMaxLogFile)) {
        if (ftruncate(fileno(g_file), 0) == 0) {
            rewind(g_file);
            fputs("logfile was truncated\n", g_file);
        }
    }
    time_t now = time(nullptr);
    char when[64] = "";
    if (now != (time_t)-1 && ctime_r(&now, when) == nullptr) when[0] = 0;
    fprintf(g_file, "%s %d %s %s\n", when, level, task, text);
    fflush(g_file);
}

void setTaskFromProgram() {
    char exe[1024];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = 0;
        std::string task = "[" + std::string(exe) + ":";
        char pid[16];
        snprintf(pid, sizeof pid, "%5d]\t", (int)getpid());
        task += pid;
        snprintf(g_task, sizeof g_task, "%.*s", (int)sizeof g_task - 1, task.c_str());
    } else {
        snprintf(g_task, sizeof g_task, "[%5d,%5d]\t", (int)getpid(), (int)gettid());
    }
}

int openFile(const char* name) {
    std::lock_guard<std::recursive_mutex> lock(g_file_lock);
    if (g_file) return CP_OK;
    std::string path = name && *name ? name : "cp_log.txt";
    if (path.find('/') == std::string::npos) {
        std::string dir = systemLogDir();
        // The log directory may not exist yet in a fresh product tree.
        for (size_t p = 1; (p = dir.find('/', p)) != std::string::npos; p++) mkdir(dir.substr(0, p).c_str(), 0750);
        path = dir + path;
    }
    g_file = fopen(path.c_str(), "a+");
    if (!g_file) return CP_CANT_OPEN;
    if (fchown(fileno(g_file), 0, 0) != 0) {
        fclose(g_file);
        g_file = nullptr;
        g_level = -1;
        return CP_CANT_OPEN;
    }
    g_level = 1;
    return CP_OK;
}

}  // namespace

extern "C" {

int CP_InitLog(cp_log_hooks_t hook, const char* name) {
    if (hook) {
        g_hook = hook;
        if (name && *name)
            snprintf(g_task, sizeof g_task, "[%s] ", name);
        else
            g_task[0] = 0;
        return CP_OK;
    }
    int rc = openFile(name);
    if (rc != CP_OK) return rc;
    g_hook = fileHook;
    setTaskFromProgram();
    return CP_OK;
}

void CP_FinitLog(void) {
    g_hook = nullptr;
    std::lock_guard<std::recursive_mutex> lock(g_file_lock);
    if (g_file) fclose(g_file);
    g_file = nullptr;
}

int CP_Log(int level, const char* fmt, ...) {
    cp_log_hooks_t hook = g_hook;
    if (!hook) return CP_INVALID_HANDLE;
    char text[kMaxText + 1];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    hook(g_task, g_level, level, text);
    return CP_OK;
}

int CP_SetLogLevel(int level) {
    g_level = level;
    return CP_OK;
}

int CP_GetLogLevel(void) { return g_level; }

int CP_Conf_InitLog(cp_log_hooks_t hook) {
    g_plugin_hook = hook;
    int rc = CP_InitLog(hook, nullptr);
    if (rc != CP_OK) {
        g_level = -1;
        return rc;
    }
    const char* env = getenv("CP_LOG_LEVEL");
    int level = 1;
    if (env && strlen(env) <= 9) {
        long v = strtol(env, nullptr, 10);  // text without digits reads as 0
        level = v >= 0 && v <= 3 ? (int)v : 1;
    }
    g_level = level;
    return CP_OK;
}

cp_log_hooks_t CP_Conf_GetLogHook(void) { return g_plugin_hook; }

}  // extern "C"
