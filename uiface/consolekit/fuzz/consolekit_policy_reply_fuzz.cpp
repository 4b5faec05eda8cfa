// Arbitrary replies to the console's policy and local parameter decoders. The
// first byte picks the decoder: the policy status (5/2), the settings (5/3),
// the node mode (19/3) or one of the eight groups' reads (13/1); the rest is
// the reply, in a buffer of exactly its size. Each decode gives a record or
// CommandStreamError; a failed one must leave the records and the group's
// snapshot as they were, a whole one must leave a snapshot that is the
// group's name and values.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "consolekit/lparams_client.h"
#include "consolekit/lsp_controller.h"

namespace {

using namespace LPARAMS::Client;

const std::function<std::unique_ptr<ParamGroup>()> kGroups[] = {
    [] { return std::unique_ptr<ParamGroup>(new LOG); },    [] { return std::unique_ptr<ParamGroup>(new ADMIN); },
    [] { return std::unique_ptr<ParamGroup>(new JK); },     [] { return std::unique_ptr<ParamGroup>(new INTERFACE); },
    [] { return std::unique_ptr<ParamGroup>(new HA); },     [] { return std::unique_ptr<ParamGroup>(new POLICY); },
    [] { return std::unique_ptr<ParamGroup>(new UPDATE); }, [] { return std::unique_ptr<ParamGroup>(new IKE); },
};
const size_t kGroupCount = sizeof kGroups / sizeof kGroups[0];

void check(bool condition) {
    if (!condition) abort();
}

void decodeStatus(CommandStreamIn& in) {
    LSPrequest_t request;
    LSPinfo_t info;
    request.path = "unchanged";
    info.title = "unchanged";
    try {
        readPolicyStatus(in, request, info);
    } catch (const CommandStreamError&) {
        check(request.path == "unchanged" && info.title == "unchanged" && request.type == 0 && info.cred_present);
        return;
    }
    // The status texts over whatever arrived.
    std::string line, summary;
    LSPController::composeStatusLine(info, request, line);
    LSPController::composeSummary(info, request, LSPController::nodeModeLine(info.cert_status), summary);
}

void decodeSettings(CommandStreamIn& in) {
    LSPcmd::LSPsettings_t settings;
    settings.path = "unchanged";
    try {
        readPolicySettings(in, settings);
    } catch (const CommandStreamError&) {
        check(settings.path == "unchanged" && settings.ddp == 2);
    }
}

void decodeNodeMode(CommandStreamIn& in) {
    try {
        (void)LSPController::nodeModeLine(readNodeMode(in));
    } catch (const CommandStreamError&) {
    }
}

void decodeGroup(size_t which, CommandStreamIn& in) {
    std::unique_ptr<ParamGroup> group = kGroups[which]();
    const std::string before = group->snapshot();
    try {
        group->load(in);
    } catch (const CommandStreamError&) {
        check(group->snapshot() == before);
        return;
    }
    check(group->snapshot() == group->payload());
    std::string values;
    CommandStreamOut out(values);
    group->save(out);
    std::string name;
    CommandStreamOut(name) << group->name();
    check(group->snapshot() == name + values);
    for (const Constraint* c : group->warnings()) (void)c->condition();
    for (const Constraint* c : group->errors()) (void)c->condition();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned selector = data[0];
    std::vector<uint8_t> reply(data + 1, data + size);
    CommandStreamIn in(reply.data(), static_cast<uint32_t>(reply.size()));
    switch (selector % (3 + kGroupCount)) {
        case 0: decodeStatus(in); break;
        case 1: decodeSettings(in); break;
        case 2: decodeNodeMode(in); break;
        default: decodeGroup(selector % (3 + kGroupCount) - 3, in); break;
    }
    return 0;
}
