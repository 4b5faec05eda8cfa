// The daemon's replies to cryptoadm on arbitrary bytes: the information,
// enable and removal decoders never read past the reply, and every length
// that does not fit its command is a failure.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "cryptoadm/payloads.h"

namespace {

constexpr size_t kStatus = cryptoadm::kStatusSize;

// A decoder that said Ok must have had exactly the size its command needs.
void check(bool holds) {
    if (!holds) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly the reply's bytes on the heap: a read past them is the sanitizer's.
    const std::string reply(reinterpret_cast<const char*>(data), size);
    using cryptoadm::ReplyKind;

    cryptoadm::PluginRecord plugin;
    const cryptoadm::Decoded p = cryptoadm::decodePluginInfoReply(reply, plugin);
    if (p.kind == ReplyKind::Ok) check(size == kStatus + cryptoadm::kPlgcfgSize && plugin.name.size() <= 256);
    if (size < kStatus) check(p.kind == ReplyKind::BadAnswer);

    cryptoadm::AlgRecord alg;
    const cryptoadm::Decoded a = cryptoadm::decodeAlgInfoReply(reply, alg);
    if (a.kind == ReplyKind::Ok) check(size == kStatus + cryptoadm::kAlgcfgSize && alg.info.Name[63] == '\0');

    CP_ALG_INFO info{};
    const cryptoadm::Decoded e = cryptoadm::decodeAlgReply(reply, info);
    check((e.kind == ReplyKind::BadAnswer) == (size != kStatus + cryptoadm::kAlgDescriptorSize));

    uint32_t inUse = 0;
    const cryptoadm::Decoded r = cryptoadm::decodeRemoveReply(reply, inUse);
    check((r.kind == ReplyKind::BadAnswer) == (size != 2 * kStatus));

    const cryptoadm::Decoded s = cryptoadm::decodeStatusReply(reply);
    check((s.kind == ReplyKind::BadAnswer) == (size != kStatus));
    return 0;
}
