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
            case SET_GROUP:
                return _BridgeServerSide_AuthSession(session, kModuleId, command) && setGroup(in);
            case GET_GROUP:
                return _BridgeServerSide_AuthSession(session, kModuleId, command) && getGroup(in, out);
            case WRITE_FILE:
                return _BridgeServerSide_AuthSession(session, kModuleId, command) && writeFile();
            default:
                return false;
        }
    }

    Server_t tree;

private:
    ParamGroup* findGroup(const std::string& requested) {
        for (Param* member : tree.children)
            if (requested == member->name) return static_cast<ParamGroup*>(member);
        return nullptr;
    }

    // The request is decoded into a blank copy of the group and checked as a
    // file load would check it; only a request that passes replaces the
    // group's positional values, so a short or corrupt payload changes
    // nothing and the apply callbacks are always paired.
    bool setGroup(const std::string& in) {
        try {
            CommandStreamIn request(in);
            std::string requested;
            request >> requested;
            basekit::ObjectLevelLockable::Lock io(ioLock());
            ParamGroup* group = findGroup(requested);
            if (group == nullptr) return false;
            std::unique_ptr<ParamGroup> incoming = group->newBlank();
            if (!incoming || !incoming->read(request) || request.remaining() != 0 || !incoming->acceptWireValues())
                return false;
            std::string checked;
            CommandStreamOut copy(checked);
            incoming->write(copy);

            for (ParamGroup::ApplyCallback callback : group->applyCallbacks) callback(true);
            CommandStreamIn values(checked);
            group->read(values);
            for (ParamGroup::ApplyCallback callback : group->applyCallbacks) callback(false);
            return true;
        } catch (const char*) {
            return false;  // the payload ended early
        }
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
        } catch (const char*) {
            return false;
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

}  // namespace Server

Server::Server_t& server = Server::g_serverFactory.tree;

}  // namespace LPARAMS
