// CONFIG_PROCESSING (a policy file set as the system policy and activated)
// and LSP_PATH_SETTINGS (a check of the policy path items; nothing is sent).
#include <strings.h>

#include <string>

#include "consolekit/cliconv.h"
#include "consolekit/lsp_controller.h"
#include "iniload/messages.h"
#include "iniload/sections.h"

namespace {

const char kActivateFile[] = "Config_Activate_File";
const char kRequester[] = "cli command";
const char kLspQuantity[] = "LSPs_Quantity";
const GroupNumbering kLspNumbering = {"LSP_", 1, LCL__LSP_SETTINGS_wrong_line_s};

void activate(LSPController& lsp, const char* value) {
    // Every later activation reads the stored path on the console's side,
    // from that console's directory: a relative path would name nothing there.
    char absolute[kAbsPathRoom];
    const char* path = value;
    if (!LSPController::namesStoredPolicy(value)) {
        if (make_abs_path(value, absolute) == nullptr) {
            LogError("%s", LCL__CONFIG_PROCESSING_Failed_to_load_the_configuration);
            policy_unreadable = true;
            return;
        }
        path = absolute;
    }
    // Nothing reaches the daemon for a file it would not get the text of.
    std::string text, reason;
    if (!LSPController::readPolicyFile(path, text, reason)) {
        LogError(LCL__CONFIG_PROCESSING_Failed_to_load_the_configuration_Description, reason.c_str());
        policy_unreadable = true;
        return;
    }
    LSPcmd::LSPsettings_t settings;
    bool saved = false;
    if (!lsp.cmdGetSettings(settings)) {
        LogError("%s", LCL__CONFIG_PROCESSING_Failed_to_load_the_configuration);
        return;
    }
    settings.source = LSPcmd::SOURCE_FILE;
    settings.path = path;
    if (!lsp.cmdSetSettings(settings, saved)) {
        LogError("%s", LCL__CONFIG_PROCESSING_Failed_to_load_the_configuration);
        return;
    }
    if (!saved) LogWarning("%s\n", LCL__Unable_to_save_settings_to_file_Settings_are_loaded_into);
    std::string message;
    if (lsp.cmdActivateSystem(message, kRequester)) {
        if (message.empty())
            LogInformation("%s", LCL__CONFIG_PROCESSING_Configuration_has_been_successfully_loaded);
        else
            LogInformation(LCL__CONFIG_PROCESSING_Configuration_has_been_successfully_loaded__0, message.c_str());
    } else if (message.empty()) {
        LogError("%s", LCL__CONFIG_PROCESSING_Failed_to_load_the_configuration);
    } else {
        LogError(LCL__CONFIG_PROCESSING_Failed_to_load_the_configuration_Description, message.c_str());
    }
}

}  // namespace

void config_processing(TItemList& items, int) {
    LSPController lsp;
    for (TItem* item = items.first(); item != nullptr; item = items.next(item)) {
        if (strcasecmp(item->getName(), kActivateFile) != 0) {
            // What came before stays applied.
            LogError(LCL__CONFIG_PROCESSING_Unknown_parameter_s, item->getName());
            LogError("%s", LCL__CONFIG_PROCESSING_The_section_has_not_been_processed);
            return;
        }
        activate(lsp, item->getValue());
    }
}

void config_path_settings(TItemList& items, int) {
    int quantity = 0;
    if (extract_quantity(items, kLspQuantity, quantity) < 0) quantity = 0;
    int registered = 0;
    if (!number_groups(items, kLspNumbering, quantity, registered)) return;
    if (registered < quantity)
        LogError("%s", LCL__LSP_SETTINGS_Found_less_paths_than_LSPs_Quantity_Giving_up);
    else
        LogInformation(LCL__LSP_SETTINGS_d_LSPs_registered, registered);
}
