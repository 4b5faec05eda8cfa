// The token choice and the certificate import dialogue that the certificate
// sections share.
#include <stdio.h>

#include <string>
#include <vector>

#include "iniload/messages.h"
#include "iniload/parser.h"
#include "iniload/sections.h"

namespace {

// Chooses tokens and leads the user through the certificates of a parsed file. For each offered
// one, import_certificates_dialogue prints a prompt, waits in readChoice for a valid key, settles
// on a token and sends the import to the controller. Key 1 picks from all tokens, key 2 or a line
// end from those the certificate lists.
const int kEscape = 27;
// Import results of the daemon.
enum : uint32_t { IMPORT_OK = 0, IMPORT_EXISTS = 1 };

enum class Choice { Skip, Plain, AsOffered, NoInput };

// Other keys are dropped without a new prompt. EOF has its own result because a reader at the end
// of its input may return it again and again, and dropping it like another key would loop forever.
Choice readChoice(DialogueKeyReader readKey) {
    for (;;) {
        const int key = readKey();
        if (key == EOF) return Choice::NoInput;
        if (key == kEscape) return Choice::Skip;
        if (key == '1') return Choice::Plain;
        if (key == '2' || key == '\n' || key == '\r') return Choice::AsOffered;
    }
}

// The option's token positions point into the file's token list: one past
// it names no token.
int chooseOffered(const std::vector<PKCS11::TokenInfo>& tokens, const CertImportOption& option, const char* model) {
    // The two lists run in step, so a choice among the possible tokens can be mapped back. With
    // three tokens and option positions 2, 7 and 0, position becomes {2, 0}, and choice 1 gives
    // token 0.
    std::vector<PKCS11::TokenInfo> possible;
    std::vector<int> position;
    for (uint32_t t : option.tokens) {
        if (t >= tokens.size()) continue;
        possible.push_back(tokens[t]);
        position.push_back(static_cast<int>(t));
    }
    // This counts the option's own list, not the filtered one: a single position is taken without
    // a look at model, and a single one out of range gives -1.
    if (option.tokens.size() == 1) return position.empty() ? -1 : position[0];
    const int chosen = SelectToken(possible, model);
    // The number may come from the parser front, so it is checked before it serves as an index.
    if (chosen < 0 || static_cast<size_t>(chosen) >= position.size()) return -1;
    return position[static_cast<size_t>(chosen)];
}

}  // namespace

int SelectToken(const std::vector<PKCS11::TokenInfo>& tokens, const char* model) {
    if (tokens.empty()) return -1;
    if (model != nullptr) {
        for (size_t i = 0; i < tokens.size(); ++i)
            if (tokens[i].model == model) return static_cast<int>(i);
        // A named model that is not in the list never falls back to asking.
        return -1;
    }
    return iIniCfgParser != nullptr ? iIniCfgParser->parserSelectToken(tokens) : -1;
}

void import_certificates_dialogue(const char* path, VpnCertsController& controller, const char* prefix,
                                  const char* model, const std::vector<PKCS11::TokenInfo>& tokens,
                                  const std::vector<CertImportOption>& options, const std::vector<size_t>* offered,
                                  DialogueKeyReader readKey) {
    // Declared outside the block because offered may point to it during the whole loop.
    std::vector<size_t> all;
    if (offered == nullptr) {
        for (size_t i = 0; i < options.size(); ++i) all.push_back(i);
        offered = &all;
    }
    for (size_t i : *offered) {
        if (i >= options.size()) continue;
        const CertImportOption& option = options[i];
        const char* subject = option.info.subject.c_str();
        LogInformation("%s %s\n", prefix, subject);
        LogInformation("%s", option.mode == CertImportPersonal
                                 ? LCL__Select_action_don_t_import_Esc_import_1_import_with_key_2_2
                                 : LCL__Select_action_don_t_import_Esc_import_1_import_as_trusted_2_2);
        int token = -1;
        uint32_t mode = 0;
        // The return also gives up the certificates still to come, while continue inside the
        // switch moves the for loop on to the next one.
        switch (readChoice(readKey)) {
            case Choice::NoInput: LogInformation("\n"); return;  // nothing more can be answered
            case Choice::Skip: LogInformation("\n"); continue;
            case Choice::Plain:
                LogInformation("1\n");
                token = SelectToken(tokens, model);
                break;
            case Choice::AsOffered:
                LogInformation("2\n");
                token = chooseOffered(tokens, option, model);
                mode = option.mode;
                break;
        }
        if (token < 0 || static_cast<size_t>(token) >= tokens.size()) {
            if (model != nullptr)
                LogError(LCL__sToken_s_not_found, prefix, model);
            else
                LogError(LCL__sToken_model_undefined, prefix);
            continue;
        }
        // The controller gets the position in options, not the one in offered: for offered {4} it
        // is 4. A failed import is reported and the loop goes on.
        const uint32_t result = controller.ImportCertificate(tokens[static_cast<size_t>(token)],
                                                             static_cast<uint32_t>(i), mode, true, nullptr);
        if (result == IMPORT_OK)
            LogInformation(LCL__CERTIFICATES_IMPORT_BIN_File_s_Import_OK, path);
        else if (result == IMPORT_EXISTS)
            LogWarning(LCL__sCertificate_s_already_exists, prefix, subject);
        else
            LogError(LCL__sFailed_to_import_certificate_s, prefix, subject);
    }
}
