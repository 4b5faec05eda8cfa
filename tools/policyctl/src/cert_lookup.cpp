// The certificate store as the policy commands see it. The console's
// certificate controller is not part of this version: every list is
// reported as not had, so the certificate forms of the policy settings fail
// with their own messages.
#include "policyctl/cert_lookup.h"

bool personal_cert_subjects(std::vector<std::string>& out) {
    out.clear();
    return false;
}

bool preshared_key_names(std::vector<std::string>& out) {
    out.clear();
    return false;
}

bool personal_cert_alt_names(int, std::string& out) {
    out.clear();
    return false;
}
