// CERTIFICATES_IMPORT_BIN, CERTIFICATES_IMPORT_PKCS and
// CERTIFICATES_IMPORT_PKCS12: certificate files parsed by the daemon (with
// the file password loop) and their certificates offered one by one.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "consolekit/cliconv.h"
#include "iniload/messages.h"
#include "iniload/sections.h"
#include "secret_wipe.h"

namespace {

// Turns the items of three kinds of section into a path and a password, has the daemon parse the
// file and passes the result to the parser front's import dialogue. The binary section does this
// once per numbered group, the PKCS section parses one file and offers its selected certificates
// one at a time, and the PKCS12 section offers a whole file. ParsedFile carries the tokens,
// options and CRLs from the parse to the dialogue, and the same controller serves both steps.
// iIniCfgParser must be set while this code runs, as it supplies controllers, passwords and the
// dialogue.
const char kQuantity[] = "Certificates_Quantity";
const char kCertFile[] = "Cert_File";
const char kCertFilePath[] = "Cert_File_Path";
const char kKeyFile[] = "Secret_Key_File";
const char kContainer[] = "Secret_Key_Container";
const char kContainerPassword[] = "Secret_Key_Container_Password";
const char kModel[] = "Token_Model";
const char kPin[] = "Token_Pin";
const char kNumber[] = "Certificate_Number";
const char kPkcs12Password[] = "PKCS12_Password";

const char* const kBinNames[] = {kCertFile,          kKeyFile, "Trusted_Flag", kContainer,
                                 kContainerPassword, kModel,   kPin,           nullptr};
const char* const kPkcs12Names[] = {kCertFilePath,     kPkcs12Password,
                                    "Object_Quantity", "Certificates_Corresponding_Secret_Key",
                                    kNumber,           "Certificate_Trusted_Flag",
                                    "CRL_Number",      "Certificate_Secret_Key_File"};
// This table has no null end, so associate needs the count; kBinNames ends in null because
// associate_string stops there.
const int kPkcs12NameCount = sizeof kPkcs12Names / sizeof kPkcs12Names[0];

const char kBinPrefix[] = "CERTIFICATES IMPORT BIN: ";
const char kPkcsPrefix[] = "CERTIFICATES IMPORT PKCS: ";
const char kPkcs12Prefix[] = "CERTIFICATES IMPORT PKCS12: ";

// Offset 1 turns Certificate_0_ into group 1, which leaves index 0 to the items without the
// prefix; cert_import_bin reports those as unknown.
const GroupNumbering kBinNumbering = {"Certificate_", 1, LCL__CERTIFICATES_IMPORT_BIN_wrong_line_s};
// A plain Certificate_Number keeps the section's number, which selects as a
// group of its own.
const GroupNumbering kPkcsNumbering = {"Certificate_", 0, LCL__CERTIFICATES_IMPORT_PKCS_wrong_line_s, true};

// The daemon's answers to a parse.
enum : uint32_t { PARSE_OK = 0, PARSE_NEEDS_PASSWORD = 2, PARSE_UNREADABLE = 3 };
const int kPasswordAttempts = 4;
const unsigned kPasswordRoom = 1024;

// The parsed file as the daemon described it.
struct ParsedFile {
    // The options hold positions in this list, so the two must come from the same parse.
    std::vector<PKCS11::TokenInfo> tokens;
    std::vector<CertImportOption> options;
    std::vector<CRLInfo> crls;
};

// A missing item becomes null; for the model this means that the parser front is asked to choose a
// token instead of a lookup by name.
const char* valueOf(const TItem* item) { return item != nullptr ? item->getValue() : nullptr; }

// A device or a pipe named as a certificate file would be read without end.
uint32_t parseFile(VpnCertsController& controller, const char* path, const char* password, ParsedFile& file) {
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes; a missing path or a
    // directory ends here as unreadable, before the daemon is called.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return PARSE_UNREADABLE;
    return controller.ParseCertFile(path, password, file.tokens, file.options, file.crls);
}

// Asks the parser for a password; false when none was given.
bool askPassword(const char* prompt, const char* name, std::string& password) {
    char typed[kPasswordRoom];
    const bool given = iIniCfgParser->parserPassword(prompt, name, typed, sizeof typed) != nullptr;
    // strnlen keeps the copy inside the buffer even if the front left no NUL in it.
    if (given) password.assign(typed, strnlen(typed, sizeof typed));
    // Wiped on both outcomes, since a front may have written part of an answer before giving up.
    secret::wipe(typed, sizeof typed);
    return given;
}

// The first attempt with the empty password, up to three more with what
// nextPassword gives; true once the daemon parsed the file.
bool parseWithPasswords(VpnCertsController& controller, const char* path,
                        const std::function<bool(std::string&)>& nextPassword, ParsedFile& file) {
    std::string password;
    secret::WipeOnExit wipePassword(password);
    // For a file that keeps asking, attempt 1 sends the empty password and stays silent, attempts
    // 2 to 4 send what nextPassword gave and each log a bad password, and after the fourth the
    // loop ends without asking again.
    for (int attempt = 1;; ++attempt) {
        const uint32_t result = parseFile(controller, path, password.c_str(), file);
        if (result == PARSE_OK) return true;
        // Only a request for a password is worth another try; an unreadable file or any other
        // result ends the loop at once.
        if (result != PARSE_NEEDS_PASSWORD) {
            LogError("%s", LCL__File_parse_error);
            return false;
        }
        if (attempt > 1) LogError("%s", LCL__Bad_password);
        if (attempt == kPasswordAttempts) return false;
        // The rejected password is cleared before the string is filled anew, because an assignment
        // may move to another buffer and leave the old bytes behind.
        secret::wipe(password);
        if (!nextPassword(password)) {
            LogError("%s\n", LCL__invalid_parameters);
            return false;
        }
    }
}

// Taking the array by reference fixes its size at compile time. After false, no caller reads out.
bool absolute(const char* path, char (&out)[kAbsPathRoom]) { return make_abs_path(path, out) != nullptr; }

// Needs the names already shortened by number_groups, so that items are found by plain key and
// group number. A group without Cert_File is dropped without a report.
void importBinGroup(TItemList& items, int group) {
    const TItem* certFile = items.search(kCertFile, nullptr, group);
    if (certFile == nullptr) return;
    const TItem* container = items.search(kContainer, nullptr, group);
    const TItem* password = items.search(kContainerPassword, nullptr, group);
    // With both a key file and a container set, the group is given up before its file is touched;
    // the next group still runs.
    if (container != nullptr && items.search(kKeyFile, nullptr, group) != nullptr) {
        LogError(LCL__CERTIFICATES_IMPORT_BIN_Key_file_and_container_must_not_be_set, certFile->getValue());
        return;
    }
    if (password != nullptr && container == nullptr)
        LogError(LCL__CERTIFICATES_IMPORT_BIN_Password_is_set_but_key_container_is, certFile->getValue());
    char path[kAbsPathRoom];
    if (!absolute(certFile->getValue(), path)) {
        LogError("%s", LCL__File_parse_error);
        return;
    }
    std::unique_ptr<VpnCertsController> controller(iIniCfgParser->parserGetCertController());
    ParsedFile file;
    // Called only after the empty password was refused: an item's password replaces the prompt,
    // but a file that needs none is opened without either.
    const auto next = [&](std::string& out) {
        if (password != nullptr) {
            out = password->value();
            return true;
        }
        return askPassword(LCL__Enter_a_password, path, out);
    };
    if (!parseWithPasswords(*controller, path, next, file)) return;
    // The null at the end offers all certificates of the file.
    iIniCfgParser->parserImportCertificates(
        path, *controller, kBinPrefix, valueOf(items.search(kModel, nullptr, group)),
        valueOf(items.search(kPin, nullptr, group)), file.tokens, file.options, file.crls, nullptr);
}

// True when a Certificate_Number item of a group numbered 1 or more has the
// value j; that item is consumed.
bool selects(TItemList& items, size_t j) {
    for (TItem* item = items.first(); item != nullptr; item = items.next(item)) {
        if (item->index < 1 || strcasecmp(item->getName(), kNumber) != 0) continue;
        char* end = nullptr;
        const long number = strtol(item->getValue(), &end, 10);
        // A value without digits leaves end at its start and is skipped; its number 0 would
        // otherwise select the first certificate. Text after the digits is ignored, so "2x"
        // selects 2. The sign is tested before the cast, which would turn a negative number into a
        // huge one.
        if (end == item->getValue() || number < 0 || static_cast<unsigned long>(number) != j) continue;
        item->index = kItemConsumed;
        return true;
    }
    return false;
}

}  // namespace

// The quantity is taken out first; left in the list, it would get index 0 from number_groups and
// be reported as unknown. Groups then run in the order in which their first known item stands in
// the list.
void cert_import_bin(TItemList& items, int) {
    int quantity = 0;
    if (extract_quantity(items, kQuantity, quantity) < 0) {
        LogError("%s", LCL__CERTIFICATES_IMPORT_BIN_Certificates_Quantity_is_wrong);
        return;
    }
    int registered = 0;
    // With quantity 1, Certificate_0_Cert_File gets index 1 and a following
    // Certificate_4_Cert_File is consumed without a report.
    if (!number_groups(items, kBinNumbering, quantity, registered)) return;
    for (TItem* item = items.first(); item != nullptr; item = items.next(item)) {
        if (item->index == kItemConsumed) continue;
        if (item->index == 0 || associate_string(kBinNames, item->getName()) < 0) {
            LogWarning(LCL__CERTIFICATES_IMPORT_BIN_Unknown_parameter_s, item->getName());
            item->index = kItemConsumed;
            continue;
        }
        const int group = item->index;
        importBinGroup(items, group);
        // Consumes the rest of the group too, whether or not its import worked, so that the loop
        // does not run the same group again at its next item.
        items.replace_index(group, kItemConsumed);
    }
}

// Offers only the certificates that a Certificate_Number item selects, in the order of the parsed
// file and not of the items. Positions count from 0: a plain Certificate_Number of 2 in section 1
// keeps index 1 and opens the dialogue for the third certificate.
void cert_import_pkcs(TItemList& items, int) {
    int quantity = 0;
    if (extract_quantity(items, kQuantity, quantity) < 0) {
        LogError("%s", LCL__CERTIFICATES_IMPORT_PKCS_Certificates_Quantity_is_wrong);
        return;
    }
    // Looked up before the grouping, which would shorten a name such as
    // Certificate_1_Cert_File_Path to the very key searched for here.
    const TItem* pathItem = items.search(kCertFilePath, nullptr, -1);
    if (pathItem == nullptr) {
        LogError("%s", LCL__CERTIFICATES_IMPORT_PKCS_PKCS_file_path_is_not_specified);
        return;
    }
    // Certificates_Trusted_Flag is accepted and changes nothing.
    int registered = 0;
    if (!number_groups(items, kPkcsNumbering, quantity, registered)) return;
    char path[kAbsPathRoom];
    if (!absolute(pathItem->getValue(), path)) {
        LogError("%s", LCL__File_parse_error);
        return;
    }
    std::unique_ptr<VpnCertsController> controller(iIniCfgParser->parserGetCertController());
    ParsedFile file;
    const auto next = [](std::string& out) { return askPassword(LCL__Enter_a_password, "", out); };
    if (!parseWithPasswords(*controller, path, next, file)) return;
    for (size_t j = 0; j < file.options.size(); ++j) {
        if (!selects(items, j)) continue;
        const int group = static_cast<int>(j);
        const TItem* container = items.search(kContainer, nullptr, group);
        // Here the conflict ends the whole section, not just this certificate; what was imported
        // for lower positions stays.
        if (container != nullptr && items.search(kKeyFile, nullptr, group) != nullptr) {
            LogError(LCL__CERTIFICATES_IMPORT_PKCS_Key_file_and_container_must_not_be_set, path, group);
            return;
        }
        if (items.search(kContainerPassword, nullptr, group) != nullptr && container == nullptr)
            LogError(LCL__CERTIFICATES_IMPORT_PKCS_Password_is_set_but_key_container_is, path, group);
        // The dialogue takes positions in file.options, so a single certificate is passed as a
        // list of one.
        const std::vector<size_t> offered = {j};
        iIniCfgParser->parserImportCertificates(
            path, *controller, kPkcsPrefix, valueOf(items.search(kModel, nullptr, group)),
            valueOf(items.search(kPin, nullptr, group)), file.tokens, file.options, file.crls, &offered);
    }
}

// Names and the counts of paths and passwords are checked before anything is asked or opened, so a
// section that fails these checks has no effect. Names must match exactly here, while the binary
// section ignores case, and the password gets a single attempt.
void cert_import_pkcs12(TItemList& items, int) {
    for (TItem* item = items.first(); item != nullptr; item = items.next(item)) {
        if (associate(item->getName(), kPkcs12Names, kPkcs12NameCount) < 0) {
            LogError(LCL__CERTIFICATES_IMPORT_PKCS12_Unknown_parameter_s, item->getName());
            return;
        }
    }
    const int paths = items.count(kCertFilePath, -1);
    if (paths == 0) {
        LogError("%s", LCL__CERTIFICATES_IMPORT_PKCS12_PKCS12_file_path_is_not_specified);
        return;
    }
    if (paths > 1) {
        LogError(LCL__CERTIFICATES_IMPORT_PKCS12_Failed_to_open_PKCS12_file_Reason, paths, kCertFilePath);
        return;
    }
    const TItem* pathItem = items.search(kCertFilePath, nullptr, -1);
    const int passwords = items.count(kPkcs12Password, -1);
    if (passwords > 1) {
        LogError(LCL__CERTIFICATES_IMPORT_PKCS12_Failed_to_open_PKCS12_file_Reason, passwords, kPkcs12Password);
        return;
    }
    std::string password;
    secret::WipeOnExit wipePassword(password);
    // An item with an empty value still counts as a given password, so no prompt appears.
    if (passwords == 1) {
        password = items.search(kPkcs12Password, nullptr, -1)->value();
    } else {
        // The prompt shows only the last part of the path: keys/store.p12 is asked for as
        // store.p12, and a value without a slash is shown whole.
        const char* slash = strrchr(pathItem->getValue(), '/');
        const char* name = slash != nullptr ? slash + 1 : pathItem->getValue();
        if (!askPassword(LCL__Enter_a_password_for_PKCS12_Container, name, password)) {
            LogError("%s", LCL__CERTIFICATES_IMPORT_PKCS12_PKCS12_file_password_is_not);
            return;
        }
    }
    char path[kAbsPathRoom];
    const bool made = absolute(pathItem->getValue(), path);
    std::unique_ptr<VpnCertsController> controller(iIniCfgParser->parserGetCertController());
    ParsedFile file;
    // A path that could not be made absolute is treated like an unreadable file; the message below
    // then shows the item's value, because path holds nothing to print.
    const uint32_t result = made ? parseFile(*controller, path, password.c_str(), file) : PARSE_UNREADABLE;
    if (result == PARSE_NEEDS_PASSWORD) {
        LogError("%s", LCL__Bad_password);
    } else if (result == PARSE_UNREADABLE) {
        LogError("%s: %s", LCL__Can_t_open_file_for_reading, made ? path : pathItem->getValue());
    } else if (result != PARSE_OK) {
        LogError("%s", LCL__File_parse_error);
    } else {
        // The token is always chosen on the terminal: no model, no PIN.
        iIniCfgParser->parserImportCertificates(path, *controller, kPkcs12Prefix, nullptr, nullptr, file.tokens,
                                                file.options, file.crls, nullptr);
    }
}
