// Records of the daemon's bridge listeners as the stand-in daemon answers
// them, written field by field in wire order by a writer of their own (not
// the daemon's records), so that a console's decoder is checked against the
// layout rather than against the code it shares with the daemon. Host byte
// order, texts as a 32-bit length and the bytes, lists as a 32-bit count and
// the elements. Later records join as their consoles need them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmdlink/stream.h"

namespace kt {
namespace rec {

// Module 6: one token (PKCS11::TokenInfo).
struct Token {
    uint32_t handle = 0;
    std::string label, model, manufacturer, serial, hardwareVersion, firmwareVersion;
    bool userLoggedIn = false, cryptoki220 = false, loginRequired = false, writeProtected = false, extFlag4 = false,
         pinSaved = false;

    void write(CommandStreamOut& out) const {
        out << handle << label << model << manufacturer << serial << hardwareVersion << firmwareVersion << userLoggedIn
            << cryptoki220 << loginRequired << writeProtected << extFlag4 << pinSaved;
    }
};

// Module 5: the twelve fields a required policy and the active one share.
struct PolicyBase {
    int32_t kind = 0;  // 0 default driver policy, 1 management server, 2 file, 3 management protocol
    std::string path;
    std::string servers;
    int32_t logLevel = 3;
    int32_t auth = 0;      // 0 certificate, 1 preshared key
    int32_t authMode = 0;  // 0 main mode, 1 aggressive mode
    int32_t idType = 4;    // 0 key id, 1 IP, 2 DNS, 3 e-mail, 4 DN, 5 key id in hex
    std::string idData;
    std::string certSubject;
    std::string pskName;
    int32_t timeout = 10;
    int32_t driverMode = 2;  // 0 drop all, 1 drop all except DHCP, 2 pass all

    void write(CommandStreamOut& out) const {
        out << kind << path << servers << logLevel << auth << authMode << idType << idData << certSubject << pskName
            << timeout << driverMode;
    }
};

// Module 5: the active policy's status after its twelve shared fields.
struct PolicyInfo : PolicyBase {
    int32_t activated = 0;
    bool fromDb = false, connected = false, credentials = true, inProgress = false;
    std::string title, digest, lastError;
    std::string pmpCertSubject;
    uint32_t pmpCertKeyAlg = 0;
    std::string pmpCertIssuer, pmpCertSerial, unused;
    int32_t certStatus = 0;
    std::string certDate;

    void write(CommandStreamOut& out) const {
        PolicyBase::write(out);
        out << activated << fromDb << connected << credentials << inProgress << title << digest << lastError
            << pmpCertSubject << pmpCertKeyAlg << pmpCertIssuer << pmpCertSerial << unused << certStatus << certDate;
    }
};

// Module 5 commands 3 and 4: the policy settings.
struct PolicySettings {
    int32_t source = 0;  // 0 default driver policy, 1 file, 2 management protocol, 3 management server
    int32_t driverMode = 2;
    std::string path, servers;
    int32_t logLevel = 3, auth = 0, authMode = 0, idType = 4;
    std::string idData, certSubject, pskName;
    int32_t timeout = 10;
    int32_t driverLogLevel = 0;

    void write(CommandStreamOut& out) const {
        out << source << driverMode << path << servers << logLevel << auth << authMode << idType << idData
            << certSubject << pskName << timeout << driverLogLevel;
    }
};

// Module 4: the 12-byte id of a filter.
struct FilterId {
    uint32_t first = 0, second = 0;
    bool dynamic = false;

    void write(CommandStreamOut& out) const {
        out << first << second << uint8_t(dynamic ? 1 : 0) << uint8_t(0) << uint8_t(0) << uint8_t(0);
    }
};

// The bytes of one record, or of a list (count, then the records).
template <class R>
std::string bytes(const R& record) {
    std::string out;
    CommandStreamOut stream(out);
    record.write(stream);
    return out;
}

template <class R>
std::string list(const std::vector<R>& records) {
    std::string out;
    CommandStreamOut stream(out);
    stream << static_cast<uint32_t>(records.size());
    for (const R& record : records) record.write(stream);
    return out;
}

// One 32-bit answer: module 21's login (1, 0, 2, 3), module 19's node mode (0, 1, 2).
inline std::string word(uint32_t value) {
    std::string out;
    CommandStreamOut(out) << value;
    return out;
}

}  // namespace rec
}  // namespace kt
