// The certificate id of the certificate and policy commands.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include "consolekit/cliconv.h"
#include "policyctl/cert_id.h"
#include "policyctl/messages.h"

namespace {

// A decimal int at *text (blanks and a sign allowed, as scanf reads it);
// moves text past it. False when there is none or it does not fit.
bool readInt(const char*& text, int& value) {
    char* end = nullptr;
    errno = 0;
    const long read = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || read < INT_MIN || read > INT_MAX) return false;
    value = static_cast<int>(read);
    text = end;
    return true;
}

}  // namespace

bool parse_cert_id(const char* text, int* kind, int* index) {
    int a = 0, b = 0;
    const char* at = text;
    // Two integers around "/"; what follows them is not looked at.
    if (at == nullptr || !readInt(at, a) || *at++ != '/' || !readInt(at, b)) {
        cli_printf("%s", LCL__Bad_certificate_id_Use_format_A);
        return false;
    }
    if (a < CERT_PERSONAL || a > CERT_PRESHARED) {
        cli_printf("%s", LCL__Bad_certificate_id_first_value);
        return false;
    }
    if (b < 0) {
        cli_printf("%s", LCL__Bad_certificate_id_second_value);
        return false;
    }
    *kind = a;
    *index = b;
    return true;
}
