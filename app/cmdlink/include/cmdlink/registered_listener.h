// A daemon listener that removes its module from the bridge only when it was
// the one that registered it, so a refused duplicate never takes the
// registered listener's module away. A derived listener whose members a
// command uses calls Unregister first in its own destructor.
#pragma once

#include "cmdlink/server.h"

class RegisteredListener : public CommandListener {
public:
    using CommandListener::CommandListener;
    ~RegisteredListener() override { Unregister(); }

    // False when another listener holds the module id.
    bool Register() {
        try {
            AddCommandListener(this);
        } catch (...) {
            return false;
        }
        registered_ = true;
        return true;
    }
    // Once it returns no command of the module is running.
    void Unregister() {
        if (registered_) DelCommandListener(this);
        registered_ = false;
    }

private:
    bool registered_ = false;
};
