/* Strings, formatted printing, the kernel log and user copies. */
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ki_internal.h"

void* ki_memset(void* s, int c, size_t n) { return memset(s, c, n); }
void* ki_memmove(void* d, const void* s, size_t n) { return memmove(d, s, n); }
void* ki_memcpy(void* d, const void* s, size_t n) { return n ? memcpy(d, s, n) : d; }
int ki_memcmp(const void* a, const void* b, size_t n) {
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}
char* ki_strncat(char* d, const char* s, size_t n) { return strncat(d, s, n); }
char* ki_strcat(char* d, const char* s) { return strcat(d, s); }
int ki_strncmp(const char* a, const char* b, size_t n) { return strncmp(a, b, n); }
int ki_strcmp(const char* a, const char* b) { return strcmp(a, b); }
char* ki_strrchr(const char* s, int c) { return strrchr(s, c); }
char* ki_strchr(const char* s, int c) { return strchr(s, c); }
char* ki_strncpy(char* d, const char* s, size_t n) { return strncpy(d, s, n); }
char* ki_strcpy(char* d, const char* s) { return strcpy(d, s); }
size_t ki_strlen(const char* s) { return strlen(s); }

int ki_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) { return vsnprintf(buf, size, fmt, ap); }
int ki_snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
int ki_vsprintf(char* buf, const char* fmt, va_list ap) { return vsprintf(buf, fmt, ap); }
int ki_sprintf(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}

static void stderr_sink(int level, const char* text, void* arg) {
    (void)level;
    (void)arg;
    fputs(text, stderr);
}

static pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;
static ki_log_sink_fn g_sink = stderr_sink;
static void* g_sink_arg;

void ki_set_log_sink(ki_log_sink_fn fn, void* arg) {
    pthread_mutex_lock(&g_log_lock);
    g_sink = fn ? fn : stderr_sink;
    g_sink_arg = fn ? arg : NULL;
    pthread_mutex_unlock(&g_log_lock);
}

/* The kernel's log buffer takes lines of at most 1024 bytes. */
#define KI_PRINTK_MAX 1024

int ki_vprintk(const char* fmt, va_list ap) {
    char line[KI_PRINTK_MAX];
    int n = vsnprintf(line, sizeof line, fmt, ap);
    if (n < 0) return n;
    int level = -1;
    const char* text = line;
    if (line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
        level = line[1] - '0';
        text = line + 3;
    }
    pthread_mutex_lock(&g_log_lock);
    g_sink(level, text, g_sink_arg);
    pthread_mutex_unlock(&g_log_lock);
    return n;
}

int ki_printk(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = ki_vprintk(fmt, ap);
    va_end(ap);
    return n;
}

void ki_dumpstack(void) {
    void* frames[32];
    int n = backtrace(frames, 32);
    char** names = backtrace_symbols(frames, n);
    for (int i = 0; i < n; i++) ki_printk("<4> %s\n", names ? names[i] : "?");
    free(names);
}

void ki_panic(const char* file, int line) {
    ki_printk("<0>BUG: failure at %s:%d!\n", file, line);
    abort();
}

/* ---- user copies ---- */
static __thread ki_user_window_t* t_window;

void ki_user_window_set(ki_user_window_t* w) { t_window = w; }

/* Checks [p, p+n) against the window, when one is set; otherwise any non-null
 * address is the caller's own memory (the in-process device). */
static int user_range_ok(const void* p, unsigned long n, size_t* offset) {
    if (!p) return 0;
    if (!t_window) return 1;
    const unsigned char* b = t_window->base;
    const unsigned char* q = p;
    if (q < b || (size_t)(q - b) > t_window->size || n > t_window->size - (size_t)(q - b)) return 0;
    *offset = (size_t)(q - b);
    return 1;
}

unsigned long ki_copy_to_user(void* to, const void* from, unsigned long n) {
    size_t off = 0;
    if (n == 0) return 0;
    if (!user_range_ok(to, n, &off)) return n;
    memmove(to, from, n);
    if (t_window && off + n > t_window->written_end) t_window->written_end = off + n;
    return 0;
}

unsigned long ki_copy_from_user(void* to, const void* from, unsigned long n) {
    size_t off = 0;
    if (n == 0) return 0;
    if (!user_range_ok(from, n, &off)) return n;
    memmove(to, from, n);
    return 0;
}
