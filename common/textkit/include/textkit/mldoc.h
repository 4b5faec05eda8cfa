// MLDoc: a reader of XML-like markup that holds the whole document in memory and
// walks it tag by tag, without building a tree. Values are spans into the document.
// Errors are thrown as TTT messages of the text library's dictionary (slot 3) with the
// document's name and the cursor's line and column.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "textkit/charr.h"
#include "textkit/ttt.h"

// Ids of the text library's dictionary that the markup reader throws.
enum MLDocErrorId {
    MLE_BAD_CHAR_AFTER_NAME = 0,
    MLE_BAD_CHAR_IN_ATTR_NAME = 1,
    MLE_BAD_ATTR_START = 2,
    MLE_NO_EQUALS = 5,
    MLE_NO_CLOSING_QUOTE = 6,
    MLE_UNCLOSED_ELEMENT = 7,
    MLE_END_IN_TAG = 11,
    MLE_DOUBLE_EQUALS = 13,
    MLE_EMPTY_NAME = 14,
    MLE_END_IN_ATTR_NAME = 15,
    MLE_CONTROL_CHAR_WARNING = 16,
    MLE_VALUE_NOT_QUOTED = 18,
    MLE_NOT_DOUBLE = 19,
    MLE_NOT_INTEGER = 20,
    MLE_LINE_COLUMN = 21,
    MLE_LT_IN_NAME = 22,
    MLE_NO_MEMORY = 23,
    MLE_NO_PLAIN_CONTENT = 24,
    MLE_FILE_NAME = 25,
    MLE_TOO_LARGE = 29,
    MLE_NAME_TOO_LONG = 30,
    MLE_ATTR_NAME_TOO_LONG = 31,
    MLE_TAG_ENDS_EARLY = 33,
    MLE_BAD_REFERENCE = 34,
    MLE_UNCLOSED_COMMENT = 36,
    MLE_HEADING = 37,
};

class MLDoc {
public:
    enum { MAX_SIZE = 100000000 };
    enum Kind { ELEMENT = 0, INSTRUCTION = 1, COMMENT = 2 };

    // The tag last read. A fresh token (all zero) starts at the top of a document.
    struct Token {
        const char* nameBegin = nullptr;
        const char* nameEnd = nullptr;
        const char* tagBegin = nullptr;  // the "<"
        const char* tagEnd = nullptr;    // after the ">"
        int kind = ELEMENT;
        int depth = 0;  // open elements, carried from tag to tag
        bool opening = false;
        bool closed = false;  // closing or self-closing
        ChPair name() const { return ChPair(nameBegin, nameEnd); }
    };

    struct Attribute {
        const char* nameBegin = nullptr;
        const char* nameEnd = nullptr;
        const char* valueBegin = nullptr;
        const char* valueEnd = nullptr;
        ChPair name() const { return ChPair(nameBegin, nameEnd); }
        ChPair value() const { return ChPair(valueBegin, valueEnd); }
    };

    // The child elements of the token's element (or the top elements, on a fresh token).
    class ChildIterator {
    public:
        ChildIterator(MLDoc& document, Token& token);
        bool operator()();
        bool operator()(const char* name);

    private:
        int level_;
        size_t savedCursor_;
        Token& token_;
        MLDoc& document_;
    };

    class AttributeIterator {
    public:
        AttributeIterator(MLDoc& document, Token& token) : document_(document), token_(token) {}
        bool operator()(Attribute& attribute, const char* name);

    private:
        MLDoc& document_;
        Token& token_;
    };

    MLDoc() = default;
    MLDoc(const MLDoc&) = delete;
    MLDoc& operator=(const MLDoc&) = delete;
    virtual ~MLDoc() { release(); }
    // Receives the warnings (a control character replaced in an attribute value).
    virtual void warn(const TTT& message, const Token* token, const Attribute* attribute) const;

    size_t load(const char* path);
    size_t load(const char* name, const void* source, size_t length);
    void release();

    bool step(Token& token);
    bool attribute(Token& token, Attribute& attribute);
    ChPair getAttributeValue(Token& token, const char* name);
    ChPair content(Token& token);
    void convertEscape(const ChPair& span, ChArr& out);
    int64_t getInt(const ChPair& span);
    double getDouble(const ChPair& span);
    uint32_t getCountOrInfinity(const ChPair& span);
    static int getEndLineInAttributeWarningCode() { return MLE_CONTROL_CHAR_WARNING; }

    [[noreturn]] void erro(int id);
    [[noreturn]] void erro(const TTT& message);
    void getPosition(int& line, int& column) const;
    // Wraps an error message in the document's context.
    void formMessage(TTT& message) const;

    const char* text() const { return text_; }
    size_t size() const { return size_; }
    size_t cursor() const { return cursor_; }
    const char* name() const { return name_.get(); }

private:
    [[noreturn]] void erroAt(size_t at, int id);
    void scanToTagEnd(size_t from, size_t& gt);

    size_t size_ = 0;
    size_t cursor_ = 0;
    char* text_ = nullptr;
    ChArr name_;
};
