// Helpers of the widget library's tests: one offscreen application per process,
// answering modal boxes from the event loop, and the probe program for cases that
// need a process of their own.
#pragma once

#include <QMessageBox>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QApplication;

namespace wkt {

// The process's application on the offscreen platform, made on first use.
QApplication& app();

// Calls act with the next message box that becomes the active modal widget, from the
// event loop that box runs; a box that never comes fails the test after the deadline.
void onMessageBox(std::function<void(QMessageBox*)> act);
// Presses the box's standard button, or Escape when button is NoButton.
void answerMessageBox(QMessageBox::StandardButton button);

// The probe program's key=value lines, all values of each key in order.
struct ProbeResult {
    int status = -1;
    std::map<std::string, std::vector<std::string>> values;
    std::string output;
    // The first value of key, or "" when there is none.
    std::string operator[](const std::string& key) const;
};
// Runs a program with the given environment changes ("NAME=value" sets, "-NAME"
// unsets) and parses its key=value output.
ProbeResult runWithEnv(const std::vector<std::string>& env, const std::vector<std::string>& argv);
// The probe of the build tree (or a copy of it elsewhere).
ProbeResult runProbe(const std::vector<std::string>& env, const std::vector<std::string>& args,
                     const std::string& probe = WIDGETKIT_PROBE);

// A copy of the probe in <dir>/bin/, so that its etc directory is <dir>/etc/.
std::string copyProbeInto(const std::string& dir);

// A directory for LOCPATH holding the Russian locale made by localedef as "ru_RU.UTF-8"
// and as "ru", or "" (with the reason in why) when it cannot be made.
std::string russianLocaleDir(std::string& why);

// The build tree's etc directory (dictionaries, help pages, resource file).
std::string buildEtcDir();

}  // namespace wkt
