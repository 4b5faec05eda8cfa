// Lets SIGINT and SIGTERM end the application's event loop: the handler only records
// the request through a pipe; the GUI thread reads it and calls QCoreApplication::quit.
// A signal that comes while no application object exists is ignored. Constructing
// more than one installs the handler once.
#pragma once

class ECtrlC {
public:
    ECtrlC();
};
