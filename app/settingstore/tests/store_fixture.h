// Helpers of the local parameters tests: a load report that records, the
// settings file of the test's product root, and a group's lines as text.
#pragma once

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "kt/support.h"
#include "settings_tree_guard.h"
#include "load_report.h"
#include "prodinfo.h"
#include "settingstore/server.h"

namespace store_test {

using namespace LPARAMS::Server;

// Every report as one text: kind, then its arguments joined by "|".
class RecordingLog : public LoadLog {
public:
    void LOG_MSG_LOAD_SETTINGS_UNKNOWN_PARAMETER(const std::string& n, const std::string& g) override {
        add("UNKNOWN " + n + "|" + g);
    }
    void LOG_MSG_LOAD_SETTINGS_BAD_SYNTAX(const std::string& n, const std::string& g) override {
        add("BAD_SYNTAX " + n + "|" + g);
    }
    void LOG_MSG_LOAD_SETTINGS_MISSING_PARAMETERS(int missing, int total, const std::string& g) override {
        add("MISSING " + std::to_string(missing) + "|" + std::to_string(total) + "|" + g);
    }
    void LOG_MSG_LOAD_SETTINGS_MISSING_ROOT(const std::string& found, const std::string& root) override {
        add("MISSING_ROOT " + found + "|" + root);
    }
    void LOG_MSG_LOAD_SETTINGS_ERROR(const std::string& path) override { add("ERROR " + path); }
    void LOG_MSG_LOAD_SETTINGS_PARAM_VALUE_MALFORMED(const std::string& n, const std::string& t) override {
        add("MALFORMED " + n + "|" + t);
    }
    void LOG_MSG_LOAD_SETTINGS_PARAM_VALUE_IGNORED(const std::string& n, const std::string& t) override {
        add("IGNORED " + n + "|" + t);
    }

    // The reports without the missing-member counts.
    std::vector<std::string> withoutMissing() const {
        std::vector<std::string> kept;
        for (const std::string& r : reports)
            if (r.compare(0, 8, "MISSING ") != 0) kept.push_back(r);
        return kept;
    }

    std::vector<std::string> reports;

private:
    void add(const std::string& r) { reports.push_back(r); }
};

inline std::string golden() { return kt::readFile(std::string(SETTINGSTORE_TEST_DATA) + "/localsettings.ini"); }

inline const std::string& settingsPath() { return Server_t::settingsFile(); }

inline void makeVarDir() {
    std::string root = kt::testRoot();
    mkdir((root + "/var").c_str(), 0755);
    mkdir(systemVarDir(), 0755);
}

inline void writeSettings(const std::string& text) {
    makeVarDir();
    kt::writeFile(settingsPath(), text);
}

// The golden file with one line replaced (the first that starts with 'from').
inline std::string goldenWith(const std::string& from, const std::string& to) {
    std::string text = golden();
    size_t at = text.find(from);
    if (at == std::string::npos) return text;
    size_t end = text.find('\n', at);
    return text.replace(at, end - at, to);
}

// A parameter's line (or a group's section) as the file would hold it.
inline std::string lineOf(Param& param) {
    std::ostringstream out;
    param.save(out, 0);
    return out.str();
}

// Loads the body of a group's section (what follows its opening line).
inline bool loadSection(ParamGroup& group, const std::string& body, LoadLog& log) {
    ScopedLoadLog active(&log);
    std::istringstream in("\n" + body);
    return group.load(in);
}

inline ParamGroup& groupNamed(const std::string& name) {
    return *static_cast<ParamGroup*>(LPARAMS::server.getParam(name));
}

// A case that may change the tree and make files under the product root's
// var and etc directories: it starts without those directories and puts the
// tree and the directories back as it found them.
class StoreCase : public ::testing::Test {
protected:
    void SetUp() override { removeProductFiles(); }
    void TearDown() override {
        tree_.restore();
        removeProductFiles();
    }
    static void removeProductFiles() { kt::shell("rm -rf '" + kt::testRoot() + "/var' '" + kt::testRoot() + "/etc'"); }

private:
    settings_test::SettingsTreeGuard tree_;
};

}  // namespace store_test
