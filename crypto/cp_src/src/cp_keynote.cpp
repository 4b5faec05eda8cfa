// The key bytes of packet-module instances, for the test key file (compiled
// only with KORMINE_KEYFILE).
#include "cp/cp_keynote.h"

#include <map>
#include <mutex>
#include <string>

#include "secret_wipe.h"

namespace {

std::mutex g_lock;
std::map<const void*, std::string>& notes() {
    static auto* kept = new std::map<const void*, std::string>;  // outlives every instance closed at exit
    return *kept;
}

void wipe(std::string& bytes) {
    if (!bytes.empty()) secret::wipe(&bytes[0], bytes.size());
}

}  // namespace

void cp_keynote_add(const void* instance, const void* key, uint32_t length) {
    std::lock_guard<std::mutex> hold(g_lock);
    std::string& kept = notes()[instance];
    wipe(kept);
    kept.assign(static_cast<const char*>(key), length);
}

void cp_keynote_drop(const void* instance) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = notes().find(instance);
    if (it == notes().end()) return;
    wipe(it->second);
    notes().erase(it);
}

bool cp_keynote_get(const void* instance, std::string& key) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = notes().find(instance);
    if (it == notes().end()) return false;
    key = it->second;
    return true;
}
