// -add key against the stand-in daemon: the key from the command line or a
// file goes whole to the token the words name, the file's size limits, and
// the options that exclude each other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_records_clients.h"
#include "tool_run.h"

namespace {

using namespace polctl_test;
using kt::FakeAnswer;
namespace rec = kt::rec;

// The tests run -add key against a fake daemon that lists two tokens, a and b, and compare the
// payloads of module 8 command 9 with what the words asked for. The fixture scripts and starts the
// daemon before each test and makes a directory for the key files. An accepted key must arrive
// once, as the token's record followed by the key name and the key bytes; a refused command must
// leave no such request.
const ModuleIdType kTokens = 6;
const long kEnumTokens = 1;
const ModuleIdType kCerts = 8;
const long kCreateKey = 9;

// Every token gets the same handle, so it is the label that tells a and b apart in a stored
// payload.
rec::Token token(const std::string& label) {
    rec::Token t;
    t.handle = 4;
    t.label = label;
    return t;
}

class AddKey : public ::testing::Test {
protected:
    void SetUp() override {
        // The list order gives the token numbers: 0 is a, 1 is b, and 2 is already out of range.
        // Without a token word the key goes to a.
        daemon.script(kTokens, kEnumTokens,
                      {FakeAnswer::reply(rec::list(std::vector<rec::Token>{token("a"), token("b")}))});
        daemon.script(kCerts, kCreateKey, {FakeAnswer::reply(rec::fields(uint8_t(1)))});
        ASSERT_TRUE(daemon.start());
        dir = kt::makeTempDir("addkey");
    }
    // The daemon also records the token listing, so the requests are filtered down to the key
    // imports, in the order they arrived.
    std::vector<std::string> stored() const {
        std::vector<std::string> out;
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == kCerts && r.command == kCreateKey) out.push_back(r.payload);
        return out;
    }
    // Returns the path, so a table row can create its file in the middle of its word list. All the
    // files of a table therefore exist before its first case runs.
    std::string file(const std::string& name, const std::string& content) {
        const std::string path = dir + "/" + name;
        kt::writeFile(path, content);
        return path;
    }
    kt::FakeDaemon daemon;
    std::string dir;
};

TEST_F(AddKey, TheKeyGoesWholeToTheNamedToken) {
    // 4095 bytes is the largest size accepted; the next test has 4096 refused.
    const std::string big(4095, 'k');
    struct Case {
        std::vector<std::string> words;
        std::string label, key;
    } const cases[] = {
        {{"-add", "key", "psk1", "inline", "s3cret"}, "a", "s3cret"},
        {{"-add", "key", "psk1", "I", "s3cret", "token", "b"}, "b", "s3cret"},
        {{"-add", "key", "psk1", "token", "1", "file", file("nl.bin", "line\n")}, "b", "line\n"},
        {{"-add", "key", "psk1", "f", file("big.bin", big)}, "a", big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.words));
        // Without this the second case would find two stored payloads and fail the comparison with
        // a list of one.
        daemon.clearRecords();
        const kt::CommandResult r = tool(c.words);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, "Pre-shared key imported to token '" + c.label + "'.\n");
        // The key is compared byte for byte, so the newline that ends nl.bin has to be kept.
        EXPECT_EQ(stored(),
                  std::vector<std::string>{rec::bytes(token(c.label)) + rec::fields(std::string("psk1"), c.key)});
    }
}

TEST_F(AddKey, BadFilesAndClashingOptionsStoreNothing) {
    // Bad files end with 254 and bad words with 255. The key with a NUL is built with its length,
    // 5, because a plain literal would stop after "ab".
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string output;  // what the output begins with
    } const cases[] = {
        {{"-add", "key", "p", "file", file("huge.bin", std::string(4096, 'k'))}, 254, "File is too big.\n"},
        {{"-add", "key", "p", "file", file("empty.bin", "")}, 254, "Read file error.\n"},
        {{"-add", "key", "p", "file", file("nul.bin", std::string("ab\0cd", 5))}, 254, "Read file error.\n"},
        {{"-add", "key", "p", "file", dir + "/absent.bin"}, 254, "Specified file is absent or not accessible.\n"},
        {{"-add", "key", "p", "inline", "x", "file", file("k.bin", "k")},
         255,
         "Option 'file' found but option 'inline' is already specified.\n"},
        {{"-add", "key", "p", "file", file("k2.bin", "k"), "inline", "x"},
         255,
         "Option 'inline' found but option 'file' is already specified.\n"},
        {{"-add", "key", "p", "inline", "x", "inline", "y"}, 255, "Option 'inline' is already specified.\n"},
        {{"-add", "key", "p", "token", "0", "token", "1", "inline", "x"},
         255,
         "Option 'token' is already specified.\n"},
        {{"-add", "key", "p", "token", "2", "inline", "x"}, 255, "Bad token number\n"},
        {{"-add", "key", "p", "inline"}, 255, "Password is not specified.\n"},
        {{"-add", "key", "p", "colour", "x"}, 255, "Bad import option: 'colour'\n"},
        {{"-add", "key"}, 255, "Key name is not specified.\n"},
        // Off a terminal the typed key cannot be read.
        {{"-add", "key", "p"}, 254, "Enter key: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.words));
        const kt::CommandResult r = tool(c.words);
        EXPECT_EQ(r.status, c.status);
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(r.output.rfind(c.output, 0), 0u) << r.output;
    }
    // The records are not cleared between cases, so a key stored by any one of them fails here.
    EXPECT_TRUE(stored().empty());
}

}  // namespace
