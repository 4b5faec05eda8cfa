// The tokenizer of the policy text: blanks and comments, words, identifiers,
// quoted strings and unsigned numbers, whole values and section bodies
// skipped without interpreting them, byte positions turned into line and
// column for diagnostics, strings converted to UTF-8, and the comment block
// written above a section.
//
// The text is never copied or changed: every token is a pair of positions
// into the caller's buffer, which stays alive and unchanged until clear().
// No operation logs (except init) or throws; a missing or malformed token is
// a false result, which the grammar turns into a diagnostic.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "xlat.h"

namespace LPCFG {
class lsp_t;
}

namespace cfg {

// A reading position in the text; several may walk the same text.
struct pos_t {
    const char* p = nullptr;
};

// A run of bytes of the text, end exclusive; not owned.
struct word_t {
    const char* begin = nullptr;
    const char* end = nullptr;

    size_t length() const { return static_cast<size_t>(end - begin); }
    bool empty() const { return begin == end; }
    // Exactly these bytes (case-sensitive).
    bool equal(const char* text, size_t n) const;
    template <size_t N>
    bool equal(const char (&literal)[N]) const {
        return equal(literal, N - 1);
    }
    bool equal(const word_t& other) const { return equal(other.begin, other.length()); }
    std::string str() const { return std::string(begin, length()); }
};

// One section of the text, as its header was read.
struct section_t {
    word_t name;  // empty for an inline section
    word_t type;
    pos_t body;  // just after the opening "("
    pos_t end;   // just after the closing ")"; inline sections: set when read
    bool used = false;
    section_t* next = nullptr;
    section_t* previous = nullptr;
    void* object = nullptr;  // the one object built from a rule or filter section
    pos_t* outer = nullptr;  // inline sections: the holder's position, moved past ")"
};

class reader_t;

// "line:column" of a position, lines and columns counted from 1.
class line_num_t {
public:
    line_num_t(const reader_t& reader, const pos_t& position);
    const char* c_str() const { return text_; }

private:
    char text_[32];
};

class reader_t {
public:
    reader_t() = default;
    ~reader_t() { clear(); }
    reader_t(const reader_t&) = delete;
    reader_t& operator=(const reader_t&) = delete;

    // Attaches the text. With an encoding name: logs message 387 and, unless
    // the code page is UTF-8, converts strings from it. Always true.
    bool init(const char* text, size_t size, const char* encoding);
    // Forgets the text, the sections and the converter.
    void clear();

    // Skips blanks and comments, then reads a word; true when not empty.
    [[nodiscard]] bool readIdentifier(pos_t* pos, word_t* word) const;
    // A decimal number of at most ten digits and at most 4294967295.
    [[nodiscard]] bool readUint32(pos_t* pos, bool skip_blanks, uint32_t* value) const;
    // readUint32, true (and stored) only when min <= value <= max.
    template <class T>
    [[nodiscard]] bool readUint(pos_t* pos, bool skip_blanks, T* value, T min, T max) const {
        uint32_t v = 0;
        if (!readUint32(pos, skip_blanks, &v) || v < min || v > max) return false;
        *value = static_cast<T>(v);
        return true;
    }
    // After blanks and comments, steps over the character when it is next.
    bool skipChar(pos_t* pos, char c) const;
    // The same without skipping anything first.
    bool skipCharOnly(pos_t* pos, char c) const;
    // After blanks and comments, steps over the text when the rest begins with it.
    bool skipToken(pos_t* pos, const char* text, size_t length) const;
    bool skipToken(pos_t* pos, char c1, char c2) const;
    // Scans to the character and steps over it; false at text end.
    bool waitChar(pos_t* pos, char c) const;
    // Steps over one value: a quoted string, or a word with a parenthesised
    // body when "(" follows it.
    bool skipRValue(pos_t* pos) const;
    // A quoted string raw: the bytes between the quotes, escapes untouched.
    [[nodiscard]] bool readString(pos_t* pos, word_t* word) const;
    // A quoted string decoded (\" and \\) and converted to UTF-8, appended
    // to text; what text held before is left as it was.
    [[nodiscard]] bool readString(pos_t* pos, std::string* text) const;
    // The comment block written above the section: "#" lines from the
    // section's type word upwards, down to the previous section's end.
    [[nodiscard]] bool readComment(const section_t* section, word_t* word) const;

    // The section index (the grammar): the next section in text order, or
    // none at text end; a malformed header or body is a parse error.
    section_t* readSection();
    // The section of that name, reading ahead when it comes later; the
    // cursor stays where it was.
    section_t* findSection(const word_t& name);

    // 1-based line and column of a position.
    void lineAndColumn(const char* p, unsigned* line, unsigned* column) const;

    struct by_name_t {
        bool operator()(const section_t* a, const section_t* b) const;
    };
    std::set<section_t*, by_name_t> sections;  // owned
    section_t* cursor = nullptr;
    section_t* first_section = nullptr;
    const char* text_begin = nullptr;
    const char* text_end = nullptr;
    std::unique_ptr<xlat> converter;
    std::string* diagnostics = nullptr;
    LPCFG::lsp_t* policy = nullptr;
    // The local time of this parse: every schedule test uses it.
    struct tm now = {};
    time_t now_seconds = 0;  // the same in seconds since the epoch

private:
    // Reads the header after the last section read so far and links it.
    section_t* readNewSection();

    section_t* last_section_ = nullptr;
    mutable std::vector<const char*> line_starts_;  // built on the first diagnostic
};

// The static helpers of the reader.
// False only on an unterminated block comment (position at text end, or kept
// when fewer than four bytes are left from its "/").
[[nodiscard]] bool lp_cfg_reader_skip_blanks_and_comments_(const reader_t& reader, pos_t* pos);
// A word from the position, nothing skipped; true when not empty.
[[nodiscard]] bool lp_cfg_reader_read_word_(const reader_t& reader, pos_t* pos, word_t* word);
// From just after a "(": true with the position just after the matching ")".
[[nodiscard]] bool lp_cfg_reader_skip_section_body_(const reader_t& reader, pos_t* pos);

}  // namespace cfg
