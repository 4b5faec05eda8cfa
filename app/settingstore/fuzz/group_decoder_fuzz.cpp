// The group decoder of bridge module 13 on arbitrary requests: a request is
// refused or decodes to a checked form, and applying that form to the tree
// leaves exactly that form in the group.
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "cmdlink/stream.h"
#include "settingstore/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    std::string checked;
    LPARAMS::Server::ParamGroup* group = LPARAMS::server.decodeGroupChange(request, checked);
    if (group == nullptr) return 0;
    CommandStreamIn values(checked);
    if (!group->read(values) || values.remaining() != 0) abort();
    std::string after;
    CommandStreamOut out(after);
    group->write(out);
    if (after != checked) abort();
    return 0;
}
