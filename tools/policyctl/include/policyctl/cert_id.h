// The certificate id "A/B" of the certificate commands: A the kind (0 to 5),
// B the position in the daemon's list of that kind at the time of the command.
#pragma once

enum certType : int {
    CERT_PERSONAL = 0,
    CERT_TRUSTED = 1,
    CERT_INTERMEDIATE = 2,
    CERT_OTHER = 3,
    CERT_CRL = 4,
    CERT_PRESHARED = 5,
};

// Reads an id into kind and index; false after printing why it is bad.
bool parse_cert_id(const char* text, int* kind, int* index);
