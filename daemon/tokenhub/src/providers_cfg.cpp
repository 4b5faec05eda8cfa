// pkcs11_providers.cfg: the ordered list of PKCS#11 modules.
#include <stdio.h>

#include "cfg_reader.h"
#include "prodinfo.h"
#include "strbuf.h"
#include "tokenhub_internal.h"

namespace PKCS11 {

namespace {
// Held by loading and saving alike, so one thread never reads the file while another is replacing
// it.
basekit::ObjectLevelLockable g_providerscfg_lock;
}

std::string ProvidersCfgPath() { return std::string(systemEtcDir()) + "pkcs11_providers.cfg"; }

// Appends to `list` without clearing it. A parse error is logged and ends the reading, but the
// providers already appended stay.
void LoadProvidersInfoCfg(std::vector<ProviderInfo>& list, Logger& logger) {
    basekit::ObjectLevelLockable::Lock guard(g_providerscfg_lock);
    const std::string path = ProvidersCfgPath();
    const std::string bak = path + ".bak";
    const std::string save = path + ".save";
    if (FileExists(bak)) {
        logger.LogInfo(1, ("LoadProvidersInfoCfg: privious save 'pkcs11_providers.cfg' operation was probably "
                           "unsuccessful, check backup file: " +
                           bak)
                              .c_str());
    }
    // Done before the reader opens the path: when the main file is missing, its ".save" copy takes
    // its place. An existing main file is left alone.
    if (!FileExists(path) && FileExists(save)) rename(save.c_str(), path.c_str());
    CfgReader reader(path.c_str());
    try {
        for (;;) {
            const CfgLine line = reader.ReadLine(CfgReader::optional);
            if (line.name == nullptr) break;
            if (std::string(line.name) != "[PROVIDER]") continue;
            ProviderInfo info;
            reader.ReadStringParam("name", info.name, CfgReader::required);
            reader.ReadStringParam("path", info.path, CfgReader::required);
            // Reached only after both required values were read, so an entry broken off halfway is
            // not added.
            list.push_back(info);
        }
    } catch (const CfgReader::ParseError& e) {
        strbuf_out_t<1024> text;
        text.str(path).str(" parse error: ").str(e.where).str("\n\t at line ").u32(e.line).str("> ").str(e.text);
        logger.LogError(0, "LoadProvidersInfoCfg", 6, text.c_str());
    }
}

bool SaveProvidersInfoCfg_(const std::vector<ProviderInfo>& list, Logger& logger) {
    basekit::ObjectLevelLockable::Lock guard(g_providerscfg_lock);
    std::string content;
    // Entries keep the order of `list`, and name comes before path, the order in which the loader
    // asks for them.
    for (const ProviderInfo& info : list) content += "[PROVIDER]\nname=" + info.name + "\npath=" + info.path + "\n\n";
    const std::string path = ProvidersCfgPath();
    if (!SaveCfgFile(path, content, "SaveProvidersInfoCfg", logger)) return false;
    strbuf_out_t<1024> text;
    text.str("SaveProvidersInfoCfg success [").u32(static_cast<unsigned>(list.size())).str("], file: ").str(path);
    logger.LogInfo(2, text.c_str());
    return true;
}

}  // namespace PKCS11
