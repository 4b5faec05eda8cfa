// The CSP stand-in's test bed: what an administrator or a person at the
// machine does to the CSP's world, for the tests of the stand-in and of the
// code above it (the PKCS#11 module, the token manager, the certificate
// manager). It works on the directory tree that libcapi10.so reads (see
// platform/csp/README.md); it links no part of the engine, so a test process
// that loads libcapi10.so keeps one engine.
#pragma once

#include <string>

namespace csptestbed {

// The stand-in's root directory (with a final "/"), as the library sees it.
std::string Root();
// Removes every reader, medium, container and csp.ini under the root.
void Reset();
// Replaces csp.ini (see platform/csp/README.md for its keys).
void WriteSettings(const std::string& text);

// A reader of removable media: its kind follows its name (FLASH..., FAT12...;
// any other name is a smart-card reader). False when it cannot be made.
bool AddReader(const std::string& reader);
void RemoveReader(const std::string& reader);
// Inserts a medium with that serial (hex digits, at most 16). A medium with
// the same serial that was removed earlier comes back with its containers.
bool InsertMedium(const std::string& reader, const std::string& serial);
// Takes the medium out; its containers go with it.
void RemoveMedium(const std::string& reader);

}  // namespace csptestbed
