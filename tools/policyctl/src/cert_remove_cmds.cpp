// -remove cert <kind/index>: deletes a certificate, CRL or preshared key on
// its token. The daemon's acceptance alone does not count: the item is gone
// only when a second listing of its kind is shorter.
#include <cstdint>
#include <vector>

#include "consolekit/certs_controller.h"
#include "consolekit/cliconv.h"
#include "policyctl/cert_id.h"
#include "policyctl/cert_remove_cmds.h"
#include "policyctl/front.h"
#include "policyctl/messages.h"
#include "policyctl/pin_prompt.h"

namespace {

class VpnCertsSilentController : public VpnCertsController {};

// The number of items of the kind, or -1 when the daemon gave no list. When
// index is in range, the item's deletion is asked for through *deleted.
int countAndDelete(VpnCertsController& ctl, int kind, int index, bool* deleted) {
    std::vector<PKCS11::TokenInfo> tokens;
    size_t count = 0;
    if (kind == CERT_CRL) {
        std::vector<CRLInfo> crls;
        if (!ctl.EnumCRLs(crls, tokens)) return -1;
        count = crls.size();
        if (deleted != nullptr && static_cast<size_t>(index) < count)
            *deleted = ctl.DeleteCRL(tokens[index], crls[index]);
    } else if (kind == CERT_PRESHARED) {
        std::vector<CM::PresharedKeyInfo> keys;
        if (!ctl.EnumPresharedKeys(keys, tokens)) return -1;
        count = keys.size();
        if (deleted != nullptr && static_cast<size_t>(index) < count)
            *deleted = ctl.DeletePresharedKey(tokens[index], keys[index]);
    } else {
        std::vector<CertInfo> certs;
        if (!ctl.EnumCertificates(static_cast<uint32_t>(kind), certs, tokens)) return -1;
        count = certs.size();
        if (deleted != nullptr && static_cast<size_t>(index) < count)
            *deleted = ctl.DeleteCertificate(tokens[index], certs[index]);
    }
    return static_cast<int>(count);
}

}  // namespace

int32_t config_remove_cert(const char** args) {
    if (args[0] == nullptr || args[0][0] == '-') {
        cli_printf("%s", LCL__Certificate_id_is_not_specified);
        return HANDLER_SYNTAX;
    }
    int kind = 0, index = 0;
    if (!parse_cert_id(args[0], &kind, &index)) return HANDLER_SYNTAX;
    VpnCertsSilentController ctl;
    // The daemon may ask for the token's PIN while it deletes the item.
    PinPromptScope prompt;
    bool accepted = false;
    const int before = countAndDelete(ctl, kind, index, &accepted);
    if (index < 0 || index >= before) {
        cli_printf("%s", LCL__Bad_certificate_id_second_value);
        return HANDLER_SYNTAX;
    }
    // Without a second list the deletion cannot be confirmed.
    const int after = accepted ? countAndDelete(ctl, kind, index, nullptr) : -1;
    const bool done = after >= 0 && after < before;
    const char* doneText = LCL__Certificate_was_deleted;
    const char* failedText = LCL__Cannot_delete_certificate;
    if (kind == CERT_CRL) {
        doneText = LCL__CRL_was_deleted;
        failedText = LCL__Cannot_delete_CRL;
    } else if (kind == CERT_PRESHARED) {
        doneText = LCL__Pre_shared_key_was_deleted;
        failedText = LCL__Cannot_delete_pre_shared_key;
    }
    cli_printf("%s", done ? doneText : failedText);
    return done ? HANDLER_OK : HANDLER_EXECUTION;
}
