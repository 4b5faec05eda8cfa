// KEYS_IMPORT_BIN: preshared keys read from files onto tokens.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "consolekit/cliconv.h"
#include "iniload/messages.h"
#include "iniload/sections.h"
#include "secret_wipe.h"

namespace {

const char kQuantity[] = "Keys_Quantity";
const char kFile[] = "File";
const char kName[] = "Name";
const char kModel[] = "Token_Model";
const char kPin[] = "Token_Pin";
const char* const kNames[] = {kFile, kName, kModel, kPin, nullptr};
const char kPrefix[] = "KEYS IMPORT BIN: ";

const GroupNumbering kNumbering = {"Key_", 1, LCL__KEYS_IMPORT_BIN_wrong_line_s};

// A key file is small; a device or a pipe given as one would never end.
const off_t kMaxKeyFile = 64 * 1024;

// The whole regular file into key; false when it cannot be opened or read.
bool readKeyFile(const char* path, std::string& key) {
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer. The type and size are
    // then checked on the open descriptor, so the file examined is the file read.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxKeyFile;
    if (ok) {
        key.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // One read may return less than was asked for. A file that shrinks after the size was
        // taken ends the loop early and fails the comparison below, and the partial key is wiped.
        while (got < key.size()) {
            const ssize_t n = read(fd, &key[got], key.size() - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        ok = got == key.size();
        if (!ok) secret::wipe(key);
    }
    close(fd);
    return ok;
}

void importKey(VpnCertsController& controller, const std::vector<PKCS11::TokenInfo>& tokens, const TItemList& items,
               int group) {
    // A group needs both a File and a Name. Without either it is dropped with no message, as the
    // caller consumes the group whatever happens here.
    const TItem* file = items.search(kFile, nullptr, group);
    const TItem* name = items.search(kName, nullptr, group);
    if (file == nullptr || name == nullptr) return;
    char path[kAbsPathRoom];
    if (make_abs_path(file->getValue(), path) == nullptr) {
        LogError(LCL__KEYS_IMPORT_BIN_cannot_read_key_file_s, file->getValue());
        return;
    }
    std::string key;
    // Declared after the key, so it is destroyed before the string is and covers each return
    // below.
    secret::WipeOnExit wipeKey(key);
    if (!readKeyFile(path, key)) {
        LogError(LCL__KEYS_IMPORT_BIN_cannot_read_key_file_s, path);
        return;
    }
    const TItem* model = items.search(kModel, nullptr, group);
    // A negative result means that no token was chosen. The message then depends on whether the
    // group named a model.
    const int token = SelectToken(tokens, model != nullptr ? model->getValue() : nullptr);
    if (token < 0) {
        if (model != nullptr)
            LogError(LCL__sToken_s_not_found, kPrefix, model->getValue());
        else
            LogError(LCL__sToken_model_undefined, kPrefix);
        return;
    }
    if (controller.CreatePresharedKey(tokens[static_cast<size_t>(token)], name->getValue(), key))
        LogInformation(LCL__KEYS_IMPORT_BIN_File_s_Import_OK, path);
    else
        LogError("%s", LCL__KEYS_IMPORT_BIN_Failed_to_import_key_from_file_Reason);
}

}  // namespace

// Reads the quantity, lets number_groups give the items their group numbers, then imports each
// group at the first of its items with a known name. An error in the first two steps ends the
// section before the certificate controller is created.
void keys_import_bin(TItemList& items, int) {
    int quantity = 0;
    if (extract_quantity(items, kQuantity, quantity) < 0) {
        LogError("%s", LCL__KEYS_IMPORT_BIN_Keys_Quantity_is_wrong);
        return;
    }
    int registered = 0;
    if (!number_groups(items, kNumbering, quantity, registered)) return;
    std::unique_ptr<VpnCertsController> controller(iIniCfgParser->parserGetCertController());
    std::vector<PKCS11::TokenInfo> tokens;
    if (!controller->GetTokensList(tokens)) tokens.clear();  // no token: each key reports it
    for (TItem* item = items.first(); item != nullptr; item = items.next(item)) {
        if (item->index == kItemConsumed) continue;
        // Index 0 marks an item outside the numbered groups. An unknown name inside a group costs
        // only that item, and the rest of the group is still imported.
        if (item->index == 0 || associate_string(kNames, item->getName()) < 0) {
            LogWarning(LCL__KEYS_IMPORT_BIN_Unknown_parameter_s, item->getName());
            item->index = kItemConsumed;
            continue;
        }
        // Token_Pin is accepted and not used: the daemon asks for a PIN it needs.
        const int group = item->index;
        importKey(*controller, tokens, items, group);
        // Consumes the whole group, so its other items are skipped. With Key_0_File and
        // Key_0_Name, the first imports the key and the second does nothing.
        items.replace_index(group, kItemConsumed);
    }
}
