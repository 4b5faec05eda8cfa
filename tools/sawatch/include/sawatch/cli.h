// The monitor's command-line framework: usage records that print the brief
// help and the parse errors, a command state over a range of words, option
// sets, and typed arguments chained one after the other so that a handler's
// worker receives every value with its own type. Words are compared without
// regard to case. All output is plain formatted text (no code page
// conversion) on the usage's output stream.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <list>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace cli {

// Where the framework prints: standard output unless a test gives another stream.
struct out_t {
    FILE* stream = nullptr;
    FILE* file() const { return stream != nullptr ? stream : stdout; }
};
// Passed to the printers; takes no part in the texts.
struct indent_str_t {};

// One named value of an argument (the strings are literals that outlive the program's use).
struct usage_val_t {
    const char* word;
    const char* help;
};
// One argument of an option; name null when it is known only by its values.
struct usage_arg_t {
    const char* name;
    bool optional;
    std::vector<usage_val_t> vals;
};
// One option: its word, help, arguments and whether its first value may be left out.
struct usage_opt_t {
    const char* word;
    const char* help;
    std::vector<usage_arg_t> args;
    bool valueOptional;
};
// One command: its title, options, and whether it hands further words on.
struct usage_cmd_t {
    const char* name;
    const char* help;
    std::vector<usage_opt_t> opts;
    bool more;
};

// A range of words over an argument vector.
struct argsi_t {
    char** first = nullptr;
    char** last = nullptr;
    bool empty() const { return first == last; }
    size_t size() const { return static_cast<size_t>(last - first); }
    const char* operator[](size_t i) const { return first[i]; }
};

// Compares option words as the parse does (strcasecmp).
struct name_cmp_t {
    const char* word;
    bool operator()(const usage_opt_t& opt) const { return strcasecmp(opt.word, word) == 0; }
};
// The option of opts with that word; null when none.
const usage_opt_t* findByName(const std::vector<usage_opt_t>& opts, const char* word);

// The usage printer: its commands, output target, recorded error and header.
template <class Out>
class usage_t {
public:
    class error_t {
    public:
        error_t(const usage_cmd_t* cmd, const char* opt) : cmd_(cmd), opt_(opt) {}
        virtual void print(indent_str_t& indent, Out& out) const = 0;
        virtual ~error_t() {}

        const usage_cmd_t* cmd_;
        const char* opt_;  // the option concerned; the offending word for UnknownOption

    protected:
        const usage_opt_t& option() const { return *findByName(cmd_->opts, opt_); }
    };
    class UnknownOption;
    class HelpOption;
    class BadValue;
    class UnexpectedValue;
    class RequireOption;

    usage_t() = default;
    explicit usage_t(std::string header) : header_(std::move(header)) {}
    virtual ~usage_t() { clearError(); }
    usage_t(const usage_t&) = delete;
    usage_t& operator=(const usage_t&) = delete;

    // Appends a command; the reference stays valid while the usage lives.
    usage_cmd_t& addCmd(const char* help, bool more) {
        cmds_.push_back(usage_cmd_t{nullptr, help, {}, more});
        return cmds_.back();
    }
    usage_cmd_t& lastCmd() { return cmds_.back(); }
    const std::list<usage_cmd_t>& cmds() const { return cmds_; }

    void briefHelp() const;
    // The synopsis of every option of the command, separated by blanks.
    void briefOpts(const usage_cmd_t& cmd) const;
    // The arguments of opt separated by blanks; firstBracket lets the first open with "[".
    void briefArgs(const usage_opt_t& opt, bool firstBracket) const;
    // One line per value of the arguments (only argument onlyArg when it is not negative).
    void printArgsVals(const usage_opt_t& opt, int onlyArg = -1) const;
    // One option's synopsis.
    void briefOpt(const usage_opt_t& opt) const;

    // Record an error; recording deletes the error recorded before.
    void unknownOption(const usage_cmd_t* cmd, const char* word);
    void requireOption(const usage_cmd_t* cmd, const char* opt, unsigned number);
    void record(error_t* error) {
        clearError();
        error_ = error;
    }
    void clearError() {
        delete error_;
        error_ = nullptr;
    }
    const error_t* error() const { return error_; }
    // Prints the recorded error, if any.
    void printError() const {
        if (error_ == nullptr) return;
        indent_str_t indent;
        Out out = out_;
        error_->print(indent, out);
    }

    Out& out() { return out_; }
    const Out& out() const { return out_; }
    void setOut(Out out) { out_ = out; }
    const std::string& header() const { return header_; }

protected:
    int printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    std::list<usage_cmd_t> cmds_;
    Out out_;
    error_t* error_ = nullptr;
    std::string header_;
};

template <class Out>
class usage_t<Out>::UnknownOption : public error_t {
public:
    UnknownOption(const usage_t& u, const usage_cmd_t* cmd, const char* word) : error_t(cmd, word), u_(u) {}
    void print(indent_str_t&, Out&) const override;

private:
    const usage_t& u_;
};

template <class Out>
class usage_t<Out>::HelpOption : public error_t {
public:
    HelpOption(const usage_t& u, const usage_cmd_t* cmd, const char* opt, unsigned arg)
        : error_t(cmd, opt), u_(u), arg_(arg) {}
    void print(indent_str_t&, Out&) const override;
    unsigned arg() const { return arg_; }

private:
    const usage_t& u_;
    unsigned arg_;
};

template <class Out>
class usage_t<Out>::BadValue : public error_t {
public:
    BadValue(const usage_t& u, const usage_cmd_t* cmd, const char* opt, unsigned arg, const char* word)
        : error_t(cmd, opt), u_(u), arg_(arg), word_(word) {}
    void print(indent_str_t&, Out&) const override;
    unsigned arg() const { return arg_; }
    const char* word() const { return word_; }

private:
    const usage_t& u_;
    unsigned arg_;
    const char* word_;
};

template <class Out>
class usage_t<Out>::UnexpectedValue : public error_t {
public:
    UnexpectedValue(const usage_t& u, const usage_cmd_t* cmd, const char* opt, unsigned count, const char* word)
        : error_t(cmd, opt), u_(u), count_(count), word_(word) {}
    void print(indent_str_t&, Out&) const override;
    unsigned count() const { return count_; }
    const char* word() const { return word_; }

private:
    const usage_t& u_;
    unsigned count_;
    const char* word_;
};

template <class Out>
class usage_t<Out>::RequireOption : public error_t {
public:
    RequireOption(const usage_t& u, const usage_cmd_t* cmd, const char* opt, unsigned arg)
        : error_t(cmd, opt), u_(u), arg_(arg) {}
    void print(indent_str_t&, Out&) const override;
    unsigned arg() const { return arg_; }

private:
    const usage_t& u_;
    unsigned arg_;
};

// The usage the monitor's commands use.
typedef usage_t<out_t> usage;

// The command state: a usage, the words still to parse, and the two flags.
// Its end reports the parse: the brief help when no parse finished, the
// recorded error after a newline when one finished without success.
template <class U>
class cmd_t : public U {
public:
    cmd_t(argsi_t args, std::string header = {}) : U(std::move(header)), args_(args) {}
    ~cmd_t() override {
        if (!finished_)
            this->briefHelp();
        else if (!done_ && this->error_ != nullptr) {
            this->printf("\n");
            this->printError();
        }
        fflush(this->out_.file());
    }

    argsi_t args_;
    bool done_ = false;      // a parse succeeded: its command runs
    bool finished_ = false;  // a parse came to an end, with success or an error
};

typedef cmd_t<usage> command;

// Parse record of one option.
struct option_info_t {
    const char* word;
    unsigned first;  // number of its first argument in the command's numbering
    unsigned count;
    bool valueOptional;
};

// What every element of an argument chain answers; the option set is the root.
class base_arg_t {
public:
    virtual ~base_arg_t() {}
    // Offers words to argument i of option o: the argument numbered o.first + i
    // consumes what it takes and answers; every other passes to its parent.
    virtual bool parse(argsi_t& words, const option_info_t& o, unsigned i) = 0;
    // The argument numbered n takes no word (a switch); the root answers false.
    virtual bool takesNoWord(unsigned n) const = 0;
    // Walks from this argument towards the first: the number of the last one
    // that is neither set nor optional, or -1.
    virtual int missing() const = 0;
};

template <class U>
class options_t : public base_arg_t {
public:
    typedef options_t root_type;
    explicit options_t(cmd_t<U>& cmd) : cmd_(cmd), usage_(cmd), cmdUsage_(&cmd.lastCmd()) {}

    // Appends an option to the last command of the usage.
    void addopt(const char* word, const char* help, bool valueOptional = false) {
        unsigned first = opts_.empty() ? 0 : opts_.back().first + opts_.back().count;
        opts_.push_back(option_info_t{word, first, 0, valueOptional});
        cmdUsage_->opts.push_back(usage_opt_t{word, help, {}, valueOptional});
    }
    // Adds an argument to the last option (declared with addopt before it);
    // returns its number.
    unsigned addarg(const char* name, bool optional) {
        option_info_t& o = opts_.back();
        ++o.count;
        cmdUsage_->opts.back().args.push_back(usage_arg_t{name, optional, {}});
        return o.first + o.count - 1;
    }

    bool parse(argsi_t&, const option_info_t&, unsigned) override { return false; }
    bool takesNoWord(unsigned) const override { return false; }
    int missing() const override { return -1; }
    std::tuple<> values() const { return {}; }
    options_t& root() { return *this; }

    cmd_t<U>& cmd_;
    U& usage_;
    usage_cmd_t* cmdUsage_;
    std::vector<option_info_t> opts_;
};

// Parses the command state's words against the option set and the chain
// ending in last (the option set itself when it has no typed arguments). On
// success out holds the words after the last option word. more: value words
// that no argument takes are the handler's.
template <class U>
bool cmd_opt_parse_(options_t<U>& options, base_arg_t& last, argsi_t& out, bool more);

// The chain's common part: parent, root, number, flags.
template <class Parent, class Value>
class chained_arg_t : public base_arg_t {
public:
    typedef typename Parent::root_type root_type;

    bool takesNoWord(unsigned n) const override { return n == number_ ? noWord() : parent_.takesNoWord(n); }
    int missing() const override {
        if (!set_ && !optional_) return static_cast<int>(number_);
        return parent_.missing();
    }
    bool parse(argsi_t& words, const option_info_t& o, unsigned i) override {
        if (o.first + i != number_) return parent_.parse(words, o, i);
        return take(words);
    }
    auto values() const { return std::tuple_cat(parent_.values(), std::make_tuple(value_)); }
    root_type& root() { return parent_.root(); }

    // Parses the command's words with the chain and, on success, calls
    // fn(x, values of every argument in declaration order); its result is dropped.
    template <class Fn, class X>
    bool res(Fn fn, X x) {
        argsi_t out;
        if (!cmd_opt_parse_(root(), *this, out, false)) return false;
        std::apply([&](auto&&... v) { (void)fn(x, v...); }, values());
        return true;
    }

    const Value& value() const { return value_; }
    bool isSet() const { return set_; }
    unsigned number() const { return number_; }

protected:
    chained_arg_t(Parent& parent, Value value, bool optional)
        : parent_(parent), value_(std::move(value)), optional_(optional) {}
    virtual bool take(argsi_t& words) = 0;
    virtual bool noWord() const { return false; }

    Parent& parent_;
    Value value_;
    bool set_ = false;
    bool optional_;
    unsigned number_ = 0;
};

// Word to value converters.
template <class T>
struct strparser;
template <>
struct strparser<const char*> {
    static bool func(const char* word, const char*& value) {
        value = word;
        return true;
    }
};
template <>
struct strparser<int> {
    static bool func(const char* word, int& value);
};
template <>
struct strparser<unsigned int> {
    static bool func(const char* word, unsigned int& value);
};

// One word converted by strparser<T>, named presets tried first.
template <class Parent, class T>
class type_arg_t : public chained_arg_t<Parent, T> {
public:
    struct preset_t {
        const char* word;
        T value;
    };
    // Required argument.
    type_arg_t(Parent& parent, const char* name, std::vector<preset_t> presets = {})
        : chained_arg_t<Parent, T>(parent, T(), false), presets_(std::move(presets)) {
        this->number_ = parent.root().addarg(name, false);
    }
    // Optional argument with its default.
    type_arg_t(Parent& parent, const char* name, T def, std::vector<preset_t> presets = {})
        : chained_arg_t<Parent, T>(parent, def, true), presets_(std::move(presets)) {
        this->number_ = parent.root().addarg(name, true);
    }

protected:
    bool take(argsi_t& words) override {
        const char* word = *words.first;
        for (const preset_t& p : presets_)
            if (strcasecmp(p.word, word) == 0) return accept(words, p.value);
        T v = this->value_;
        if (!strparser<T>::func(word, v)) return false;
        return accept(words, v);
    }

private:
    bool accept(argsi_t& words, const T& v) {
        this->value_ = v;
        this->set_ = true;
        ++words.first;
        return true;
    }
    std::vector<preset_t> presets_;
};

// One (word, value) pair of a menu.
template <class E>
struct enum_val_t {
    const char* word;
    E value;
};

// One word chosen from a table, case-insensitively; made by menu_arg_t::def.
template <class Parent, class E>
class menu_val_arg_t : public chained_arg_t<Parent, E> {
public:
    menu_val_arg_t(Parent& parent, const char* name, const char* word, const char* help, E def)
        : chained_arg_t<Parent, E>(parent, def, true), cmd_(parent.root().cmdUsage_) {
        this->number_ = parent.root().addarg(name, true);
        opt_ = cmd_->opts.size() - 1;
        arg_ = cmd_->opts[opt_].args.size() - 1;
        add(word, help, def);
    }
    // Appends a menu word; the order is the order of the help. Later options
    // may have been declared since: the usage is found by position, since
    // its records move as they grow.
    menu_val_arg_t& add(const char* word, const char* help, E value) {
        table_.push_back(enum_val_t<E>{word, value});
        cmd_->opts[opt_].args[arg_].vals.push_back(usage_val_t{word, help});
        return *this;
    }

protected:
    bool take(argsi_t& words) override {
        for (const enum_val_t<E>& v : table_)
            if (strcasecmp(v.word, *words.first) == 0) {
                this->value_ = v.value;
                this->set_ = true;
                ++words.first;
                return true;
            }
        return false;
    }

private:
    std::vector<enum_val_t<E>> table_;
    usage_cmd_t* cmd_;  // owned by the usage, which outlives the chain
    size_t opt_;
    size_t arg_;
};

// Holds a menu argument's parent and name until def makes the argument.
template <class Parent, class E>
class menu_arg_t {
public:
    menu_arg_t(Parent& parent, const char* name) : parent_(parent), name_(name) {}
    // Makes the menu with word as its default value (declared first).
    menu_val_arg_t<Parent, E>& def(const char* word, const char* help, E value) {
        arg_.reset(new menu_val_arg_t<Parent, E>(parent_, name_, word, help, value));
        return *arg_;
    }

private:
    Parent& parent_;
    const char* name_;
    std::unique_ptr<menu_val_arg_t<Parent, E>> arg_;
};

// A run of words each converted by strparser<T>.
template <class Parent, class T>
class list_arg_t : public chained_arg_t<Parent, std::vector<T>> {
public:
    list_arg_t(Parent& parent, const char* name, bool optional = false)
        : chained_arg_t<Parent, std::vector<T>>(parent, {}, optional) {
        this->number_ = parent.root().addarg(name, optional);
    }

protected:
    bool take(argsi_t& words) override {
        while (!words.empty()) {
            T v{};
            if (!strparser<T>::func(*words.first, v)) return false;
            this->value_.push_back(v);
            ++words.first;
        }
        this->set_ = true;
        return true;
    }
};

// Takes no word: the option's presence sets the preset value (a switch).
template <class Parent, class T>
class void_arg_t : public chained_arg_t<Parent, T> {
public:
    void_arg_t(Parent& parent, T off, T on) : chained_arg_t<Parent, T>(parent, off, true), on_(on) {
        this->number_ = parent.root().addarg(nullptr, true);
    }

protected:
    bool take(argsi_t&) override {
        this->value_ = on_;
        this->set_ = true;
        return true;
    }
    bool noWord() const override { return true; }

private:
    T on_;
};

template <class U>
bool cmd_opt_parse_(options_t<U>& options, base_arg_t& last, argsi_t& out, bool more) {
    cmd_t<U>& cmd = options.cmd_;
    if (cmd.done_ || cmd.finished_) return false;
    argsi_t words = cmd.args_;
    const bool typed = &last != &options;
    auto optionOf = [&](const char* word) -> const option_info_t* {
        for (const option_info_t& o : options.opts_)
            if (strcasecmp(o.word, word) == 0) return &o;
        return nullptr;
    };
    if (words.empty() && !typed) return false;
    while (!words.empty()) {
        const option_info_t* o = optionOf(*words.first);
        if (o == nullptr) {
            cmd.unknownOption(options.cmdUsage_, *words.first);
            return false;
        }
        argsi_t values{words.first + 1, words.first + 1};
        while (values.last != words.last && optionOf(*values.last) == nullptr) ++values.last;
        out = values;
        words.first = values.last;
        for (unsigned i = 0; i < o->count; ++i) {
            if (last.takesNoWord(o->first + i)) {
                (void)last.parse(values, *o, i);  // a switch always succeeds
                continue;
            }
            if (!values.empty()) {
                if (last.parse(values, *o, i)) continue;
                cmd.finished_ = true;
                cmd.record(new typename U::BadValue(cmd, options.cmdUsage_, o->word, i, *values.first));
                return false;
            }
            const usage_arg_t& a = findByName(options.cmdUsage_->opts, o->word)->args[i];
            if (a.optional && (i > 0 || o->valueOptional)) continue;
            cmd.finished_ = true;
            cmd.record(new typename U::HelpOption(cmd, options.cmdUsage_, o->word, i));
            return false;
        }
        if (!values.empty() && !more) {
            cmd.finished_ = true;
            cmd.record(new typename U::UnexpectedValue(cmd, options.cmdUsage_, o->word, o->count, *values.first));
            return false;
        }
    }
    cmd.finished_ = true;
    int n = last.missing();
    if (n >= 0) {
        for (const option_info_t& o : options.opts_)
            if (static_cast<unsigned>(n) >= o.first && static_cast<unsigned>(n) < o.first + o.count) {
                cmd.requireOption(options.cmdUsage_, o.word, static_cast<unsigned>(n) - o.first);
                break;
            }
        return false;
    }
    cmd.done_ = true;
    return true;
}

}  // namespace cli

#include "sawatch/cli_usage.inl"
