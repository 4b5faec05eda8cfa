// -export cert against the stand-in daemon: the format, password and flags
// the words send, the words that exclude each other, the daemon's results,
// and the file: replaced with the exported bytes, mode 0600 (also for a file
// that was there) when it holds the private key, standard output and FIFOs
// written through as they are.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_records_clients.h"
#include "tool_run.h"

namespace {

using namespace polctl_test;
using kt::FakeAnswer;
namespace rec = kt::rec;

const ModuleIdType kCerts = 8;
// The tool turns an id such as '0/0' into a certificate by listing first, so both commands need a
// scripted answer; the export then sends back the token and certificate found in that listing.
enum CertCommand : long { ENUM_CERTS = 0, EXPORT_CERT = 5 };
enum Format : uint32_t { DER = 0, BASE64 = 1, PKCS7 = 2, PKCS12 = 3 };
const char kExported[] = "exported\0bytes";  // with a NUL inside: written whole
// The length is given explicitly because a string built from the pointer alone would end at the
// inner NUL. sizeof also counts the closing NUL, hence the minus one: 8 + 1 + 5 = 14 bytes remain.
const std::string kData(kExported, sizeof kExported - 1);

// The same values fill the scripted listing and the expected payload, so a test passes only if the
// tool hands the listed token back unchanged.
rec::Token token() {
    rec::Token t;
    t.handle = 6;
    t.label = "tok";
    return t;
}

rec::Cert cert() {
    rec::Cert c;
    c.subject = "CN=gw";
    c.issuer = "CN=ca";
    return c;
}

// The result word comes first, then the exported data. The data defaults to kData for failing
// results too, so a test can tell that the tool obeys the result and not the mere presence of
// bytes.
std::string exportReply(uint32_t result, const std::string& data = kData) {
    return rec::word(result) + rec::fields(data);
}

// A path that cannot be examined gives 0, which matches none of the expected modes, so a missing
// file fails the comparison. The mask drops the file type and keeps the permission, setuid, setgid
// and sticky bits.
mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ExportCert : public ::testing::Test {
protected:
    void SetUp() override {
        // The mode of a newly created file depends on the umask, which child processes inherit.
        // Fixing it here makes 0666 come out as 0644, the mode expected for a new file without the
        // key.
        umask(022);
        dir = kt::makeTempDir("export");
        // One certificate on one token: '0/0' finds it and '0/1' is past the end. A single
        // scripted answer goes on serving later requests of its command, which is why the loops
        // below can run the tool repeatedly without scripting the listing again.
        daemon.script(
            kCerts, ENUM_CERTS,
            {FakeAnswer::reply(rec::pairs(std::vector<std::pair<rec::Token, rec::Cert>>{{token(), cert()}}))});
        daemon.script(kCerts, EXPORT_CERT, {FakeAnswer::reply(exportReply(0))});
        ASSERT_TRUE(daemon.start());
    }
    // The daemon also records the listing requests, so both module and command are checked. The
    // payloads stay in the order they arrived.
    std::vector<std::string> exports() const {
        std::vector<std::string> out;
        for (const kt::FakeRequest& r : daemon.requests())
            if (r.module == kCerts && r.command == EXPORT_CERT) out.push_back(r.payload);
        return out;
    }
    // Replaces the export answer while the daemon is running, so the next run of the tool gets the
    // new result; the listing stays as SetUp scripted it.
    void answer(uint32_t result) { daemon.script(kCerts, EXPORT_CERT, {FakeAnswer::reply(exportReply(result))}); }

    kt::FakeDaemon daemon;
    std::string dir;
};

// The expected request: the token and certificate as listed, then the format, the password and two
// flags. 'chain' goes with the word 'path' and 'key' with the word 'key'. The password field is
// present even when no password was given.
std::string sentExport(uint32_t format, const std::string& password, bool chain, bool key) {
    return rec::bytes(token()) + rec::bytes(cert()) + rec::fields(format, password, chain, key);
}

TEST_F(ExportCert, TheWordsChooseFormatPasswordAndFlags) {
    struct Case {
        std::vector<std::string> options;
        std::string sent;
    };
    // With no words the format is DER. 'key' alone moves it to PKCS #12, while 'pkcs12' alone
    // leaves the key flag off. Of two format words the later one counts, so 'der base64' sends
    // BASE64, and 'KEY' shows that case does not matter.
    const std::vector<Case> cases = {
        {{}, sentExport(DER, "", false, false)},
        {{"key"}, sentExport(PKCS12, "", false, true)},
        {{"KEY", "password", "pw2", "path"}, sentExport(PKCS12, "pw2", true, true)},
        {{"pkcs7", "path"}, sentExport(PKCS7, "", true, false)},
        {{"der", "base64"}, sentExport(BASE64, "", false, false)},
        {{"pkcs12", "password", "pw"}, sentExport(PKCS12, "pw", false, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.options));
        // Without this the second case would find the first case's payload too, and the comparison
        // with a one-element list would fail.
        daemon.clearRecords();
        std::vector<std::string> words = {"-export", "cert", "0/0", dir + "/out"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        const kt::CommandResult r = tool(words);
        EXPECT_EQ(r.status, 0);
        // The text follows the daemon's result, scripted as 0 here, and not the words: even the
        // cases that never asked for the key print 'with key'.
        EXPECT_EQ(r.output, "Certificate was successfully exported with key.\n");
        EXPECT_EQ(exports(), std::vector<std::string>{c.sent});
        EXPECT_EQ(kt::readFile(dir + "/out"), kData);
    }
}

TEST_F(ExportCert, RefusedWordsExportNothing) {
    const std::string out = dir + "/out";
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string output;  // what the output begins with
    };
    // Status 255 goes with wrong words and 254 with a well-formed id whose kind cannot be
    // exported, 5 or 4. A lone 'path' is refused because the format is still DER. 'key' clashes
    // with another format whether it comes before or after it. After 'password', a word starting
    // with a dash is not taken as its value. '0/1' has the right form but the listing holds only
    // index 0.
    const std::vector<Case> cases = {
        {{"-export", "cert"}, 255, "Certificate id is not specified.\n"},
        {{"-export", "cert", "0-0", out}, 255, "Bad certificate id. Use format: 'A/B' for example '2/1'.\n"},
        {{"-export", "cert", "5/0", out}, 254, "Cannot export pre-shared key.\n"},
        {{"-export", "cert", "4/0", out}, 254, "Cannot export CRL.\n"},
        {{"-export", "cert", "0/0"}, 255, "Certificate file is not specified.\n"},
        {{"-export", "cert", "0/0", out, "key", "der"}, 255, "Option 'key' is compatible only with PKCS #12 format.\n"},
        {{"-export", "cert", "0/0", out, "pkcs7", "key"},
         255,
         "Option 'key' is compatible only with PKCS #12 format.\n"},
        {{"-export", "cert", "0/0", out, "der", "path"},
         255,
         "Option 'path' is compatible only with PKCS #12 or PKCS #7 format.\n"},
        {{"-export", "cert", "0/0", out, "path"},
         255,
         "Option 'path' is compatible only with PKCS #12 or PKCS #7 format.\n"},
        {{"-export", "cert", "0/0", out, "base64", "path"},
         255,
         "Option 'path' is compatible only with PKCS #12 or PKCS #7 format.\n"},
        {{"-export", "cert", "0/0", out, "password", "pw"},
         255,
         "Option 'password' is compatible only with PKCS #12 format.\n"},
        {{"-export", "cert", "0/0", out, "key", "password"}, 255, "Password is not specified.\n"},
        {{"-export", "cert", "0/0", out, "key", "password", "-x"}, 255, "Password is not specified.\n"},
        {{"-export", "cert", "0/0", out, "colour"}, 255, "Unknown option: 'colour'.\n"},
        {{"-export", "cert", "0/1", out}, 255, "Bad certificate id (second value).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.words));
        const kt::CommandResult r = tool(c.words);
        EXPECT_EQ(r.status, c.status);
        // rfind with position 0 can match only at the start, so this is a prefix test; output
        // after the expected line is left open and shown on failure.
        EXPECT_EQ(r.output.rfind(c.output, 0), 0u) << r.output;
    }
    // The records are not cleared between the cases and all of them that name a file share one
    // path, so these two checks after the loop cover every case.
    EXPECT_TRUE(exports().empty());
    EXPECT_FALSE(kt::fileExists(out));
}

// Results from 2 up are failures. 7 prints the same text as 3, and all of them end with status
// 254.
TEST_F(ExportCert, TheDaemonsRefusalsWriteNoFile) {
    struct Case {
        uint32_t result;
        const char* output;
    } const cases[] = {
        {2, "Certificate was not found.\n"},
        {3, "Certificate export error.\n"},
        {4, "Export error. Unsupported file format.\n"},
        {5,
         "Export error. Private key isn't marked as extractable or PKCS11 provider doesn't support function "
         "C_WrapKey.\n"},
        {6, "Export error. Failed to login on token, wrong user password or operation was canceled.\n"},
        {7, "Certificate export error.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // The refusal still carries kData behind its result word, so a tool that wrote the data
        // before looking at the result would leave a file and fail below.
        answer(c.result);
        const kt::CommandResult r = tool({"-export", "cert", "0/0", dir + "/out", "key"});
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.output, std::string(c.output) + "# Execution error.\n");
        EXPECT_FALSE(kt::fileExists(dir + "/out"));
    }
}

TEST_F(ExportCert, AFileWithTheKeyIsReadableByItsOwnerAlone) {
    // The command always asks for the key; only 'result' differs. 0 means the key came along and 1
    // means the certificate alone, so the expected mode depends on what the daemon exported, not
    // on what was requested.
    struct Case {
        const char* name;
        uint32_t result;
        bool existing;
        mode_t mode;
        const char* output;
    } const cases[] = {
        {"new, with the key", 0, false, 0600, "Certificate was successfully exported with key.\n"},
        {"world-readable, with the key", 0, true, 0600, "Certificate was successfully exported with key.\n"},
        {"new, certificate alone", 1, false, 0644, "Certificate was successfully exported.\n"},
        {"existing, certificate alone", 1, true, 0640, "Certificate was successfully exported.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own name, such as '0-old.p12' or '1-new.p12'. A shared name would
        // leave a file behind for the cases that must start without one.
        const std::string out = dir + "/" + std::to_string(c.result) + (c.existing ? "-old" : "-new") + ".p12";
        // 27 bytes against the 14 exported ones, so a rewrite in place that forgot to truncate
        // would leave a tail and fail the content check.
        const std::string older = "an older and longer content";
        int opened = -1;  // the old file, as another user could have opened it while it was readable
        if (c.existing) {
            kt::writeFile(out, older);
            // chmod sets the mode regardless of the umask. 0640 differs from the 0644 a new file
            // would get, so finding it afterwards shows that the old mode was kept.
            ASSERT_EQ(chmod(out.c_str(), c.result == 0 ? 0644 : 0640), 0);
            // A descriptor stays with the file it opened, not with the path. If the tool puts a
            // new file at the path, this one still reads the old content; if it writes in place,
            // the new bytes appear here.
            opened = open(out.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(opened, 0);
        }
        answer(c.result);
        const kt::CommandResult r = tool({"-export", "cert", "0/0", out, "key"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(kt::readFile(out), kData);
        EXPECT_EQ(modeOf(out), c.mode);
        if (opened >= 0) {
            char seen[64] = {};
            // Reading at offset 0 leaves the file position alone, and a failed read (-1) becomes
            // an empty string below instead of a huge length.
            const ssize_t n = pread(opened, seen, sizeof seen, 0);
            close(opened);
            // With the key the old file is left as it was; without, it is rewritten in place.
            EXPECT_EQ(std::string(seen, n > 0 ? static_cast<size_t>(n) : 0), c.result == 0 ? older : kData);
        }
    }
    // The daemon's last scripted answer is still a success, so this failure comes from the tool's
    // own writing into a directory that does not exist.
    const kt::CommandResult r = tool({"-export", "cert", "0/0", "/nonexistent/out.p12", "key"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.output, "Cannot write file: '/nonexistent/out.p12'.\n# Execution error.\n");
}

TEST_F(ExportCert, StandardOutputAndFifosAreWrittenThrough) {
    kt::CommandResult r = tool({"-export", "cert", "0/0", "/dev/stdout", "key"});
    EXPECT_EQ(r.status, 0);
    // The data comes first and the message follows directly, with no line break between them.
    // kData is a std::string, so its inner NUL takes part in the comparison.
    EXPECT_EQ(r.output, kData + "Certificate was successfully exported with key.\n");

    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // Opening a FIFO blocks until the other end is opened too, so the reader needs its own thread
    // before the tool runs. It finishes only if the tool really opens this FIFO; a regular file
    // put in its place would leave the reader waiting.
    auto reader = std::async(std::launch::async, [&] { return kt::readFile(fifo); });
    r = tool({"-export", "cert", "0/0", fifo, "key"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(reader.get(), kData);
    // The export holds the key here, which would bring a regular file down to 0600.
    EXPECT_EQ(modeOf(fifo), 0644u) << "a FIFO keeps its mode";
}

}  // namespace
