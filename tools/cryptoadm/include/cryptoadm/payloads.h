// The crypto plug-in listener's payloads (bridge module 7) as cryptoadm sends
// and reads them: requests built field by field, replies decoded at their
// offsets with every length checked. Integers are in host order, names as a
// 32-bit length and the bytes unless said otherwise.
#pragma once

#include <cstdint>
#include <string>

#include "cp/cp_conf.h"

namespace cryptoadm {

// The listener's commands.
enum CpCommand : long {
    kEnableAlg = 0,
    kDisableAlg = 1,
    kEnablePlugin = 2,
    kDisablePlugin = 3,
    kPluginInfo = 4,
    kAlgInfo = 5,
    kInstallPlugin = 6,
    kRemovePlugin = 7,
};

constexpr uint32_t kCpModule = 7;

// Record sizes on the bridge.
constexpr size_t kPlgcfgSize = 1156;
constexpr size_t kAlgcfgSize = 172;
constexpr size_t kAlgDescriptorSize = 124;
constexpr size_t kStatusSize = 4;

// What the tool reads of a plug-in record.
struct PluginRecord {
    std::string name;
    int32_t versionMajor = 0;
    int32_t versionMinor = 0;
    std::string company;
    uint32_t flags = 0;
    int32_t algs = 0;
    int32_t activeAlgs = 0;
    std::string path;
};

// An algorithm: its descriptor, sent back as it is to enable or disable it.
struct AlgRecord {
    CP_ALG_INFO info{};
};

// How a reply decoded: Ok with status 1; Failed with the registry's status;
// BadAnswer when its length does not fit the command.
enum class ReplyKind { Ok, Failed, BadAnswer };

struct Decoded {
    ReplyKind kind = ReplyKind::BadAnswer;
    uint32_t status = 0;  // the status the reply carries (Ok and Failed)
};

// The descriptor's 124 bytes and back, word by word.
void encodeAlgDescriptor(const CP_ALG_INFO& info, uint8_t* out);
void decodeAlgDescriptor(const uint8_t* in, CP_ALG_INFO& info);
// A plug-in record out of its 1156 bytes (texts end at their terminator or their field).
PluginRecord decodePlugin(const uint8_t* in);
// The registry's own records into the tool's (direct access).
PluginRecord pluginFromRegistry(const PLGCFG& plugin);

// Requests.
std::string requestAlg(const std::string& plugin, const CP_ALG_INFO& info);        // 0, 1
std::string requestPluginName(const std::string& plugin);                          // 2, 3: the bytes alone
std::string requestPluginInfo(uint32_t position);                                  // 4
std::string requestAlgInfo(uint32_t plugin, uint32_t position);                    // 5
std::string requestInstall(const std::string& config, const std::string& binary);  // 6
std::string requestRemove(const std::string& plugin);                              // 7

// Replies. A status other than 1 is Failed whatever follows it; status 1
// needs exactly the record behind it.
Decoded decodeStatusReply(const std::string& reply);  // 2, 3, 6: exactly the status
Decoded decodePluginInfoReply(const std::string& reply, PluginRecord& out);
Decoded decodeAlgInfoReply(const std::string& reply, AlgRecord& out);
// 0, 1: exactly 128 bytes, whatever the status; the descriptor comes back into info.
Decoded decodeAlgReply(const std::string& reply, CP_ALG_INFO& info);
// 7: exactly 8 bytes: the status and the count of algorithms still in use.
Decoded decodeRemoveReply(const std::string& reply, uint32_t& inUse);

}  // namespace cryptoadm
