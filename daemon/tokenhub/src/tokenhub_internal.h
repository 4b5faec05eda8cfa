// Library-internal helpers shared by the manager's units.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mechanism_table.h"
#include "pkcs11log.h"
#include "secret_wipe.h"
#include "pkcs11token.h"

namespace PKCS11 {

// Replaces `path` with `content` (mode 0600) through prodinfo::replaceFile with
// `path` + ".bak" as the temporary; on failure the old file stays, the ".bak"
// is gone and the failing step is logged under `place`.
[[nodiscard]] bool SaveCfgFile(const std::string& path, const std::string& content, const char* place, Logger& logger);
bool FileExists(const std::string& path);

std::string ProvidersCfgPath();
std::string TokensCfgPath();
void LoadProvidersInfoCfg(std::vector<ProviderInfo>& list, Logger& logger);
[[nodiscard]] bool SaveProvidersInfoCfg_(const std::vector<ProviderInfo>& list, Logger& logger);

// One saved PIN; every copy wipes its PIN when it is dropped or replaced.
struct TokenPassword {
    TokenInfo token;
    secret::String pin;
};
[[nodiscard]] bool TokenPasswordFindInDB(const TokenInfo& info, secret::String* pin);
void TokenPasswordSaveToDB(const TokenInfo& info, const secret::String& pin, Logger& logger);
void TokenPasswordEraseFromDB(const TokenInfo& info, Logger& logger);
void LoadTokensPasswordsCfg(std::vector<TokenPassword>& list, Logger& logger);
// Clears the store and fills it from tokens.cfg.
void ReloadTokensPasswordsDB(Logger& logger);
bool SameToken(const TokenInfo& a, const TokenInfo& b);
std::string MaskPin(std::string_view pin);

// Blank-padded fixed-width text of a PKCS#11 record, trailing blanks removed
// (the first character is always kept).
inline std::string TrimField(const unsigned char* field, size_t width) {
    size_t n = width;
    while (n > 1 && field[n - 1] == ' ') --n;
    return std::string(reinterpret_cast<const char*>(field), n);
}

// Holds a counted token reference for a scope.
class TokenRef {
public:
    explicit TokenRef(Token* token) : token_(token) {}
    ~TokenRef() {
        if (token_ != nullptr) Token::Release(token_);
    }
    TokenRef(const TokenRef&) = delete;
    TokenRef& operator=(const TokenRef&) = delete;
    Token* get() const { return token_; }
    Token* operator->() const { return token_; }
    explicit operator bool() const { return token_ != nullptr; }

private:
    Token* token_;
};

}  // namespace PKCS11
