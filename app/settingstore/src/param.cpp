// The shared line forms and the group: sections of the file and the
// positional form of the members in declaration order.
#include <istream>
#include <ostream>
#include <string>

#include "load_report.h"
#include "settingstore/param.h"

namespace LPARAMS {
namespace Server {

namespace {

LoadLog g_silentLog;
LoadLog* g_loadlog = nullptr;

// Sections nest a few levels in a real file; a file that nests deeper is
// refused rather than followed down the stack.
const int kMaxSectionDepth = 16;
thread_local int t_sectionDepth = 0;

struct DepthGuard {
    DepthGuard() { ++t_sectionDepth; }
    ~DepthGuard() { --t_sectionDepth; }
};

// A section the group does not have, read only to be dropped; it bears the
// section's own name so that its lines are reported under it.
class DroppedSection : public ParamGroup {
public:
    explicit DroppedSection(const std::string& sectionName) : ParamGroup(""), text_(sectionName) {
        name = text_.c_str();
    }

private:
    std::string text_;
};

}  // namespace

LoadLog& activeLoadLog() { return g_loadlog != nullptr ? *g_loadlog : g_silentLog; }

ScopedLoadLog::ScopedLoadLog(LoadLog* log) : previous_(g_loadlog) { g_loadlog = log; }
ScopedLoadLog::~ScopedLoadLog() { g_loadlog = previous_; }

Param::Param(ParamGroup* owner, const char* paramName, Wire wire) : name(paramName) {
    if (owner == nullptr) return;
    owner->add(this);
    if (wire == Wire::FileOnly) owner->wireChildren.pop_back();
}

bool Param::save(std::ostream& out, int indent) {
    if (name == nullptr) {
        out.setstate(std::ios::badbit);
        return false;
    }
    out << std::string(static_cast<size_t>(indent) * 4, ' ') << name << '=';
    return true;
}

bool Param::load(std::istream& in) {
    std::string rest = readRestOfLine(in);
    reportTail(true, rest, 0);
    return true;
}

std::string Param::readRestOfLine(std::istream& in) {
    std::string rest;
    std::getline(in, rest);
    // The end of the input ends the line as well; the group load sees it next.
    if (in.fail() && !in.bad()) in.clear(in.rdstate() & ~std::ios::failbit);
    return rest;
}

void Param::reportTail(bool fitted, const std::string& rest, size_t pos) const {
    if (!fitted) {
        activeLoadLog().LOG_MSG_LOAD_SETTINGS_PARAM_VALUE_MALFORMED(name, rest);
        return;
    }
    if (pos < rest.size()) activeLoadLog().LOG_MSG_LOAD_SETTINGS_PARAM_VALUE_IGNORED(name, rest.substr(pos));
}

void ParamGroup::add(Param* member) {
    children.push_back(member);
    wireChildren.push_back(member);
}

Param* ParamGroup::getParam(const std::string& wanted) {
    for (Param* member : children)
        if (wanted == member->name) return member;
    return nullptr;
}

bool ParamGroup::save(std::ostream& out, int indent) {
    Lock guard(*this);
    const std::string pad(static_cast<size_t>(indent) * 4, ' ');
    out << pad << '/' << name << "=\n";
    for (Param* member : children)
        if (!member->save(out, indent + 1)) return false;
    out << pad << "end=\n";
    return true;
}

bool ParamGroup::load(std::istream& in) {
    Lock guard(*this);
    DepthGuard depth;
    LoadLog& log = activeLoadLog();
    if (t_sectionDepth > kMaxSectionDepth) {
        log.LOG_MSG_LOAD_SETTINGS_BAD_SYNTAX(name, name);
        return false;
    }
    const int total = static_cast<int>(children.size());
    int remaining = total;
    clear();
    for (;;) {
        std::string token;
        std::getline(in, token, '=');
        if (token.empty()) {
            if (in.fail()) return false;
            continue;
        }
        size_t at = 0;
        while (at < token.size() && static_cast<unsigned char>(token[at]) <= 0x20) ++at;
        bool section = at < token.size() && token[at] == '/';
        if (section) ++at;
        const std::string key = token.substr(at);

        if (key == "end") {
            in.get();  // the line end after "end="
            if (remaining > 0) log.LOG_MSG_LOAD_SETTINGS_MISSING_PARAMETERS(remaining, total, name);
            return true;
        }
        Param* member = getParam(key);
        if (member == nullptr) {
            if (section) {
                log.LOG_MSG_LOAD_SETTINGS_UNKNOWN_PARAMETER(key, name);
                DroppedSection dropped(key);
                // A dropped section that never closes leaves nothing to read after it.
                if (!dropped.load(in)) return false;
            } else {
                readRestOfLine(in);
                log.LOG_MSG_LOAD_SETTINGS_UNKNOWN_PARAMETER(key, name);
            }
            continue;
        }
        if (!member->load(in)) {
            log.LOG_MSG_LOAD_SETTINGS_BAD_SYNTAX(key, name);
            return false;
        }
        --remaining;
    }
}

bool ParamGroup::write(CommandStreamOut& out) {
    Lock guard(*this);
    for (Param* member : wireChildren)
        if (!member->write(out)) return false;
    return true;
}

bool ParamGroup::read(CommandStreamIn& in) {
    Lock guard(*this);
    for (Param* member : wireChildren)
        if (!member->read(in)) return false;
    return true;
}

bool ParamGroup::acceptWireValues() {
    Lock guard(*this);
    for (Param* member : wireChildren)
        if (!acceptWireValue(*member)) return false;
    return true;
}

}  // namespace Server
}  // namespace LPARAMS
