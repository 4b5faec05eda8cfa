// The bridge form of the token manager's provider and token records, field
// by field in their declared order (strings with a 32-bit length, flags as
// one byte each, only the byte 1 reading as set).
#pragma once

#include "cmdlink/stream.h"
#include "tokenhub_records.h"

namespace PKCS11 {

inline CommandStreamOut& operator<<(CommandStreamOut& out, const ProviderInfo& p) {
    return out << p.path << p.name << p.cryptokiVersion << p.libraryVersion << p.manufacturerID << p.libraryDescription
               << p.loaded << p.alreadyInitialized;
}
inline CommandStreamIn& operator>>(CommandStreamIn& in, ProviderInfo& p) {
    return in >> p.path >> p.name >> p.cryptokiVersion >> p.libraryVersion >> p.manufacturerID >>
           p.libraryDescription >> p.loaded >> p.alreadyInitialized;
}

inline CommandStreamOut& operator<<(CommandStreamOut& out, const TokenInfo& t) {
    return out << t.tokenId << t.label << t.model << t.manufacturerID << t.serialNumber << t.hardwareVersion
               << t.firmwareVersion << t.userLoggedIn << t.trustCapable << t.loginRequired << t.writeProtected
               << t.vendorExtFlag << t.pinSaved;
}
inline CommandStreamIn& operator>>(CommandStreamIn& in, TokenInfo& t) {
    return in >> t.tokenId >> t.label >> t.model >> t.manufacturerID >> t.serialNumber >> t.hardwareVersion >>
           t.firmwareVersion >> t.userLoggedIn >> t.trustCapable >> t.loginRequired >> t.writeProtected >>
           t.vendorExtFlag >> t.pinSaved;
}

// "label / serial": how every event names a token.
inline std::string token_text(const TokenInfo& t) { return t.label + " / " + t.serialNumber; }
// "name (path)": how every event names a provider.
inline std::string provider_text(const ProviderInfo& p) { return p.name + " (" + p.path + ")"; }

}  // namespace PKCS11
