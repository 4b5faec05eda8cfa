/*
 * Keeps downloaded CRLs in one process-wide map keyed by source address, with every access to the
 * map under one recursive mutex. The map owns its records: replacing, removing or clearing one
 * deletes the X509CRL, so a pointer from FindDownloadedCrlDB is good only while the caller holds
 * DownloadedCrlDBLock. InitDownloadedCrlDB registers cm_crl_apply_lparams_ with the IKE settings,
 * and that callback empties the map or marks its records for refresh. FiniDownloadedCrlDB empties
 * the map and unregisters the callback.
 */
#include "pkivault/crl_db.h"

#include <strings.h>

#include <algorithm>
#include <map>

#include "settingstore/server.h"

namespace CM {

namespace {

struct Database {
    // Recursive because a caller holding it through DownloadedCrlDBLock can call the functions
    // below, which lock it again.
    std::recursive_mutex lock;
    std::map<std::string, X509CRL*> records;  // by source address, byte order
};

Database& Db() {
    static Database db;
    return db;
}

std::vector<LPARAMS::Server::ParamGroup::ApplyCallback>& IkeApplyCallbacks() {
    return LPARAMS::server.IKE.applyCallbacks;
}

}  // namespace

std::recursive_mutex& DownloadedCrlDBLock() { return Db().lock; }

void InitDownloadedCrlDB() {
    auto& callbacks = IkeApplyCallbacks();
    // A second call finds the callback already listed, so it stays registered once.
    if (std::find(callbacks.begin(), callbacks.end(), cm_crl_apply_lparams_) == callbacks.end())
        callbacks.push_back(cm_crl_apply_lparams_);
}

void ClearDownloadedCrlDB() {
    Database& db = Db();
    std::lock_guard<std::recursive_mutex> guard(db.lock);
    for (auto& record : db.records) delete record.second;
    db.records.clear();
}

void FiniDownloadedCrlDB() {
    ClearDownloadedCrlDB();
    auto& callbacks = IkeApplyCallbacks();
    callbacks.erase(std::remove(callbacks.begin(), callbacks.end(), cm_crl_apply_lparams_), callbacks.end());
}

void PutDownloadedCrlDB(X509CRL* crl) {
    Database& db = Db();
    std::lock_guard<std::recursive_mutex> guard(db.lock);
    X509CRL*& slot = db.records[crl->source];
    // Putting back the object already stored must not free it. A new address starts with a null
    // slot, which delete ignores.
    if (slot != crl) delete slot;
    slot = crl;
}

X509CRL* FindDownloadedCrlDB(const std::string& uri) {
    Database& db = Db();
    std::lock_guard<std::recursive_mutex> guard(db.lock);
    auto it = db.records.find(uri);
    return it != db.records.end() ? it->second : nullptr;
}

void RemoveDownloadedCrlDB(const std::string& uri) {
    Database& db = Db();
    std::lock_guard<std::recursive_mutex> guard(db.lock);
    auto it = db.records.find(uri);
    if (it == db.records.end()) return;
    delete it->second;
    db.records.erase(it);
}

bool DeleteDownloadedCrlDB(const PKCS11::TokenInfo& token, const CRLInfo& info) {
    Database& db = Db();
    std::lock_guard<std::recursive_mutex> guard(db.lock);
    for (auto it = db.records.begin(); it != db.records.end(); ++it) {
        const X509CRL* crl = it->second;
        const CRLInfo& c = crl->info;
        if (crl->token.tokenId != token.tokenId || c.this_update != info.this_update ||
            c.next_update != info.next_update || c.sign_alg != info.sign_alg || c.crl_number != info.crl_number ||
            c.issuer != info.issuer)
            continue;
        delete crl;
        // The erase invalidates the iterator, so the loop ends here with only the first match
        // removed.
        db.records.erase(it);
        return true;
    }
    return false;
}

void EnumDownloadedCrlDB(CommandStreamOut& out) {
    Database& db = Db();
    std::lock_guard<std::recursive_mutex> guard(db.lock);
    for (const auto& record : db.records) out << record.second->token << record.second->info;
}

void cm_crl_apply_lparams_(bool before) {
    if (before) return;
    if (LPARAMS::server.IKE.CRL_PROCESSING.getValue() == LPARAMS::CRL_DISABLE) {
        ClearDownloadedCrlDB();
        return;
    }
    Database& db = Db();
    std::lock_guard<std::recursive_mutex> guard(db.lock);
    for (auto& record : db.records) record.second->refresh = true;
}

// The result refers to either uri or buffer, so both must outlive its use.
const std::string& cm_crl_tune_uri_source_addr_(const std::string& uri, const std::string& prefix,
                                                std::string& buffer) {
    const size_t p = prefix.find("://");
    if (p == std::string::npos) return uri;
    const size_t head = p + 3;
    if (uri.size() <= head || uri[head] != '/' || strncasecmp(uri.c_str(), prefix.c_str(), head) != 0) return uri;
    buffer = prefix + uri.substr(head);
    return buffer;
}

}  // namespace CM
