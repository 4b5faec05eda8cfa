// Helpers of the widget library's tests: one offscreen application per process,
// answering modal boxes from the event loop, and the probe program for cases that
// need a process of their own.
#pragma once

#include <QMessageBox>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QApplication;

namespace wkt {

// The process's application on the offscreen platform, made on first use.
QApplication& app();

// Calls act with the next modal widget of type T that becomes the active modal widget,
// from the event loop it runs; one that never comes fails the test after the deadline.
void onModalWidget(const QMetaObject& type, std::function<void(QWidget*)> act);
template <class T>
void onModal(std::function<void(T*)> act) {
    onModalWidget(T::staticMetaObject, [act](QWidget* widget) { act(static_cast<T*>(widget)); });
}
void onMessageBox(std::function<void(QMessageBox*)> act);
// The text of the next message box (set once it came), which is answered with OK.
std::shared_ptr<QString> captureMessage();
// Answers the next message boxes in turn with the buttons given; their texts are kept in
// the order they came.
std::shared_ptr<std::vector<QString>> answerInTurn(std::vector<QMessageBox::StandardButton> buttons);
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

// For its life, files this process writes cannot grow beyond bytes (writes past it fail
// with EFBIG instead of raising SIGXFSZ): a disk that fills up part-way through a write.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    unsigned long saved_;
    void (*savedHandler_)(int);
};

// The text in the code page Qt knows by that name.
QByteArray encoded(const char* codec, const QString& text);

// Names in a directory, sorted.
std::vector<std::string> directoryNames(const std::string& dir);

// The build tree's etc directory (dictionaries, help pages, resource file).
std::string buildEtcDir();

// The first child of type T whose text, without the padding the library's buttons get,
// is text; null when none is.
template <class T>
T* childWithText(const QObject* parent, const QString& text) {
    for (T* child : parent->findChildren<T*>())
        if (child->text().trimmed() == text) return child;
    return nullptr;
}

// Where a case runs: in the test process, or again in a child process of this test
// binary with a fresh HOME of its own (the library's settings file is per user, and the
// cases of one binary run side by side under ctest), optionally on a 1920x1080 X server
// of its own (xvfb-run) with the xcb platform.
enum class Child { OwnHome, Xvfb };
// True in the child, where the case body runs. In the parent it runs the child, reports
// its result as this case's and returns false; skip then holds the child's reason when
// it skipped (or why the child cannot run).
bool runInChild(Child kind, std::string& skip);
// True inside such a child.
bool inChild();
// The environment changes of a program run under xvfb-run: the xcb platform, the X server
// xvfb-run gives, no session bus, no GL.
const std::vector<std::string>& xcbEnvironment();

}  // namespace wkt

// The rest of the case runs in a child process with its own HOME (or also its own X
// server); the parent only reports the child's result.
#define WKT_RUN_IN_CHILD(kind)                                 \
    do {                                                       \
        std::string wkt_skip_;                                 \
        if (!::wkt::runInChild(kind, wkt_skip_)) {             \
            if (!wkt_skip_.empty()) GTEST_SKIP() << wkt_skip_; \
            return;                                            \
        }                                                      \
    } while (0)
#define WKT_IN_OWN_HOME() WKT_RUN_IN_CHILD(::wkt::Child::OwnHome)
#define WKT_UNDER_XVFB() WKT_RUN_IN_CHILD(::wkt::Child::Xvfb)
