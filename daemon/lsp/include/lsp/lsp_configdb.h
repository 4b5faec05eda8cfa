// The stored-policy database: configdb.xml in the stored-data directory names,
// per source, the policy last activated from it; each text lies beside it in a
// body file named after its MD5 digest ("<DIGEST>.dat"). Nothing is cached:
// every load and save reads the index anew, every save writes it whole.
#pragma once

#include <string>

#include "basekit/locks.h"

class XMLDocument;

namespace LPSADB {

// MD5 of the text exactly as received, 32 upper-case hexadecimal digits.
std::string calc_lsp_hash(const std::string& text);
// Writes the body file of a digest from the text; nothing when text is null.
// False when the file could not be written.
[[nodiscard]] bool save_pmp_lsp(const std::string& hash, const std::string* text);

}  // namespace LPSADB

namespace CONFIGDB {

// systemVarEtcDir() + digest + ".dat"; false, path untouched, for an empty digest.
[[nodiscard]] bool get_lsp_path_by_hash(const std::string& hash, std::string& path);
// systemVarEtcDir() + "configdb.xml".
std::string configdb_path();

// One entry of the index.
class CONFIG_t {
public:
    virtual ~CONFIG_t() = default;
    // True when configdb.xml was written with this entry (caller sets section,
    // section_id, kind, hash, text, title and the kind's own fields).
    [[nodiscard]] virtual bool save() const = 0;
    // True when the entry was found with every text element.
    [[nodiscard]] virtual bool load() = 0;

    std::string section = "system";
    std::string section_id;
    std::string kind;
    std::string hash;
    std::string body;
    std::string time;
    std::string title;
    const std::string* text = nullptr;  // not owned; null: no body file is written
    // Set by load(): the index holds an entry of this kind and id, whole or not.
    bool present = false;

protected:
    explicit CONFIG_t(const char* kindName) : kind(kindName) {}
    // The entry's id attribute and its one kind-specific child ("path", "server").
    [[nodiscard]] bool saveEntry(const std::string& id, const char* extraName, const std::string& extraValue) const;
    [[nodiscard]] bool loadEntry(const std::string& id, const char* extraName, std::string& extraValue);
};

class FROM_FILE_t : public CONFIG_t {
public:
    FROM_FILE_t() : CONFIG_t("file") {}
    [[nodiscard]] bool save() const override { return saveEntry(std::string(), "path", path); }
    [[nodiscard]] bool load() override { return loadEntry(std::string(), "path", path); }

    std::string path;
};

class FROM_HMC_t : public CONFIG_t {
public:
    FROM_HMC_t() : CONFIG_t("hmc") {}
    [[nodiscard]] bool save() const override { return saveEntry(std::string(), nullptr, empty_); }
    [[nodiscard]] bool load() override { return loadEntry(std::string(), nullptr, empty_); }

private:
    mutable std::string empty_;
};

class FROM_PMP_t : public CONFIG_t {
public:
    FROM_PMP_t() : CONFIG_t("pmp") {}
    [[nodiscard]] bool save() const override { return saveEntry(pmp_id, "server", server); }
    [[nodiscard]] bool load() override { return loadEntry(pmp_id, "server", server); }

    std::string pmp_id;  // the management identity, also the entry's id
    std::string server;
};

}  // namespace CONFIGDB

// Serialises the file accesses: the index read, a body write, the index write.
extern basekit::ObjectLevelLockable g_configdb_lock;

// Reads configdb.xml into a document whose root the caller made. False only
// when the file exists but does not parse: the document then keeps what was
// read before the fault, the fault is reported, and `raw` holds the file's bytes.
[[nodiscard]] bool lp_configdb_read_(XMLDocument& doc, std::string* raw = nullptr);
