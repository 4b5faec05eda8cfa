// The printers of cli::usage_t: brief help, synopses and the parse errors.
// Included by cli.h only.
#pragma once

#include <stdarg.h>

namespace cli {

template <class Out>
int usage_t<Out>::printf(const char* format, ...) const {
    va_list ap;
    va_start(ap, format);
    int n = vfprintf(out_.file(), format, ap);
    va_end(ap);
    return n;
}

template <class Out>
void usage_t<Out>::briefArgs(const usage_opt_t& opt, bool firstBracket) const {
    bool first = true;
    for (const usage_arg_t& a : opt.args) {
        if (!first) printf(" ");
        const bool mayBracket = !first || firstBracket;
        first = false;
        if (a.name == nullptr && a.vals.empty()) continue;
        const bool square = a.optional && mayBracket;
        printf("%s", square ? "[" : "<");
        for (size_t i = 0; i < a.vals.size(); ++i) printf("%s%s", i == 0 ? "" : "|", a.vals[i].word);
        if (a.name != nullptr) printf("%s%s", a.vals.empty() ? "" : "|", a.name);
        printf("%s", square ? "]" : ">");
    }
}

template <class Out>
void usage_t<Out>::briefOpt(const usage_opt_t& opt) const {
    bool bracketed = !opt.valueOptional && !opt.args.empty();
    for (const usage_arg_t& a : opt.args)
        if (!a.optional && (a.name != nullptr || !a.vals.empty())) bracketed = false;
    if (bracketed) printf("[");
    printf("%s", opt.word);
    if (!opt.args.empty() && (opt.args[0].name != nullptr || !opt.args[0].vals.empty())) {
        printf(" ");
        briefArgs(opt, !bracketed);
    }
    if (bracketed) printf("]");
}

template <class Out>
void usage_t<Out>::briefOpts(const usage_cmd_t& cmd) const {
    for (size_t i = 0; i < cmd.opts.size(); ++i) {
        if (i != 0) printf(" ");
        briefOpt(cmd.opts[i]);
    }
}

template <class Out>
void usage_t<Out>::printArgsVals(const usage_opt_t& opt, int onlyArg) const {
    for (size_t i = 0; i < opt.args.size(); ++i) {
        if (onlyArg >= 0 && static_cast<size_t>(onlyArg) != i) continue;
        for (const usage_val_t& v : opt.args[i].vals) printf("\t%s \t- %s\n", v.word, v.help != nullptr ? v.help : "");
    }
}

template <class Out>
void usage_t<Out>::briefHelp() const {
    printf("\n");
    if (!header_.empty()) printf("%s", header_.c_str());
    bool any = false;
    bool first = true;
    for (const usage_cmd_t& cmd : cmds_) {
        if (!first) printf("\n");
        first = false;
        printf("%s: \n  ", cmd.help);
        briefOpts(cmd);
        printf("%s\n", cmd.more ? " ..." : "");
        any = any || cmd.more;
    }
    if (any) {
        printf("\n\nTo see more usage add --help option after one of the command: ");
        bool firstMore = true;
        for (const usage_cmd_t& cmd : cmds_) {
            if (!cmd.more || cmd.opts.empty()) continue;
            printf("%s%s", firstMore ? "" : ", ", cmd.opts[0].word);
            firstMore = false;
        }
    }
    printf("\n");
}

template <class Out>
void usage_t<Out>::unknownOption(const usage_cmd_t* cmd, const char* word) {
    record(new UnknownOption(*this, cmd, word));
}

template <class Out>
void usage_t<Out>::requireOption(const usage_cmd_t* cmd, const char* opt, unsigned number) {
    record(new RequireOption(*this, cmd, opt, number));
}

template <class Out>
void usage_t<Out>::UnknownOption::print(indent_str_t&, Out&) const {
    u_.printf("Unknown option: %s\n%s: \n\t", this->opt_, this->cmd_->help);
    u_.briefOpts(*this->cmd_);
    u_.printf("\n");
}

template <class Out>
void usage_t<Out>::HelpOption::print(indent_str_t&, Out&) const {
    const usage_opt_t& opt = this->option();
    u_.printf("OPTION:\n\t%s \t- %s\n%s\t", opt.word, opt.help != nullptr ? opt.help : "",
              opt.args.size() == 1 ? "ARGUMENT:\n" : "ARGUMENTS:\n");
    u_.briefArgs(opt, false);
    u_.printf("\n");
    if (opt.args.empty() || (opt.args[0].name == nullptr && opt.args[0].vals.empty())) return;
    u_.printArgsVals(opt);
    u_.printf("\n");
}

template <class Out>
void usage_t<Out>::BadValue::print(indent_str_t&, Out&) const {
    const usage_opt_t& opt = this->option();
    u_.printf("Bad value for option: %s, for argument #%d: %s\n%s ", opt.word, static_cast<int>(arg_) + 1, word_,
              opt.word);
    u_.briefArgs(opt, false);
    u_.printf("\n");
    if (arg_ < opt.args.size() && !opt.args[arg_].vals.empty()) {
        u_.printArgsVals(opt, static_cast<int>(arg_));
        u_.printf("\n");
    }
}

template <class Out>
void usage_t<Out>::UnexpectedValue::print(indent_str_t&, Out&) const {
    const usage_opt_t& opt = this->option();
    u_.printf("Value '%s' unexpected. Option '%s' ", word_, opt.word);
    if (count_ == 0)
        u_.printf("doesn't have arguments");
    else if (count_ == 1)
        u_.printf("has one argument");
    else
        u_.printf("has %d arguments", static_cast<int>(count_));
    u_.printf("\n%s ", opt.word);
    u_.briefArgs(opt, false);
    u_.printf("\n");
    if (opt.args.empty() || (opt.args[0].name == nullptr && opt.args[0].vals.empty())) return;
    u_.printArgsVals(opt);
    u_.printf("\n");
}

template <class Out>
void usage_t<Out>::RequireOption::print(indent_str_t&, Out&) const {
    const usage_opt_t& opt = this->option();
    if (arg_ != 0)
        u_.printf("Missing argument number %d for option: ", static_cast<int>(arg_) + 1);
    else
        u_.printf("Missing required option: ");
    u_.printf("%s ", opt.word);
    u_.briefArgs(opt, true);
    u_.printf("\n");
}

}  // namespace cli
