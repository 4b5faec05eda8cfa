// The library's I/O lock: it serialises the file load, the save, the change
// test and the bridge's group get and set, and is taken before any group or
// parameter lock.
#pragma once

#include "basekit/locks.h"

namespace LPARAMS {
namespace Server {

basekit::ObjectLevelLockable& ioLock();

}  // namespace Server
}  // namespace LPARAMS
