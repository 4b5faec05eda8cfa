// The system log under a program's identity, daemon facility.
#pragma once

int system_log_init(const char* name);  // 0 on success
void system_log_fini();
void system_log_info_msg(const char* text);
void system_log_error_msg(const char* text);
