// Waits until the module has reported every filter the filter database is
// unloading (the previous policy's), woken by the database's own signal.
#pragma once

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "filtdb/filtdb_internal.h"

namespace bench {

inline void waitFiltersUnloaded() {
    for (;;) {
        {
            std::shared_lock<std::shared_mutex> r(g_filtdb_lock);
            if (g_filtdb.unloading_list.items.empty()) return;
        }
        std::unique_lock<std::mutex> m(g_filtdb_cvar_mutex);
        ++g_filtdb.swap_waiters;
        g_filtdb_cvar.wait_for(m, std::chrono::milliseconds(100));
        --g_filtdb.swap_waiters;
    }
}

}  // namespace bench
