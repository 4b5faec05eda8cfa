// The container file's parser on any text: it refuses, or what it read is
// written back as a text that reads the same.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "container_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    csp::Container c;
    if (csp::parseContainerText(std::string(reinterpret_cast<const char*>(data), size), c) != 0) return 0;
    const std::string text = csp::containerText(c);
    csp::Container again;
    if (csp::parseContainerText(text, again) != 0 || csp::containerText(again) != text) abort();
    return 0;
}
