// One line of INI text, classified under the rules of the reader that reads
// it. The system has two INI readers (the foundation's IniFile and the crypto
// registry's store); they read a line the same way except where their rules,
// given here as data, say otherwise. Header-only, so that libraries that link
// nothing else of libbasekit can share it.
#pragma once

#include <string_view>

namespace basekit {

enum class IniLineKind {
    Blank,    // nothing but blanks, or a line that begins with a line end
    Comment,  // begins with the rules' comment character
    Section,  // "[name]": name holds the text between the brackets, unchanged
    Entry,    // "name=value": name and value as the rules cut them
    Other,    // anything else: the readers ignore it
};

struct IniLine {
    IniLineKind kind = IniLineKind::Blank;
    std::string_view text;   // the line less the blanks the rules skip
    std::string_view name;   // Section or Entry
    std::string_view value;  // Entry
};

// Where the readers part ways. The views must outlive the rules (literals).
struct IniRules {
    std::string_view blanks;       // skipped at the start of a line
    bool trimEnd;                  // and at its end too
    char comment;                  // first character of a comment line; 0 for none
    bool sectionWholeLine;         // "[...]" must be the whole line, else it ends at the first "]"
                                   // (and a "[" with no "]" is Other)
    std::string_view nameEnd;      // what ends a name: "=" and maybe more
    std::string_view valueBlanks;  // skipped right after the "="
    std::string_view valueEnd;     // what ends a value (the rest of the line is a comment)
};

// The value in the text after the "=": its leading blanks skipped, cut at
// the first value end. A view into text.
inline std::string_view iniValue(std::string_view text, const IniRules& rules) {
    const size_t first = text.find_first_not_of(rules.valueBlanks);
    if (first == std::string_view::npos) return {};
    text.remove_prefix(first);
    return text.substr(0, text.find_first_of(rules.valueEnd));
}

// Classifies one line (without or with its line end); the views point into
// line. A name keeps no trailing spaces; it may be empty (a reader that wants
// names drops such entries). When a name ends before an "=" that comes later
// in the line, the value starts where the name ended, "=" and all.
inline IniLine classifyIniLine(std::string_view line, const IniRules& rules) {
    IniLine out;
    const size_t first = line.find_first_not_of(rules.blanks);
    if (first == std::string_view::npos) return out;
    std::string_view s = line.substr(first);
    if (s.front() == '\n' || s.front() == '\r') return out;
    if (rules.trimEnd) s = s.substr(0, s.find_last_not_of(rules.blanks) + 1);
    out.text = s;
    if (rules.comment != 0 && s.front() == rules.comment) {
        out.kind = IniLineKind::Comment;
        return out;
    }
    if (s.front() == '[') {
        if (!rules.sectionWholeLine) {
            const size_t close = s.find(']', 1);
            out.kind = close == std::string_view::npos ? IniLineKind::Other : IniLineKind::Section;
            if (close != std::string_view::npos) out.name = s.substr(1, close - 1);
            return out;
        }
        if (s.size() >= 2 && s.back() == ']') {
            out.kind = IniLineKind::Section;
            out.name = s.substr(1, s.size() - 2);
            return out;
        }
    }
    const size_t end = s.find_first_of(rules.nameEnd);
    out.kind = IniLineKind::Other;
    if (end == std::string_view::npos) return out;
    std::string_view name = s.substr(0, end);
    const size_t last = name.find_last_not_of(' ');
    name = name.substr(0, last == std::string_view::npos ? 0 : last + 1);
    std::string_view rest = s.substr(end);
    if (rest.front() == '=')
        rest.remove_prefix(1);
    else if (rest.find('=') == std::string_view::npos)
        return out;
    out.kind = IniLineKind::Entry;
    out.name = name;
    out.value = iniValue(rest, rules);
    return out;
}

}  // namespace basekit
