// The initialisation file's reader: the file grammar, the dispatch of its
// sections to their actions, the helpers the actions share, and the parser
// front whose operations the actions report and ask through.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "consolekit/certs_controller.h"
#include "iniload/items.h"
#include "pkivault/cert_records.h"
#include "tokenhub_records.h"

// The longest line the grammar takes, its line end not counted; a longer one
// is a format error that names its line (nothing is applied).
constexpr size_t kMaxLineLength = 511;
// The longest value a relative file item may take with the file's directory.
constexpr size_t kMaxPrefixedValue = 510;

// The parser front: how the actions report, ask for passwords, choose tokens
// and run the certificate import dialogue. The console implements it with
// prompts on the terminal; tests and the fuzz target with scripted answers.
class IIniCfgParser {
public:
    virtual ~IIniCfgParser() = default;

    virtual void parserLog(const char* text) = 0;
    virtual void parserError(const char* text) = 0;
    virtual void parserWarning(const char* text) = 0;
    // Asks for a password naming `name`; the buffer (size bytes, NUL
    // included), or null when none was given.
    virtual char* parserPassword(const char* prompt, const char* name, char* buffer, unsigned size) = 0;
    // A new certificate controller; the caller deletes it.
    virtual VpnCertsController* parserGetCertController() = 0;
    // Position of the chosen token in `tokens`, or -1.
    virtual int parserSelectToken(const std::vector<PKCS11::TokenInfo>& tokens) = 0;
    // The import dialogue over the certificates of the parsed file at the
    // positions `offered` (all of them when null).
    virtual void parserImportCertificates(const char* path, VpnCertsController& controller, const char* prefix,
                                          const char* model, const char* pin,
                                          const std::vector<PKCS11::TokenInfo>& tokens,
                                          const std::vector<CertImportOption>& options,
                                          const std::vector<CRLInfo>& crls, const std::vector<size_t>* offered) = 0;

    // Reads the whole input (base directory "" when none), then runs its
    // sections in file order. False after a format error or when the file
    // has no section; what the sections report does not change the result.
    bool parse(const std::string& directory, FILE* stream);
};

// The parser in use while sections run; null otherwise.
extern IIniCfgParser* iIniCfgParser;
// Set when the interface section wrote new interface settings.
extern bool nis_updated;
// Set when a policy file to activate could not be read: the run then fails.
extern bool policy_unreadable;

// The file grammar: sections go to `sections` (their index the section's
// number), items to `items` (their index the number of the section they
// follow, 0 before any). True at the end of the input; false on a format
// error, with `badLine` set (1-based) when a line was too long.
bool parse_cfg_file(const std::string& directory, FILE* stream, TItemList& sections, TItemList& items,
                    int& sectionCount, unsigned& badLine);
// Runs each section through its action with copies of its items.
void perform_sect_action(const TItemList& sections, const TItemList& items, IIniCfgParser& parser);

// The first item named `name`: its value as a decimal number into out (0
// when it is none); a positive value consumes the item and gives 1, else -1
// (also when there is no such item).
int extract_quantity(TItemList& list, const char* name, int& out);
// -1 for an empty name or digits not followed by "_"; 1 when the name does
// not begin with the prefix (ignoring case); 0 with the number read and the
// name shortened in place to the text after the "_".
int parse_indexed_param_name(std::string& name, int& number, const char* prefix);
// Position of key among the first count values (exact), or -1.
int associate(const char* key, const char* const* values, int count);
// Position of the word in a null-ended table, ignoring case, or -1.
int associate_string(const char* const* table, const char* word);

// How a section numbers its groups.
struct GroupNumbering {
    const char* prefix;           // e.g. "Key_"
    int offset;                   // group = n + offset
    const char* wrongLineFormat;  // "%s" with the item's name
    // Items without the prefix keep their index (the section's number) and a
    // malformed grouped name stays as it is, both instead of index 0 and of
    // a wrong line that ends the section.
    bool othersKeepTheirIndex = false;
};
// Shortens each grouped name to its key and gives the item its group
// number; at most `quantity` numbers are registered, items of later ones are
// excluded, items without the prefix get index 0 (or keep theirs, as the
// numbering says). The count registered goes into `registered`. False after
// reporting a wrong line: the section ends.
bool number_groups(TItemList& list, const GroupNumbering& numbering, int quantity, int& registered);

// printf into a new text; empty for a null format.
std::string strformat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf into a new text through the parser in use (nothing without one).
void LogInformation(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
