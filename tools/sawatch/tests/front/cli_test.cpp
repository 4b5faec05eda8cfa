// The option framework over a test command: integer words, lists, required
// and optional arguments, menus, switches, and the texts of the brief help
// and of each parse error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_words.h"
#include "sawatch/cli.h"

namespace {

using sawtest::Argv;
using sawtest::Captured;
typedef cli::options_t<cli::usage> Options;

enum Colour { RED = 1, GREEN = 2, BLUE = 3 };

// The outcome of one parse of the test command, and what its end printed.
struct Outcome {
    bool ok = false;
    bool finished = false;
    std::string error;  // the recorded error's kind, "" when none
    unsigned errorArg = 0;
    std::string printed;
};

std::string kindOf(const cli::usage::error_t* e, unsigned& arg) {
    if (e == nullptr) return "";
    if (auto* x = dynamic_cast<const cli::usage::UnknownOption*>(e)) return (void)x, "UnknownOption";
    if (auto* x = dynamic_cast<const cli::usage::HelpOption*>(e)) return arg = x->arg(), "HelpOption";
    if (auto* x = dynamic_cast<const cli::usage::BadValue*>(e)) return arg = x->arg(), "BadValue";
    if (auto* x = dynamic_cast<const cli::usage::UnexpectedValue*>(e)) return arg = x->count(), "UnexpectedValue";
    if (auto* x = dynamic_cast<const cli::usage::RequireOption*>(e)) return arg = x->arg(), "RequireOption";
    return "?";
}

// The test command: -n <int> (required), -u [unsigned] (default 7), -c
// <red|green|blue> (menu, default red), -l <words...> list, -x switch.
struct Values {
    int n = 0;
    unsigned u = 0;
    Colour c = RED;
    std::vector<std::string> l;  // copied: the words die with the parse
    bool x = false;
    int calls = 0;
};

Outcome parseTest(std::vector<std::string> words, Values& v, bool listOptional = true) {
    words.insert(words.begin(), "test");
    Argv argv(words);
    Captured cap;
    Outcome o;
    {
        cli::command cmd(argv.rest());
        cmd.setOut(cap.out());
        cmd.addCmd("test command", false);
        Options opts(cmd);
        opts.addopt("-n", "a number");
        cli::type_arg_t<Options, int> n(opts, "number");
        opts.addopt("-u", "an unsigned number", true);
        cli::type_arg_t<decltype(n), unsigned> u(n, "count", 7u);
        opts.addopt("-c", "a colour", true);
        cli::menu_arg_t<decltype(u), Colour> colours(u, "colour");
        auto& c = colours.def("red", "the first", RED);
        c.add("green", "the second", GREEN).add("blue", "the third", BLUE);
        opts.addopt("-l", "words");
        cli::list_arg_t<std::remove_reference_t<decltype(c)>, const char*> l(c, "word", listOptional);
        opts.addopt("-x", "a switch");
        cli::void_arg_t<decltype(l), bool> x(l, false, true);
        o.ok = x.res(
            [&v](int, int n, unsigned u, Colour c, std::vector<const char*> l, bool x) {
                v.n = n;
                v.u = u;
                v.c = c;
                v.l.assign(l.begin(), l.end());
                v.x = x;
                ++v.calls;
                return 0;
            },
            0);
        o.finished = cmd.finished_;
        o.error = kindOf(cmd.error(), o.errorArg);
    }
    o.printed = cap.text();
    return o;
}

TEST(CliParse, TableOfCommandLines) {
    struct Case {
        std::vector<std::string> words;
        bool ok;
        std::string error;
        unsigned errorArg;
        int n;
        unsigned u;
        Colour c;
    };
    const Case cases[] = {
        {{"-n", "0x10"}, true, "", 0, 16, 7, RED},
        {{"-n", "12ab"}, true, "", 0, 4779, 7, RED},
        {{"-n", "-12"}, true, "", 0, -12, 7, RED},
        {{"-n", "12ag"}, false, "BadValue", 0, 0, 0, RED},
        {{"-n", "1", "-u", "-1"}, false, "BadValue", 0, 0, 0, RED},
        {{"-n", "1", "-u", "0x20"}, true, "", 0, 1, 32, RED},
        // A left-out value of an optional first argument: -u allows it, -n does not.
        {{"-n", "1", "-u"}, true, "", 0, 1, 7, RED},
        {{"-n"}, false, "HelpOption", 0, 0, 0, RED},
        {{"-n", "1", "-c", "BLUE"}, true, "", 0, 1, 7, BLUE},
        {{"-n", "1", "-c", "Green"}, true, "", 0, 1, 7, GREEN},
        {{"-n", "1", "-c", "grey"}, false, "BadValue", 0, 0, 0, RED},
        {{"-n", "1", "2"}, false, "UnexpectedValue", 1, 0, 0, RED},
        {{"-n", "1", "-x", "y"}, false, "UnexpectedValue", 1, 0, 0, RED},
        {{"-u", "3"}, false, "RequireOption", 0, 0, 0, RED},
        {{"-N", "5"}, true, "", 0, 5, 7, RED},             // option words in any case
        {{"-n", "1", "-n", "2"}, true, "", 0, 2, 7, RED},  // a later value overwrites
        {{"-q"}, false, "UnknownOption", 0, 0, 0, RED},
        {{"--help"}, false, "UnknownOption", 0, 0, 0, RED},
    };
    for (const Case& k : cases) {
        std::string line;
        for (const std::string& w : k.words) line += w + " ";
        Values v;
        Outcome o = parseTest(k.words, v);
        EXPECT_EQ(o.ok, k.ok) << line;
        EXPECT_EQ(o.error, k.error) << line;
        EXPECT_EQ(o.errorArg, k.errorArg) << line;
        EXPECT_EQ(v.calls, k.ok ? 1 : 0) << line;
        if (!k.ok) continue;
        EXPECT_EQ(v.n, k.n) << line;
        EXPECT_EQ(v.u, k.u) << line;
        EXPECT_EQ(v.c, k.c) << line;
        EXPECT_EQ(o.printed, "") << line;
    }
}

TEST(CliParse, ListTakesWordsUpToTheNextOptionWordAndSwitchTakesNone) {
    Values v;
    Outcome o = parseTest({"-l", "a", "b", "c", "-x", "-n", "3", "-l", "d"}, v);
    ASSERT_TRUE(o.ok) << o.printed;
    ASSERT_EQ(v.l.size(), 4u);
    EXPECT_EQ(v.l[0], "a");
    EXPECT_EQ(v.l[2], "c");
    EXPECT_EQ(v.l[3], "d");  // a list grows by a later appearance
    EXPECT_TRUE(v.x);
    EXPECT_EQ(v.n, 3);
}

TEST(CliParse, OfTwoMissingRequiredArgumentsOnlyTheLastDeclaredIsReported) {
    Values v;
    // -n's number and the list are both required and both missing: the list
    // (declared last) is reported, as argument 0 of -l.
    Outcome o = parseTest({"-u", "3"}, v, false);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "RequireOption");
    EXPECT_EQ(o.errorArg, 0u);
    EXPECT_EQ(o.printed, "\nMissing required option: -l <word>\n");
}

TEST(CliParse, AParseAfterAFinishedOneReturnsFalseAndKeepsTheError) {
    Argv argv({"test", "-a", "x"});
    Captured cap;
    {
        cli::command cmd(argv.rest());
        cmd.setOut(cap.out());
        cmd.addCmd("first", false);
        Options first(cmd);
        first.addopt("-a", "");
        cli::argsi_t out;
        EXPECT_FALSE(cli::cmd_opt_parse_(first, first, out, false));
        const cli::usage::error_t* recorded = cmd.error();
        ASSERT_NE(dynamic_cast<const cli::usage::UnexpectedValue*>(recorded), nullptr);
        cmd.addCmd("second", true);
        Options second(cmd);
        second.addopt("-a", "");
        EXPECT_FALSE(cli::cmd_opt_parse_(second, second, out, true));
        EXPECT_EQ(cmd.error(), recorded);
        EXPECT_FALSE(cmd.done_);
    }
    EXPECT_EQ(cap.text(), "\nValue 'x' unexpected. Option '-a' doesn't have arguments\n-a \n");
}

TEST(CliParse, MoreWordsGoToTheHandlerFromTheLastOccurrenceOfTheCommandWord) {
    Argv argv({"test", "-i", "-view", "list", "-I", "x"});
    cli::command cmd(argv.rest());
    cmd.addCmd("states", true);
    Options opts(cmd);
    opts.addopt("-i", "");
    cli::argsi_t out;
    ASSERT_TRUE(cli::cmd_opt_parse_(opts, opts, out, true));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_STREQ(out[0], "x");
}

TEST(CliParse, EmptyWordsLeaveAnOptionSetWithoutArgumentsUnfinished) {
    Argv argv({"test"});
    Captured cap;
    {
        cli::command cmd(argv.rest());
        cmd.setOut(cap.out());
        cmd.addCmd("plain", false);
        Options opts(cmd);
        opts.addopt("-p", "");
        cli::argsi_t out;
        EXPECT_FALSE(cli::cmd_opt_parse_(opts, opts, out, false));
        EXPECT_FALSE(cmd.finished_);
    }
    EXPECT_EQ(cap.text(), "\nplain: \n  -p\n\n");
}

// The printed texts of each error over one option set.
TEST(CliTexts, ErrorsAndBriefHelpReadAsDeclared) {
    struct Case {
        std::vector<std::string> words;
        std::string printed;
    };
    const std::string values = "\tred \t- the first\n\tgreen \t- the second\n\tblue \t- the third\n";
    const Case cases[] = {
        {{"-n"}, "\nOPTION:\n\t-n \t- a number\nARGUMENT:\n\t<number>\n\n"},
        {{"-n", "1", "-c", "grey"},
         "\nBad value for option: -c, for argument #1: grey\n-c <red|green|blue|colour>\n" + values + "\n"},
        {{"-n", "zz"}, "\nBad value for option: -n, for argument #1: zz\n-n <number>\n"},
        {{"-n", "1", "-c", "red", "x"},
         "\nValue 'x' unexpected. Option '-c' has one argument\n-c <red|green|blue|colour>\n" + values + "\n"},
        {{"-u", "1"}, "\nMissing required option: -n <number>\n"},
        {{"-zz"}, "\ntest command: \n  -n <number> -u [count] -c [red|green|blue|colour] [-l <word>] [-x]\n\n"},
    };
    for (const Case& k : cases) {
        Values v;
        EXPECT_EQ(parseTest(k.words, v).printed, k.printed) << k.words[0];
    }
}

TEST(CliTexts, UnknownOptionTextAndArgumentNumbering) {
    Argv argv({"test", "-k", "1"});
    Captured cap;
    {
        cli::command cmd(argv.rest());
        cmd.setOut(cap.out());
        cmd.addCmd("two numbers", false);
        Options opts(cmd);
        opts.addopt("-k", "keys");
        cli::type_arg_t<Options, int> a(opts, "first");
        cli::type_arg_t<decltype(a), int> b(a, "second");
        EXPECT_FALSE(b.res([](int, int, int) { return 0; }, 0));
        EXPECT_EQ(b.number(), 1u);
        cmd.unknownOption(&cmd.lastCmd(), "-w");
        cmd.printError();
        cmd.finished_ = false;  // ends quietly: its brief help is the test's next line
    }
    EXPECT_EQ(cap.text(),
              "Unknown option: -w\ntwo numbers: \n\t-k <first> <second>\n"
              "\ntwo numbers: \n  -k <first> <second>\n\n");
}

TEST(CliTexts, MissingSecondArgumentIsNumberedFromOne) {
    Argv argv({"test", "-k"});
    Captured cap;
    {
        cli::command cmd(argv.rest());
        cmd.setOut(cap.out());
        cmd.addCmd("pair", false);
        Options opts(cmd);
        opts.addopt("-k", "keys", true);
        cli::type_arg_t<Options, int> a(opts, "first", 1);
        cli::type_arg_t<decltype(a), int> b(a, "second");
        EXPECT_FALSE(b.res([](int, int, int) { return 0; }, 0));
    }
    EXPECT_EQ(cap.text(), "\nOPTION:\n\t-k \t- keys\nARGUMENTS:\n\t<first> <second>\n\n");
}

}  // namespace

namespace {

// An option whose only argument is optional, given as the last word: with the
// value-optional flag clear its value is asked for; with it set the default
// is taken.
TEST(CliParse, LeftOutOptionalOnlyArgumentFollowsTheValueOptionalFlag) {
    for (bool valueOptional : {false, true}) {
        Argv argv({"test", "-m"});
        Captured cap;
        bool ok = false;
        Colour got = RED;
        {
            cli::command cmd(argv.rest());
            cmd.setOut(cap.out());
            cmd.addCmd("menu", false);
            Options opts(cmd);
            opts.addopt("-m", "mode", valueOptional);
            cli::menu_arg_t<Options, Colour> menu(opts, nullptr);
            auto& m = menu.def("green", "", GREEN);
            m.add("blue", "", BLUE);
            ok = m.res(
                [&got](int, Colour c) {
                    got = c;
                    return 0;
                },
                0);
            if (!valueOptional) {
                const auto* help = dynamic_cast<const cli::usage::HelpOption*>(cmd.error());
                ASSERT_NE(help, nullptr);
                EXPECT_EQ(help->arg(), 0u);
            }
        }
        EXPECT_EQ(ok, valueOptional);
        if (valueOptional) {
            EXPECT_EQ(got, GREEN);
            EXPECT_EQ(cap.text(), "");
        } else {
            EXPECT_EQ(cap.text(), "\nOPTION:\n\t-m \t- mode\nARGUMENT:\n\t<green|blue>\n\tgreen \t- \n\tblue \t- \n\n");
        }
    }
}

TEST(CliParse, NamedPresetsAreTriedFirstInAnyCase) {
    const struct {
        const char* word;
        bool ok;
        int value;
    } cases[] = {{"MAX", true, 1000}, {"min", true, -1}, {"0x7", true, 7}, {"maxi", false, 0}};
    for (const auto& c : cases) {
        Argv argv({"test", "-k", c.word});
        int got = 0;
        bool ok;
        {
            Captured cap;
            cli::command cmd(argv.rest());
            cmd.setOut(cap.out());
            cmd.addCmd("presets", false);
            Options opts(cmd);
            opts.addopt("-k", "");
            cli::type_arg_t<Options, int> k(opts, "n", {{"max", 1000}, {"min", -1}});
            ok = k.res(
                [&got](int, int v) {
                    got = v;
                    return 0;
                },
                0);
        }
        EXPECT_EQ(ok, c.ok) << c.word;
        EXPECT_EQ(got, c.ok ? c.value : 0) << c.word;
    }
}

}  // namespace

namespace {

// Menu words added after a further argument of the same option was declared
// (which moves that option's argument records as they grow) land in the
// menu's own argument.
TEST(CliParse, MenuWordsAddedAfterALaterArgumentStayWithTheirMenu) {
    Argv argv({"test", "-m", "third", "5"});
    Captured cap;
    Colour got = RED;
    int number = 0;
    {
        cli::command cmd(argv.rest());
        cmd.setOut(cap.out());
        cmd.addCmd("late menu words", false);
        Options opts(cmd);
        opts.addopt("-m", "mode and number", true);
        cli::menu_arg_t<Options, Colour> menu(opts, "mode");
        auto& m = menu.def("first", "", RED);
        cli::type_arg_t<std::remove_reference_t<decltype(m)>, int> n(m, "number", 0);
        m.add("second", "", GREEN).add("third", "", BLUE);
        EXPECT_TRUE(n.res(
            [&](int, Colour c, int v) {
                got = c;
                number = v;
                return 0;
            },
            0));
        const cli::usage_opt_t& mode = cmd.lastCmd().opts[0];
        ASSERT_EQ(mode.args.size(), 2u);
        ASSERT_EQ(mode.args[0].vals.size(), 3u);
        EXPECT_STREQ(mode.args[0].vals[2].word, "third");
        EXPECT_TRUE(mode.args[1].vals.empty());
    }
    EXPECT_EQ(got, BLUE);
    EXPECT_EQ(number, 5);
    EXPECT_EQ(cap.text(), "");
}

}  // namespace
