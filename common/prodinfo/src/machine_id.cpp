#include "machine_id.h"

#include <fstream>

namespace prodinfo {

const std::vector<MachineIdSource>& machineIdSources() {
    static const std::vector<MachineIdSource> sources = {
        {"/sys/class/dmi/id/product_uuid", "UUID:"},
        {"/sys/class/dmi/id/product_serial", "SN:"},
        {"/var/lib/dbus/machine-id", "MID:"},
    };
    return sources;
}

std::string machineIdFrom(const std::vector<MachineIdSource>& sources) {
    for (const MachineIdSource& source : sources) {
        std::ifstream file(source.path);
        std::string line;
        if (file && std::getline(file, line) && !line.empty()) return source.tag + line;
    }
    return "";
}

}  // namespace prodinfo
