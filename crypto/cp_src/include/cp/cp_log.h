/* The crypto log: the provider, the registry and the user plug-ins log
 * through CP_Log with the function's name first, at levels 0 (errors) to 4
 * (traces). A host hands in its hook; without one the messages go to
 * cp_log.txt in the log directory. */
#ifndef CP_CP_LOG_H
#define CP_CP_LOG_H

#include "cp/cp_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores the hook; without one opens the log file (name, or "cp_log.txt",
 * placed in the log directory when it has no "/"). CP_OK, or CP_CANT_OPEN. */
KORMINE_NODISCARD CP_API int CP_InitLog(cp_log_hooks_t hook, const char* name);
CP_API void CP_FinitLog(void);
/* CP_INVALID_HANDLE when no log is set; the text is cut at 2048 characters. */
CP_API int CP_Log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
/* Always CP_OK: there is nothing to check. */
CP_API int CP_SetLogLevel(int level);
CP_API int CP_GetLogLevel(void);
/* The registry's start of logging: remembers the hook for the plug-ins,
 * starts the log, and takes the level from CP_LOG_LEVEL (0 to 3, else 1).
 * CP_OK (always with a hook), or CP_InitLog's status with the level -1. */
KORMINE_NODISCARD CP_API int CP_Conf_InitLog(cp_log_hooks_t hook);
/* The hook that plug-ins get (null when the host gave none). */
CP_API cp_log_hooks_t CP_Conf_GetLogHook(void);

#ifdef __cplusplus
}
#endif

#endif
