// The one-time import of the older localsettings.xml, run when there is no
// localsettings.ini. The import is written at once; only then is the legacy
// file renamed aside, and a legacy file that cannot be read stays in place.
#include <cstdio>
#include <fstream>
#include <string>

#include "io_lock.h"
#include "prodinfo.h"
#include "settingstore/server.h"
#include "textkit/mldoc.h"

namespace LPARAMS {
namespace Server {

namespace {

// ike_nat_t_policy numbers of the older file and the NAT traversal values
// they stand for; any other integer means automatic.
struct NattMapping {
    int legacy;
    int natt;
};
const NattMapping kNattMappings[] = {{0, 0}, {2, 1}, {3, 3}, {101, 132}, {102, 129}, {103, 131}};
const int kNattNotANumber = 0;
const int kNattOtherNumber = 4;

int mapNattPolicy(const ChPair& text) {
    int32_t legacy;
    if (!strtoint(text.begin, text.end, legacy)) return kNattNotANumber;
    for (const NattMapping& m : kNattMappings)
        if (m.legacy == legacy) return m.natt;
    return kNattOtherNumber;
}

std::string spanText(const ChPair& span) { return span.empty() ? std::string() : std::string(span.begin, span.end); }

// The decoded text content; a value keeps to one line of the settings file.
std::string contentText(MLDoc& doc, MLDoc::Token& token) {
    ChPair raw = doc.content(token);
    if (raw.empty()) return std::string();
    ChArr decoded;
    doc.convertEscape(raw, decoded);
    std::string text = decoded.str();
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.erase(0, 1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

struct PolicySource {
    std::string type;
    std::string source;
    bool haveType = false;
    bool haveSource = false;
};

void applyPolicySource(Server_t& tree, const PolicySource& given) {
    if (!given.haveType || !given.haveSource) return;
    POLICY_t& policy = tree.POLICY;
    if (given.type == "1") {
        policy.SYSTEM_LSP_SOURCE.setValue(SOURCE_PMP);
        policy.PMP_SERVERS.setValue(given.source);
        policy.PMP_AUTH.setValue(PMPAUTH_SIG);
        policy.PMP_IDTYPE.setValue(PMPID_DN);
        policy.PMP_IDDATA.setValue("");
    } else if (given.type == "2") {
        policy.SYSTEM_LSP_FROM_FILE.setValue(given.source);
        policy.SYSTEM_LSP_SOURCE.setValue(SOURCE_FILE);
    }
}

void readUserModule(Server_t& tree, MLDoc& doc, MLDoc::Token& token) {
    PolicySource policySource;
    MLDoc::ChildIterator params(doc, token);
    while (params("Param")) {
        const std::string name = spanText(doc.getAttributeValue(token, "Name"));
        if (name == "LOCAL_CERT_FOR_PM_SUBJECT") {
            tree.POLICY.LOCAL_CERT_SUBJECT.setValue(contentText(doc, token));
        } else if (name == "PMS_LOG_LEVEL") {
            tree.POLICY.PMP_LOGLEVEL.setValue(static_cast<int>(doc.getInt(doc.content(token))));
        } else if (name == "POLICY_SOURCE_TYPE") {
            policySource.type = contentText(doc, token);
            policySource.haveType = true;
        } else if (name == "POLICY_SOURCE") {
            policySource.source = contentText(doc, token);
            policySource.haveSource = true;
        }
    }
    applyPolicySource(tree, policySource);
}

void readPcapModule(Server_t& tree, MLDoc& doc, MLDoc::Token& token) {
    MLDoc::ChildIterator interfaces(doc, token);
    while (interfaces("Param")) {
        std::string pseudoName, realName;
        bool havePseudo = false, haveReal = false;
        MLDoc::ChildIterator fields(doc, token);
        while (fields("Param")) {
            const std::string name = spanText(doc.getAttributeValue(token, "Name"));
            if (name == "PCAP_ID_PSEUDO_NAME") {
                pseudoName = contentText(doc, token);
                havePseudo = true;
            } else if (name == "PCAP_ID_REAL_NAME") {
                realName = contentText(doc, token);
                haveReal = true;
            }
        }
        if (!havePseudo || !haveReal) continue;
        basekit::ObjectLevelLockable::Lock guard(tree.INTERFACES);
        INTERFACE_t* added = listAdd(tree.INTERFACES);
        added->REAL_NAME.setValue(realName);
        added->PSEUDO_NAME.setValue(pseudoName);
    }
}

void readIsakmpModule(Server_t& tree, MLDoc& doc, MLDoc::Token& token) {
    MLDoc::ChildIterator params(doc, token);
    while (params("Param"))
        if (spanText(doc.getAttributeValue(token, "Name")) == "ike_nat_t_policy")
            tree.IKE.NATT_POLICY.setValue(mapNattPolicy(doc.content(token)));
}

struct ModuleReader {
    const char* name;
    void (*read)(Server_t&, MLDoc&, MLDoc::Token&);
};
const ModuleReader kModuleReaders[] = {
    {"USER_ACT_MODULE_ID", readUserModule},
    {"MODULE_PCAP", readPcapModule},
    {"ISAKMP_MODULE_ID", readIsakmpModule},
};

// False when the document could not be read to its end.
bool readLegacyDocument(Server_t& tree, const std::string& path) {
    try {
        MLDoc doc;
        doc.load(path.c_str());
        MLDoc::Token token;
        MLDoc::ChildIterator roots(doc, token);
        while (roots("LocalSettings")) {
            MLDoc::ChildIterator modules(doc, token);
            while (modules("Module")) {
                const std::string module = spanText(doc.getAttributeValue(token, "Name"));
                for (const ModuleReader& reader : kModuleReaders)
                    if (module == reader.name) reader.read(tree, doc, token);
            }
        }
        return true;
    } catch (...) {
        // The markup reader throws its messages; any of them means an unreadable file.
        return false;
    }
}

bool canOpen(const std::string& path) { return std::ifstream(path).is_open(); }

}  // namespace

void Server_t::importLegacy(LoadLog& log) {
    JK.MANAGEMENT_PROTOCOL.setValue(MANAGEMENT_HTTP);
    const std::string candidates[] = {std::string(systemVarDir()) + "localsettings.xml",
                                      std::string(systemEtcDir()) + "localsettings.xml"};
    const std::string* legacy = nullptr;
    for (const std::string& candidate : candidates)
        if (canOpen(candidate)) {
            legacy = &candidate;
            break;
        }
    if (legacy == nullptr) {
        lastSaved = rawSettings();
        return;
    }
    JK.MANAGEMENT_PROTOCOL.setValue(MANAGEMENT_JK);
    const bool parsed = readLegacyDocument(*this, *legacy);
    lastSaved = rawSettings();
    if (!parsed) {
        log.LOG_MSG_LOAD_SETTINGS_ERROR(*legacy);
        return;
    }
    std::string message;
    if (!writeSettings(lastSaved, message)) {
        lastSaved.clear();  // the next change test asks for the save again
        log.LOG_MSG_LOAD_SETTINGS_ERROR(settingsFile());
        return;
    }
    std::rename(legacy->c_str(), (*legacy + ".imported").c_str());
}

}  // namespace Server
}  // namespace LPARAMS
