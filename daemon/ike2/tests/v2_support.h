// Helpers of the IKEv2 tests: the Python reference (/usr/bin/python3) and
// tshark decoding datagrams written to a capture file.
#pragma once

#include <string>
#include <vector>

#include "std_provider_case.h"
#include "ike_fakes.h"
#include "ike2/ike2_crypto.h"

namespace ikt {

// A case over the real provider with the standard user plug-in, the
// engine's log on at level 3 and the host bindings reset. Key sets the case
// keeps must be released before TearDown stops the provider.
struct ProviderCase : StdProviderCase {
    void SetUp() override {
        StdProviderCase::SetUp();
        host().reset();
        level_ = ikeLogger->level;
        ikeLogger->level = 3;
    }
    void TearDown() override {
        ikeLogger->level = level_;
        StdProviderCase::TearDown();
    }
    int level_ = 0;
};

// Both ends of one IKE SA keyed with the proposal's integrity and cipher
// words (DH group 14, PRF HMAC-SHA2-256, fresh nonces): the initiator's SPI
// 0x1111..., the responder's 0x2222....
void keyIke2Ends(IkeSa& init, Ike2Crypto& initKeys, IkeSa& resp, Ike2Crypto& respKeys, uint32_t integrity,
                 uint32_t cipher);

extern const char* const kPython;

// A Python script's standard output, trailing white space removed.
std::string python(const std::string& script, const std::vector<std::string>& args);
std::string upper(std::string s);
// A payload of these body bytes behind a generic header (next payload 0, flags 0).
Bytes withHeader(const Bytes& body);

// A decryption table row of tshark's IKEv2 dissector.
struct TsharkIke2Keys {
    std::string spiI, spiR, skEi, skEr, encAlg, skAi, skAr, integAlg;
};

// tshark's fields of each datagram (UDP 500 -> 500 from 127.0.0.1 to
// 127.0.0.2), tab-separated columns, occurrences joined by ",".
std::vector<std::vector<std::string>> tsharkFields(const std::string& dir, const std::vector<Bytes>& grams,
                                                   const std::vector<std::string>& fields,
                                                   const std::vector<TsharkIke2Keys>& keys = {});

}  // namespace ikt
