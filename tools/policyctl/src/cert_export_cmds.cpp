// -export cert <id> <file>: the daemon encodes the certificate (DER,
// Base-64, PKCS #7 or PKCS #12 with the private key) and the tool writes the
// bytes to the file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "consolekit/certs_controller.h"
#include "consolekit/cliconv.h"
#include "policyctl/cert_export_cmds.h"
#include "policyctl/cert_id.h"
#include "policyctl/front.h"
#include "policyctl/messages.h"
#include "policyctl/pin_prompt.h"
#include "policyctl/result_text.h"
#include "prodinfo/replace_file.h"
#include "secret_wipe.h"

namespace {

class VpnCertsSilentController : public VpnCertsController {};

// ExportCertificate's results.
enum : uint32_t { ExportedWithKey = 0, Exported = 1 };

const uint32_t kNoFormat = ~0u;

struct FormatWord {
    const char* word;
    uint32_t format;
};
const FormatWord kFormatWords[] = {
    {"der", CM::ExportDER},
    {"base64", CM::ExportPEM},
    {"pkcs7", CM::ExportPKCS7},
    {"pkcs12", CM::ExportPKCS12},
};

struct Request {
    uint32_t format = kNoFormat;
    bool key = false, path = false, havePassword = false;
    secret::String password;
};

int32_t readOptions(const char** args, Request& r) {
    for (const char** word = args; *word != nullptr && (*word)[0] != '-'; ++word) {
        bool format = false;
        for (const FormatWord& f : kFormatWords) {
            if (strcasecmp(*word, f.word) == 0) {
                r.format = f.format;
                format = true;
            }
        }
        if (format) continue;
        if (strcasecmp(*word, "key") == 0) {
            r.key = true;
        } else if (strcasecmp(*word, "path") == 0) {
            r.path = true;
        } else if (strcasecmp(*word, "password") == 0) {
            if (word[1] == nullptr || word[1][0] == '-') {
                cli_printf("%s", LCL__Password_is_not_specified);
                return HANDLER_SYNTAX;
            }
            r.password.assign(*++word);
            r.havePassword = true;
        } else {
            cli_printf(LCL__Unknown_option_s, *word);
            return HANDLER_SYNTAX;
        }
    }
    // Without a format word the key decides: only PKCS #12 carries one.
    if (r.format == kNoFormat) r.format = r.key ? CM::ExportPKCS12 : CM::ExportDER;
    const char* clash = nullptr;
    if (r.key && r.format != CM::ExportPKCS12) {
        clash = LCL__Option_key_is_compatible_only;
    } else if (r.path && (r.format == CM::ExportDER || r.format == CM::ExportPEM)) {
        clash = LCL__Option_path_is_compatible_only;
    } else if (r.havePassword && r.format != CM::ExportPKCS12) {
        clash = LCL__Option_password_is_compatible;
    }
    if (clash == nullptr) return HANDLER_OK;
    cli_printf("%s", clash);
    return HANDLER_SYNTAX;
}

// Replaces the file's content with data. A private key goes to a new file of
// mode 0600 renamed over the target, so that nobody who opened the old file
// (it may have been readable by all) reads the key through it; devices and
// FIFOs (/dev/stdout, a pipe) are written through and keep their mode.
bool writeExport(const std::string& path, const std::string& data, bool privateKey) {
    struct stat st;
    const bool special = stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    if (privateKey && !special) return prodinfo::replaceFile(path, data, 0600) == 0;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    return close(fd) == 0 && ok;
}

const ResultText kExportFailures[] = {
    {2, &LCL__Certificate_was_not_found},
    {4, &LCL__Export_error_Unsupported_file},
    {5, &LCL__Export_error_Private_key_isn_t},
    {6, &LCL__Export_error_Failed_to_login_on},
};

}  // namespace

int32_t config_export_cert(const char** args) {
    if (args[0] == nullptr || args[0][0] == '-') {
        cli_printf("%s", LCL__Certificate_id_is_not_specified);
        return HANDLER_SYNTAX;
    }
    int kind = 0, index = 0;
    if (!parse_cert_id(args[0], &kind, &index)) return HANDLER_SYNTAX;
    if (kind == CERT_PRESHARED || kind == CERT_CRL) {
        cli_printf("%s", kind == CERT_PRESHARED ? LCL__Cannot_export_pre_shared_key : LCL__Cannot_export_CRL);
        return HANDLER_EXECUTION;
    }
    const char* file = args[1];
    if (file == nullptr || file[0] == '-') {
        cli_printf("%s", LCL__Certificate_file_is_not);
        return HANDLER_SYNTAX;
    }
    Request r;
    const int32_t read = readOptions(args + 2, r);
    if (read != HANDLER_OK) return read;

    VpnCertsSilentController ctl;
    std::vector<CertInfo> certs;
    std::vector<PKCS11::TokenInfo> tokens;
    if (!ctl.EnumCertificates(static_cast<uint32_t>(kind), certs, tokens) ||
        static_cast<size_t>(index) >= certs.size()) {
        cli_printf("%s", LCL__Bad_certificate_id_second_value);
        return HANDLER_SYNTAX;
    }
    std::string data;
    const secret::WipeOnExit wipeData(data);  // a PKCS #12 export carries the key
    uint32_t result;
    {
        const PinPromptScope prompt;
        result = ctl.ExportCertificate(tokens[index], certs[index], r.format, r.password.c_str(), r.path, r.key, data);
    }
    if (result == ExportedWithKey || result == Exported) {
        std::string path;
        convert_argv_to_utf8(file, path);
        fflush(stdout);  // the tool's own lines before the data when the file is standard output
        if (!writeExport(path, data, result == ExportedWithKey)) {
            cli_printf(LCL__Cannot_write_file_s, file);
            return HANDLER_EXECUTION;
        }
        cli_printf(
            "%s", result == ExportedWithKey ? LCL__Certificate_was_successfully : LCL__Certificate_was_successfully__0);
        return HANDLER_OK;
    }
    cli_printf("%s", result_text(kExportFailures, result, LCL__Certificate_export_error));
    return HANDLER_EXECUTION;
}
