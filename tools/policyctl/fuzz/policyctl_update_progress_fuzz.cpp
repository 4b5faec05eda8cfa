// Random bytes as the update progress reply: decoding either gives a record,
// whose lines are then made, or a stream error; nothing else may happen.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "cmdlink/stream.h"
#include "policyctl/update_cmds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string reply(reinterpret_cast<const char*>(data), size);
    try {
        const update_progress::Progress progress = update_progress::decode(reply);
        const std::string lines = update_progress::describe(progress);
        if (progress.state == update_progress::STATE_DOWNLOADING && lines.empty()) __builtin_trap();
    } catch (const CommandStreamError&) {
    }
    return 0;
}
