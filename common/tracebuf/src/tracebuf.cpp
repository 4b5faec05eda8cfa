#include "tracebuf.h"

#include <sstream>
#include <string>

namespace {

std::ostringstream& trace() {
    static std::ostringstream stream;
    return stream;
}

std::string& lastRead() {
    static std::string copy;
    return copy;
}

}  // namespace

extern "C" void AppendCallstackInfo(const char* message, const char* file, int line) {
    std::ostringstream& out = trace();
    // A null text would put the stream in its failed state and lose every
    // later entry; it is written as empty instead.
    out << std::endl;
    out << (message != nullptr ? message : "") << " (file: " << (file != nullptr ? file : "") << ", line: " << line
        << ")";
}

extern "C" const char* GetCallstackInfo(void) {
    lastRead() = trace().str();
    return lastRead().c_str();
}

extern "C" void ClearCallstackInfo(void) {
    trace().str(std::string());
    trace().clear();
}
