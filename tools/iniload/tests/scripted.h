// In-process runs of the tool's grammar and dispatch for the fuzz target,
// the benchmark and the tests: a parser front that answers from a script
// instead of the terminal, and the stand-in daemon's answers to every
// command the sections send.
#pragma once

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "iniload/parser.h"
#include "iniload/sections.h"
#include "fake_answers.h"

namespace iniload_test {

// Reports are collected, passwords come from a list (then none), the token
// choice is the first token, dialogue keys come from a list (then none).
class ScriptedParser : public IIniCfgParser {
public:
    void parserLog(const char* text) override { output += text; }
    void parserError(const char* text) override { output += text; }
    void parserWarning(const char* text) override { output += text; }
    char* parserPassword(const char*, const char*, char* buffer, unsigned size) override {
        if (nextPassword >= passwords.size() || size == 0) return nullptr;
        const std::string& password = passwords[nextPassword++];
        const size_t n = password.size() < size - 1 ? password.size() : size - 1;
        memcpy(buffer, password.data(), n);
        buffer[n] = '\0';
        return buffer;
    }
    VpnCertsController* parserGetCertController() override { return new VpnCertsController; }
    int parserSelectToken(const std::vector<PKCS11::TokenInfo>& tokens) override { return tokens.empty() ? -1 : 0; }
    void parserImportCertificates(const char* path, VpnCertsController& controller, const char* prefix,
                                  const char* model, const char*, const std::vector<PKCS11::TokenInfo>& tokens,
                                  const std::vector<CertImportOption>& options, const std::vector<CRLInfo>&,
                                  const std::vector<size_t>* offered) override {
        current() = this;
        import_certificates_dialogue(path, controller, prefix, model, tokens, options, offered, readKey);
    }

    std::string output;
    std::vector<std::string> passwords;
    size_t nextPassword = 0;
    std::string keys;
    size_t nextKey = 0;

private:
    static ScriptedParser*& current() {
        static ScriptedParser* parser = nullptr;
        return parser;
    }
    static int readKey() {
        ScriptedParser* p = current();
        if (p == nullptr || p->nextKey >= p->keys.size()) return EOF;
        return static_cast<unsigned char>(p->keys[p->nextKey++]);
    }
};

// The grammar and the dispatch over a text, as iniload runs them.
inline bool parseText(ScriptedParser& parser, const std::string& text, const std::string& directory = "") {
    // fmemopen refuses an empty buffer.
    FILE* stream = text.empty() ? fopen("/dev/null", "r") : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (stream == nullptr) return false;
    const bool parsed = parser.parse(directory, stream);
    fclose(stream);
    return parsed;
}

}  // namespace iniload_test
