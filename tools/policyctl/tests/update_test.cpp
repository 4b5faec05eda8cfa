// The update commands as a child process against the stand-in daemon: the
// status texts, the progress lines, the events a check and an install send,
// and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "tool_run.h"

namespace {

using namespace polctl_test;
using kt::FakeAnswer;

// Runs the update commands against scripted daemon replies and compares exit status and printed
// text. Small helpers encode the replies with the same stream class the bridge uses, and events()
// decodes what the tool sent. On the events module, command 0 asks for the status and command 1
// sends an event; on the progress module, command 6 returns binary progress and command 7 a ready
// XML text. Where a test changes the replies, it stops the daemon, scripts it and starts it again.
// The tool is expected to exit with 0 on success, 254 on an execution error and 255 on a wrong
// option.
const ModuleIdType kEvents = bridge::module::UpdateEvents;
const ModuleIdType kProgress = bridge::module::UpdateStatus;

// Encodes a lone 32-bit value, used both as a status reply and as a progress reply that has a
// state and nothing else.
std::string word(uint32_t value) {
    std::string out;
    CommandStreamOut(out) << value;
    return out;
}

// A downloading progress: sizes as two 32-bit words, the low one first.
std::string downloading(uint64_t done, uint64_t total, const std::string& integrity) {
    std::string out;
    // The leading 2 is the downloading state. A done of 2^32 is sent as low word 0 and high word
    // 1, so a reader that dropped the high words would see 0 of 0.
    CommandStreamOut(out) << uint32_t(2) << uint32_t(done) << uint32_t(done >> 32) << uint32_t(total)
                          << uint32_t(total >> 32) << integrity;
    return out;
}

// State 4 carries a list of texts after it; word(4) alone is therefore an incomplete reply.
std::string failed(const std::vector<std::string>& texts) {
    std::string out;
    CommandStreamOut(out) << uint32_t(4) << texts;
    return out;
}

// The payload of each 111/1 sent, as the event number.
std::vector<uint32_t> events(const kt::FakeDaemon& daemon) {
    std::vector<uint32_t> out;
    for (const kt::FakeRequest& r : daemon.requests())
        if (r.module == kEvents && r.command == 1) {
            uint32_t event = 0;
            CommandStreamIn in(r.payload);
            in >> event;
            // Nothing may follow the event number. This is an EXPECT, so the remaining requests
            // are still collected after a mismatch.
            EXPECT_EQ(in.remaining(), 0u);
            out.push_back(event);
        }
    return out;
}

// The daemon is not started here, because the replies have to be scripted first and differ from
// test to test.
class Updates : public ::testing::Test {
protected:
    kt::FakeDaemon daemon;
};

TEST_F(Updates, EachStatusPrintsItsText) {
    struct Case {
        uint32_t status;
        int exit;
        std::string output;
    };
    // 1 to 3 are the known states. 0 and 4 lie just outside on either side and must give both the
    // Invalid text and an error exit.
    const Case cases[] = {
        {2, 0, "Update status: New update is available.\n"},
        {3, 0, "Update status: New update is downloaded and ready to install.\n"},
        {1, 0, "Update status: You already use newest version.\n"},
        {0, 254, "Update status: Invalid.\n# Execution error.\n"},
        {4, 254, "Update status: Invalid.\n# Execution error.\n"},
    };
    for (const Case& c : cases) {
        // On the first pass nothing has been started yet, so stop() has to accept an idle daemon.
        daemon.stop();
        daemon.script(kEvents, 0, {FakeAnswer::reply(word(c.status))});
        ASSERT_TRUE(daemon.start());
        // Three spellings of one request; the single scripted answer has to serve all three runs.
        for (const char* object : {"status", "state", "s"}) {
            const kt::CommandResult r = tool({"-update", object});
            EXPECT_EQ(r.status, c.exit) << c.status << object;
            EXPECT_EQ(r.output, c.output) << c.status << object;
        }
        EXPECT_EQ(daemon.requests().back().payload, "");
        EXPECT_EQ(daemon.requests().back().sessionName, "Common");
    }
}

TEST_F(Updates, TheProgressLines) {
    struct Case {
        std::string reply;
        std::string output;
    };
    // An integrity text replaces the percent line once done reaches the total, and joins it before
    // that: 512 of 1024 prints both lines, 1024 of 1024 only the check. A total of 0 gives 0%
    // rather than a division by zero, empty error texts are dropped, and states 0 and 5 print
    // nothing yet still succeed.
    const Case cases[] = {
        {downloading(512, 1024, ""), "Downloading update... 50%\n"},
        {downloading(512, 1024, "ok"), "Downloading update... 50%\nCheck file integrity: ok\n"},
        {downloading(1024, 1024, "sha ok"), "Check file integrity: sha ok\n"},
        {downloading(1024, 1024, ""), "Downloading update... 100%\n"},
        {downloading(7, 0, ""), "Downloading update... 0%\n"},
        // The high words count: 2^32 of 2^33 bytes.
        {downloading(1ull << 32, 1ull << 33, ""), "Downloading update... 50%\n"},
        // More than the total: 100, not a quotient beyond any integer.
        {downloading(~0ull, 1, ""), "Downloading update... 100%\n"},
        {downloading(3000, 1024, "ok"), "Check file integrity: ok\n"},
        {word(3), "Installing update...\n"},
        {failed({"disk full", "", "retry later"}), "Update error:\ndisk full\nretry later\n"},
        {word(6), "Update downloaded\n"},
        {word(7), "Update installed, need restart to complete update\n"},
        {word(8), "Update completed\n"},
        {word(0), ""},
        {word(5), ""},
    };
    for (const Case& c : cases) {
        daemon.stop();
        daemon.script(kProgress, 6, {FakeAnswer::reply(c.reply)});
        ASSERT_TRUE(daemon.start());
        // Upper case on purpose: the word after "status" is matched without regard to case, as
        // "Xml" is further down.
        const kt::CommandResult r = tool({"-update", "status", "INFO"});
        EXPECT_EQ(r.status, 0) << c.output;
        EXPECT_EQ(r.output, c.output);
    }
}

TEST_F(Updates, ShortRepliesAndRefusalsAreExecutionErrors) {
    // Dropping the last byte later leaves the numbers whole and cuts only the integrity text.
    const std::string cut = downloading(512, 1024, "ok");
    // Nothing, a bare state, a cut text and an error state without its list.
    for (const std::string& reply : {std::string(), word(2), cut.substr(0, cut.size() - 1), word(4)}) {
        daemon.stop();
        daemon.script(kProgress, 6, {FakeAnswer::reply(reply)});
        ASSERT_TRUE(daemon.start());
        const kt::CommandResult r = tool({"-update", "status", "info"});
        EXPECT_EQ(r.status, 254) << r.output;
        // The whole output is compared, so a progress line printed before the reply proved too
        // short would fail here.
        EXPECT_EQ(r.output, "# Execution error.\n");
    }
    daemon.stop();
    // The three forms below each ask a different command, so all three are refused: 6 for info, 7
    // for xml and the events module's 0 for the plain status.
    daemon.script(kProgress, 6, {FakeAnswer::withCode(CommandResponse::Refused)});
    daemon.script(kProgress, 7, {FakeAnswer::withCode(CommandResponse::Refused)});
    daemon.script(kEvents, 0, {FakeAnswer::withCode(CommandResponse::Refused)});
    ASSERT_TRUE(daemon.start());
    for (const char* form : {"info", "xml", ""}) {
        std::vector<std::string> words{"-update", "status"};
        // The empty form stands for leaving the word out, not for passing an empty argument.
        if (form[0] != '\0') words.push_back(form);
        const kt::CommandResult r = tool(words);
        EXPECT_EQ(r.status, 254) << form;
        EXPECT_EQ(r.output, "Cannot get update status\n# Execution error.\n") << form;
    }
    const kt::CommandResult wrong = tool({"-update", "status", "verbose"});
    EXPECT_EQ(wrong.status, 255);
    // rfind from position 0 matches only at the very start, so whatever follows the first line is
    // left open.
    EXPECT_EQ(wrong.output.rfind("Unknown option: verbose\n", 0), 0u) << wrong.output;
}

TEST_F(Updates, TheXmlFormPrintsTheServiceText) {
    std::string reply;
    CommandStreamOut(reply) << std::string("<update state=\"0\"/>");
    daemon.script(kProgress, 7, {FakeAnswer::reply(reply)});
    ASSERT_TRUE(daemon.start());
    const kt::CommandResult r = tool({"-update", "s", "Xml"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "<update state=\"0\"/>\n");
    // The XML form must not fetch the binary progress as well.
    EXPECT_EQ(sent(daemon), (std::vector<std::string>{"11/7"}));
}

TEST_F(Updates, ACheckSendsCheckThenDownloadThenAsksTheStatus) {
    // One empty success answer covers the three events of this test: two from the check and one
    // from the install.
    daemon.script(kEvents, 1, {FakeAnswer::reply()});
    daemon.script(kEvents, 0, {FakeAnswer::reply(word(3))});
    ASSERT_TRUE(daemon.start());
    const kt::CommandResult r = tool({"-update", "check"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Operation is complete.\nUpdate status: New update is downloaded and ready to install.\n");
    EXPECT_EQ(sent(daemon), (std::vector<std::string>{"111/1", "111/1", "111/0"}));
    // Event 5 starts the check and 6 the download; the order matters as much as the numbers.
    EXPECT_EQ(events(daemon), (std::vector<uint32_t>{5, 6}));

    const kt::CommandResult install = tool({"-update", "install"});
    EXPECT_EQ(install.status, 0) << install.output;
    EXPECT_EQ(install.output, r.output);
    // The daemon was not restarted, so its record still holds the check's 5 and 6 before the
    // install's 7.
    EXPECT_EQ(events(daemon), (std::vector<uint32_t>{5, 6, 7}));
}

TEST_F(Updates, ARefusedEventStopsTheCommand) {
    struct Case {
        std::vector<std::string> words;
        std::vector<FakeAnswer> answers;  // of 111/1, in order
        std::string output;
        std::vector<uint32_t> events;
    };
    // Each case ends at its refused event: a refused 5 keeps 6 from being sent, while an accepted
    // 5 lets the refusal fall on 6 and changes the message.
    const Case cases[] = {
        {{"-update", "check"},
         {FakeAnswer::withCode(CommandResponse::Refused)},
         "Check update failed. See log for details.\n# Execution error.\n",
         {5}},
        {{"-update", "check"},
         {FakeAnswer::reply(), FakeAnswer::withCode(CommandResponse::Refused)},
         "Download update failed. See log for details.\n# Execution error.\n",
         {5, 6}},
        {{"-update", "install"},
         {FakeAnswer::withCode(CommandResponse::Refused)},
         "Installation failed. See log for detials.\n# Execution error.\n",
         {7}},
    };
    for (const Case& c : cases) {
        // A new daemon per case keeps the events of earlier cases out of the comparison.
        kt::FakeDaemon one;
        one.script(kEvents, 1, c.answers);
        // The status could be answered, so its absence below comes from the tool stopping and not
        // from a missing reply.
        one.script(kEvents, 0, {FakeAnswer::reply(word(1))});
        ASSERT_TRUE(one.start());
        const kt::CommandResult r = tool(c.words);
        EXPECT_EQ(r.status, 254) << joined(c.words);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(events(one), c.events);
        EXPECT_EQ(sent(one).back(), "111/1") << "no status asked after a refusal";
    }
}

}  // namespace
