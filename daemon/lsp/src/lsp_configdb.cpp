// The stored-policy database: reading, finding, replacing entries and their body files.
#include "lsp/lsp_configdb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <vector>

#include "basekit/md5.h"
#include "basekit/xml_document.h"
#include "journal/log_queue.h"
#include "journal/value_text.h"
#include "journal/log_ids.h"
#include "prodinfo.h"
#include "prodinfo/replace_file.h"

basekit::ObjectLevelLockable g_configdb_lock;

namespace {

const char* const kRootName = "configdb";
const char* const kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// Written through the one atomic replace: a reader never sees half a file, and
// an existing file keeps its permission bits (a new one is private).
bool replacePrivate(const std::string& path, const std::string& bytes) {
    return prodinfo::replaceFile(path, bytes, 0600, prodinfo::ReplaceMode::KeepExisting) == 0;
}

XMLDeclaration* findChild(const XMLDeclaration& parent, const std::string& name, const std::string& id) {
    for (XMLDeclaration* child : parent.m_children)
        if (child->m_tag.name == name && child->GetAttr("id") == id) return child;
    return nullptr;
}

XMLDeclaration* textElement(const char* name, const std::string& text) {
    XMLDeclaration* element = new XMLDeclaration(name);
    element->m_body = text;
    return element;
}

// Takes out every entry of that name and id; returns the body paths they named.
std::vector<std::string> takeOutEntries(XMLDeclaration& section, const std::string& kind, const std::string& id) {
    std::vector<std::string> bodies;
    for (XMLDeclaration* old = findChild(section, kind, id); old != nullptr; old = findChild(section, kind, id)) {
        if (const XMLDeclaration* body = old->GetElementByName("body")) bodies.push_back(body->m_body);
        for (auto it = section.m_children.begin(); it != section.m_children.end(); ++it) {
            if (*it == old) {
                section.m_children.erase(it);
                break;
            }
        }
        delete old;
    }
    return bodies;
}

// How many entries of any section still name the body file.
unsigned countBodyReferences(const XMLDocument& doc, const std::string& path) {
    unsigned count = 0;
    for (const XMLDeclaration* section : doc.m_children)
        for (const XMLDeclaration* entry : section->m_children)
            for (const XMLDeclaration* child : entry->m_children)
                if (child->m_tag.name == "body" && child->m_body == path) ++count;
    return count;
}

std::string currentTimeText() {
    std::string text;
    TimeToString(static_cast<long>(::time(nullptr)), text);
    return text;
}

}  // namespace

namespace LPSADB {

std::string calc_lsp_hash(const std::string& text) {
    char digits[33];
    HashMD5(text.data(), static_cast<unsigned>(text.size())).ToCSTR(digits, true);
    return digits;
}

bool save_pmp_lsp(const std::string& hash, const std::string* text) {
    if (text == nullptr) return true;
    std::string path;
    if (!CONFIGDB::get_lsp_path_by_hash(hash, path)) return false;
    basekit::ObjectLevelLockable::Lock lock(g_configdb_lock);
    return replacePrivate(path, *text);
}

}  // namespace LPSADB

namespace CONFIGDB {

bool get_lsp_path_by_hash(const std::string& hash, std::string& path) {
    if (hash.empty()) return false;
    path = std::string(systemVarEtcDir()) + hash + ".dat";
    return true;
}

std::string configdb_path() { return std::string(systemVarEtcDir()) + "configdb.xml"; }

bool CONFIG_t::loadEntry(const std::string& id, const char* extraName, std::string& extraValue) {
    present = false;
    XMLDocument doc(kRootName, false);
    (void)lp_configdb_read_(doc);  // a fault is reported by it; what was read before it is used
    const XMLDeclaration* section = findChild(doc, this->section, section_id);
    if (section == nullptr) return false;
    const XMLDeclaration* entry = findChild(*section, kind, id);
    if (entry == nullptr) return false;
    present = true;
    struct Field {
        const char* name;
        std::string* value;
    };
    const Field fields[] = {
        {"hash", &hash}, {"body", &body}, {extraName, &extraValue}, {"time", &time}, {"title", &title}};
    for (const Field& field : fields) {
        if (field.name == nullptr) continue;
        const XMLDeclaration* element = entry->GetElementByName(field.name);
        if (element == nullptr) return false;
        *field.value = element->m_body;
    }
    return true;
}

bool CONFIG_t::saveEntry(const std::string& id, const char* extraName, const std::string& extraValue) const {
    const std::string indexPath = configdb_path();
    XMLDocument doc(kRootName, false);
    std::string raw;
    const bool parsed = lp_configdb_read_(doc, &raw);

    std::vector<std::string> oldBodies;
    XMLDeclaration* sectionElement = findChild(doc, section, section_id);
    if (sectionElement == nullptr) {
        sectionElement = doc.AddChild(new XMLDeclaration(section));
        if (!section_id.empty()) sectionElement->AddAttr("id", section_id);
    } else {
        oldBodies = takeOutEntries(*sectionElement, kind, id);
    }

    XMLDeclaration* entry = sectionElement->AddChild(new XMLDeclaration(kind));
    if (!id.empty()) entry->AddAttr("id", id);
    entry->AddChild(textElement("hash", hash));

    std::string bodyPath = std::string(systemVarEtcDir()) + hash + ".dat";
    if (text != nullptr) {
        basekit::ObjectLevelLockable::Lock lock(g_configdb_lock);
        if (!replacePrivate(bodyPath, *text)) {
            std::cerr << "ERROR: Can`t write policy body file [" << bodyPath << "]" << std::endl;
            return false;
        }
    }
    entry->AddChild(textElement("body", bodyPath));
    if (extraName != nullptr) entry->AddChild(textElement(extraName, extraValue));
    entry->AddChild(textElement("time", currentTimeText()));
    entry->AddChild(textElement("title", title));

    {
        basekit::ObjectLevelLockable::Lock lock(g_configdb_lock);
        if (!parsed) {
            // What did not parse is kept for the administrator before the part
            // that did is written back.
            const std::string badPath = indexPath + ".bad";
            if (!replacePrivate(badPath, raw)) return false;
        }
        std::ostringstream out;
        out << kDeclaration << '\n';
        doc.m_indent = 0;
        doc.FormatLineIndents(1);
        doc.Write(out);
        if (!replacePrivate(indexPath, out.str())) {
            std::cerr << "ERROR: Can`t write configdb file [" << indexPath << "]" << std::endl;
            return false;
        }
    }

    for (const std::string& old : oldBodies) {
        if (countBodyReferences(doc, old) != 0) continue;
        basekit::ObjectLevelLockable::Lock lock(g_configdb_lock);
        ::unlink(old.c_str());
    }
    return true;
}

}  // namespace CONFIGDB

bool lp_configdb_read_(XMLDocument& doc, std::string* raw) {
    const std::string path = CONFIGDB::configdb_path();
    std::string bytes;
    {
        basekit::ObjectLevelLockable::Lock lock(g_configdb_lock);
        std::ifstream in(path, std::ios::binary);
        if (!in) return true;
        // Something that cannot be read (a directory at the name) counts as no index.
        try {
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            return true;
        }
        if (in.bad()) return true;
    }
    std::istringstream in(bytes);
    try {
        doc.Read(in);
        return true;
    } catch (const std::exception& e) {
        std::cerr << "ERROR: " << e.what() << std::endl;
        // A root whose start tag did not read is the default one again.
        if (doc.m_tag.name.empty()) doc.m_tag.name = kRootName;
        doc.DelAttr(XMLDocument::HashAttrKey);
        add_log_message(nullptr, LOG_MSG_LP_CONFIG_DB_FILE_CANNOT, path.c_str(), (path + ".bad").c_str(), e.what());
        if (raw != nullptr) *raw = bytes;
        return false;
    }
}
