#include "pkivault/crl_db.h"

#include <map>
#include <mutex>

namespace CM {

namespace {

struct Database {
    std::recursive_mutex lock;
    std::map<std::string, X509CRL*> records;  // by source address
};

Database& Db() {
    static Database db;
    return db;
}

}  // namespace

void InitDownloadedCrlDB() {}

void ClearDownloadedCrlDB() {
    Database& db = Db();
    std::lock_guard<std::recursive_mutex> guard(db.lock);
    for (auto& record : db.records) delete record.second;
    db.records.clear();
}

void FiniDownloadedCrlDB() { ClearDownloadedCrlDB(); }

void PutDownloadedCrlDB(X509CRL* crl) {
    Database& db = Db();
    std::lock_guard<std::recursive_mutex> guard(db.lock);
    X509CRL*& slot = db.records[crl->source];
    if (slot != crl) delete slot;
    slot = crl;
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

}  // namespace CM
