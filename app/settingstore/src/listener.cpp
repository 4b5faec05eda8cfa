// Bridge module 13: tools get and set whole groups of the tree and ask for
// the file to be written. The listener owns the tree and registers itself
// when the library is loaded.
#include <memory>
#include <string>

#include "cmdlink/server.h"
#include "cmdlink/stream.h"
#include "io_lock.h"
#include "settingstore/server.h"

namespace LPARAMS {
namespace Server {

namespace {

const ModuleIdType kModuleId = 13;
const char kRequester[] = "LPARAMS_MODULE";

enum Command { SET_GROUP = 0, GET_GROUP = 1, WRITE_FILE = 2 };

}  // namespace

class Factory : public CommandListener {
public:
    Factory() : CommandListener(kModuleId) {
        ioLock();  // built before the tree, released after it
        AddCommandListener(this);
    }
    ~Factory() override { DelCommandListener(this); }

    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override {
        switch (command) {
            case SET_GROUP: return _BridgeServerSide_AuthSession(session, kModuleId, command) && setGroup(in);
            case GET_GROUP: return _BridgeServerSide_AuthSession(session, kModuleId, command) && getGroup(in, out);
            case WRITE_FILE: return _BridgeServerSide_AuthSession(session, kModuleId, command) && writeFile();
            default: return false;
        }
    }

    Server_t tree;

private:
    ParamGroup* findGroup(const std::string& requested) { return tree.findGroup(requested); }

    // Only a request that decodes and checks whole replaces the group's
    // positional values, so a short or corrupt payload changes nothing and
    // the apply callbacks are always paired.
    bool setGroup(const std::string& in) {
        basekit::ObjectLevelLockable::Lock io(ioLock());
        std::string checked;
        ParamGroup* group = tree.decodeGroupChange(in, checked);
        if (group == nullptr) return false;
        for (ParamGroup::ApplyCallback callback : group->applyCallbacks) callback(true);
        CommandStreamIn values(checked);
        group->read(values);
        for (ParamGroup::ApplyCallback callback : group->applyCallbacks) callback(false);
        return true;
    }

    bool getGroup(const std::string& in, std::string& out) {
        try {
            CommandStreamIn request(in);
            std::string requested;
            request >> requested;
            basekit::ObjectLevelLockable::Lock io(ioLock());
            ParamGroup* group = findGroup(requested);
            if (group == nullptr) return false;
            CommandStreamOut reply(out);
            return group->write(reply);
        } catch (const CommandStreamError&) {
            return false;  // the payload ended early
        }
    }

    bool writeFile() {
        if (tree.saveHook != nullptr) return tree.saveHook(kRequester) != 0;
        std::string dropped;
        return tree.save(&dropped);
    }
};

namespace {
Factory g_serverFactory;
}

ParamGroup* Server_t::findGroup(const std::string& name) {
    for (Param* member : children)
        if (name == member->name) return static_cast<ParamGroup*>(member);
    return nullptr;
}

ParamGroup* Server_t::decodeGroupChange(const std::string& request, std::string& checked) {
    try {
        CommandStreamIn in(request);
        std::string name;
        in >> name;
        basekit::ObjectLevelLockable::Lock io(ioLock());
        ParamGroup* group = findGroup(name);
        if (group == nullptr) return nullptr;
        // Decoded into a blank copy and checked as a file load would check it.
        std::unique_ptr<ParamGroup> incoming = group->newBlank();
        if (!incoming || !incoming->read(in) || in.remaining() != 0 || !incoming->acceptWireValues()) return nullptr;
        checked.clear();
        CommandStreamOut copy(checked);
        incoming->write(copy);
        return group;
    } catch (const CommandStreamError&) {
        return nullptr;  // the payload ended early or would decode too large
    }
}

}  // namespace Server

Server::Server_t& server = Server::g_serverFactory.tree;

}  // namespace LPARAMS
