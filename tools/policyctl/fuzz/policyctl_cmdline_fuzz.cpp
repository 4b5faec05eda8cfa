// Random words through the command tables against a scripted daemon: the
// input is cut into words at NUL and newline bytes. Every run must end in a
// handler, a help or an error, with one of the three run statuses; the
// daemon's answers walk the policy commands, the login and its retry. Words
// that would run the wait command, which ends only at an interrupt, are
// passed over.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records.h"
#include "kt/fake_records_clients.h"
#include "kt/own_root.h"
#include "policyctl/front.h"
#include "policyctl/wait_cmd.h"

namespace {

const ModuleIdType kPolicy = 5;
const ModuleIdType kCerts = 8;

kt::FakeDaemon* g_daemon = nullptr;

void scriptDaemon(kt::FakeDaemon& daemon) {
    using kt::FakeAnswer;
    kt::rec::PolicySettings settings;
    settings.source = 1;
    settings.path = "/nonexistent/policy.txt";
    const std::string status = kt::rec::bytes(kt::rec::PolicyBase()) + kt::rec::bytes(kt::rec::PolicyInfo());
    std::string accepted;
    CommandStreamOut(accepted) << uint8_t(1) << std::string("ok");
    daemon.script(kPolicy, 2, {FakeAnswer::reply(status), FakeAnswer::reply("ab")});
    daemon.script(kPolicy, 3, {FakeAnswer::reply(kt::rec::bytes(settings))});
    daemon.script(kPolicy, 4, {FakeAnswer::reply(std::string(1, '\0')).needsAdmin()});
    daemon.script(kPolicy, 5, {FakeAnswer::reply()});
    daemon.script(kPolicy, 6, {FakeAnswer::reply().needsAdmin()});
    daemon.script(kPolicy, 7, {FakeAnswer::reply(accepted), FakeAnswer::withCode(CommandResponse::Refused)});
    daemon.script(kPolicy, 9, {FakeAnswer::reply("policy\n"), FakeAnswer::reply()});
    daemon.scriptLogin(1);

    // One personal certificate, CRL and key on one token; its details and
    // chain, a parsed file that needs a password, then one with nothing.
    kt::rec::Token token;
    token.label = "t";
    kt::rec::Cert cert;
    cert.subject = "CN=gw";
    kt::rec::Crl crl;
    const std::string certs = kt::rec::pairs(std::vector<std::pair<kt::rec::Token, kt::rec::Cert>>{{token, cert}});
    std::string keys;
    CommandStreamOut keyOut(keys);
    keyOut << uint32_t(1);
    token.write(keyOut);
    keyOut << std::string("psk");
    kt::rec::Extensions extensions;
    extensions.texts[2] = "IP=10.0.0.1";
    std::string details = kt::rec::bytes(cert) + kt::rec::bytes(extensions);
    CommandStreamOut(details) << std::string("\x01");
    std::string chain;
    CommandStreamOut(chain) << uint32_t(0);
    chain += certs;
    daemon.script(kCerts, 0, {FakeAnswer::reply(certs), FakeAnswer::reply("ab")});
    daemon.script(kCerts, 8, {FakeAnswer::reply(keys)});
    daemon.script(
        kCerts, 11,
        {FakeAnswer::reply(kt::rec::pairs(std::vector<std::pair<kt::rec::Token, kt::rec::Crl>>{{token, crl}}))});
    daemon.script(kCerts, 13, {FakeAnswer::reply(chain)});
    daemon.script(kCerts, 14, {FakeAnswer::reply(details), FakeAnswer::reply(kt::rec::bytes(cert))});
    daemon.script(kCerts, 2,
                  {FakeAnswer::reply(kt::rec::word(2)), FakeAnswer::reply(kt::rec::word(0) + std::string(12, '\0'))});
}

// Whether the words would run the wait command: it listens for the daemon's
// notifications until an interrupt, by design, so the run would never end.
// The command words are found as the tool finds them: the first word, and
// each later word with a dash but the one after "-help".
bool runsWait(const std::vector<std::string>& words) {
    for (size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        const bool dash = !word.empty() && word[0] == '-';
        if (i > 1 && (!dash || strcasecmp(words[i - 1].c_str(), "-help") == 0)) continue;
        const arg_parser_data* row = scan_arg(arg_parser_main, word.c_str() + (dash ? 1 : 0));
        if (row != nullptr && row->handler == config_wait) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    // The daemon's socket lives under the product root: a root of our own.
    (void)kt::own_product_root(*argv, "POLICYCTL_FUZZ_OWNED_ROOT", {"/var", "/var/tolvane"});
    // The tool's output is of no interest here; libFuzzer reports on stderr.
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    g_daemon = new kt::FakeDaemon;
    scriptDaemon(*g_daemon);
    if (!g_daemon->start()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words = {"policyctl"};
    std::string word;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\0' || c == '\n') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    if (size != 0) words.push_back(word);
    if (runsWait(words)) return 0;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    const int status = policyctl_main(static_cast<int>(words.size()), argv.data());
    if (status != RUN_OK && status != RUN_SYNTAX_ERROR && status != RUN_EXECUTION_ERROR) abort();
    fflush(stdout);
    return 0;
}
