// The generic model of the local parameters tree: the abstract parameter, the
// group, the value-name tables and the report interface of a file load.
// Every I/O operation returns true for success.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "basekit/locks.h"
#include "cmdlink/stream.h"

namespace LPARAMS {
namespace Server {

// One entry of a value-name table; a table ends with an entry whose name is null.
struct Variant {
    int value;
    const char* name;
};

// Whether a member takes part in its group's positional (bridge) form.
enum class Wire { Yes, FileOnly };

// Problems found while a file is loaded. Every operation does nothing by
// default; the host turns them into event-log messages.
class LoadLog {
public:
    virtual ~LoadLog() {}
    virtual void LOG_MSG_LOAD_SETTINGS_UNKNOWN_PARAMETER(const std::string& /*name*/, const std::string& /*group*/) {}
    virtual void LOG_MSG_LOAD_SETTINGS_BAD_SYNTAX(const std::string& /*name*/, const std::string& /*group*/) {}
    virtual void LOG_MSG_LOAD_SETTINGS_MISSING_PARAMETERS(int /*missing*/, int /*total*/,
                                                          const std::string& /*group*/) {}
    virtual void LOG_MSG_LOAD_SETTINGS_MISSING_ROOT(const std::string& /*found*/, const std::string& /*root*/) {}
    virtual void LOG_MSG_LOAD_SETTINGS_ERROR(const std::string& /*path*/) {}
    virtual void LOG_MSG_LOAD_SETTINGS_PARAM_VALUE_MALFORMED(const std::string& /*name*/, const std::string& /*text*/) {
    }
    virtual void LOG_MSG_LOAD_SETTINGS_PARAM_VALUE_IGNORED(const std::string& /*name*/, const std::string& /*text*/) {}
};

class ParamGroup;

// Callers lock a parameter through its own recursive mutex.
class Param : public basekit::ObjectLevelLockable {
public:
    // The name is a static text, not owned. With an owner, the parameter adds
    // itself to it (and, file only, leaves its positional list again).
    Param(ParamGroup* owner, const char* name, Wire wire = Wire::Yes);
    virtual ~Param() {}
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

    virtual int getTypeId() const = 0;
    // The shared line prefix: indent, name and "=".
    virtual bool save(std::ostream& out, int indent);
    // Reads the value part of the line (the stream stands after "="), line
    // feed included. Here: the bare line tail, reporting any text as ignored.
    // Value text that does not fit is reported, never fails: always true.
    virtual bool load(std::istream& in);
    virtual bool write(CommandStreamOut& out) = 0;
    virtual bool read(CommandStreamIn& in) = 0;

    const char* name;

protected:
    // For value classes: the rest of the line after "=", line feed consumed.
    static std::string readRestOfLine(std::istream& in);
    // The shared line tail: reports the whole rest as malformed when the
    // value did not fit, else the text after the value (from 'pos') as ignored.
    void reportTail(bool fitted, const std::string& rest, size_t pos) const;
};

class ParamGroup : public Param {
public:
    typedef void (*ApplyCallback)(bool before);

    ParamGroup(ParamGroup* owner, const char* name, Wire wire = Wire::Yes) : Param(owner, name, wire) {}
    explicit ParamGroup(const char* name) : Param(nullptr, name) {}

    int getTypeId() const override { return 7; }
    bool save(std::ostream& out, int indent) override;
    bool load(std::istream& in) override;
    bool write(CommandStreamOut& out) override;
    bool read(CommandStreamIn& in) override;

    // Called at the start of every file load of the group.
    virtual void clear() {}
    // The first member of 'children' with exactly this name, or null.
    virtual Param* getParam(const std::string& name);
    // A fresh instance of the same class with default values, or null for a
    // plain group; a remote change is decoded into it before it is applied.
    virtual std::unique_ptr<ParamGroup> newBlank() const { return nullptr; }
    // Brings every positional member to a value a file load could have
    // produced: numbers are clamped into their range as a load clamps them;
    // false when a value is outside its table or a text spans two lines.
    virtual bool acceptWireValues();

    void add(Param* member);

    std::list<Param*> children;      // file order
    std::list<Param*> wireChildren;  // positional order, without file-only members
    std::vector<ApplyCallback> applyCallbacks;
};

// Clamps or checks one positional value the way a file load treats it.
bool acceptWireValue(Param& param);

}  // namespace Server
}  // namespace LPARAMS
