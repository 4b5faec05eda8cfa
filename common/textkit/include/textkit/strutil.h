// Free functions over UTF-8 texts, UTF-16 texts and counted byte spans.
// They report by result (false, null or a documented end position) and never throw,
// except that allocations pass std::bad_alloc on.
#pragma once

#include <stdint.h>
#include <time.h>

typedef uint16_t utf16ch_t;

// Character tables, filled once when the library is loaded.
extern unsigned char chr_lower_table_ascii[256];
extern unsigned char chr_upper_table_ascii[256];
// 'L' lower-case, 'U' upper-case, 'D' digit, 'W' space/tab/CR/LF, '.' anything else.
extern char chr_types_table_ascii[256];
extern utf16ch_t chr_lower_table_utf16[65536];
extern utf16ch_t chr_upper_table_utf16[65536];
extern bool chr_tables_prepare_done;
void chr_tables_prepare();

// Windows-1251 byte to UTF-16 unit (the unassigned 0x98 maps to a space).
extern const utf16ch_t win1251toutf8mapper[256];

extern const char empty_string[1];
extern const utf16ch_t empty_string16[1];

// Allocation: new[] copies with a terminator, null for a null source.
char* strnew(const char* text, int length);
utf16ch_t* strnew16(const utf16ch_t* units, int count);
char* strnew(const utf16ch_t* begin, const utf16ch_t* end);
utf16ch_t* strnew16(const char* begin, const char* end);
// Appends source to text (reallocated); a null text becomes a copy of the source.
void stradd(char*& text, int textLength, const char* source, int sourceLength);

// Byte strings and counted spans.
int strcmp0(const char* a, const char* b);
void strzcpy(char* destination, int size, const char* source);
const char* strbchr(const char* begin, const char* position, char ch);
int strcompare(const char* a, int aLength, const char* b, int bLength);
bool streq(const char* a, int aLength, const char* b, int bLength);
const char* strfind(const char* span, int length, char ch);
const char* strfind(const char* span, int length, const char* needle, int needleLength);

// Case-insensitive 8-bit text through the byte tables.
void strlw_ascii(char* begin, char* end);
void strup_ascii(char* begin, char* end);
bool streq_i_ascii(const char* a, int aLength, const char* b, int bLength);
int strcmp_i_ascii(const char* aBegin, const char* aEnd, const char* bBegin, const char* bEnd);
int strcmp_i_ascii(const char* a, const char* b);
const char* strfind_i_ascii(const char* begin, const char* end, char ch);
const char* strfind_i_ascii(const char* span, int length, const char* needle, int needleLength);

// UTF-16 texts.
int strlen_utf16(const utf16ch_t* text);
const utf16ch_t* strchr_utf16(const utf16ch_t* text, utf16ch_t unit);
void strlw_utf16(utf16ch_t* begin, utf16ch_t* end);
void strup_utf16(utf16ch_t* begin, utf16ch_t* end);

// UTF-8 limited to the 16-bit range: one to three bytes a character.
const char* strchk_utf8(const char* text, int length);
int strlen_utf8(const char* text);
int strlen_utf8(const char* begin, const char* end);
int strlen_utf8(const utf16ch_t* text);
int strlen_utf8(const utf16ch_t* begin, const utf16ch_t* end);
const char* chrpass_utf8(const char* position, const char* end);
const char* chrback_utf8(const char* begin, const char* position);
// Decodes the character at position and returns the position after it; at end
// the unit is 0xFFFF and the position stays; a null position returns null. A
// stray continuation byte, an overlong or cut-short form and a character
// beyond the 16-bit range decode to U+FFFD, passing the bytes they take.
const char* getch_utf8(utf16ch_t& unit, const char* position, const char* end);
// Encodes the unit at out and returns the position after it; when the room
// before end cannot hold the whole character nothing is written and out is returned.
char* putch_utf8(utf16ch_t unit, char* out, char* end);
// Encodes while input and room for the next whole character remain; returns the output position.
char* utf16_to_utf8(const utf16ch_t* begin, const utf16ch_t* end, char* out, char* outEnd);
const char* utf8_to_utf16(const char* begin, const char* end, utf16ch_t* out, utf16ch_t* outEnd);
void strup_utf8(char* begin, char* end);
void strlw_utf8(char* begin, char* end);
int strcmp_i_utf8(const char* aBegin, const char* aEnd, const char* bBegin, const char* bEnd);
const char* strfind_i_utf8(const char* begin, const char* end, const char* needleBegin, const char* needleEnd);

// Numbers and dates; out is written only on success unless said otherwise.
bool strtouint(const char* text, uint32_t& out);
bool strtoint(const char* text, int32_t& out);
bool strtolonglong(const char* text, int64_t& out);
bool strtoqword(const char* text, uint64_t& out);
bool strtodouble(const char* text, double& out);
bool strtohex(const char* text, uint32_t& out);
bool strtobin(const char* text, uint32_t& out);
bool strtoint(const char* begin, const char* end, int32_t& out);
bool strtoint64(const char* begin, const char* end, int64_t& out);
bool strtonumber(const char*& cursor, const char* end, uint32_t& out, int digitLimit, char separator);
void str2bin(const char* hex, void* buffer, int length);
void bin2str(const void* buffer, int length, char* out);
bool sprintf_date(time_t time, char* buffer, int size);
bool sprintf_date_time(time_t time, char* buffer, int size);
