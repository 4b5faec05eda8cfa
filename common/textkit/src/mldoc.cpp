// MLDoc: tag-by-tag reading of an in-memory markup document.
#include "textkit/mldoc.h"

#include <errno.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <new>
#include <string>

#include "textkit/utf8file.h"

namespace {

enum CharClass : unsigned char { CC_NONE = 0, CC_NAME = 1, CC_WHITE = 2, CC_SEPARATOR = 3 };

// Name characters: ASCII letters, digits, ".", "_", "-", ":"; white space; separators "/", ">", "<".
struct XmlCharTable {
    unsigned char classes[256] = {};
    XmlCharTable() {
        for (int c = 'a'; c <= 'z'; ++c) classes[c] = CC_NAME;
        for (int c = 'A'; c <= 'Z'; ++c) classes[c] = CC_NAME;
        for (int c = '0'; c <= '9'; ++c) classes[c] = CC_NAME;
        for (int c : {'.', '_', '-', ':'}) classes[c] = CC_NAME;
        for (int c : {' ', '\t', '\r', '\n'}) classes[c] = CC_WHITE;
        for (int c : {'/', '>', '<'}) classes[c] = CC_SEPARATOR;
    }
};

const XmlCharTable& xml_char_table() {
    static const XmlCharTable table;
    return table;
}

inline unsigned char classOf(char c) { return xml_char_table().classes[static_cast<unsigned char>(c)]; }

const size_t kMaxNameLength = 510;
const size_t kMaxAttributeNameLength = 511;

struct Reference {
    const char* text;
    size_t length;
    char replacement;
};
const Reference kReferences[] = {
    {"amp;", 4, '&'}, {"apos;", 5, '\''}, {"quot;", 5, '"'}, {"lt;", 3, '<'}, {"gt;", 3, '>'},
};

}  // namespace

void MLDoc::warn(const TTT&, const Token*, const Attribute*) const {}

void MLDoc::release() {
    delete[] text_;
    text_ = nullptr;
    size_ = cursor_ = 0;
}

size_t MLDoc::load(const char* path) {
    release();
    name_ = path;
    ArrayHolder<char> holder;
    int64_t size = UTF8File::load(path, holder, MAX_SIZE, false);
    text_ = holder.release();
    size_ = static_cast<size_t>(size);
    if (size_ >= 3 && memcmp(text_, "\xEF\xBB\xBF", 3) == 0) cursor_ = 3;
    return size_;
}

size_t MLDoc::load(const char* name, const void* source, size_t length) {
    release();
    name_ = name;
    if (length > MAX_SIZE) erro(MLE_TOO_LARGE);
    if (length > 0) {
        text_ = new (std::nothrow) char[length];
        if (text_ == nullptr) erro(MLE_NO_MEMORY);
        memcpy(text_, source, length);
    }
    size_ = length;
    return size_;
}

void MLDoc::erroAt(size_t at, int id) {
    cursor_ = at <= size_ ? at : size_;
    erro(id);
}

void MLDoc::erro(int id) { erro(TTT(LOC_DICT_TEXTKIT, id)); }

void MLDoc::erro(const TTT& message) {
    TTT full(message);
    formMessage(full);
    throw full;
}

void MLDoc::formMessage(TTT& message) const {
    if (name_.empty()) return;
    TTT full(LOC_DICT_TEXTKIT, MLE_HEADING);
    full <= message;
    full.text(LOC_DICT_TEXTKIT, MLE_FILE_NAME).arg(name_.get());
    if (cursor_ > 0) {
        int line, column;
        getPosition(line, column);
        full.text(LOC_DICT_TEXTKIT, MLE_LINE_COLUMN).arg(line).arg(column);
    }
    message = full;
}

void MLDoc::getPosition(int& line, int& column) const {
    line = 1;
    column = 1;
    size_t end = cursor_ < size_ ? cursor_ : size_;
    for (size_t i = 0; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(text_[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if (c == '\t') {
            column = (column - 1) / 4 * 4 + 5;
        } else if (c != '\r' && (c & 0xC0) != 0x80) {
            ++column;
        }
    }
}

// Finds the ">" that ends a tag, outside double quotes.
void MLDoc::scanToTagEnd(size_t from, size_t& gt) {
    bool quoted = false;
    for (size_t i = from; i < size_; ++i) {
        if (text_[i] == '"')
            quoted = !quoted;
        else if (text_[i] == '>' && !quoted) {
            gt = i;
            return;
        }
    }
    erroAt(size_, MLE_END_IN_TAG);
}

bool MLDoc::step(Token& token) {
    if (text_ == nullptr || cursor_ >= size_) {
        cursor_ = size_;
        return false;
    }
    const char* lt = static_cast<const char*>(memchr(text_ + cursor_, '<', size_ - cursor_));
    if (lt == nullptr) {
        cursor_ = size_;
        return false;
    }
    size_t p = lt - text_;
    token.tagBegin = lt;
    if (p + 1 >= size_) erroAt(size_, MLE_END_IN_TAG);

    size_t nameStart;
    switch (text_[p + 1]) {
        case '/':
            token.kind = ELEMENT;
            token.opening = false;
            token.closed = true;
            --token.depth;
            nameStart = p + 2;
            break;
        case '?': {
            token.kind = INSTRUCTION;
            token.opening = token.closed = false;
            token.nameBegin = token.nameEnd = text_ + p + 2;
            size_t gt;
            scanToTagEnd(p + 2, gt);
            token.tagEnd = text_ + gt + 1;
            cursor_ = gt + 1;
            return true;
        }
        case '!': {
            token.kind = COMMENT;
            token.opening = token.closed = false;
            token.nameBegin = token.nameEnd = text_ + p + 2;
            // The four bytes after "!" are passed over unread; the search stays inside the text.
            size_t i = p + 6;
            for (; i < size_; ++i)
                if (text_[i] == '>' && text_[i - 1] == '-' && text_[i - 2] == '-') break;
            if (i >= size_) erroAt(size_, MLE_UNCLOSED_COMMENT);
            token.tagEnd = text_ + i + 1;
            cursor_ = i + 1;
            return true;
        }
        default:
            token.kind = ELEMENT;
            token.opening = true;
            token.closed = false;
            nameStart = p + 1;
            break;
    }

    size_t i = nameStart;
    for (;;) {
        if (i >= size_) erroAt(size_, MLE_END_IN_TAG);
        if (classOf(text_[i]) != CC_NAME) break;
        if (++i - nameStart > kMaxNameLength) erroAt(nameStart, MLE_NAME_TOO_LONG);
    }
    char stop = text_[i];
    if (classOf(stop) == CC_NONE) erroAt(i, MLE_BAD_CHAR_AFTER_NAME);
    if (stop == '<') erroAt(i, MLE_LT_IN_NAME);
    if (i == nameStart) erroAt(i, MLE_EMPTY_NAME);
    token.nameBegin = text_ + nameStart;
    token.nameEnd = text_ + i;

    size_t gt = i;
    if (stop != '>') scanToTagEnd(i, gt);
    token.tagEnd = text_ + gt + 1;
    cursor_ = gt + 1;
    if (token.opening) {
        if (text_[gt - 1] == '/')
            token.closed = true;
        else
            ++token.depth;
    }
    return true;
}

bool MLDoc::attribute(Token& token, Attribute& attribute) {
    if (text_ == nullptr || token.tagBegin == nullptr || token.tagEnd == nullptr || token.tagBegin < text_ ||
        token.tagEnd > text_ + size_ || token.tagEnd <= token.tagBegin)
        return false;
    const size_t begin = token.tagBegin - text_;
    const size_t end = token.tagEnd - text_;
    const size_t last = end - 1;  // the tag's closing ">"
    auto skipWhite = [&](size_t i) {
        while (i < last && classOf(text_[i]) == CC_WHITE) ++i;
        return i;
    };

    size_t i;
    if (cursor_ > begin && cursor_ < end) {
        i = cursor_;
    } else {
        i = begin;
        while (i < last && classOf(text_[i]) != CC_WHITE && text_[i] != '>') ++i;
        if (i >= last || text_[i] == '>') {
            cursor_ = end;
            return false;
        }
    }

    i = skipWhite(i);
    char c = text_[i];
    if (i >= last || c == '/' || c == '>' || c == '!' || c == '?' || c == '-') {
        cursor_ = end;
        return false;
    }
    if (classOf(c) == CC_NONE) erroAt(i, MLE_BAD_ATTR_START);

    const size_t nameStart = i;
    while (i < last && classOf(text_[i]) == CC_NAME)
        if (++i - nameStart > kMaxAttributeNameLength) erroAt(nameStart, MLE_ATTR_NAME_TOO_LONG);
    if (i >= last) erroAt(i, MLE_END_IN_ATTR_NAME);
    if (classOf(text_[i]) != CC_WHITE && text_[i] != '=') erroAt(i, MLE_BAD_CHAR_IN_ATTR_NAME);
    attribute.nameBegin = text_ + nameStart;
    attribute.nameEnd = text_ + i;

    i = skipWhite(i);
    if (i >= last) erroAt(i, MLE_TAG_ENDS_EARLY);
    if (text_[i] != '=') erroAt(i, MLE_NO_EQUALS);
    i = skipWhite(i + 1);
    if (i >= last) erroAt(i, MLE_TAG_ENDS_EARLY);
    if (text_[i] == '=') erroAt(i, MLE_DOUBLE_EQUALS);
    if (text_[i] != '"') erroAt(i, MLE_VALUE_NOT_QUOTED);

    size_t valueBegin = i + 1;
    const char* quote = static_cast<const char*>(memchr(text_ + valueBegin, '"', last - valueBegin));
    if (quote == nullptr) erroAt(valueBegin, MLE_NO_CLOSING_QUOTE);
    size_t valueEnd = quote - text_;
    cursor_ = valueEnd + 1;

    auto isLineBreak = [](char ch) { return ch == '\r' || ch == '\n'; };
    while (valueBegin < valueEnd && isLineBreak(text_[valueBegin])) ++valueBegin;
    while (valueEnd > valueBegin && isLineBreak(text_[valueEnd - 1])) --valueEnd;
    attribute.valueBegin = text_ + valueBegin;
    attribute.valueEnd = text_ + valueEnd;

    bool warned = false;
    for (size_t k = valueBegin; k < valueEnd; ++k) {
        if (static_cast<unsigned char>(text_[k]) >= 0x20) continue;
        text_[k] = ' ';
        if (!warned) {
            warned = true;
            warn(TTT(LOC_DICT_TEXTKIT, MLE_CONTROL_CHAR_WARNING), &token, &attribute);
        }
    }
    return true;
}

ChPair MLDoc::getAttributeValue(Token& token, const char* name) {
    if (token.tagEnd == nullptr || text_ == nullptr) return ChPair();
    const size_t end = token.tagEnd - text_;
    cursor_ = end;
    ChPair value;
    Attribute found;
    while (attribute(token, found))
        if (found.name().equals(name)) {
            value = found.value();
            break;
        }
    cursor_ = end;
    return value;
}

ChPair MLDoc::content(Token& token) {
    if (token.kind != ELEMENT || !token.opening || token.closed || token.tagEnd == nullptr) erro(MLE_NO_PLAIN_CONTENT);
    cursor_ = token.tagEnd - text_;
    Token next = token;
    if (!step(next) || next.kind != ELEMENT || next.opening) erro(MLE_NO_PLAIN_CONTENT);
    token.depth = next.depth;
    return ChPair(token.tagEnd, next.tagBegin);
}

void MLDoc::convertEscape(const ChPair& span, ChArr& out) {
    std::string decoded;
    decoded.reserve(span.length());
    for (const char* p = span.begin; p != nullptr && p < span.end; ++p) {
        if (*p != '&') {
            decoded += *p;
            continue;
        }
        size_t rest = span.end - p - 1;
        const Reference* match = nullptr;
        for (const Reference& r : kReferences)
            if (r.length <= rest && memcmp(p + 1, r.text, r.length) == 0) match = &r;
        if (match == nullptr) {
            if (text_ != nullptr && p >= text_ && p < text_ + size_) cursor_ = p - text_;
            erro(MLE_BAD_REFERENCE);
        }
        decoded += match->replacement;
        p += match->length;
    }
    out = decoded.c_str();
}

int64_t MLDoc::getInt(const ChPair& span) {
    int64_t value;
    if (!strtoint64(span.begin, span.end, value)) erro(MLE_NOT_INTEGER);
    return value;
}

double MLDoc::getDouble(const ChPair& span) {
    // An empty value is no number (strtod would read it as 0).
    if (span.empty()) erro(MLE_NOT_DOUBLE);
    std::string copy(span.begin, span.end);
    const char* numeric = setlocale(LC_NUMERIC, nullptr);
    if (numeric == nullptr || strcmp(numeric, "C") != 0) setlocale(LC_NUMERIC, "C");
    errno = 0;
    char* stop = nullptr;
    double value = strtod(copy.c_str(), &stop);
    if (errno != 0 || stop != copy.c_str() + copy.size()) erro(MLE_NOT_DOUBLE);
    return value;
}

uint32_t MLDoc::getCountOrInfinity(const ChPair& span) { return static_cast<uint32_t>(getInt(span)); }

MLDoc::ChildIterator::ChildIterator(MLDoc& document, Token& token) : token_(token), document_(document) {
    if (token.tagBegin != nullptr) {
        level_ = token.closed ? -1 : token.depth;
        if (token.tagEnd != nullptr && document.text_ != nullptr) document.cursor_ = token.tagEnd - document.text_;
    } else {
        level_ = 0;
        const char* at = document.text_ != nullptr ? document.text_ + document.cursor_ : nullptr;
        token.nameBegin = token.nameEnd = token.tagBegin = token.tagEnd = at;
    }
    savedCursor_ = document.cursor_;
}

bool MLDoc::ChildIterator::operator()() {
    if (level_ < 0) return false;
    for (;;) {
        if (!document_.step(token_)) {
            int level = level_;
            level_ = -1;
            if (level == 0) return false;
            document_.cursor_ = savedCursor_;
            document_.erro(MLE_UNCLOSED_ELEMENT);
        }
        if (token_.kind != ELEMENT) continue;
        if (token_.depth < level_) {
            level_ = -1;
            return false;
        }
        if (token_.opening && token_.depth == (token_.closed ? level_ : level_ + 1)) return true;
    }
}

bool MLDoc::ChildIterator::operator()(const char* name) {
    while ((*this)())
        if (token_.name().equals(name)) return true;
    return false;
}

bool MLDoc::AttributeIterator::operator()(Attribute& attribute, const char* name) {
    while (document_.attribute(token_, attribute))
        if (attribute.name().equals(name)) return true;
    return false;
}
