// The process-wide error trace: reasons why an initialisation failed, collected
// entry by entry where the failure happens and printed once by the reporter.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Appends "\n<message> (file: <file>, line: <line>)"; a null text is written as
// empty. Not thread-safe: used during start-up.
void AppendCallstackInfo(const char* message, const char* file, int line);

// The whole trace ("" when empty); valid until the next call.
const char* GetCallstackInfo(void);

// Empties the trace. The product never does; tests do, so that each case
// starts from the empty trace of a fresh process and leaves one behind.
void ClearCallstackInfo(void);

#ifdef __cplusplus
}
#endif

// Records the calling source line with the message.
#define APPEND_CALLSTACK_INFO(message) AppendCallstackInfo((message), __FILE__, __LINE__)
