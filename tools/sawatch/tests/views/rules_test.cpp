// The rule language over the test area: grammar and messages, etalons of the
// generic sets, the string operations' case folding, evaluation order and
// the help texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "test_area.h"

namespace {

using testarea::Record;
using testarea::Rules;
using testarea::Validators;

struct Built {
    bool ok;
    std::string printed;
};

Built build(const std::vector<std::string>& words, Rules& rules) {
    testing::internal::CaptureStdout();
    const bool ok = MON::createValidators<Validators>(words, rules);
    fflush(stdout);
    return {ok, testing::internal::GetCapturedStdout()};
}

Record record(const std::string& text, uint64_t counter = 0, MON::LogLevel_t level = 0) {
    Record r;
    r.text = text;
    r.counter = counter;
    r.level = level;
    return r;
}

TEST(Rules, WordsBuildRulesOrPrintOneMessage) {
    struct Case {
        std::vector<std::string> words;
        bool ok;
        const char* printed;
        size_t rules;        // rules in the list afterwards
        const char* text;    // a record text the rules pass (null: not checked)
        const char* reject;  // one they refuse (null: not checked)
    };
    const Case kCases[] = {
        {{}, true, "", 0, "anything", nullptr},
        {{"name.icontain(a(b)c)"}, true, "", 1, "xA(b)Cy", "abc"},
        {{"name.contain(x.y)"}, true, "", 1, "ax.yb", "xy"},
        {{"name.icontain(abc"}, false, "Test validator: incomplete rule\n", 0, nullptr, nullptr},
        {{"name.icontain(abc", "==", "x"},
         false,
         "Test validator: bad rule: name.icontain(abc == x\n",
         0,
         nullptr,
         nullptr},
        {{"name.(x)"}, false, "Test validator: incomplete rule\n", 0, nullptr, nullptr},
        {{".equal(x)"}, false, "Test validator: incomplete rule\n", 0, nullptr, nullptr},
        {{"name", "==", "x", "and"}, true, "", 1, "x", "y"},
        {{"name", "==", "x", "AND", "action", "==", "y"},
         false,
         "Test validator: expected and | or\n",
         1,
         nullptr,
         nullptr},
        {{"name", "EQUAL", "x"}, false, "Test validator: bad rule: name EQUAL x\n", 0, nullptr, nullptr},
        {{"nope", "==", "x"}, false, "Test validator: bad rule: nope == x\n", 0, nullptr, nullptr},
        {{"name", "=="}, false, "Test validator: incomplete rule\n", 0, nullptr, nullptr},
        {{"log", "==", "Deb"}, false, "Test validator: bad etalon value in rule: log == Deb\n", 0, nullptr, nullptr},
        {{"pkt_in.gt(-1)"}, false, "Test validator: bad field[0] etalon value: -1\n", 0, nullptr, nullptr},
        {{"name.icontain(a).and.nope.equal(b)"},
         false,
         "Test validator: bad field[1] operation: nope.equal\n",
         1,
         nullptr,
         nullptr},
        {{"name.icontain(a).and.name.EQUAL(b)"},
         false,
         "Test validator: bad field[1] operation: name.EQUAL\n",
         1,
         nullptr,
         nullptr},
        {{"name.equal(a).xor.name.equal(b)"}, false, "Test validator: expected .and. | .or.\n", 1, nullptr, nullptr},
        // A broken later piece of a compact word is refused without a message.
        {{"name.equal(a).and.name.equal(b"}, false, "", 1, nullptr, nullptr},
        {{"name.<<*(ab).and.name.!<<(abc)", "or", "name", "==", "abc"}, true, "", 3, "abc", "xbc"},
        {{"name.equal(a).or.name.equal(b)", "and", "pkt_in", ">=", "0x10"}, true, "", 3, nullptr, nullptr},
        {{"name", "==", "x", "or", "log", "gteq", "verbose", "or"}, true, "", 2, "x", "y"},
    };
    for (const Case& c : kCases) {
        std::string joined;
        for (const std::string& w : c.words) joined += "[" + w + "]";
        SCOPED_TRACE(joined);
        Rules rules;
        const Built built = build(c.words, rules);
        EXPECT_EQ(c.ok, built.ok);
        EXPECT_EQ(c.printed, built.printed);
        EXPECT_EQ(c.rules, rules.size());
        if (c.text != nullptr) {
            EXPECT_TRUE(MON::evaluateRules<Record>(rules, record(c.text)));
        }
        if (c.reject != nullptr) {
            EXPECT_FALSE(MON::evaluateRules<Record>(rules, record(c.reject)));
        }
    }
}

TEST(Rules, CompactPiecesJoinAsTheirWordsSay) {
    Rules rules;
    ASSERT_TRUE(build({"name.equal(a).or.name.equal(b)", "and", "pkt_in", ">=", "0x10"}, rules).ok);
    ASSERT_EQ(3u, rules.size());
    EXPECT_EQ(MON::BOOL_AND, rules[0].first);
    EXPECT_EQ(MON::BOOL_OR, rules[1].first);
    EXPECT_EQ(MON::BOOL_AND, rules[2].first);
    EXPECT_TRUE(MON::evaluateRules<Record>(rules, record("b", 16)));
    EXPECT_FALSE(MON::evaluateRules<Record>(rules, record("b", 15)));
    EXPECT_FALSE(MON::evaluateRules<Record>(rules, record("c", 16)));
}

TEST(Rules, CounterEtalons) {
    struct Case {
        const char* text;
        bool ok;
        uint64_t value;
    };
    const Case kCases[] = {
        {"0x10", true, 16},
        {"0X10", true, 16},
        {"16", true, 16},
        {"+7", true, 7},
        {" 42", true, 42},
        {"", true, 0},
        {"-1", false, 0},
        {"-ff", false, 0},
        {"1 2", false, 0},
        {"zz", false, 0},
        {"99999999999999999999", true, 9223372036854775807ull},
        // Read again as hexadecimal when the decimal reading leaves characters.
        {"12abc", true, 0x12ABC},
        {"ff", true, 255},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("[") + c.text + "]");
        uint64_t value = 0;
        EXPECT_EQ(c.ok, MON::u64opers_Operations::etalonFromStr(c.text, value));
        if (c.ok) {
            EXPECT_EQ(c.value, value);
        }
    }
}

TEST(Rules, LogLevelEtalons) {
    struct Case {
        const char* text;
        bool ok;
        MON::LogLevel_t value;
    };
    const Case kCases[] = {
        {"verbose", true, 3}, {"VERBOSE", true, 3},  {"Debug", true, 3},       {"Debugging", true, 3},
        {"debug", true, 3},   {"DISABLED", true, 0}, {"events", true, 1},      {"Details", true, 2},
        {"Deb", false, 0},    {"", false, 0},        {"Отладочный", false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string("[") + c.text + "]");
        MON::LogLevel_t value = -1;
        EXPECT_EQ(c.ok, MON::llopers_Operations::etalonFromStr(c.text, value));
        if (c.ok) {
            EXPECT_EQ(c.value, value);
        }
    }
}

TEST(Rules, StringOperationsFoldCase) {
    struct Case {
        const char* oper;
        const char* value;
        const char* etalon;
        bool result;
    };
    const Case kCases[] = {
        {"icontain", "ЁЛКА", "елк", true},
        {"icontain", "ёлка", "ЕЛКА", true},
        {"icontain", "Filter-One", "ONE", true},
        {"icontain", "abc", "abcd", false},
        {"icontain", "", "", true},
        {"icontain", "", "a", false},
        {"not_icontain", "ЁЛКА", "елк", false},
        {"contain", "abc", "", true},
        {"contain", "abc", "B", false},
        {"not_contain", "abc", "B", true},
        {"iequal", "ABC", "abc", true},
        {"iequal", "ЁЛКА", "ёлка", false},
        {"not_iequal", "ABC", "abd", true},
        {"equal", "abc", "abc", true},
        {"not_equal", "abc", "ABC", true},
        {"==*", "Ab", "aB", true},
        {"!=", "a", "a", false},
    };
    const Validators table;
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.oper) + " [" + c.value + "] [" + c.etalon + "]");
        MON::t_Validator<Record>* rule = table.name.operationFromName(c.oper);
        ASSERT_NE(nullptr, rule);
        ASSERT_TRUE(rule->etalonFromStr(c.etalon));
        EXPECT_EQ(c.result, rule->validate(record(c.value)));
        delete rule;
    }
}

// A rule of fixed verdict that counts its evaluations.
class Fixed : public MON::t_Validator<Record> {
public:
    Fixed(bool verdict, int& calls) : verdict_(verdict), calls_(calls) {}
    bool validate(const Record&) const override {
        ++calls_;
        return verdict_;
    }
    bool etalonFromStr(const std::string&) override { return true; }

private:
    bool verdict_;
    int& calls_;
};

TEST(Rules, EvaluationRunsLeftToRightAndSkipsRulesThatCannotChangeTheValue) {
    const MON::BooleanOper_t A = MON::BOOL_AND, O = MON::BOOL_OR;
    struct Case {
        std::vector<MON::BooleanOper_t> joiners;
        std::vector<bool> verdicts;
        bool result;
        std::vector<int> evaluated;  // per rule
    };
    const Case kCases[] = {
        // a and b or c = (a and b) or c
        {{A, A, O}, {true, false, true}, true, {1, 1, 1}},
        {{A, A, O}, {false, true, false}, false, {1, 0, 1}},
        {{A, A, O}, {true, true, false}, true, {1, 1, 0}},
        // a or b and c = (a or b) and c
        {{A, O, A}, {true, false, false}, false, {1, 0, 1}},
        {{A, O, A}, {false, true, true}, true, {1, 1, 1}},
        {{A, O, A}, {false, false, true}, false, {1, 1, 0}},
        // A list that starts with or gives what one that starts with and gives.
        {{O, A}, {true, false}, false, {1, 1}},
        {{O}, {false}, false, {1}},
        {{}, {}, true, {}},
    };
    for (const Case& c : kCases) {
        Rules rules;
        std::vector<int> calls(c.verdicts.size(), 0);
        for (size_t i = 0; i < c.verdicts.size(); ++i)
            rules.emplace_back(c.joiners[i], new Fixed(c.verdicts[i], calls[i]));
        EXPECT_EQ(c.result, MON::evaluateRules<Record>(rules, Record()));
        EXPECT_EQ(c.evaluated, calls);
    }
}

std::string captured(void (*print)()) {
    testing::internal::CaptureStdout();
    print();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(Rules, HelpListsFieldsSetsOnceAndASeededExample) {
    EXPECT_EQ(
        "name\t\t<string operations>\n"
        "pkt_in\t\t<unsigned int operations>\n"
        "log\t\t<log level operations>\n"
        "action\t\t<string operations>\n",
        captured(MON::printValidatorsFields<Validators>));

    std::set<std::string> printed{"unsigned int operations"};
    testing::internal::CaptureStdout();
    MON::printValidatorsOperations<Validators>(printed);
    fflush(stdout);
    EXPECT_EQ(
        "<string operations>\n\ticontain\n\tnot_icontain\n\tcontain\n\tnot_contain\n\tiequal\n\tnot_iequal\n"
        "\tequal\n\tnot_equal\n"
        "<log level operations>\n\tequal\n\tnot_equal\n\tgt\n\tlt\n\tgteq\n\tlteq\n",
        testing::internal::GetCapturedStdout());
    EXPECT_EQ(3u, printed.size());

    // Field and operation indexes are rand() / 2147483647 x n, each draw in turn.
    const char* const kFields[] = {"name", "pkt_in", "log", "action"};
    const unsigned kOpers[] = {8, 6, 6, 8};
    const char* const kLevelExamples[] = {"VERBOSE", "DETAILS", "EVENTS", "DISABLED", "verbose", "events"};
    const char* const kStrOpers[] = {"icontain", "not_icontain", "contain", "not_contain",
                                     "iequal",   "not_iequal",   "equal",   "not_equal"};
    const char* const kU64Opers[] = {"equal", "not_equal", "gt", "lt", "gteq", "lteq"};
    for (unsigned seed = 1; seed <= 20; ++seed) {
        srand(seed);
        const unsigned field = static_cast<unsigned>(rand() / 2147483647.0 * 4);
        const unsigned oper = static_cast<unsigned>(rand() / 2147483647.0 * kOpers[field]);
        std::string expected = std::string(kFields[field]) + " ";
        if (field == 2) {
            expected += std::string(kU64Opers[oper]) + " " + kLevelExamples[oper];
        } else {
            expected += std::string(field == 1 ? kU64Opers[oper] : kStrOpers[oper]) + " 777";
        }
        srand(seed);
        testing::internal::CaptureStdout();
        MON::printValidatorsExample<Validators>("777");
        fflush(stdout);
        EXPECT_EQ(expected, testing::internal::GetCapturedStdout()) << "seed " << seed;
    }
}

}  // namespace
