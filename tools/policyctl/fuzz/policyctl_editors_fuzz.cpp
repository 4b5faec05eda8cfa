// Random texts through every local-parameter editor's change, the comma
// list reader of the cluster's addresses, and random bytes as the update
// progress reply. The first byte chooses: even, the rest is a text for the
// editors and the list; odd, the rest is a progress reply. A refused text
// must leave its group exactly as it was, so that nothing would be sent.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "cmdlink/stream.h"
#include "consolekit/lparams_client.h"
#include "policyctl/lparam_editors.h"
#include "policyctl/update_cmds.h"

namespace {

using namespace LPARAMS::Client;

// A bit mask over the log levels' rows, since no group of the catalogue has one.
class MaskGroup : public ParamGroup {
public:
    class MaskParam : public EnumParam {
    public:
        using EnumParam::EnumParam;
        int getTypeId() const override { return TYPE_MASK; }
    };
    MaskGroup() : ParamGroup("MASK"), MASK(this, LPARAMS::LCLP("Mask"), LPARAMS::LCLP(""), "MASK", 0, kRows) {}
    static const LPARAMS::Variant kRows[];
    MaskParam MASK;
};
const LPARAMS::Variant MaskGroup::kRows[] = {{1, LPARAMS::LCLP("One"), "ONE"},
                                             {2, LPARAMS::LCLP("Two"), "TWO"},
                                             {6, LPARAMS::LCLP("Six"), "SIX"},
                                             {0, nullptr, nullptr}};

struct Groups {
    LOG log;
    IKE ike;
    UPDATE update;
    HA ha;
    JK jk;
    MaskGroup mask;
    std::vector<ParamGroup*> all() { return {&log, &ike, &update, &ha, &jk, &mask}; }
};

void editors(const std::string& text) {
    static Groups* groups = new Groups;
    ParamsLoader loader;  // no object word: only its editor factory is used
    for (ParamGroup* group : groups->all())
        for (Param* param : group->params()) {
            const std::unique_ptr<ParamEditor> editor = loader.factory(param);
            if (!editor) continue;
            const std::string before = group->payload();
            if (!editor->change(text.c_str())) {
                if (group->payload() != before) __builtin_trap();
                continue;
            }
            editor->show();
            editor->showMasked();
        }
}

void commaList(const std::string& text) {
    const char* cursor = text.c_str();
    std::string item;
    size_t items = 0;
    while (strlist_get_next_(cursor, item)) {
        if (++items > text.size() + 1) __builtin_trap();
        if (item.size() > text.size()) __builtin_trap();
    }
}

void progress(const std::string& reply) {
    try {
        const update_progress::Progress p = update_progress::decode(reply);
        (void)update_progress::describe(p);  // only that it ends
    } catch (const CommandStreamError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The editors' messages would drown the fuzzer's own.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) != 0) {
        progress(rest);
        return 0;
    }
    // A command-line word ends at its first NUL.
    const std::string text = rest.substr(0, rest.find('\0'));
    editors(text);
    commaList(text);
    return 0;
}
