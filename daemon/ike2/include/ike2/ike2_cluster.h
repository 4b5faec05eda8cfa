// The IKEv2 part of an IKE SA's cluster record (after the version-
// independent fields): preferred DH group, reauthentication time, the
// peer's QCD token, the key set's lengths and keys, and both message-id
// windows. Section 1 carries all 22 fields, section 0x81 (message-id
// update) the last six.
#pragma once

#include <stdint.h>

#include "ike/ike_storage.h"
#include "journal/log_ids.h"

class IkeSa;
class Ike2Crypto;
class Ike2Exchanges;
struct Ike2KeyCopy;

constexpr unsigned short IKE2_SYNC_WHOLE = 1;
constexpr unsigned short IKE2_SYNC_MID = 0x81;

// What the record carries of an IKEv2 SA.
struct Ike2ClusterFields {
    uint32_t* preferredDh;
    uint32_t* reauthTime;
    Ike2KeyCopy* qcdToken;  // the peer's token (bytes and attribute word)
    Ike2Crypto* keys;
    Ike2Exchanges* initiator;
    Ike2Exchanges* responder;
};

// Writes the section's fields (other sections: nothing); true.
bool ike2ExportFields(unsigned short section, IkeSaStorageExport& out, const Ike2ClusterFields& f);
// Reads them: an absent field is logged (106) and skipped, and 107 follows
// at the end; a malformed field or a key the provider cannot open fails
// (105). Message-id margins are taken only when none of them moves back.
[[nodiscard]] bool ike2ImportFields(unsigned short section, IkeSaStorageImport& in, Ike2ClusterFields& f, IkeSa* sa);
