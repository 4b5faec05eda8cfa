// The stand-in daemon's answers to the commands iniload's sections send,
// and the tool run as a child of the test under the test's product root.
#pragma once

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_daemon.h"
#include "kt/fake_records.h"
#include "kt/fake_records_clients.h"
#include "kt/support.h"

namespace iniload_test {

const ModuleIdType kPolicy = 5;
const ModuleIdType kTokens = 6;
const ModuleIdType kCerts = 8;
const ModuleIdType kInterfaces = 12;

inline kt::rec::Token token(const std::string& label, const std::string& model) {
    kt::rec::Token t;
    t.handle = 7;
    t.label = label;
    t.model = model;
    t.serial = "S-" + label;
    return t;
}

// One personal certificate on the file's only token, as 8/2 answers.
inline std::string parsedFile(const std::vector<std::string>& subjects) {
    std::string out;
    CommandStreamOut stream(out);
    stream << uint32_t(0) << uint32_t(1);
    token("file-token", "SoftHSM v2").write(stream);
    stream << static_cast<uint32_t>(subjects.size());
    for (const std::string& subject : subjects) {
        kt::rec::ImportOption option;
        option.cert.subject = subject;
        option.tokens = {0};
        option.write(stream);
    }
    stream << uint32_t(0);
    return out;
}

// Answers for every command the sections send: two interfaces, one token,
// a file of two certificates, a stored key, a policy that activates.
inline void scriptEverything(kt::FakeDaemon& daemon) {
    using kt::FakeAnswer;
    kt::rec::Interface eth0, eth1;
    eth0.name = "eth0";
    eth0.addresses = {htonl(0x0A000001)};
    eth1.name = "eth1";
    eth1.alias = "taken";
    eth1.addresses = {htonl(0xC0A80101)};
    daemon.script(kInterfaces, 0, {FakeAnswer::reply(kt::rec::list(std::vector<kt::rec::Interface>{eth0, eth1}))});
    daemon.script(kInterfaces, 1, {FakeAnswer::reply()});
    daemon.script(kTokens, 1,
                  {FakeAnswer::reply(kt::rec::list(std::vector<kt::rec::Token>{token("gw", "SoftHSM v2")}))});
    daemon.script(kCerts, 2, {FakeAnswer::reply(parsedFile({"CN=one", "CN=two"}))});
    daemon.script(kCerts, 3, {FakeAnswer::reply(kt::rec::word(0))});
    daemon.script(kCerts, 9, {FakeAnswer::reply(std::string(1, '\x01'))});
    kt::rec::PolicySettings settings;
    settings.source = 1;
    settings.path = "DB";  // the stored policy: the tool sends no file text
    daemon.script(kPolicy, 3, {FakeAnswer::reply(kt::rec::bytes(settings))});
    daemon.script(kPolicy, 4, {FakeAnswer::reply(std::string(1, '\x01'))});
    std::string activated;
    CommandStreamOut(activated) << uint8_t(1) << std::string("activated");
    daemon.script(kPolicy, 7, {FakeAnswer::reply(activated)});
}

// Reads past one token record of a payload.
inline void skipToken(CommandStreamIn& in) {
    uint32_t handle;
    std::string text;
    uint8_t flag;
    in >> handle;
    for (int i = 0; i < 6; ++i) in >> text;
    for (int i = 0; i < 6; ++i) in >> flag;
}

inline bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// How often part occurs in text, not overlapping.
inline size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The commands the daemon got, as "module/command" words.
inline std::vector<std::string> sent(const kt::FakeDaemon& daemon) {
    std::vector<std::string> out;
    for (const kt::FakeRequest& r : daemon.requests())
        out.push_back(std::to_string(r.module) + "/" + std::to_string(r.command));
    return out;
}

// The payloads of one command, in the order sent.
inline std::vector<std::string> payloads(const kt::FakeDaemon& daemon, ModuleIdType module, long command) {
    std::vector<std::string> out;
    for (const kt::FakeRequest& r : daemon.requests())
        if (r.module == module && r.command == command) out.push_back(r.payload);
    return out;
}

}  // namespace iniload_test
