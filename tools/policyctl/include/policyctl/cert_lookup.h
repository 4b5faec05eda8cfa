// What the policy commands need of the daemon's certificate store: the
// personal certificates' subjects, the preshared keys' names and the
// subject alternative names of one certificate, each in the daemon's order.
#pragma once

#include <string>
#include <vector>

// False when the daemon's list could not be had (out is then empty).
bool personal_cert_subjects(std::vector<std::string>& out);
bool preshared_key_names(std::vector<std::string>& out);
// The subject alternative names of the personal certificate at index, as
// the certificate details show them; false when they could not be had.
bool personal_cert_alt_names(int index, std::string& out);
