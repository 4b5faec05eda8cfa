// The report target of the file load in progress. Value and group loads
// report to it; outside a load the reports go nowhere.
#pragma once

#include "settingstore/param.h"

namespace LPARAMS {
namespace Server {

LoadLog& activeLoadLog();

// Makes 'log' the active report target for its lifetime.
class ScopedLoadLog {
public:
    explicit ScopedLoadLog(LoadLog* log);
    ~ScopedLoadLog();
    ScopedLoadLog(const ScopedLoadLog&) = delete;
    ScopedLoadLog& operator=(const ScopedLoadLog&) = delete;

private:
    LoadLog* previous_;
};

}  // namespace Server
}  // namespace LPARAMS
