// Records of the daemon's crypto plug-in listener (module 7) as the stand-in
// daemon answers them, written byte by byte at the registry's record offsets
// by a writer of their own, so that cryptoadm's decoder is checked against
// the layout. Host byte order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace kt {
namespace rec {

inline void putU32(std::string& out, size_t at, uint32_t value) { memcpy(&out[at], &value, 4); }

inline void putText(std::string& out, size_t at, size_t room, const std::string& text) {
    memcpy(&out[at], text.data(), text.size() < room ? text.size() : room);
}

inline std::string u32(uint32_t value) {
    std::string out(4, '\0');
    putU32(out, 0, value);
    return out;
}

// The plug-in record, 1156 bytes.
struct CpPlugin {
    static constexpr size_t kSize = 1156;
    std::string name;
    uint32_t versionMajor = 1, versionMinor = 0;
    std::string date = "20130201";  // year, month, day digits, no terminator
    std::string company;
    uint32_t flags = 0;
    uint32_t algs = 0, activeAlgs = 0;
    std::string service;
    std::string path;

    std::string bytes() const {
        std::string out(kSize, '\0');
        putText(out, 0, 255, name);
        putU32(out, 256, versionMajor);
        putU32(out, 260, versionMinor);
        putText(out, 264, 8, date);
        putText(out, 272, 255, company);
        putU32(out, 528, flags);
        putU32(out, 532, algs);
        putU32(out, 536, activeAlgs);
        putText(out, 548, 63, service);
        putText(out, 612, 515, path);
        putU32(out, 1128, 0xFFFFFFFFu);  // no device open
        return out;
    }
};

// The algorithm record: the 124-byte descriptor (13 numeric words, a
// reserved one, the name in 64 bytes, the flags), then six 64-bit slots.
struct CpAlg {
    static constexpr size_t kDescriptorSize = 124;
    static constexpr size_t kRecordSize = 172;
    uint32_t words[13] = {};  // Id, Type, Mode, ModeSize, KeylenMin ... Noncelen
    std::string name;
    uint32_t flags = 0;

    std::string descriptor() const {
        std::string out(kDescriptorSize, '\0');
        for (size_t i = 0; i < 13; ++i) putU32(out, 4 * i, words[i]);
        putText(out, 56, 63, name);
        putU32(out, 120, flags);
        return out;
    }
    std::string record() const { return descriptor() + std::string(kRecordSize - kDescriptorSize, '\0'); }
};

// Replies of commands 4 and 5: the status, and the record when it is 1.
inline std::string cpPluginReply(const CpPlugin& plugin) { return u32(1) + plugin.bytes(); }
inline std::string cpAlgReply(const CpAlg& alg) { return u32(1) + alg.record(); }

}  // namespace rec
}  // namespace kt
