// The stand-in daemon's records of the local parameters service (module 13):
// each group's values in wire order, written field by field with their own
// writer, so that the console's catalogue is checked against the layout.
// The policy records of module 5 and the node mode of 19/3 are in
// kt/fake_records.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "kt/fake_records.h"

namespace kt {
namespace rec {

// The group has no text, so its payload has a fixed size: nine 32-bit values and two single bools
// before the four closing ones, which is 38 bytes without padding. Changing a member's type shifts
// every value after it.
struct LogGroup {
    int32_t logLevel = 1, logLevelKernel = 1;
    bool fileLog = true;
    uint32_t maxLogSize = 104857600, backupDepth = 10;
    bool syslog = false;
    int32_t encodingFrom = 6, encodingTo = 6;
    uint32_t facility = 0;
    int32_t language = 0;
    bool wall = true, verbose = false, verboseKernel = false, singleLine = false;

    void write(CommandStreamOut& out) const {
        out << logLevel << logLevelKernel << fileLog << maxLogSize << backupDepth << syslog << encodingFrom
            << encodingTo << facility << language << wall << verbose << verboseKernel << singleLine;
    }
};

struct AdminGroup {
    uint32_t sessionExpTime = 10;
    bool loginOnSaveTokenPassword = true;
    std::string adminGroup = "admin";

    // With the defaults this gives 14 bytes: 4 for the time, 1 for the bool, then a length of 5
    // and the five letters of "admin".
    void write(CommandStreamOut& out) const { out << sessionExpTime << loginOnSaveTokenPassword << adminGroup; }
};

struct JkGroup {
    int32_t protocol = 2;
    std::string httpUri = "http://127.0.0.1:3118/distributor/";
    uint32_t httpTimeout = 60, maxRequestsQueue = 128;
    int32_t logLevel = 1;

    void write(CommandStreamOut& out) const {
        // httpUri is the only part of varying length, so httpTimeout starts at byte 8 plus the
        // length of the URI.
        out << protocol << httpUri << httpTimeout << maxRequestsQueue << logLevel;
    }
};

struct HaGroup {
    std::string onActivateLsp;
    int32_t mode = 0;
    std::string key;
    std::string group = "234.56.78.90";
    uint32_t port = 35476;
    int32_t filterLogLevel = 1;
    std::vector<std::string> addrs;

    void write(CommandStreamOut& out) const {
        // The cast keeps the count at 32 bits, where size_t may be wider. An empty addrs still
        // sends its zero count.
        out << onActivateLsp << mode << key << group << port << filterLogLevel << static_cast<uint32_t>(addrs.size());
        for (const std::string& a : addrs) out << a;
    }
};

// Not interchangeable with PolicySettings: no driver mode follows source here, timeout is
// unsigned, and the log level and id type start at 1 and 0 instead of 3 and 4.
struct PolicyGroup {
    int32_t source = 0;
    std::string file, servers;
    int32_t logLevel = 1, auth = 0, authMode = 0, idType = 0;
    std::string idData, certSubject, pskName;
    uint32_t timeout = 10;
    int32_t ddpLogLevel = 0;

    void write(CommandStreamOut& out) const {
        out << source << file << servers << logLevel << auth << authMode << idType << idData << certSubject << pskName
            << timeout << ddpLogLevel;
    }
};

struct UpdateGroup {
    uint32_t checkInterval = 1800;
    std::string path, availableVersion, downloadedVersion, version, schedule;
    int32_t setting = 13;
    std::string url;
    int32_t mode = 4;
    std::string availableName, downloadPath, updateUri;
    bool verify = true;

    void write(CommandStreamOut& out) const {
        // setting and mode sit between texts; moved by one place, a reader would take their four
        // bytes for a text length.
        out << checkInterval << path << availableVersion << downloadedVersion << version << schedule << setting << url
            << mode << availableName << downloadPath << updateUri << verify;
    }
};

struct IkeGroup {
    int32_t ike1 = 2, ike2 = 2;
    // The ports are 16 bits wide and take two bytes each on the wire, unlike the 32-bit numbers
    // around them.
    uint16_t ikePort = 500, nattPort = 4500;
    uint32_t exchangeTimeout = 60, shortExchangeTimeout = 5, maxHalfOpen = 2048, wndInitiator = 64, wndResponder = 64;
    int32_t serversPolicy = 1, nattPolicy = 1, errNtfPolicy = 100;
    bool ike1Fragm = true;
    // Four bytes, although ike1Fragm just before it is a one-byte bool: ike1Fragm is at byte 44,
    // this at 45 to 48.
    int32_t ike2Fragm = 1;
    bool ikeJitter = true, ipsecJitter = true;
    std::string qcdSecrets;
    uint32_t nataInterval = 20, provTraffic = 2048, delayedDelete = 5;
    int32_t antiReplay = 64, tfcPadding = 0;
    bool saveSa = false, persistentSa = false, mostUnused = true, autoRoute = false, rri = false;
    uint32_t rriTable = 111;
    int32_t crl = 0;

    void write(CommandStreamOut& out) const {
        out << ike1 << ike2 << ikePort << nattPort << exchangeTimeout << shortExchangeTimeout << maxHalfOpen
            << wndInitiator << wndResponder << serversPolicy << nattPolicy << errNtfPolicy << ike1Fragm << ike2Fragm
            << ikeJitter << ipsecJitter << qcdSecrets << nataInterval << provTraffic << delayedDelete << antiReplay
            << tfcPadding << saveSa << persistentSa << mostUnused << autoRoute << rri << rriTable << crl;
    }
};

// A 13/0 payload as the daemon reads it: the group's name, then its values.
template <class G>
std::string groupWrite(const std::string& name, const G& group) {
    std::string out;
    CommandStreamOut stream(out);
    // Nothing ties the name to G, so the caller must pair them. No size follows the name either:
    // the reader has to pick the layout from it.
    stream << name;
    group.write(stream);
    return out;
}

}  // namespace rec
}  // namespace kt
