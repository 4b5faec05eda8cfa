// Filter rules of the monitor's listings: a rule compares one field of an
// area's record with an etalon through one operation of the field's set;
// rules are joined by "and" and "or" and evaluated strictly left to right.
// Generic pieces here; each area supplies its field table (a Validators class
// with `record_type`, `label()` and `fields`) and its own operation sets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace MON {

enum BooleanOper_t { BOOL_OR = 0, BOOL_AND = 1 };

struct OperationInfo {
    std::string name;         // "icontain"
    std::string symbol;       // "<<*"
    std::string description;  // in the language of the set's construction
    std::string example;      // etalon of the help example, may be empty
};

struct EtalonValue_t {
    int value;
    std::string name;
    std::string description;
};

struct OperationsInfo {
    std::string description;                 // the set's title
    std::vector<OperationInfo*> operations;  // in the set's order
    std::vector<EtalonValue_t> values;       // named etalons, empty for free values
    std::string example;                     // fallback etalon of the help example
};

template <class T, class E>
class t_Operation {
public:
    virtual ~t_Operation() {}
    virtual bool perform(const T& value, const E& etalon) const = 0;
};

template <class T, class E>
class t_OperationInfo {
public:
    virtual ~t_OperationInfo() {}
    // A new operation that the caller owns.
    virtual t_Operation<T, E>* operation() const = 0;

    OperationInfo info;
};

template <class T, class E>
class t_Operations : public OperationsInfo {
public:
    typedef T value_type;
    typedef E etalon_type;

    std::vector<t_OperationInfo<T, E>*> opers;  // the same order as operations

protected:
    // Called by a set's constructor for each of its operations in order.
    void add(t_OperationInfo<T, E>& oper, const char* name, const char* symbol, const char* description,
             const char* example = "") {
        oper.info = OperationInfo{name, symbol, description, example};
        opers.push_back(&oper);
        operations.push_back(&oper.info);
    }
};

// Defines the pair of nested classes of one operation of a set: NAME_Operation
// (true when `expr` holds for `value` and `etalon`) and NAME_OperationInfo.
#define MON_OPERATION(NAME, T, E, expr)                                                       \
    class NAME##_Operation : public ::MON::t_Operation<T, E> {                                \
    public:                                                                                   \
        bool perform(const T& value, const E& etalon) const override { return expr; }         \
    };                                                                                        \
    class NAME##_OperationInfo : public ::MON::t_OperationInfo<T, E> {                        \
    public:                                                                                   \
        ::MON::t_Operation<T, E>* operation() const override { return new NAME##_Operation; } \
    };                                                                                        \
    NAME##_OperationInfo NAME

// One rule over records of type C.
template <class C>
class t_Validator {
public:
    virtual ~t_Validator() {}
    virtual bool validate(const C& record) const = 0;
    // Parses and stores the etalon; false when text is no etalon of the rule's set.
    virtual bool etalonFromStr(const std::string& text) = 0;
};

// A rule of set S (which provides `static bool etalonFromStr(text, etalon&)`);
// owns its operation.
template <class C, class S>
class t_ValidatorOper : public t_Validator<C> {
public:
    typedef typename S::value_type value_type;
    typedef typename S::etalon_type etalon_type;

    explicit t_ValidatorOper(t_Operation<value_type, etalon_type>* op) : etalon(), operation(op) {}
    ~t_ValidatorOper() override { delete operation; }
    t_ValidatorOper(const t_ValidatorOper&) = delete;
    t_ValidatorOper& operator=(const t_ValidatorOper&) = delete;

    bool etalonFromStr(const std::string& text) override { return S::etalonFromStr(text, etalon); }

    etalon_type etalon;
    t_Operation<value_type, etalon_type>* operation;
};

// A field's rule over the member `field` of the record, in set S.
template <class C, class S, typename S::value_type C::*field>
class t_FieldValidator : public t_ValidatorOper<C, S> {
public:
    using t_ValidatorOper<C, S>::t_ValidatorOper;
    bool validate(const C& record) const override { return this->operation->perform(record.*field, this->etalon); }
};

// The description of one filterable field.
template <class C>
class t_ValidatorInfo {
public:
    virtual ~t_ValidatorInfo() {}
    // A new rule for the operation named by its name or symbol; null when the set has none.
    virtual t_Validator<C>* operationFromName(const std::string& word) const = 0;
    // A new rule for the operation at index (below the set's size).
    virtual t_Validator<C>* operationFromNum(unsigned index) const = 0;

    std::string name;
    std::string title;
    const OperationsInfo* operations = nullptr;
};

// A field of set S whose rules are of class V.
template <class C, class S, class V>
class t_ValidatorInfoOpers : public t_ValidatorInfo<C> {
public:
    t_ValidatorInfoOpers(const char* name, const char* title) {
        this->name = name;
        this->title = title;
        this->operations = &set;
    }
    t_Validator<C>* operationFromName(const std::string& word) const override {
        for (const auto* oper : set.opers) {
            if (oper->info.name == word || oper->info.symbol == word) return new V(oper->operation());
        }
        return nullptr;
    }
    t_Validator<C>* operationFromNum(unsigned index) const override { return new V(set.opers[index]->operation()); }

    S set;
};

template <class C>
struct t_Validators {
    // A rule list; destroying it destroys its rules.
    class list_t : public std::vector<std::pair<BooleanOper_t, t_Validator<C>*>> {
    public:
        list_t() = default;
        list_t(const list_t&) = delete;
        list_t& operator=(const list_t&) = delete;
        ~list_t() { clear(); }
        void clear() {
            for (auto& rule : *this) delete rule.second;
            std::vector<std::pair<BooleanOper_t, t_Validator<C>*>>::clear();
        }
    };
};

// The verdict of a rule list on a record: left to right, each rule evaluated
// only when it can change the value; an empty list passes everything.
template <class C>
bool evaluateRules(const typename t_Validators<C>::list_t& rules, const C& record) {
    if (rules.empty()) return true;
    bool value = rules.front().first == BOOL_AND;
    for (const auto& rule : rules) {
        if ((rule.first == BOOL_AND) == value) value = rule.second->validate(record);
    }
    return value;
}

// The rule-word grammar (shared by every area).
namespace rules {
// field.operation(etalon) at the start of word: the position after the closing
// parenthesis, or null when word does not start so.
const char* parseOperationStr(const char* word, std::string& field, std::string& operation, std::string& value);
// "and" or "or", exactly.
bool parseUnion(const std::string& word, BooleanOper_t& oper);
// ".and." or ".or." at the start of text: the position after it, or null.
const char* parseUnionStr(const char* text, BooleanOper_t& oper);
// The help example's index below n for one draw of rand().
unsigned randomIndex(unsigned n);
}  // namespace rules

// Builds the rules of words into list for the area of field table V. False
// after one of the area's messages (or silently for a broken later piece of a
// compact word); the rules parsed before the error stay in the list.
template <class V>
bool createValidators(const std::vector<std::string>& words,
                      typename t_Validators<typename V::record_type>::list_t& list) {
    typedef typename V::record_type C;
    const V table;
    const char* label = V::label();
    if (words.empty()) return true;
    auto find = [&table](const std::string& name) -> const t_ValidatorInfo<C>* {
        for (const t_ValidatorInfo<C>* info : table.fields) {
            if (info->name == name) return info;
        }
        return nullptr;
    };
    BooleanOper_t joiner = BOOL_AND;
    size_t at = 0;
    for (;;) {
        std::string field, operation, etalon;
        const char* word = words[at].c_str();
        if (rules::parseOperationStr(word, field, operation, etalon) != nullptr) {
            unsigned piece = 0;
            const char* rest = word;
            for (;;) {
                rest = rules::parseOperationStr(rest, field, operation, etalon);
                if (rest == nullptr) return false;
                const t_ValidatorInfo<C>* info = find(field);
                t_Validator<C>* rule = info != nullptr ? info->operationFromName(operation) : nullptr;
                if (rule == nullptr) {
                    printf("%s validator: bad field[%u] operation: %s.%s\n", label, piece, field.c_str(),
                           operation.c_str());
                    return false;
                }
                if (!rule->etalonFromStr(etalon)) {
                    delete rule;
                    printf("%s validator: bad field[%u] etalon value: %s\n", label, piece, etalon.c_str());
                    return false;
                }
                list.emplace_back(joiner, rule);
                if (*rest == '\0') break;
                rest = rules::parseUnionStr(rest, joiner);
                if (rest == nullptr) {
                    printf("%s validator: expected .and. | .or.\n", label);
                    return false;
                }
                ++piece;
            }
            ++at;
        } else {
            if (words.size() - at < 3) {
                printf("%s validator: incomplete rule\n", label);
                return false;
            }
            const std::string& f = words[at];
            const std::string& o = words[at + 1];
            const std::string& e = words[at + 2];
            const t_ValidatorInfo<C>* info = find(f);
            t_Validator<C>* rule = info != nullptr ? info->operationFromName(o) : nullptr;
            if (rule == nullptr) {
                printf("%s validator: bad rule: %s %s %s\n", label, f.c_str(), o.c_str(), e.c_str());
                return false;
            }
            if (!rule->etalonFromStr(e)) {
                delete rule;
                printf("%s validator: bad etalon value in rule: %s %s %s\n", label, f.c_str(), o.c_str(), e.c_str());
                return false;
            }
            list.emplace_back(joiner, rule);
            at += 3;
        }
        if (at == words.size()) return true;
        if (!rules::parseUnion(words[at], joiner)) {
            printf("%s validator: expected and | or\n", label);
            return false;
        }
        if (++at == words.size()) return true;  // a trailing joiner is ignored
    }
}

// The area's field table of the help texts: made on first use, destroyed at exit.
template <class V>
const V& validatorsTable() {
    static const V table;
    return table;
}

// "name<tab><tab><set title>" per field of the area, in its order.
template <class V>
void printValidatorsFields() {
    for (const auto* info : validatorsTable<V>().fields) {
        printf("%s\t\t<%s>\n", info->name.c_str(), info->operations->description.c_str());
    }
}

// Each set not yet in printed: its title and its operations' names.
template <class V>
void printValidatorsOperations(std::set<std::string>& printed) {
    for (const auto* info : validatorsTable<V>().fields) {
        const OperationsInfo& set = *info->operations;
        if (!printed.insert(set.description).second) continue;
        printf("<%s>\n", set.description.c_str());
        for (const OperationInfo* oper : set.operations) printf("\t%s\n", oper->name.c_str());
    }
}

// One random rule "field operation etalon", without a line end; the caller seeds rand().
template <class V>
void printValidatorsExample(const char* defaultEtalon) {
    const auto& fields = validatorsTable<V>().fields;
    if (fields.empty()) return;
    const auto* info = fields[rules::randomIndex(static_cast<unsigned>(fields.size()))];
    const OperationsInfo& set = *info->operations;
    if (set.operations.empty()) return;
    const OperationInfo* oper = set.operations[rules::randomIndex(static_cast<unsigned>(set.operations.size()))];
    const std::string& etalon = !oper->example.empty() ? oper->example
                                : !set.example.empty() ? set.example
                                                       : defaultEtalon;
    printf("%s %s %s", info->name.c_str(), oper->name.c_str(), etalon.c_str());
}

}  // namespace MON
