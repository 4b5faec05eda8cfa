// Module 8 commands from the console, each with a progress loop on the
// controller's own "Certificates" session.
#include "consolekit/certs_controller.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "consolekit/sessions_pool.h"
#include "consolekit/tokens_controller.h"
#include "secret_wipe.h"

namespace {

const ModuleIdType kCertificates = bridge::module::Certificates;

// Streams a null text as an empty one, so an absent password or name still takes its place in the
// payload and the fields after it stay aligned.
const char* Text(const char* text) { return text != nullptr ? text : ""; }

// A 32-bit status at the reply's start; a shorter reply throws CommandStreamError.
uint32_t Status(CommandStreamIn& in) {
    uint32_t status;
    in >> status;
    return status;
}

// A list of (token, record) pairs into two lists resized to the count, each
// entry read in place.
template <class Record>
void ReadPairs(CommandStreamIn& in, std::vector<Record>& records, std::vector<PKCS11::TokenInfo>& tokens) {
    const uint32_t count = in.readCount<std::pair<PKCS11::TokenInfo, Record>>();
    records.resize(count);
    tokens.resize(count);
    // The token comes before its record on the wire: a count of 2 is read as token 0, record 0,
    // token 1, record 1. Index i is what ties the two lists together afterwards, so callers must
    // not sort or filter one list alone.
    for (uint32_t i = 0; i < count; ++i) in >> tokens[i] >> records[i];
}

// The whole file as raw bytes; false when it cannot be opened, is no regular
// file, or its read does not return its full size.
bool ReadFile(const char* path, std::string& content) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    // Only a regular file has an st_size that tells how many bytes to expect, and the buffer is
    // sized from it once. An empty file passes: the loop is skipped and content stays empty.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) {
        content.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok && done < content.size()) {
            const ssize_t n = read(fd, &content[done], content.size() - done);
            // A read interrupted by a signal is repeated. A return of 0 before the full size means
            // the file shrank meanwhile and counts as failure. Short reads are fine: for 10 bytes,
            // reads of 6 and 4 move done to 6 and then 10.
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<size_t>(n);
        }
    }
    close(fd);
    // What was read before the failure may already be part of a private key, so it does not go
    // back to the caller.
    if (!ok) secret::wipe(content);
    return ok;
}

}  // namespace

// The session is taken out of its slot for the controller's whole life, so no other user of the
// pool runs commands on it meanwhile. It is null when none could be opened.
VpnCertsController::VpnCertsController() : session_(SessionsPool::Instance().LockSession(SESSION_CERTIFICATES)) {}

VpnCertsController::~VpnCertsController() {
    // The pool takes back only a non-null session, and decides itself whether to keep it in the
    // slot or close it.
    if (session_ != nullptr) SessionsPool::Instance().UnlockSession(SESSION_CERTIFICATES, session_);
}

void VpnCertsController::OnExecuteCommand(const SendCommandProgress&) { sched_yield(); }

// Common path of the commands here. It consumes payload: the bytes are swapped into the progress
// object, so a caller cannot send the same string twice. Passing this lets a derived class's
// OnExecuteCommand show the waiting. On failure reply is left untouched.
bool VpnCertsController::Run(ModuleIdType module, long command, std::string& payload, std::string* reply) {
    SendCommandProgress progress(session_, module, command, this);
    // The payload may hold a PIN, a password or a key: only the progress
    // object's copy lives on, and it is wiped on every way out.
    std::string& sent = progress.Payload();
    // Declared after progress, so it is destroyed first and wipes the buffer while that still
    // exists. Being set before the swap, it also covers an exception from Execute.
    const secret::WipeOnExit wipeSent(sent);
    sent.swap(payload);
    const bool ok = progress.Execute();
    if (ok && reply != nullptr) *reply = progress.Reply();
    return ok;
}

bool VpnCertsController::EnumCertificates(uint32_t kind, std::vector<CertInfo>& certs,
                                          std::vector<PKCS11::TokenInfo>& tokens) {
    std::string payload, reply;
    CommandStreamOut writer(payload);
    writer << kind;
    // An empty reply is a failure, whereas a count of zero is a success with empty lists. On
    // false, both lists keep what they held.
    if (!Run(kCertificates, CmdEnumCertificates, payload, &reply) || reply.empty()) return false;
    CommandStreamIn in(reply);
    ReadPairs(in, certs, tokens);
    return true;
}

bool VpnCertsController::DeleteCertificate(const PKCS11::TokenInfo& token, const CertInfo& cert) {
    std::string payload;
    CommandStreamOut writer(payload);
    writer << token << cert;
    return Run(kCertificates, CmdDeleteCertificate, payload, nullptr);
}

uint32_t VpnCertsController::ParseCertFile(const char* path, const char* password,
                                           std::vector<PKCS11::TokenInfo>& tokens,
                                           std::vector<CertImportOption>& options, std::vector<CRLInfo>& crls) {
    std::string content;
    // Nothing has been sent at this point. This code and ParseFailed are made on the console side
    // and share the return value with the daemon's own statuses.
    if (path == nullptr || !ReadFile(path, content)) return ParseFileUnreadable;
    std::string payload, reply;
    CommandStreamOut writer(payload);
    writer << content << Text(password);
    secret::wipe(content);  // a PKCS#12 file holds the private key
    const bool ok = Run(kCertificates, CmdParseCertFile, payload, &reply);
    if (!ok) return ParseFailed;
    CommandStreamIn in(reply);
    const uint32_t status = Status(in);
    // The three lists are read only after status 0; with any other status the caller's lists stay
    // as they were.
    if (status == 0) in >> tokens >> options >> crls;
    return status;
}

uint32_t VpnCertsController::ImportCertificate(const PKCS11::TokenInfo& token, uint32_t index, uint32_t mode,
                                               bool exportable, const char* pin) {
    std::string payload, reply;
    CommandStreamOut writer(payload);
    writer << token << index << mode << exportable;
    // A null PIN is left out of the payload altogether, while an empty one is written as an empty
    // text, so the two requests differ on the wire.
    if (pin != nullptr) writer << pin;
    if (!Run(kCertificates, CmdImportCertificate, payload, &reply)) return ImportFailed;
    CommandStreamIn in(reply);
    return Status(in);
}

uint32_t VpnCertsController::ImportCRL(const PKCS11::TokenInfo& token, uint32_t index) {
    std::string payload, reply;
    CommandStreamOut writer(payload);
    writer << token << index;
    if (!Run(kCertificates, CmdImportCRL, payload, &reply)) return ImportCRLFailed;
    CommandStreamIn in(reply);
    return Status(in);
}

uint32_t VpnCertsController::ExportCertificate(const PKCS11::TokenInfo& token, const CertInfo& cert, uint32_t format,
                                               const char* password, bool chain, bool key, std::string& out) {
    std::string payload, reply;
    CommandStreamOut writer(payload);
    writer << token << cert << format << Text(password) << chain << key;
    if (!Run(kCertificates, CmdExportCertificate, payload, &reply)) return ExportFailed;
    const secret::WipeOnExit wipeReply(reply);  // a PKCS#12 export carries the key
    CommandStreamIn in(reply);
    // Unlike in ParseCertFile, the text is read whatever the status is, so a reply that carries a
    // status alone throws.
    const uint32_t status = Status(in);
    in >> out;
    return status;
}

bool VpnCertsController::GetCertRequestKeyInfo(const PKCS11::TokenInfo& token, std::vector<CertRequestKeyInfo>& kinds) {
    std::string payload, reply;
    CommandStreamOut writer(payload);
    writer << token;
    if (!Run(kCertificates, CmdGetCertRequestKeyInfo, payload, &reply)) return false;
    CommandStreamIn in(reply);
    in >> kinds;
    return true;
}

uint32_t VpnCertsController::MakeCertRequest(const PKCS11::TokenInfo& token, const CertRequestInfo& request,
                                             std::string& out) {
    // Checked here because the session is used directly below, before Run.
    if (session_ == nullptr) return RequestFailed;
    std::string payload, reply;
    CommandStreamOut writer(payload);
    writer << token << request;
    // Generating a key pair on a token may take longer than any time-out.
    const ReadWriteMode_t mode = session_->Mode();
    // The mode belongs to the session, which later commands and, after unlocking, other users of
    // the pool share. So it is changed for this one command and then put back.
    session_->SetMode(RW_MODE_WAIT);
    const bool ok = Run(kCertificates, CmdMakeCertRequest, payload, &reply);
    // Restored before the reply is decoded, so neither a failed command nor a reply too short to
    // read leaves the session waiting without limit.
    session_->SetMode(mode);
    if (!ok) return RequestFailed;
    CommandStreamIn in(reply);
    const uint32_t status = Status(in);
    in >> out;
    return status;
}

bool VpnCertsController::EnumPresharedKeys(std::vector<CM::PresharedKeyInfo>& keys,
                                           std::vector<PKCS11::TokenInfo>& tokens) {
    std::string payload, reply;
    if (!Run(kCertificates, CmdEnumPresharedKeys, payload, &reply) || reply.empty()) return false;
    CommandStreamIn in(reply);
    ReadPairs(in, keys, tokens);
    return true;
}

bool VpnCertsController::CreatePresharedKey(const PKCS11::TokenInfo& token, const char* name, const char* value) {
    std::string key(Text(value));
    // Wipes this overload's own copy of the value; the caller's buffer is not touched.
    secret::WipeOnExit wipeKey(key);
    return CreatePresharedKey(token, name, key);
}

bool VpnCertsController::CreatePresharedKey(const PKCS11::TokenInfo& token, const char* name,
                                            const std::string& value) {
    std::string payload, reply;
    // Covers an exception while the key is being written. Once Run has swapped the bytes out, its
    // own guard wipes them.
    secret::WipeOnExit wipePayload(payload);
    CommandStreamOut writer(payload);
    writer << token << Text(name) << value;
    if (!Run(kCertificates, CmdCreatePresharedKey, payload, &reply)) return false;
    CommandStreamIn in(reply);
    uint8_t result;
    in >> result;
    // Success needs both a command that went through and a result byte of exactly 1.
    return result == 1;
}

bool VpnCertsController::DeletePresharedKey(const PKCS11::TokenInfo& token, const CM::PresharedKeyInfo& key) {
    std::string payload;
    CommandStreamOut writer(payload);
    // Only the name is sent, so within a token the name alone selects the key to delete.
    writer << token << key.name;
    return Run(kCertificates, CmdDeletePresharedKey, payload, nullptr);
}

bool VpnCertsController::EnumCRLs(std::vector<CRLInfo>& crls, std::vector<PKCS11::TokenInfo>& tokens) {
    std::string payload, reply;
    if (!Run(kCertificates, CmdEnumCRLs, payload, &reply) || reply.empty()) return false;
    CommandStreamIn in(reply);
    ReadPairs(in, crls, tokens);
    return true;
}

bool VpnCertsController::DeleteCRL(const PKCS11::TokenInfo& token, const CRLInfo& crl) {
    std::string payload;
    CommandStreamOut writer(payload);
    writer << token << crl;
    return Run(kCertificates, CmdDeleteCRL, payload, nullptr);
}

bool VpnCertsController::GetCertChain(const PKCS11::TokenInfo& token, const CertInfo& cert,
                                      std::vector<PKCS11::TokenInfo>& tokens, std::vector<CertInfo>& certs) {
    // Cleared before the command, so after a failure the caller sees an empty chain and not an
    // earlier certificate's. The enumerations above keep the old lists instead.
    tokens.clear();
    certs.clear();
    std::string payload, reply;
    CommandStreamOut writer(payload);
    writer << token << cert;
    if (!Run(kCertificates, CmdGetCertChain, payload, &reply) || reply.empty()) return false;
    CommandStreamIn in(reply);
    (void)Status(in);  // how the chain was built; the console shows the chain itself
    ReadPairs(in, certs, tokens);
    return true;
}

// cert goes both ways: it is sent to select the certificate and then overwritten with the record
// from the reply. On false it is unchanged.
bool VpnCertsController::GetCertDetails(const PKCS11::TokenInfo& token, CertInfo& cert, CertExtentions& extensions,
                                        std::string& text) {
    std::string payload, reply;
    CommandStreamOut writer(payload);
    writer << token << cert;
    if (!Run(kCertificates, CmdGetCertDetails, payload, &reply) || reply.empty()) return false;
    CommandStreamIn in(reply);
    in >> cert >> extensions >> text;
    return true;
}

bool VpnCertsController::VerifyCert(const PKCS11::TokenInfo& token, const CertInfo& cert, int mode, std::string& text) {
    std::string payload, reply;
    CommandStreamOut writer(payload);
    // Widened to the fixed 32-bit unsigned form of the wire; a mode of -1 would go out as
    // 4294967295.
    writer << token << cert << static_cast<uint32_t>(mode);
    if (!Run(kCertificates, CmdVerifyCert, payload, &reply)) return false;
    CommandStreamIn in(reply);
    uint8_t result;
    in >> result >> text;
    // False can also mean that the command itself failed. Only when a reply arrived has text been
    // replaced, whether the result was 1 or not.
    return result == 1;
}

bool VpnCertsController::ReloadAll() {
    std::string payload;
    return Run(kCertificates, CmdReloadAll, payload, nullptr);
}

bool VpnCertsController::GetTokensList(std::vector<PKCS11::TokenInfo>& tokens) {
    std::string payload, reply;
    // Asks the token manager's module over this controller's certificate session, so no "Tokens"
    // session is needed. The command id must therefore come from VpnTokensController.
    if (!Run(bridge::module::Tokens, VpnTokensController::CmdEnumTokens, payload, &reply)) return false;
    CommandStreamIn in(reply);
    in >> tokens;
    return true;
}

// Prints a dot per second until the command ends. One lasting 2.5 seconds is seen in flight at 0,
// 1 and 2, gives three dots and returns at about 3, so the wait may outlast the command by up to a
// second. A command already finished prints nothing.
void VpnCertsCLIController::OnExecuteCommand(const SendCommandProgress& progress) {
    if (!progress.InFlight()) return;
    bool first = true;
    while (progress.InFlight()) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        fputs(first ? "\n." : ".", stdout);
        // A dot has no line end, so a line-buffered terminal would hold it back without the flush.
        fflush(stdout);
        first = false;
    }
    fputs("\n", stdout);
    fflush(stdout);
}
