// The saved-PIN store and its file tokens.cfg, with the PINs masked.
#include <string.h>

#include "cfg_reader.h"
#include "hexcodec.h"
#include "prodinfo.h"
#include "secret_wipe.h"
#include "strbuf.h"
#include "tokenhub.h"
#include "tokenhub_internal.h"

namespace PKCS11 {

namespace {

// Hides a PIN from casual reading only; the file itself is private to its owner.
uint8_t g_pinMask[32] = {0x5A, 0x13, 0xC7, 0x88, 0x2E, 0xF1, 0x64, 0x9B, 0x07, 0xD2, 0x3C,
                         0xA5, 0x71, 0x4E, 0xE9, 0x16, 0xB8, 0x2F, 0x93, 0x6D, 0x40, 0xCA,
                         0x15, 0x7E, 0xE3, 0x58, 0x0B, 0xB4, 0x9F, 0x26, 0xD1, 0x6A};

// Guards g_tokenPasswordsDB: shared for a lookup, exclusive for a change together with the file
// write that follows it, so that list and file stay in step.
basekit::ReadWriteLockable g_passwordsLock;
std::vector<TokenPassword> g_tokenPasswordsDB;

// "XX", two upper-case digits per masked byte, "XX"; `pin` is set only on success.
bool UnmaskPin(const std::string& text, secret::String& pin) {
    const size_t n = text.size();
    // The length test comes first: "XXX" would match both markers with the same letters, and n - 4
    // would wrap around. For n = 12, 8 digits remain, a PIN of 4 bytes.
    if (n <= 3 || text.compare(0, 2, "XX") != 0 || text.compare(n - 2, 2, "XX") != 0) return false;
    const std::string_view digits(text.data() + 2, n - 4);
    for (char c : digits) {
        if (c >= 'a' && c <= 'f') return false;  // the writer's digits are upper-case
    }
    std::string bytes;
    secret::WipeOnExit wiped(bytes);
    if (!hexcodec::decode(digits, bytes)) return false;
    // The same XOR as in MaskPin, which undoes itself. The mask repeats after 32 bytes, so byte 32
    // uses g_pinMask[0] again.
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(bytes[k] ^ g_pinMask[k % 32]);
    pin = bytes;
    return true;
}

// Called with g_passwordsLock held exclusively.
void SaveTokensPasswordsCfg(Logger& logger) {
    std::string content;
    for (const TokenPassword& r : g_tokenPasswordsDB) {
        content += "[TOKEN]\nname=" + r.token.label + "\nmanufacturer=" + r.token.manufacturerID +
                   "\nmodel=" + r.token.model + "\nserial=" + r.token.serialNumber + "\nPIN=" + MaskPin(r.pin.view()) +
                   "\n\n";
    }
    const std::string path = TokensCfgPath();
    const bool saved = SaveCfgFile(path, content, "SaveTokensPasswordsCfg", logger);
    // Placed before the test of `saved`, so the text is wiped after a failed write too.
    secret::wipe(content);  // the mask hides the PINs from casual reading only
    if (!saved) return;
    strbuf_out_t<1024> text;
    text.str("Tokens passwords saved to file: ").str(path).str(", saved passwords count: ");
    text.u32(static_cast<unsigned>(g_tokenPasswordsDB.size()));
    logger.LogInfo(2, text.c_str());
}

}  // namespace

// To be set before the file is loaded. UnmaskPin has no check value, so a PIN masked under one
// mask and read under another comes out as different bytes and still counts as decoded.
void Manager::SetPinMask(const uint8_t (&mask)[32]) { memcpy(g_pinMask, mask, sizeof g_pinMask); }

std::string TokensCfgPath() { return std::string(systemEtcDir()) + "tokens.cfg"; }

// A token is recognised by these four strings. tokenId is left out: it comes from a counter in the
// running process and is not written to the file.
bool SameToken(const TokenInfo& a, const TokenInfo& b) {
    return a.label == b.label && a.model == b.model && a.manufacturerID == b.manufacturerID &&
           a.serialNumber == b.serialNumber;
}

// Gives 2 * size + 4 characters, so a PIN of 4 bytes takes 12. The digits must be upper-case,
// because UnmaskPin refuses a to f.
std::string MaskPin(std::string_view pin) {
    std::string text = "XX";
    text.reserve(2 * pin.size() + 4);
    for (size_t i = 0; i < pin.size(); ++i) {
        const uint8_t byte = static_cast<uint8_t>(pin[i]) ^ g_pinMask[i % 32];
        char digits[2];
        hexcodec::encodeTo(&byte, 1, digits, hexcodec::Case::Upper);
        text.append(digits, 2);
    }
    text += "XX";
    return text;
}

bool TokenPasswordFindInDB(const TokenInfo& info, secret::String* pin) {
    basekit::ReadWriteLockable::ReadLock guard(g_passwordsLock);
    for (const TokenPassword& r : g_tokenPasswordsDB) {
        if (SameToken(r.token, info)) {
            if (pin != nullptr) *pin = r.pin;
            return true;
        }
    }
    return false;
}

// Leaves exactly one record for the token. With records 1111, 2222 and 2222 and a new PIN of 2222,
// the first and third are erased and the second stays. If the only record already has this PIN,
// nothing changes and the file is not rewritten.
void TokenPasswordSaveToDB(const TokenInfo& info, const secret::String& pin, Logger& logger) {
    basekit::ReadWriteLockable::WriteLock guard(g_passwordsLock);
    bool alreadySaved = false;
    bool changed = false;
    for (auto it = g_tokenPasswordsDB.begin(); it != g_tokenPasswordsDB.end();) {
        if (!SameToken(it->token, info)) {
            ++it;
            continue;
        }
        if (!alreadySaved && it->pin == pin) {
            alreadySaved = true;
            ++it;
        } else {
            it = g_tokenPasswordsDB.erase(it);
            changed = true;
        }
    }
    if (!alreadySaved) {
        TokenPassword record{info, pin};
        record.token.pinSaved = false;
        g_tokenPasswordsDB.push_back(record);
        changed = true;
    }
    if (changed) {
        logger.LogTokenPasswordSave(info);
        SaveTokensPasswordsCfg(logger);
    }
}

// Without a matching record the file is not touched, which matters because TokenLogin calls this
// after a failed user login whether or not a PIN was stored.
void TokenPasswordEraseFromDB(const TokenInfo& info, Logger& logger) {
    basekit::ReadWriteLockable::WriteLock guard(g_passwordsLock);
    bool removed = false;
    for (auto it = g_tokenPasswordsDB.begin(); it != g_tokenPasswordsDB.end();) {
        if (SameToken(it->token, info)) {
            it = g_tokenPasswordsDB.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) {
        logger.LogTokenPasswordErase(info);
        SaveTokensPasswordsCfg(logger);
    }
}

// Appends to `list` and takes no lock: ReloadTokensPasswordsDB holds g_passwordsLock around it,
// while LoginSavedTokens passes a list of its own. Records read before a parse error are kept.
void LoadTokensPasswordsCfg(std::vector<TokenPassword>& list, Logger& logger) {
    const std::string path = TokensCfgPath();
    const std::string bak = path + ".bak";
    if (FileExists(bak)) {
        logger.LogInfo(1, ("LoadTokensPasswordsCfg: privious save 'tokens.cfg' operation was probably "
                           "unsuccessful, check backup file: " +
                           bak)
                              .c_str());
    }
    CfgReader reader(path.c_str());
    try {
        for (;;) {
            const CfgLine line = reader.ReadLine(CfgReader::optional);
            if (line.name == nullptr) break;
            if (strcmp(line.name, "[TOKEN]") != 0) continue;
            TokenPassword record;
            std::string masked;
            secret::WipeOnExit wipedMasked(masked);
            reader.ReadStringParam("name", record.token.label, CfgReader::required);
            reader.ReadStringParam("manufacturer", record.token.manufacturerID, CfgReader::required);
            reader.ReadStringParam("model", record.token.model, CfgReader::required);
            reader.ReadStringParam("serial", record.token.serialNumber, CfgReader::required);
            reader.ReadStringParam("PIN", masked, CfgReader::required);
            if (!UnmaskPin(masked, record.pin)) {
                // A value that is not in masked form is taken as the PIN itself, less one pair of
                // enclosing quotes: "1234" with its quotes is 6 characters and gives the 4 between
                // them.
                record.pin = masked;
                if (masked.size() >= 2 && masked.front() == '"' && masked.back() == '"') {
                    record.pin = std::string_view(masked).substr(1, masked.size() - 2);
                }
                logger.LogInfo(1, ("LoadTokensPasswordsCfg: " + path + ", password for token: " + record.token.label +
                                   " - not decrypted")
                                      .c_str());
            }
            list.push_back(record);
        }
    } catch (const CfgReader::ParseError& e) {
        strbuf_out_t<1024> text;
        text.str(path).str(" parse error: ").str(e.where).str("\n\t at line ").u32(e.line).str("> ").str(e.text);
        logger.LogError(0, "LoadTokensPasswordsCfg", 6, text.c_str());
    }
}

void ReloadTokensPasswordsDB(Logger& logger) {
    basekit::ReadWriteLockable::WriteLock guard(g_passwordsLock);
    g_tokenPasswordsDB.clear();
    LoadTokensPasswordsCfg(g_tokenPasswordsDB, logger);
}

void Manager::GetTokensPasswordSaved(std::vector<TokenInfo>& tokens) {
    for (TokenInfo& t : tokens) t.pinSaved = TokenPasswordFindInDB(t, nullptr);
}

// The callback runs after Token::Login has returned and so released the token's loginLock and
// sessionCond; a failed login does not reach it.
bool Manager::TokenLoginUnlocked(Token* token, bool so, const secret::String& pin, bool saved, Logger& logger) {
    const bool ok = token->Login(so, pin, saved, &logger);
    if (ok && Callbacks.OnTokenLogin != nullptr) Callbacks.OnTokenLogin(token->info, so);
    return ok;
}

bool Manager::TokenLogin(const TokenInfo& info, bool so, const secret::String& pin, bool save, Logger* logger) {
    Logger& log = logger != nullptr ? *logger : *GetDefaultLogger();
    bool result = false;
    bool verified = false;  // the token itself accepted this PIN now
    {
        TokenRef token(FindToken(info));
        if (token) {
            basekit::ObjectLevelLockable::Lock guard(loginMutex);
            // If already logged in, the given PIN is not tried. The result is true but `verified`
            // stays false, so with `save` set a stored PIN is neither replaced nor erased.
            const bool already = so ? token->soLoggedIn : token->info.userLoggedIn;
            if (already) {
                result = true;
            } else {
                result = TokenLoginUnlocked(token.get(), so, pin, false, log);
                verified = result;
            }
        }
    }
    // The officer's PIN is not stored, and its login leaves the user PIN saved for the token
    // alone.
    if (so) return result;
    // A PIN is remembered only once the token has verified it.
    if (verified && save) {
        TokenPasswordSaveToDB(info, pin, log);
    } else if (!result || !save) {
        TokenPasswordEraseFromDB(info, log);
    }
    return result;
}

// Tries in turn the given PIN, the saved user PIN and a prompt. Threads wanting the same login
// queue up behind one prompt: if it succeeds they find the token logged in, and if it fails or is
// cancelled those already queued return false without asking again.
bool Manager::RequestTokenPasswordAndLogin(Token* token, bool so, const secret::String* pin, Logger& logger) {
    if (pin != nullptr) return TokenLoginUnlocked(token, so, *pin, false, logger);
    // No PIN opens a token nobody initialised: nobody is asked for one.
    if (!token->Initialized()) return false;
    if (!so) {
        secret::String saved;
        if (TokenPasswordFindInDB(token->info, &saved) && TokenLoginUnlocked(token, false, saved, true, logger)) {
            return true;
        }
    }
    if (passwordHandler.load() == nullptr) return false;
    const int kind = so ? 1 : 0;
    int marker = 0;  // this request's identity in the pending list
    {
        basekit::ObjectLevelLockable::Lock guard(token->mutex);
        // Entered before waiting for loginMutex, so that the prompt now running can find this
        // request and settle it too. The address of `marker` is unique only as long as this call
        // lasts, so the entry must be gone before it returns.
        token->pendingRequests[kind].push_back(&marker);
        ++token->pendingCount[kind];
    }
    basekit::ObjectLevelLockable::Lock login(loginMutex);
    auto takeOut = [&](bool all) {
        basekit::ObjectLevelLockable::Lock guard(token->mutex);
        std::list<const void*>& list = token->pendingRequests[kind];
        for (auto it = list.begin(); it != list.end();) {
            if (all || *it == &marker) {
                it = list.erase(it);
                --token->pendingCount[kind];
            } else {
                ++it;
            }
        }
    };
    bool inList;
    bool loggedIn;
    {
        basekit::ObjectLevelLockable::Lock guard(token->mutex);
        loggedIn = so ? token->soLoggedIn : token->info.userLoggedIn;
        inList = false;
        for (const void* r : token->pendingRequests[kind]) inList = inList || r == &marker;
    }
    if (loggedIn) {
        takeOut(false);
        return true;
    }
    if (!inList) return false;  // a prompt for this token ended while we waited: its outcome was false
    bool result = false;
    TokenPasswordHandler* handler = passwordHandler.load();  // the one set now, read under loginMutex
    if (handler != nullptr) {
        secret::String entered;
        bool save = false;
        const TokenInfo shown = token->info;
        // If the prompt is cancelled, no login is tried and a saved PIN is kept. After an entered
        // user PIN, the saved one is replaced or erased.
        if (handler->EnterTokenPassword(shown, so, entered, save)) {
            result = TokenLoginUnlocked(token, so, entered, false, logger);
            if (!so) {
                if (result && save) {
                    TokenPasswordSaveToDB(token->info, entered, logger);
                } else {
                    TokenPasswordEraseFromDB(token->info, logger);
                }
            }
            handler->SendTokenLoginResult(token->info, so, result);
        }
    }
    // Still under loginMutex, so the waiting threads, which check the list once they get that
    // mutex, find their entries gone.
    takeOut(true);
    return result;
}

void Manager::LoginSavedTokens(Logger* logger) const {
    Logger& log = logger != nullptr ? *logger : *GetDefaultLogger();
    std::vector<TokenPassword> records;
    // Works from a fresh read of the file, not from g_tokenPasswordsDB.
    LoadTokensPasswordsCfg(records, log);
    for (const TokenPassword& r : records) {
        TokenRef token(FindToken(r.token));
        if (!token) continue;
        // Taken for each record anew, so another login can go between two. The test of
        // userLoggedIn comes after it and therefore sees that login's result.
        basekit::ObjectLevelLockable::Lock guard(loginMutex);
        if (token->info.userLoggedIn) continue;
        (void)token->Login(false, r.pin, true, &log);  // a saved PIN that fails is logged by the login
    }
}

}  // namespace PKCS11
