// Recording fakes of the receivers later parts provide (the SA database,
// the filter database, the interfaces manager's names), under their own
// names, in the kernel link's receiver table from static start-up.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

namespace kt45 {

struct Recorded {
    std::string name;
    std::vector<uint64_t> args;
    std::vector<uint8_t> bytes;  // lists, selector blocks or payloads, as received
};

std::vector<Recorded> recorded();
std::vector<std::string> recordedNames();
size_t recordedCount();
void clearRecorded();
// What filtwcb_dynamic_filter_created answers.
extern std::atomic<bool> accept_dynamic_filter;
// Run inside filtwcb_static_filter_destroyed before it records (a test may block the listener there).
extern void (*on_static_filter_destroyed)();

}  // namespace kt45
