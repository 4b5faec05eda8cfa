// Console text: output in the terminal's code page, command-line arguments
// into UTF-8, passwords and single keys read without echo, a progress bar and
// absolute paths. Texts inside the console programs are UTF-8; the terminal's
// code page comes from the part of LANG after its first dot, read once.
#pragma once

#include <string>

// Examines LANG once per process; later changes of LANG change nothing.
// Every function below that converts calls it first.
void check_locale();

// Converts one command-line argument from the terminal's code page to UTF-8
// into out; when it cannot be converted, out receives the argument unchanged.
void convert_argv_to_utf8(const char* arg, std::string& out);

// printf into standard output, converted from UTF-8 to the terminal's code
// page (unconverted when that is impossible); the bytes written, 0 on failure.
int cli_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf into *out, converted; its length in bytes. 0 when the format gives
// nothing or the text cannot be converted, and then *out is left unchanged.
int cli_sprintf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// cli_printf cut to width bytes: a longer text keeps width - 1 bytes and the
// mark in the last one. The bytes printed; width 0 prints nothing and gives 0.
int cli_nprintf(unsigned width, char mark, const char* format, ...) __attribute__((format(printf, 3, 4)));

// UTF-8 characters of a NUL-terminated text, each counted by its lead byte; a
// sequence cut short by the NUL still counts as one. Null counts 0.
int get_utf8_strlen(const char* text);

// Appends blanks until text has width UTF-8 characters; a longer text stays.
void pad_utf8_string(std::string& text, int width);

// Draws "\r%3d%% [" with a 60-character bar of "=" and blanks, then flushes;
// the fraction is clamped to 0..1.
void cli_print_progress(double fraction);

// One character from standard input without waiting for the line end and
// without echo; the character, or EOF (also after a signal the program
// survives). Signal keys stay active; a signal that ends the program leaves
// the terminal as it was.
int cli_getch();

// One key in raw mode; Ctrl-C restores the terminal, writes a line end and
// ends the program with status 130.
int read_one_char();

// Reads a password into buf (size bytes, NUL included) with "*" for each
// character; 8, 127 and the terminal's erase character erase one. Returns
// buf, or null for a null buffer, size 0, end of input, byte 255 or size - 1
// characters without a line end. Ctrl-C ends the program as read_one_char.
// The terminal is left as it was found on every path.
char* passgets(char* buf, unsigned size);

// Switches the echo of standard input on or off.
void SetStdinEcho(bool on);

// Room of make_abs_path's output buffer.
constexpr unsigned kAbsPathRoom = 1024;

// Writes the absolute form of path against the current directory into out
// (kAbsPathRoom bytes); returns out. Null with out empty when the current
// directory cannot be read or the result does not fit.
char* make_abs_path(const char* path, char* out);
