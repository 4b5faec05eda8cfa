// The command line: each form's action and words, as a table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cryptoadm/arguments.h"

namespace {

using cryptoadm::Action;

// One row of the table: the words typed and every field the parser should fill. haveLogLevel is
// kept apart from logLevel so that a missing option differs from an empty value. In a row that
// expects Usage only the action is compared.
struct LineCase {
    std::vector<const char*> words;  // after the program
    Action action;
    std::string name;
    bool algs;
    std::string alg;
    std::string backup;
    std::string binary;
    bool haveLogLevel;
    std::string logLevel;
};

TEST(CommandLine, EachFormGivesItsActionAndWords) {
    // The rows fix several rules. Action and option words match in either case, as -P and --HELP
    // show. An option directly after the action means that no name was given, so "-r -x dir/" has
    // an empty name. An option that lacks its value, such as a trailing -b or -x, turns the line
    // into Usage. Words left over after a complete -p form are ignored, but after -l they are an
    // error. The log level is passed on as typed: "3x" is not judged here.
    const LineCase cases[] = {
        {{}, Action::List, "", false, "", "", "", false, ""},
        {{"-l"}, Action::List, "", false, "", "", "", false, ""},
        {{"-l", "x"}, Action::Usage, "", false, "", "", "", false, ""},
        {{"-h"}, Action::Usage, "", false, "", "", "", false, ""},
        {{"--HELP"}, Action::Usage, "", false, "", "", "", false, ""},
        {{"/?"}, Action::Usage, "", false, "", "", "", false, ""},
        {{"-x"}, Action::Usage, "", false, "", "", "", false, ""},
        {{"-p"}, Action::Info, "", false, "", "", "", false, ""},
        {{"-p", "std"}, Action::Info, "std", false, "", "", "", false, ""},
        {{"-P", "std", "-A", "AES"}, Action::Info, "std", true, "AES", "", "", false, ""},
        // -a right after -p is no plug-in name: every plug-in, every algorithm.
        {{"-p", "-a"}, Action::Info, "", true, "", "", "", false, ""},
        {{"-p", "std", "extra", "words"}, Action::Info, "std", false, "", "", "", false, ""},
        {{"-e"}, Action::Enable, "", false, "", "", "", false, ""},
        {{"-e", "gost", "-a"}, Action::Enable, "gost", true, "", "", "", false, ""},
        {{"-d", "gost", "-a", "28147"}, Action::Disable, "gost", true, "28147", "", "", false, ""},
        {{"-i"}, Action::Usage, "", false, "", "", "", false, ""},
        {{"-i", "/p/a.plg"}, Action::Install, "/p/a.plg", false, "", "", "", false, ""},
        {{"-i", "/p/a.plg", "-b", "/p/a.so", "-loglevel", "debug"},
         Action::Install,
         "/p/a.plg",
         false,
         "",
         "",
         "/p/a.so",
         true,
         "debug"},
        {{"-i", "/p/a.plg", "-b"}, Action::Usage, "", false, "", "", "", false, ""},
        {{"-i", "/p/a.plg", "-loglevel", "3"}, Action::Install, "/p/a.plg", false, "", "", "", true, "3"},
        {{"-r"}, Action::Remove, "", false, "", "", "", false, ""},
        {{"-r", "x", "-loglevel", "3"}, Action::Remove, "x", false, "", "", "", true, "3"},
        {{"-r", "-x", "dir/"}, Action::Remove, "", false, "", "dir/", "", false, ""},
        {{"-r", "-loglevel", "note"}, Action::Remove, "", false, "", "", "", true, "note"},
        {{"-r", "gost", "-x", "dir/", "-loglevel", "3x"}, Action::Remove, "gost", false, "", "dir/", "", true, "3x"},
        {{"-r", "gost", "-x"}, Action::Usage, "", false, "", "", "", false, ""},
    };
    for (const LineCase& c : cases) {
        // The first element stands for the program name, so the words of a row begin at index 1 as
        // in a real argv. No null pointer closes the array, so the parser has to rely on the count
        // it is given.
        std::vector<const char*> argv = {"cryptoadm"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        // The words are joined only to show in a failure message which row went wrong.
        std::string line;
        for (const char* w : c.words) line += std::string(" ") + w;
        const cryptoadm::Command got = cryptoadm::parseCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(got.action, c.action) << line;
        // With the wrong action the other fields would just add noise, and for Usage their
        // contents are not part of the contract.
        if (got.action != c.action || c.action == Action::Usage) continue;
        EXPECT_EQ(got.name, c.name) << line;
        EXPECT_EQ(got.algs, c.algs) << line;
        EXPECT_EQ(got.alg, c.alg) << line;
        EXPECT_EQ(got.backup, c.backup) << line;
        EXPECT_EQ(got.binary, c.binary) << line;
        EXPECT_EQ(got.haveLogLevel, c.haveLogLevel) << line;
        EXPECT_EQ(got.logLevel, c.logLevel) << line;
    }
}

}  // namespace
