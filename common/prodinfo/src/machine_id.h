// The machine identifier: the first identification file that yields a line.
#pragma once

#include <string>
#include <vector>

namespace prodinfo {

struct MachineIdSource {
    std::string path;  // file whose first line identifies the machine
    std::string tag;   // prefix of the identifier, e.g. "UUID:"
};

// The sources the library consults, in order of preference.
const std::vector<MachineIdSource>& machineIdSources();

// tag + first line of the first source that is readable and not empty; "".
std::string machineIdFrom(const std::vector<MachineIdSource>& sources);

}  // namespace prodinfo
