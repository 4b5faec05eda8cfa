// Module 7 payloads, field by field at the record offsets.
#include "cryptoadm/payloads.h"

#include <string.h>

namespace cryptoadm {
namespace {

// Offsets in the plug-in record.
constexpr size_t kNameAt = 0, kNameRoom = 256;
// The constants list just the fields that are read: bytes 264 to 271, between the minor version
// and the company, and bytes 540 to 611, before the path, are skipped.
constexpr size_t kVersionMajorAt = 256, kVersionMinorAt = 260;
constexpr size_t kCompanyAt = 272, kCompanyRoom = 256;
constexpr size_t kFlagsAt = 528, kAlgsAt = 532, kActiveAlgsAt = 536;
constexpr size_t kPathAt = 612, kPathRoom = 516;
// Offsets in the descriptor: 13 numeric words, a reserved one, the name, the flags.
constexpr size_t kDescNameAt = 56, kDescNameRoom = 64, kDescFlagsAt = 120;
// An answer to an algorithm change is a status word and a whole descriptor, which decodeAlgReply
// expects whether the change worked or not.
constexpr size_t kReplyAlgSize = kStatusSize + kAlgDescriptorSize;
constexpr size_t kRemoveReplySize = 8;

// Fields sit at arbitrary offsets in a string's buffer, so the word is copied with memcpy instead
// of read through a cast pointer. The byte order is the host's, the same as in store32.
uint32_t load32(const uint8_t* at) {
    uint32_t value;
    memcpy(&value, at, sizeof value);
    return value;
}

void store32(uint8_t* at, uint32_t value) { memcpy(at, &value, sizeof value); }

void append32(std::string& out, uint32_t value) {
    uint8_t bytes[4];
    store32(bytes, value);
    out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The length goes first as a 32-bit word and no terminator follows: "std" becomes the word 3 and
// three bytes, and an empty text is the word 0 alone.
void appendText(std::string& out, const std::string& text) {
    append32(out, static_cast<uint32_t>(text.size()));
    out += text;
}

// A text field: up to its terminator, never past its room.
std::string text(const uint8_t* at, size_t room) {
    const char* begin = reinterpret_cast<const char*>(at);
    // strnlen stops at the room, so a field filled to its last byte without a terminator still
    // gives a string of exactly that many bytes.
    return std::string(begin, strnlen(begin, room));
}

const uint8_t* bytes(const std::string& reply) { return reinterpret_cast<const uint8_t*>(reply.data()); }

// The status word of a reply that has one; status 1 is Ok.
Decoded statusOf(const std::string& reply) {
    Decoded d;
    // A reply too short to hold a status leaves the default Decoded, which callers see as a bad
    // answer.
    if (reply.size() < kStatusSize) return d;
    d.status = load32(bytes(reply));
    d.kind = d.status == CP_OK ? ReplyKind::Ok : ReplyKind::Failed;
    return d;
}

// A status, followed by exactly one record when the status is 1.
Decoded statusWithRecord(const std::string& reply, size_t recordSize) {
    Decoded d = statusOf(reply);
    // Only a status of 1 promises a record. A reply of status 12 alone stays Failed with its
    // status kept, while status 1 followed by three bytes turns into BadAnswer.
    if (d.kind == ReplyKind::Ok && reply.size() != kStatusSize + recordSize) d.kind = ReplyKind::BadAnswer;
    return d;
}

// A reply of exactly this size, whatever its status says.
Decoded exactly(const std::string& reply, size_t size) {
    // The length is checked before the status is looked at, so any result other than BadAnswer
    // means all the bytes are there. decodeAlgReply and decodeRemoveReply count on that when they
    // read past the status of a failed reply.
    if (reply.size() != size) return Decoded{};
    return statusOf(reply);
}

}  // namespace

void encodeAlgDescriptor(const CP_ALG_INFO& info, uint8_t* out) {
    // The order here is the wire order and has to match the list in decodeAlgDescriptor entry for
    // entry. Fourteen words of 4 bytes fill offsets 0 to 55, so the name follows directly at 56.
    const uint32_t words[] = {info.Id,        info.Type,   info.Mode,        info.ModeSize,    info.KeylenMin,
                              info.KeylenMax, info.Keylen, info.BlocklenMin, info.BlocklenMax, info.Blocklen,
                              info.Outlen,    info.Milen,  info.Noncelen,    info.PacketLimit};
    for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i) store32(out + 4 * i, words[i]);
    // All 64 bytes of the name field travel, including whatever stands after the terminator.
    memcpy(out + kDescNameAt, info.Name, kDescNameRoom);
    store32(out + kDescFlagsAt, info.Flags);
}

void decodeAlgDescriptor(const uint8_t* in, CP_ALG_INFO& info) {
    uint32_t* words[] = {&info.Id,        &info.Type,   &info.Mode,        &info.ModeSize,    &info.KeylenMin,
                         &info.KeylenMax, &info.Keylen, &info.BlocklenMin, &info.BlocklenMax, &info.Blocklen,
                         &info.Outlen,    &info.Milen,  &info.Noncelen,    &info.PacketLimit};
    for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i) *words[i] = load32(in + 4 * i);
    memcpy(info.Name, in + kDescNameAt, kDescNameRoom);
    // The last byte is overwritten with a terminator, so a name that used all 64 bytes loses its
    // final character but can be handled as a C string.
    info.Name[kDescNameRoom - 1] = '\0';
    info.Flags = load32(in + kDescFlagsAt);
}

// The caller must have checked that a whole record is behind the pointer; decodePluginInfoReply
// does so through statusWithRecord before it calls this.
PluginRecord decodePlugin(const uint8_t* in) {
    PluginRecord p;
    p.name = text(in + kNameAt, kNameRoom);
    p.versionMajor = static_cast<int32_t>(load32(in + kVersionMajorAt));
    p.versionMinor = static_cast<int32_t>(load32(in + kVersionMinorAt));
    p.company = text(in + kCompanyAt, kCompanyRoom);
    p.flags = load32(in + kFlagsAt);
    p.algs = static_cast<int32_t>(load32(in + kAlgsAt));
    p.activeAlgs = static_cast<int32_t>(load32(in + kActiveAlgsAt));
    p.path = text(in + kPathAt, kPathRoom);
    return p;
}

// Builds from the registry's own structure the same PluginRecord that decodePlugin builds from
// bytes, so code that uses the record need not know which access supplied it. A field added to one
// of the two belongs in the other as well.
PluginRecord pluginFromRegistry(const PLGCFG& plugin) {
    PluginRecord p;
    p.name = std::string(plugin.desc.Name, strnlen(plugin.desc.Name, sizeof plugin.desc.Name));
    p.versionMajor = static_cast<int32_t>(plugin.desc.VersionMajor);
    p.versionMinor = static_cast<int32_t>(plugin.desc.VersionMinor);
    p.company = std::string(plugin.desc.CompanyName, strnlen(plugin.desc.CompanyName, sizeof plugin.desc.CompanyName));
    p.flags = plugin.desc.Flags;
    p.algs = static_cast<int32_t>(plugin.desc.Algs);
    p.activeAlgs = static_cast<int32_t>(plugin.ActiveAlgs);
    p.path = std::string(plugin.Path, strnlen(plugin.Path, sizeof plugin.Path));
    return p;
}

std::string requestAlg(const std::string& plugin, const CP_ALG_INFO& info) {
    std::string out;
    appendText(out, plugin);
    uint8_t descriptor[kAlgDescriptorSize];
    // The descriptor follows the name with no length of its own, because its size is fixed.
    encodeAlgDescriptor(info, descriptor);
    out.append(reinterpret_cast<const char*>(descriptor), sizeof descriptor);
    return out;
}

// The name is the entire payload, without the length word that requestRemove puts in front of it.
// The two forms are not interchangeable.
std::string requestPluginName(const std::string& plugin) { return plugin; }

std::string requestPluginInfo(uint32_t position) {
    std::string out;
    append32(out, position);
    return out;
}

// Both numbers are zero-based positions: the plug-in's place in the plug-in list, then the
// algorithm's place within that plug-in.
std::string requestAlgInfo(uint32_t plugin, uint32_t position) {
    std::string out;
    append32(out, plugin);
    append32(out, position);
    return out;
}

std::string requestInstall(const std::string& config, const std::string& binary) {
    std::string out;
    appendText(out, config);
    // An empty binary path is still sent, as a zero length word, so the payload has two texts in
    // every case.
    appendText(out, binary);
    return out;
}

std::string requestRemove(const std::string& plugin) {
    std::string out;
    appendText(out, plugin);
    return out;
}

Decoded decodeStatusReply(const std::string& reply) { return exactly(reply, kStatusSize); }

Decoded decodePluginInfoReply(const std::string& reply, PluginRecord& out) {
    const Decoded d = statusWithRecord(reply, kPlgcfgSize);
    // The record is written only on success; after a failure or a bad answer the caller's old
    // contents remain.
    if (d.kind == ReplyKind::Ok) out = decodePlugin(bytes(reply) + kStatusSize);
    return d;
}

Decoded decodeAlgInfoReply(const std::string& reply, AlgRecord& out) {
    const Decoded d = statusWithRecord(reply, kAlgcfgSize);
    if (d.kind == ReplyKind::Ok) decodeAlgDescriptor(bytes(reply) + kStatusSize, out.info);
    return d;
}

Decoded decodeAlgReply(const std::string& reply, CP_ALG_INFO& info) {
    const Decoded d = exactly(reply, kReplyAlgSize);
    // A failed change also carries a descriptor, so info is replaced on Failed too and only a
    // reply of the wrong length leaves it alone.
    if (d.kind != ReplyKind::BadAnswer) decodeAlgDescriptor(bytes(reply) + kStatusSize, info);
    return d;
}

Decoded decodeRemoveReply(const std::string& reply, uint32_t& inUse) {
    const Decoded d = exactly(reply, kRemoveReplySize);
    // The count matters most when the removal failed: status 29 with a count of 3 tells the user
    // how many algorithms are still used.
    if (d.kind != ReplyKind::BadAnswer) inUse = load32(bytes(reply) + kStatusSize);
    return d;
}

}  // namespace cryptoadm
