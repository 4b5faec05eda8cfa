// Reading the strict XML subset: tags, attributes, bodies, references, comments.
#include <cctype>
#include <cstring>

#include "basekit/xml_document.h"
#include "hexcodec.h"

namespace {

[[noreturn]] void fail(const std::string& message) { throw XMLParserError(message); }

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void skipBlanks(std::istream& in) {
    while (isBlank(in.peek())) in.get();
}

// One character; at the end of the stream the error names what was expected, if anything.
char next(std::istream& in, const char* expected = nullptr) {
    int c = in.get();
    if (c == std::char_traits<char>::eof()) {
        if (expected) fail(std::string("Unexpected end of stream, while '") + expected + "' ecpected");
        fail("Unexpected end of stream");
    }
    return char(c);
}

void requireSound(std::istream& in) {
    if (in.bad()) fail("stream read error");
}

bool endsWord(int c) { return c == std::char_traits<char>::eof() || std::strchr("\t\n\r /;<=>", c) != nullptr; }

std::string readWord(std::istream& in) {
    requireSound(in);
    skipBlanks(in);
    std::string word;
    while (!endsWord(in.peek())) word += char(in.get());
    return word;
}

void expectLiteral(std::istream& in, const char* rest, const char* form) {
    for (; *rest; ++rest)
        if (next(in, form) != *rest) fail("Unknown Entity");
}

char readNumericReference(std::istream& in) {
    char c = next(in, "#<num>;");
    bool hex = c == 'x';
    const char* form = hex ? "#x<hex>;" : "#<num>;";
    if (hex) c = next(in, form);
    unsigned value = 0;
    for (; c != ';'; c = next(in, form)) {
        int digit;
        if (hex) {
            digit = hexcodec::digitValue(c);
            if (digit < 0) fail("invalid hexadecimal value");
            value = value * 16 + unsigned(digit);
            if (value > 255) fail("to big hexadecimal value");
        } else {
            if (!std::isdigit(static_cast<unsigned char>(c))) fail("invalid decimal value");
            value = value * 10 + unsigned(c - '0');
            if (value > 255) fail("to big decimal value");
        }
    }
    if (value < 9) fail("not printable hexadecimal char");
    return char(value);
}

// After the ampersand.
char readReference(std::istream& in) {
    switch (next(in, "&amp; or &apos;")) {
        case 'a':
            switch (next(in, "&amp; or &apos;")) {
                case 'm': expectLiteral(in, "p;", "&amp;"); return '&';
                case 'p': expectLiteral(in, "os;", "&apos;"); return '\'';
                default: fail("Unknown Entity");
            }
        case 'g': expectLiteral(in, "t;", "&gt;"); return '>';
        case 'l': expectLiteral(in, "t;", "&lt;"); return '<';
        case 'q': expectLiteral(in, "uot;", "&quot;"); return '"';
        case '#': return readNumericReference(in);
        default: fail("Unknown Entity");
    }
}

std::string readValue(std::istream& in) {
    requireSound(in);
    skipBlanks(in);
    char quote = next(in);
    if (quote != '"' && quote != '\'') {
        in.putback(quote);
        return readWord(in);
    }
    std::string value;
    for (char c = next(in, "\" or '"); c != quote; c = next(in, "\" or '")) value += c == '&' ? readReference(in) : c;
    return value;
}

void skipComment(std::istream& in) {
    if (next(in, "<!--") != '-' || next(in, "<!--") != '-') fail("'<!--' expected");
    for (;;) {
        if (next(in, "-->") != '-') continue;
        if (next(in, "-->") != '-') continue;
        if (next(in, "-->") == '>') return;
    }
}

}  // namespace

bool XMLDeclaration::tag::ReadDecl(std::istream& in) {
    for (;;) {
        skipBlanks(in);
        char c = next(in);
        if (c == '<' && in.peek() == '!') {
            in.get();
            skipComment(in);
            continue;
        }
        in.putback(c);
        break;
    }
    skipBlanks(in);
    if (next(in) != '<') fail("'<' expected at begining of tag");
    skipBlanks(in);
    bool endTag = false;
    if (in.peek() == '/') {
        in.get();
        endTag = closed = true;
    }
    name = readWord(in);
    if (!endTag) ReadAttribs(in);
    skipBlanks(in);
    bool selfClosed = false;
    if (!endTag && in.peek() == '/') {
        in.get();
        closed = selfClosed = true;
    }
    if (next(in) != '>') fail("'>' expected at end of tag");
    return selfClosed;
}

void XMLDeclaration::tag::ReadAttribs(std::istream& in) {
    for (;;) {
        skipBlanks(in);
        int c = in.peek();
        if (c == std::char_traits<char>::eof()) next(in);  // throws the end-of-stream error
        if (c == '/' || c == '>') return;
        attribs.emplace_back();
        attribs.back().first = readWord(in);
        skipBlanks(in);
        if (in.peek() != '=') fail("'=' expected");
        in.get();
        attribs.back().second = readValue(in);
    }
}

void XMLDeclaration::Read(std::istream& in) { Read(in, 1); }

void XMLDeclaration::ReadElements(std::istream& in, tag& endTag) { ReadElements(in, endTag, 1); }

void XMLDeclaration::Read(std::istream& in, unsigned depth) {
    if (depth > XMLDocument::MaxDepth) fail("Document nested too deeply");
    skipBlanks(in);
    tag closing;
    if (in.peek() == '<') {
        ReadElements(in, closing, depth);
    } else {
        requireSound(in);
        for (int c = in.peek(); c != '<'; c = in.peek()) {
            char got = next(in);
            m_body += got == '&' ? readReference(in) : got;
        }
        closing.ReadDecl(in);
    }
    if (!closing.closed) fail(m_tag.name + " [End tag expected]");
    if (closing.name != m_tag.name) fail(m_tag.name + " [End tag mismatch]");
}

void XMLDeclaration::ReadElements(std::istream& in, tag& endTag, unsigned depth) {
    for (;;) {
        tag read;
        bool selfClosed = read.ReadDecl(in);
        if (read.closed && !selfClosed) {
            endTag = read;
            return;
        }
        XMLDeclaration* child = new XMLDeclaration();
        m_children.push_back(child);
        child->m_tag = read;
        child->m_tag.closed = false;
        if (!selfClosed) child->Read(in, depth + 1);
    }
}

void XMLDocument::processXMLheader(std::istream& in) {
    if (readWord(in) != "?xml") fail("\"xml\" expected");
    for (;;) {
        skipBlanks(in);
        int c = in.peek();
        if (c == std::char_traits<char>::eof()) next(in);
        if (c == '?') break;
        readWord(in);
        skipBlanks(in);
        if (in.peek() != '=') fail("'=' expected");
        in.get();
        readValue(in);
    }
    in.get();
    if (in.get() != '>') fail("\"?>\" expected");
}

void XMLDocument::Read(std::istream& in) {
    skipBlanks(in);
    char c = next(in);
    if (static_cast<unsigned char>(c) == 0xEF) {
        if (static_cast<unsigned char>(next(in)) != 0xBB || static_cast<unsigned char>(next(in)) != 0xBF)
            fail("Unexpected symbol, when parsing Byte Order Mark (BOM). UTF-8 only supported: EF BB BF");
        c = next(in);
    }
    if (c == '<') {
        if (in.peek() == '?')
            processXMLheader(in);
        else
            in.putback(c);
        if (!m_tag.ReadDecl(in)) XMLDeclaration::Read(in, 1);
        m_tag.closed = false;
    }
    skipBlanks(in);
    if (in.bad()) fail("Read error");
    if (in.peek() != std::char_traits<char>::eof()) fail("End of file expected");

    std::string digest = GetAttr(HashAttrKey);
    DelAttr(HashAttrKey);
    if (!m_useHash) return;
    if (digest.empty()) throw XMLHashError("empty hash attribute");
    if (digest != ContentDigest()) throw XMLHashError("invalid hash");
}
