// The update commands (-update status, check, install) over the console
// library's update-service controller (module 111) and the update progress
// and its XML form (module 11), all on the "Common" session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

int32_t config_update_status(const char** args);
int32_t config_update_check(const char** args);
int32_t config_update_install(const char** args);

namespace update_progress {

// The reply to 11/6: the state, and what the downloading and error states
// carry. Sizes travel as two 32-bit words, the low one first.
struct Progress {
    uint32_t state = 0;
    uint64_t downloaded = 0;
    uint64_t total = 0;
    std::string integrity;
    std::vector<std::string> errors;
};

enum State : uint32_t {
    STATE_DOWNLOADING = 2,
    STATE_INSTALLING = 3,
    STATE_ERROR = 4,
    STATE_DOWNLOADED = 6,
    STATE_INSTALLED = 7,
    STATE_COMPLETED = 8,
};

// Throws CommandStreamError for a reply too short for its state's fields.
Progress decode(const std::string& reply);
// The lines -update status info prints for it.
std::string describe(const Progress& progress);

}  // namespace update_progress
