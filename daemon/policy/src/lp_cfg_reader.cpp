// The policy text tokenizer.
#include <string.h>

#include <algorithm>

#include "journal/log_message.h"
#include "journal/log_ids.h"
#include "policy/lp_cfg_reader.h"

namespace cfg {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_line_break(char c) { return c == '\r' || c == '\n'; }

// Bytes that end a word; "/*" ends one too.
bool ends_word(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '#':
        case '(':
        case ')':
        case '*':
        case '=':
        case '"':
        case ',':
        case '<':
        case '>': return true;
        default: return false;
    }
}

// From the "/" of "/*": the position after the closing "*/". The search
// starts at the pair of the third and fourth bytes, so "/*/" never closes.
bool skip_block_comment(const char* end, const char** p) {
    const char* q = *p + 2;
    for (; q + 1 < end; ++q) {
        if (q[0] == '*' && q[1] == '/') {
            *p = q + 2;
            return true;
        }
    }
    *p = end;
    return false;
}

// From the opening quote: the position after the closing one.
bool skip_quoted(const char* end, const char** p) {
    const char* q = *p + 1;
    while (q < end) {
        if (*q == '\\') {
            // Steps over the escaped byte as well, so an escaped quote does not close the string:
            // in "a\"b" the scan goes from the backslash straight to b.
            q += 2;
            continue;
        }
        if (*q == '"') {
            *p = q + 1;
            return true;
        }
        ++q;
    }
    *p = end;
    return false;
}

}  // namespace

bool word_t::equal(const char* text, size_t n) const {
    return length() == n && (n == 0 || memcmp(begin, text, n) == 0);
}

// Reaching the end of the text counts as success; false means an unclosed block comment. The
// position is then at its "/" if fewer than four bytes are left, otherwise at the end of the text.
bool lp_cfg_reader_skip_blanks_and_comments_(const reader_t& reader, pos_t* pos) {
    const char* end = reader.text_end;
    const char* p = pos->p;
    for (;;) {
        if (p >= end) break;
        const char c = *p;
        if (is_blank(c)) {
            ++p;
        } else if (c == '#') {
            while (p < end && !is_line_break(*p)) ++p;
            if (p < end) ++p;
        } else if (c == '/' && p + 1 < end && p[1] == '*') {
            if (end - p < 4) {
                pos->p = p;
                return false;
            }
            if (!skip_block_comment(end, &p)) {
                pos->p = p;
                return false;
            }
        } else {
            break;
        }
    }
    pos->p = p;
    return true;
}

// The word is a pair of pointers into the policy text, not a copy. Blanks are not skipped first,
// so a delimiter at the position gives an empty word, false, and an unmoved position.
bool lp_cfg_reader_read_word_(const reader_t& reader, pos_t* pos, word_t* word) {
    const char* end = reader.text_end;
    const char* p = pos->p;
    while (p < end && !ends_word(*p) && !(*p == '/' && p + 1 < end && p[1] == '*')) ++p;
    word->begin = pos->p;
    word->end = p;
    pos->p = p;
    return !word->empty();
}

// Expects the position just after the opening "(", which is why depth starts at 1. In "a (b) c) d"
// it goes 2, 1, 0 and the position ends after the second ")". If the section does not close, it
// ends at the end of the text.
bool lp_cfg_reader_skip_section_body_(const reader_t& reader, pos_t* pos) {
    const char* end = reader.text_end;
    const char* p = pos->p;
    unsigned long depth = 1;  // counted, never recursed: a body may nest deeply
    while (p < end) {
        const char c = *p;
        if (c == '(') {
            ++depth;
            ++p;
        } else if (c == ')') {
            ++p;
            if (--depth == 0) {
                pos->p = p;
                return true;
            }
        } else if (c == '"') {
            // Strings and comments are stepped over whole, so brackets inside them do not change
            // the depth.
            if (!skip_quoted(end, &p)) break;
        } else if (c == '#') {
            while (p < end && !is_line_break(*p)) ++p;
        } else if (c == '/' && p + 1 < end && p[1] == '*') {
            if (end - p < 4 || !skip_block_comment(end, &p)) {
                p = end;
                break;
            }
        } else {
            ++p;
        }
    }
    pos->p = p;
    return false;
}

bool reader_t::init(const char* text, size_t size, const char* encoding) {
    // Whatever a parse left that did not end through clear() (an exception
    // other than the parse error) goes now: its sections point into another text.
    clear();
    // The text is not copied: words and sections point into the caller's buffer, which must stay
    // in place until clear().
    text_begin = text;
    text_end = text + size;
    line_starts_.clear();
    if (encoding != nullptr) {
        const codepage_t page = xlat::get_codepage_value(encoding);
        const uint32_t bytes = static_cast<uint32_t>(size);
        TLogMessage(LOG_MSG_LP_LOCAL_POLICY_ENCODING_SIZE, no_log_ident())
            .addStr(xlat::get_codepage_name(page))
            .addStr(encoding)
            .append_attr(elog::message_t::attr_t::u32, &bytes, sizeof bytes);
        // Without a converter, for UTF-8 or when no encoding is named, readString appends the
        // decoded bytes unconverted.
        if (page != xlat_cp::utf8) converter.reset(new xlat(page, xlat_cp::utf8));
    }
    return true;
}

void reader_t::clear() {
    cursor = nullptr;
    first_section = nullptr;
    last_section_ = nullptr;
    text_begin = text_end = nullptr;
    // Sections are owned here, while diagnostics and policy are just forgotten. As init() calls
    // this first, those two have to be set after init().
    for (section_t* s : sections) delete s;
    sections.clear();
    converter.reset();
    line_starts_.clear();
    diagnostics = nullptr;
    policy = nullptr;
}

bool reader_t::readIdentifier(pos_t* pos, word_t* word) const {
    if (!lp_cfg_reader_skip_blanks_and_comments_(*this, pos)) return false;
    return lp_cfg_reader_read_word_(*this, pos, word);
}

bool reader_t::readUint32(pos_t* pos, bool skip_blanks, uint32_t* value) const {
    if (skip_blanks && !lp_cfg_reader_skip_blanks_and_comments_(*this, pos)) return false;
    uint64_t v = 0;
    unsigned digits = 0;
    const char* p = pos->p;
    while (p < text_end && *p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<unsigned>(*p - '0');
        ++p;
        // Stops at the eleventh digit, long before v could overflow 64 bits; leading zeros count
        // too. Ten digits can still exceed 32 bits, as 4294967296 does, and fail below.
        if (++digits > 10) {
            pos->p = p;
            return false;
        }
    }
    pos->p = p;
    if (digits == 0 || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// On a mismatch the position has already moved past blanks and comments; a caller that needs the
// old one passes a copy, as skipRValue does.
bool reader_t::skipChar(pos_t* pos, char c) const {
    if (!lp_cfg_reader_skip_blanks_and_comments_(*this, pos)) return false;
    return skipCharOnly(pos, c);
}

bool reader_t::skipCharOnly(pos_t* pos, char c) const {
    if (pos->p >= text_end || *pos->p != c) return false;
    ++pos->p;
    return true;
}

bool reader_t::skipToken(pos_t* pos, const char* text, size_t length) const {
    if (!lp_cfg_reader_skip_blanks_and_comments_(*this, pos)) return false;
    // The length test comes first so memcmp stays inside the text. Just a prefix is compared: more
    // word characters may follow the token directly.
    if (static_cast<size_t>(text_end - pos->p) < length || memcmp(pos->p, text, length) != 0) return false;
    pos->p += length;
    return true;
}

bool reader_t::skipToken(pos_t* pos, char c1, char c2) const {
    const char pair[2] = {c1, c2};
    return skipToken(pos, pair, 2);
}

bool reader_t::waitChar(pos_t* pos, char c) const {
    const char* p = pos->p;
    // A raw scan: a match inside quotes or comments counts too. Without a match the position ends
    // at the end of the text.
    while (p < text_end) {
        if (*p++ == c) {
            pos->p = p;
            return true;
        }
    }
    pos->p = p;
    return false;
}

bool reader_t::skipRValue(pos_t* pos) const {
    if (!lp_cfg_reader_skip_blanks_and_comments_(*this, pos)) return false;
    if (pos->p < text_end && *pos->p == '"') {
        word_t raw;
        return readString(pos, &raw);
    }
    word_t word;
    if (!lp_cfg_reader_read_word_(*this, pos, &word)) return false;
    // The bracketed body is optional. Trying it on a copy leaves the position right after the word
    // when no "(" follows.
    pos_t look = *pos;
    if (skipChar(&look, '(')) {
        if (!lp_cfg_reader_skip_section_body_(*this, &look)) {
            *pos = look;
            return false;
        }
        *pos = look;
    }
    return true;
}

bool reader_t::readString(pos_t* pos, word_t* word) const {
    if (!skipChar(pos, '"')) return false;
    // skipChar has already passed the quote, but skip_quoted starts from it, so step back one. The
    // resulting word excludes both quotes and keeps escapes as written.
    const char* open = pos->p - 1;
    const char* p = open;
    if (!skip_quoted(text_end, &p)) {
        pos->p = p;
        return false;
    }
    word->begin = open + 1;
    word->end = p - 1;
    pos->p = p;
    return true;
}

bool reader_t::readString(pos_t* pos, std::string* text) const {
    word_t raw;
    if (!readString(pos, &raw)) return false;
    std::string decoded;
    decoded.reserve(raw.length());
    for (const char* p = raw.begin; p < raw.end; ++p) {
        if (*p == '\\' && p + 1 < raw.end && (p[1] == '"' || p[1] == '\\')) {
            decoded.push_back(p[1]);
            ++p;
        } else {
            decoded.push_back(*p);
        }
    }
    if (!converter || decoded.empty()) {
        text->append(decoded);
        return true;
    }
    // Only the bytes read here are converted: what the text held before is
    // the caller's and already UTF-8.
    const unsigned length = static_cast<unsigned>(decoded.size());
    const unsigned size = converter->get_outsize(decoded.data(), length);
    if (size == 0) return true;
    std::vector<char> out(size);
    const unsigned written = converter->convert_safe(decoded.data(), length, out.data(), size);
    text->append(out.data(), written);
    return true;
}

// False means the section has no usable place in the text; a section without a comment gives true
// and an empty word at its type.
bool reader_t::readComment(const section_t* section, word_t* word) const {
    if (section == nullptr || text_begin == nullptr) return false;
    // The search stops at the end of the previous section, so a comment inside or before it is not
    // taken for this one.
    const char* limit = section->previous != nullptr ? section->previous->end.p : text_begin;
    const char* type = section->type.begin;
    if (limit == nullptr || type == nullptr || type < text_begin || type >= text_end || type < limit) return false;
    word->begin = word->end = type;
    // The block's last line ends where the line breaks before the type word begin.
    const char* q = type;
    while (q > limit && is_line_break(q[-1])) --q;
    const char* line_end = q;
    const char* first = nullptr;
    for (;;) {
        const char* start = line_end;
        while (start > limit && !is_line_break(start[-1])) --start;
        // A line starting at the limit follows the previous section's ")" on
        // its line (or is the text's first line).
        const bool starts_line = start > limit || limit == text_begin;
        // The "#" must be the line's first byte: an indented comment, a blank line or ordinary
        // text ends the block.
        if (!starts_line || start == line_end || *start != '#') break;
        first = start;
        const char* above = start;
        unsigned line_feeds = 0;
        while (above > limit && is_line_break(above[-1])) {
            if (above[-1] == '\n') ++line_feeds;
            --above;
        }
        // One line feed, with or without a carriage return, joins two comment lines. Two mean a
        // blank line between them, and the block ends.
        if (above == start || line_feeds != 1) break;
        line_end = above;
    }
    if (first != nullptr) {
        word->begin = first;
        word->end = q;
    }
    return true;
}

void reader_t::lineAndColumn(const char* p, unsigned* line, unsigned* column) const {
    if (line_starts_.empty()) {
        line_starts_.push_back(text_begin);
        for (const char* q = text_begin; q < text_end;) {
            const char c = *q++;
            if (!is_line_break(c)) continue;
            // CR LF and LF CR are one break each.
            if (q < text_end && is_line_break(*q) && *q != c) ++q;
            line_starts_.push_back(q);
        }
    }
    auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), p);
    const size_t index = after == line_starts_.begin() ? 0 : static_cast<size_t>(after - line_starts_.begin()) - 1;
    *line = static_cast<unsigned>(index + 1);
    *column = static_cast<unsigned>(p - line_starts_[index]) + 1;
}

line_num_t::line_num_t(const reader_t& reader, const pos_t& position) {
    unsigned line = 0, column = 0;
    // Without a text or a position the result is "0:0".
    if (reader.text_begin != nullptr && position.p != nullptr) reader.lineAndColumn(position.p, &line, &column);
    snprintf(text_, sizeof text_, "%u:%u", line, column);
}

bool reader_t::by_name_t::operator()(const section_t* a, const section_t* b) const {
    const size_t la = a->name.length(), lb = b->name.length();
    // Compares the common length bytewise; if that is equal the shorter name comes first, so "ab"
    // sorts before "abc".
    const int c = memcmp(a->name.begin, b->name.begin, std::min(la, lb));
    return c != 0 ? c < 0 : la < lb;
}

}  // namespace cfg
