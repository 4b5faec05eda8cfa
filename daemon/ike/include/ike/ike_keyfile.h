// Test builds with KORMINE_KEYFILE only: each IKE SA's keys, appended to
// the log directory's "ike_sa" as one line per key derivation, and for the
// algorithms tshark knows to "ikev2_decryption_table" in the form of its
// IKEv2 decryption table, so that a test's captures can be opened and its
// signatures checked by programs of its own. Callers guard their use with
// the same macro: other builds hold no code that notes or writes keys.
#pragma once

#ifdef KORMINE_KEYFILE

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "ike/ike_crypto.h"

namespace ike_keyfile {

// One derivation's keys, in the order they are noted; wiped when it goes.
class Note {
public:
    // version 1 or 2; the initiator's and the responder's SPI (cookie) in
    // wire order; the engine ids of the chosen algorithms.
    Note(unsigned version, const uint8_t spiI[8], const uint8_t spiR[8], uint32_t cipher, uint32_t integrity,
         uint32_t prf);
    ~Note();
    Note(const Note&) = delete;
    Note& operator=(const Note&) = delete;

    // The first `length` bytes of key material or the value of a key, as
    // the provider exports it: the bytes themselves, or the provider's own
    // wrapped form (a plug-in whose keys never leave it in the clear, such
    // as the GOST one's blob under its cluster key), which the line marks
    // "blob:". A failed export notes "-": the line then says so, nothing
    // else changes.
    void add(const char* name, IkeCryptoHandle key, uint32_t length);
    // Lengths the line carries beside the keys (the IKEv2 IV and ICV).
    void setLengths(unsigned iv, unsigned icv);

    // Appends the line (and the tshark row when it has one); a file that
    // cannot be written loses the line only.
    void write() const;

    // The "ike_sa" line and the tshark row ("" for algorithms tshark does
    // not know or a key not noted in the clear).
    std::string line() const;
    std::string tsharkRow() const;

private:
    const std::string* find(const char* name) const;

    unsigned version_;
    std::string spiI_, spiR_;  // hex
    uint32_t cipher_, integrity_, prf_;
    unsigned iv_ = 0, icv_ = 0;
    std::vector<std::pair<std::string, std::string>> keys_;  // name, the value's text
};

// Appends text to the log directory's file (created 0600) under one lock
// for every key file, then wipes text; a file that cannot be written loses
// the text only.
void append(const char* file, std::string& text);

}  // namespace ike_keyfile

#endif
