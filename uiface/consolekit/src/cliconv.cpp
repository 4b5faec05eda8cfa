// Console text in the terminal's code page, and terminal input without echo.
#include "consolekit/cliconv.h"

#include <errno.h>
#include <locale.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "secret_wipe.h"
#include "xlat.h"

namespace {

// Fixed by the first conversion of the process.
codepage_t g_output_page = xlat_cp::utf8;
codepage_t g_input_page = xlat_cp::utf8;
bool g_detected = false;

constexpr unsigned char kCtrlC = 3;
constexpr unsigned char kBackspace = 8;
constexpr unsigned char kDelete = 127;
constexpr unsigned char kNoKey = 255;
// An aborted entry is no success: the status a shell gives a program ended by SIGINT.
constexpr int kInterruptedStatus = 130;
constexpr int kBarWidth = 60;

// The formatted text, or false when the format fails.
bool formatText(std::vector<char>& text, const char* format, va_list args) {
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return false;
    text.assign(static_cast<size_t>(length) + 1, '\0');
    if (vsnprintf(text.data(), text.size(), format, args) != length) return false;
    text.pop_back();  // the NUL; embedded ones stay part of the text
    return true;
}

// text in the output code page into out; false when it cannot be converted.
bool toOutputPage(const std::vector<char>& text, std::vector<char>& out) {
    check_locale();
    xlat converter(xlat_cp::utf8, g_output_page);
    const unsigned length = static_cast<unsigned>(text.size());
    const unsigned size = converter.get_outsize(text.data(), length);
    if (size == 0) return false;
    out.assign(size, '\0');
    const unsigned written = converter.convert_safe(text.data(), length, out.data(), size);
    if (written == 0) return false;
    out.resize(written);
    return true;
}

int writeOut(const char* data, size_t size) {
    if (size == 0) return 0;
    const size_t written = fwrite(data, 1, size, stdout);
    return written == size ? static_cast<int>(written) : 0;
}

// The printed form of a formatted text: converted when possible, else as it is.
const std::vector<char>& printable(const std::vector<char>& text, std::vector<char>& converted) {
    return toOutputPage(text, converted) ? converted : text;
}

// While a read holds the terminal changed (no echo, no line mode, maybe no
// signal keys), a signal that ends the program (a Ctrl-C or quit key, or a
// SIGTERM or SIGHUP from outside) must not leave it so: the handler puts the
// settings back and hands the signal to what was there before.
const int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr size_t kEndingSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];
struct termios g_signal_restore;
struct sigaction g_previous[kEndingSignalCount];

void restoreAndResignal(int sig) {
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &g_signal_restore);  // async-signal-safe
    for (size_t i = 0; i < kEndingSignalCount; ++i)
        if (kEndingSignals[i] == sig) (void)sigaction(sig, &g_previous[i], nullptr);
    (void)raise(sig);  // delivered once the handler returns: default action or the program's handler
}

// The handlers above, from arm until the object goes.
class RestoreOnSignal {
public:
    RestoreOnSignal() = default;
    void arm(const struct termios& saved) {
        g_signal_restore = saved;
        struct sigaction action {};
        action.sa_handler = restoreAndResignal;
        sigemptyset(&action.sa_mask);
        for (size_t i = 0; i < kEndingSignalCount; ++i) (void)sigaction(kEndingSignals[i], &action, &g_previous[i]);
        armed_ = true;
    }
    ~RestoreOnSignal() {
        if (!armed_) return;
        for (size_t i = 0; i < kEndingSignalCount; ++i) (void)sigaction(kEndingSignals[i], &g_previous[i], nullptr);
    }
    RestoreOnSignal(const RestoreOnSignal&) = delete;
    RestoreOnSignal& operator=(const RestoreOnSignal&) = delete;

private:
    bool armed_ = false;
};

// Terminal settings of standard input, put back on every way out of a read,
// a signal that ends the program included.
class RawInput {
public:
    // signalKeys false: Ctrl-C arrives as a byte instead of a signal.
    RawInput(bool signalKeys, bool minOne) {
        have_ = tcgetattr(STDIN_FILENO, &saved_) == 0;
        if (!have_) return;
        guard_.arm(saved_);  // before the change: no moment without a way back
        struct termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        if (!signalKeys) raw.c_lflag &= ~static_cast<tcflag_t>(ISIG);
        if (minOne) {
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
        }
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &raw);  // a terminal that refuses stays usable as it is
    }
    ~RawInput() { restore(TCSANOW); }
    RawInput(const RawInput&) = delete;
    RawInput& operator=(const RawInput&) = delete;

    // Puts the saved settings back; TCSAFLUSH also drops input not yet read.
    void restore(int when) {
        if (!have_) return;
        (void)tcsetattr(STDIN_FILENO, when, &saved_);  // nothing better to do when the terminal is gone
        have_ = false;
    }
    bool active() const { return have_; }
    const struct termios& saved() const { return saved_; }
    // The terminal's erase character, or 0 when there is none.
    unsigned char erase() const {
        const cc_t c = saved_.c_cc[VERASE];
        return have_ && c != _POSIX_VDISABLE ? static_cast<unsigned char>(c) : 0;
    }

private:
    struct termios saved_ {};
    bool have_ = false;
    RestoreOnSignal guard_;  // disarmed after the destructor has put the settings back
};

[[noreturn]] void endInterrupted(RawInput& terminal) {
    terminal.restore(TCSAFLUSH);
    fputs("\n", stdout);
    fflush(stdout);
    exit(kInterruptedStatus);
}

// One byte of standard input; -1 at end of input or on a read error.
int readByte() {
    unsigned char c = 0;
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

void echo(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

}  // namespace

void check_locale() {
    if (g_detected) return;
    g_detected = true;
    const char* lang = getenv("LANG");
    if (lang == nullptr) return;
    const char* dot = strchr(lang, '.');
    if (dot == nullptr) return;
    g_output_page = g_input_page = xlat::get_codepage_value(dot + 1);
    (void)setlocale(LC_CTYPE, lang);  // an unknown locale leaves "C", which converts nothing itself
}

void convert_argv_to_utf8(const char* arg, std::string& out) {
    if (arg == nullptr) {
        out.clear();
        return;
    }
    check_locale();
    xlat converter(g_input_page, xlat_cp::utf8);
    const unsigned length = static_cast<unsigned>(strlen(arg));
    const unsigned size = converter.get_outsize(arg, length);
    if (size != 0) {
        std::vector<char> converted(size);
        const unsigned written = converter.convert_safe(arg, length, converted.data(), size);
        if (written != 0) {
            out.assign(converted.data(), written);
            return;
        }
    }
    out = arg;
}

int cli_printf(const char* format, ...) {
    std::vector<char> text;
    va_list args;
    va_start(args, format);
    const bool ok = formatText(text, format, args);
    va_end(args);
    if (!ok) return 0;
    std::vector<char> converted;
    const std::vector<char>& out = printable(text, converted);
    return writeOut(out.data(), out.size());
}

int cli_sprintf(std::string* out, const char* format, ...) {
    std::vector<char> text;
    va_list args;
    va_start(args, format);
    const bool ok = formatText(text, format, args);
    va_end(args);
    if (!ok || text.empty() || out == nullptr) return 0;
    std::vector<char> converted;
    if (!toOutputPage(text, converted)) return 0;
    out->assign(converted.data(), converted.size());
    return static_cast<int>(out->size());
}

int cli_nprintf(unsigned width, char mark, const char* format, ...) {
    if (width == 0) return 0;
    std::vector<char> text;
    va_list args;
    va_start(args, format);
    const bool ok = formatText(text, format, args);
    va_end(args);
    if (!ok) return 0;
    std::vector<char> converted;
    std::vector<char> out = printable(text, converted);
    if (width < out.size()) {
        out.resize(width);
        out[width - 1] = mark;
    }
    return writeOut(out.data(), out.size());
}

int get_utf8_strlen(const char* text) {
    if (text == nullptr) return 0;
    int count = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p != 0) {
        const unsigned lead = *p;
        const size_t step = (lead & 0x80) == 0 ? 1 : (lead & 0x20) == 0 ? 2 : (lead & 0x10) != 0 ? 4 : 3;
        ++count;
        // Stop at the NUL even inside a sequence: never read past the text.
        for (size_t i = 0; i < step && *p != 0; ++i) ++p;
    }
    return count;
}

void pad_utf8_string(std::string& text, int width) {
    const int length = get_utf8_strlen(text.c_str());
    if (length < width) text.append(static_cast<size_t>(width - length), ' ');
}

void cli_print_progress(double fraction) {
    if (!(fraction >= 0.0)) fraction = 0.0;  // NaN too
    if (fraction > 1.0) fraction = 1.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    const int percent = static_cast<int>(fraction * 100);
    const std::string bar =
        std::string(static_cast<size_t>(filled), '=') + std::string(static_cast<size_t>(kBarWidth - filled), ' ');
    printf("\r%3d%% [%s]", percent, bar.c_str());
    fflush(stdout);
}

int cli_getch() {
    RawInput terminal(true, false);
    if (!terminal.active()) {
        const int c = readByte();
        return c < 0 ? EOF : c;
    }
    unsigned char c = 0;
    // One read, not readByte's retry: a signal the program survives ends the call.
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    return n == 1 ? c : EOF;
}

int read_one_char() {
    RawInput terminal(false, true);
    (void)tcflush(STDIN_FILENO, TCIFLUSH);  // a key typed before the question is no answer
    const int c = readByte();
    if (c == kCtrlC) endInterrupted(terminal);
    terminal.restore(TCSAFLUSH);
    return c;
}

char* passgets(char* buf, unsigned size) {
    RawInput terminal(false, true);
    if (size == 0 || buf == nullptr) {
        terminal.restore(TCSAFLUSH);
        return nullptr;
    }
    const unsigned char erase = terminal.erase();
    (void)tcflush(STDIN_FILENO, TCIFLUSH);
    unsigned taken = 0;
    while (taken < size - 1) {
        const int c = readByte();
        if (c < 0 || c == kNoKey) break;
        if (c == kCtrlC) {
            secret::wipe(buf, taken);
            endInterrupted(terminal);
        }
        if (c == kBackspace || c == kDelete || (erase != 0 && c == erase)) {
            if (taken > 0) {
                --taken;
                buf[taken] = '\0';
                echo("\b \b");
            }
            continue;
        }
        if (c == '\n' || c == '\r') {
            echo("\n");
            buf[taken] = '\0';
            terminal.restore(TCSAFLUSH);
            return buf;
        }
        buf[taken++] = static_cast<char>(c);
        echo("*");
    }
    // End of input, byte 255 or an over-long entry: nothing of it is kept.
    secret::wipe(buf, taken);
    terminal.restore(TCSAFLUSH);
    return nullptr;
}

void SetStdinEcho(bool on) {
    struct termios settings;
    if (tcgetattr(STDIN_FILENO, &settings) != 0) return;
    if (on)
        settings.c_lflag |= ECHO;
    else
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &settings);  // no terminal: nothing to switch
}

char* make_abs_path(const char* path, char* out) {
    if (out == nullptr) return nullptr;
    if (getcwd(out, kAbsPathRoom) == nullptr) {
        out[0] = '\0';
        return nullptr;
    }
    if (path == nullptr) path = "";
    if (path[0] == '/') {
        const size_t length = strlen(path);
        if (length >= kAbsPathRoom) {
            out[0] = '\0';
            return nullptr;
        }
        memcpy(out, path, length + 1);
        return out;
    }
    size_t used = strlen(out);
    if (used == 0 || out[used - 1] != '/') {
        if (used + 1 >= kAbsPathRoom) {
            out[0] = '\0';
            return nullptr;
        }
        out[used++] = '/';
        out[used] = '\0';
    }
    const size_t length = strlen(path);
    if (used + length >= kAbsPathRoom) {
        out[0] = '\0';
        return nullptr;
    }
    memcpy(out + used, path, length + 1);
    return out;
}
