// The reader of the token manager's cfg files (pkcs11_providers.cfg,
// tokens.cfg) on arbitrary text, read as the two loaders read it: a file
// either reads or ends in the reader's ParseError.
#include <stddef.h>
#include <stdint.h>

#include <cstring>
#include <string>

#include "cfg_reader.h"

namespace {

const StrToIntMap kNames[] = {{"ONE", 1}, {"TWO", 2}, {nullptr, 0}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CfgReader reader(CfgReader::FromText{}, std::string(reinterpret_cast<const char*>(data), size));
    try {
        for (;;) {
            const CfgLine line = reader.ReadLine(CfgReader::optional);
            if (line.name == nullptr) break;
            std::string value;
            if (strcmp(line.name, "[PROVIDER]") == 0) {
                reader.ReadStringParam("name", value, CfgReader::required);
                reader.ReadStringParam("path", value, CfgReader::required);
            } else if (strcmp(line.name, "[TOKEN]") == 0) {
                for (const char* name : {"name", "manufacturer", "model", "serial", "PIN"})
                    reader.ReadStringParam(name, value, CfgReader::required);
            } else if (strcmp(line.name, "[NUMBERS]") == 0) {
                reader.ReadUint32Param("n", CfgReader::optional, 0, kNames);
                reader.ReadUint32Param("m", CfgReader::required, 0, nullptr);
            }
        }
    } catch (const CfgReader::ParseError&) {
    }
    return 0;
}
