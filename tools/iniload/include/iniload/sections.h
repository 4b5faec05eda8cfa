// The seven section actions and what they share: each takes the copies of
// one section's items and the section's number, applies them through the
// console library's controllers and reports through LogInformation,
// LogWarning and LogError. None changes the run's exit status.
#pragma once

#include <vector>

#include "iniload/items.h"
#include "iniload/parser.h"

void net_interfaces_settings(TItemList& items, int section);
void keys_import_bin(TItemList& items, int section);
void cert_import_bin(TItemList& items, int section);
void cert_import_pkcs(TItemList& items, int section);
void cert_import_pkcs12(TItemList& items, int section);
void config_processing(TItemList& items, int section);
void config_path_settings(TItemList& items, int section);

struct NetInterfaceInfo;
// Applies the interface section's groups to the daemon's list, in file order.
void process_update(TItemList& items, std::vector<NetInterfaceInfo>& interfaces);

// One row of the section table.
struct SectionAction {
    const char* name;
    void (*action)(TItemList& items, int section);
};
// The section table, ended by a null name.
extern const SectionAction kSectionTable[];

// The token of that model (exact, first one), or the parser's choice
// without a model; -1 for none or an empty list.
int SelectToken(const std::vector<PKCS11::TokenInfo>& tokens, const char* model);

// Reads one key press of the import dialogue.
typedef int (*DialogueKeyReader)();
// The import dialogue of the certificate sections (the console's and the
// scripted parsers' alike): per offered certificate its line, the action
// prompt, keys until Esc, 1, 2 or a line end, the token and the import.
void import_certificates_dialogue(const char* path, VpnCertsController& controller, const char* prefix,
                                  const char* model, const std::vector<PKCS11::TokenInfo>& tokens,
                                  const std::vector<CertImportOption>& options, const std::vector<size_t>* offered,
                                  DialogueKeyReader readKey);
