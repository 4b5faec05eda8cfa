// The rule-word grammar shared by the areas (see monitor_rules.h).
#include "sawatch/monitor_rules.h"

#include <cstdlib>
#include <cstring>

namespace MON {
namespace rules {

const char* parseOperationStr(const char* word, std::string& field, std::string& operation, std::string& value) {
    const char* dot = strchr(word, '.');
    // A dot in first place would mean an empty field name; the next test refuses an empty
    // operation the same way. An empty value is allowed.
    if (dot == nullptr || dot == word) return nullptr;
    const char* open = strchr(dot + 1, '(');
    if (open == nullptr || open == dot + 1) return nullptr;
    // Brackets are counted so that the value may hold pairs of its own: in "f.op(a(b)c)" the value
    // is "a(b)c".
    unsigned depth = 1;
    const char* at = open + 1;
    for (; *at != '\0'; ++at) {
        if (*at == '(') {
            ++depth;
        } else if (*at == ')' && --depth == 0) {
            break;
        }
    }
    if (*at == '\0') return nullptr;
    field.assign(word, dot);
    operation.assign(dot + 1, open);
    value.assign(open + 1, at);
    return at + 1;
}

// Takes the bare joining word, while parseUnionStr takes the dotted form inside a longer rule.
// Both are case sensitive and leave oper alone when nothing matches.
bool parseUnion(const std::string& word, BooleanOper_t& oper) {
    if (word == "and") {
        oper = BOOL_AND;
    } else if (word == "or") {
        oper = BOOL_OR;
    } else {
        return false;
    }
    return true;
}

// Returns the text after the second dot, which is where the next condition starts.
const char* parseUnionStr(const char* text, BooleanOper_t& oper) {
    if (strncmp(text, ".and.", 5) == 0) {
        oper = BOOL_AND;
        return text + 5;
    }
    if (strncmp(text, ".or.", 4) == 0) {
        oper = BOOL_OR;
        return text + 4;
    }
    return nullptr;
}

// Scales rand() to an index below n, which must be at least 1.
unsigned randomIndex(unsigned n) {
    const unsigned index = static_cast<unsigned>(static_cast<double>(rand()) / 2147483647.0 * n);
    // Where rand() can return 2147483647 the quotient is exactly 1 and the index equals n, one
    // past the end; it is then pulled back to the last.
    return index < n ? index : n - 1;
}

}  // namespace rules
}  // namespace MON
