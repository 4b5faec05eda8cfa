// The system's own XML: element trees with either children or a text body, and
// documents that may carry an MD5 digest of their content in a root attribute "Hash".
#pragma once

#include <istream>
#include <list>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class XMLParserError : public std::logic_error {
public:
    explicit XMLParserError(const std::string& message) : std::logic_error(message) {}
};

class XMLHashError : public std::logic_error {
public:
    explicit XMLHashError(const std::string& message) : std::logic_error(message) {}
};

class XMLDeclaration {
public:
    struct tag {
        std::string name;
        std::list<std::pair<std::string, std::string>> attribs;  // document order, duplicates allowed
        bool closed = false;                                     // while reading: an end tag, or a tag ended by "/>"

        void WriteStart(std::ostream& out) const;
        void WriteEnd(std::ostream& out) const;
        // Reads one tag, skipping comments before it; true when it ended with "/>".
        bool ReadDecl(std::istream& in);
        void ReadAttribs(std::istream& in);
    };

    explicit XMLDeclaration(const std::string& name = std::string()) { m_tag.name = name; }
    virtual ~XMLDeclaration();
    XMLDeclaration(const XMLDeclaration&) = delete;
    XMLDeclaration& operator=(const XMLDeclaration&) = delete;

    // Tree building: the parent owns the children appended to it.
    XMLDeclaration* AddChild(XMLDeclaration* child) {
        m_children.push_back(child);
        return child;
    }
    void AddAttr(const std::string& name, const std::string& value) { m_tag.attribs.emplace_back(name, value); }

    std::string GetAttr(const std::string& name) const;
    void DelAttr(const std::string& name);
    XMLDeclaration* GetElementByName(const std::string& name) const;
    XMLDeclaration* GetElementByAttr(const std::string& name, const std::string& attrName,
                                     const std::string& attrValue) const;
    // Child "%u" with its body decoded from hex; false, leaving `out` alone, when
    // there is no such child or its body is not an even run of hex digits.
    bool GetBinBody(unsigned int number, std::string& out) const;
    bool GetBinBody(unsigned int number, long& out) const;  // child "%u", body in decimal

    void FormatLineIndents(unsigned int level);
    void EraseAll();

    void Write(std::ostream& out) const;
    void WriteToString(std::string& out, unsigned int level);
    // Reads the content of an element whose start tag has been read.
    void Read(std::istream& in);
    // Reads children up to an end tag, which is returned in endTag.
    void ReadElements(std::istream& in, tag& endTag);

    tag m_tag;
    std::vector<XMLDeclaration*> m_children;
    std::string m_body;
    unsigned int m_indent = 0;

protected:
    void Read(std::istream& in, unsigned depth);
    void ReadElements(std::istream& in, tag& endTag, unsigned depth);
};

class XMLDocument : public XMLDeclaration {
public:
    static const std::string HashAttrKey;  // "Hash"
    // Deeper documents are refused rather than read by unbounded recursion.
    static const unsigned MaxDepth = 64;

    XMLDocument(const std::string& rootName, bool useHash) : XMLDeclaration(rootName), m_useHash(useHash) {}

    void Read(std::istream& in);  // throws XMLParserError, XMLHashError
    void processXMLheader(std::istream& in);
    void Write(std::ostream& out);
    bool Load(const char* path);
    // Replaces the file atomically (prodinfo::replaceFile); an existing file keeps
    // its permissions, a new one gets 0600 in private mode. False, with a message
    // on the standard error stream, when the file could not be written whole.
    bool Save(const char* path, bool privateMode);

    bool UsesHash() const { return m_useHash; }

private:
    std::string ContentDigest() const;
    bool m_useHash;
};

void toHexString(std::string& out, const unsigned char* bytes, unsigned int count);
// Odd-length text leaves out unchanged; decoding stops at the first non-hex pair.
void fromHexString(std::string& out, const std::string& hex);
