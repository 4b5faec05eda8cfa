// Helpers of the widget library's tests.
#include "wktest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QTest>
#include <QTextCodec>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

#include <filesystem>
#include <sstream>

#include "kt/support.h"

namespace wkt {

namespace {

// The offscreen platform's notes on what it cannot do say nothing about the tests.
QtMessageHandler standardHandler = nullptr;

void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("This plugin does not support"))) return;
    // Qt's tray icon looks for the X11 tray signal on every platform.
    if (message.contains(QLatin1String("systemTrayWindowChanged"))) return;
    standardHandler(type, context, message);
}

// Leaks of platform libraries that no program can free: fontconfig's configuration,
// which Qt never releases, the offscreen plugin's screens, D-Bus's connection data and
// the undefined-behaviour checker's own type cache.
const char kLeakSuppressions[] =
    "leak:libfontconfig.so\n"
    "leak:libqoffscreen.so\n"
    "leak:libdbus-1.so\n"
    "leak:libubsan.so\n";

// The same list for the programs the tests start (sanitizer builds only read it).
const std::string& leakSuppressionFile() {
    static const std::string path = [] {
        std::string file = kt::makeTempDir("lsan") + "/suppressions.txt";
        kt::writeFile(file, kLeakSuppressions);
        return file;
    }();
    return path;
}

// Qt wants a private runtime directory; one under the test root for every process.
const std::string& runtimeDir() {
    static const std::string dir = [] {
        std::string made = kt::makeTempDir("runtime");
        chmod(made.c_str(), 0700);
        return made;
    }();
    return dir;
}

}  // namespace

QApplication& app() {
    static int argc = 1;
    static char name[] = "widgetkit_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        // Headless (a child under Xvfb uses its X server), and a locale that does not
        // choose the language for the tests.
        const char* platform = getenv("WKT_PLATFORM");
        setenv("QT_QPA_PLATFORM", platform != nullptr ? platform : "offscreen", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 0);
        standardHandler = qInstallMessageHandler(quietHandler);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

void onModalWidget(const QMetaObject& type, std::function<void(QWidget*)> act) {
    auto* poll = new QTimer(&app());
    const QDeadlineTimer deadline(30000);
    const QMetaObject* wanted = &type;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act, deadline, wanted] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr && !modal->inherits(wanted->className())) modal = nullptr;
        if (modal == nullptr && !deadline.hasExpired()) return;
        poll->stop();
        poll->deleteLater();
        if (modal == nullptr) {
            ADD_FAILURE() << "no modal " << wanted->className() << " came";
            return;
        }
        act(modal);
    });
    poll->start(5);
}

void onMessageBox(std::function<void(QMessageBox*)> act) { onModal<QMessageBox>(act); }

namespace {

void answerFrom(std::shared_ptr<std::vector<QMessageBox::StandardButton>> buttons, size_t next,
                std::shared_ptr<std::vector<QString>> texts) {
    if (next == buttons->size()) return;
    onMessageBox([buttons, next, texts](QMessageBox* box) {
        texts->push_back(box->text());
        QAbstractButton* pressed = box->button((*buttons)[next]);
        if (pressed == nullptr) {
            ADD_FAILURE() << "the box \"" << box->text().toStdString() << "\" has no button " << (*buttons)[next];
            box->done(QMessageBox::NoButton);
        } else {
            pressed->click();
        }
        answerFrom(buttons, next + 1, texts);
    });
}

}  // namespace

std::shared_ptr<std::vector<QString>> answerInTurn(std::vector<QMessageBox::StandardButton> buttons) {
    auto texts = std::make_shared<std::vector<QString>>();
    answerFrom(std::make_shared<std::vector<QMessageBox::StandardButton>>(std::move(buttons)), 0, texts);
    return texts;
}

std::shared_ptr<QString> captureMessage() {
    auto text = std::make_shared<QString>();
    onMessageBox([text](QMessageBox* box) {
        *text = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    return text;
}

void answerMessageBox(QMessageBox::StandardButton button) {
    onMessageBox([button](QMessageBox* box) {
        if (button == QMessageBox::NoButton) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        QAbstractButton* pressed = box->button(button);
        if (pressed == nullptr) {
            ADD_FAILURE() << "the box has no button " << button;
            box->done(QMessageBox::NoButton);
            return;
        }
        pressed->click();
    });
}

std::string ProbeResult::operator[](const std::string& key) const {
    auto found = values.find(key);
    return found == values.end() || found->second.empty() ? std::string() : found->second.front();
}

namespace {

// The probe writes line feeds as \n and doubles backslashes.
std::string unescape(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
            out += value[i] == 'n' ? '\n' : value[i];
        } else {
            out += value[i];
        }
    }
    return out;
}

}  // namespace

ProbeResult runWithEnv(const std::vector<std::string>& env, const std::vector<std::string>& argv) {
    std::string lsan = "LSAN_OPTIONS=suppressions=" + leakSuppressionFile();
    if (const char* more = getenv("LSAN_OPTIONS")) lsan += std::string(":") + more;
    std::vector<std::string> changes = {"XDG_RUNTIME_DIR=" + runtimeDir(), lsan};
    changes.insert(changes.end(), env.begin(), env.end());
    kt::CommandResult run = kt::runWithEnv(changes, argv);
    ProbeResult result;
    result.status = run.status;
    result.output = run.output;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) result.values[line.substr(0, eq)].push_back(unescape(line.substr(eq + 1)));
    }
    return result;
}

ProbeResult runProbe(const std::vector<std::string>& env, const std::vector<std::string>& args,
                     const std::string& probe) {
    std::vector<std::string> argv = {probe};
    argv.insert(argv.end(), args.begin(), args.end());
    return runWithEnv(env, argv);
}

std::string copyProbeInto(const std::string& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir + "/bin");
    fs::create_directories(dir + "/etc");
    const std::string copy = dir + "/bin/widgetkit_probe";
    fs::copy_file(WIDGETKIT_PROBE, copy, fs::copy_options::overwrite_existing);
    return copy;
}

std::string russianLocaleDir(std::string& why) {
    static std::string dir, reason;
    static bool tried = false;
    if (!tried) {
        tried = true;
        if (!kt::haveProgram("localedef")) {
            reason = "needs localedef (package locales)";
        } else {
            const std::string made = kt::makeTempDir("locales");
            bool ok = true;
            // The same locale under its full name and under a two-letter one.
            for (const char* name : {"ru_RU.UTF-8", "ru"}) {
                kt::CommandResult r = kt::run({"localedef", "-i", "ru_RU", "-f", "UTF-8", made + "/" + name});
                struct stat info;
                ok = ok && r.status == 0 && stat((made + "/" + name).c_str(), &info) == 0;
            }
            if (ok)
                dir = made;
            else
                reason = "localedef could not make ru_RU.UTF-8 from /usr/share/i18n (package locales)";
        }
    }
    why = reason;
    return dir;
}

std::string buildEtcDir() { return WIDGETKIT_BUILD_ETC; }

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    saved_ = limit.rlim_cur;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    savedHandler_ = signal(SIGXFSZ, SIG_IGN);
}

FileSizeLimit::~FileSizeLimit() {
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = saved_;
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, savedHandler_);
}

QByteArray encoded(const char* codec, const QString& text) {
    return QTextCodec::codecForName(codec)->fromUnicode(text);
}

std::vector<std::string> directoryNames(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool inChild() { return getenv("WKT_CHILD") != nullptr; }

const std::vector<std::string>& xcbEnvironment() {
    // No session bus: Qt then uses the X11 tray protocol and starts no D-Bus service. No
    // GL: widgets need none, and the GL driver leaks what it allocates when loaded.
    static const std::vector<std::string> env = {"-DISPLAY", "-WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb",
                                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                                 "QT_XCB_GL_INTEGRATION=none"};
    return env;
}

bool runInChild(Child kind, std::string& skip) {
    skip.clear();
    if (inChild()) return true;
    if (kind == Child::Xvfb && !kt::haveProgram("xvfb-run")) {
        skip = "needs xvfb-run (package xvfb)";
        return false;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env = {"WKT_CHILD=1", "HOME=" + kt::makeTempDir("home")};
    std::vector<std::string> argv;
    if (kind == Child::Xvfb) {
        env.insert(env.end(), xcbEnvironment().begin(), xcbEnvironment().end());
        env.push_back("WKT_PLATFORM=xcb");
        argv = {"xvfb-run", "-a", "-s", "-screen 0 1920x1080x24"};
    }
    argv.insert(argv.end(), {self, std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
    ProbeResult child = runWithEnv(env, argv);
    if (child.output.find("[  SKIPPED ]") != std::string::npos) {
        // gtest prints "<file>:<line>: Skipped", the reason, then a blank line.
        const std::string mark = ": Skipped\n";
        const size_t at = child.output.find(mark);
        if (at != std::string::npos) {
            const size_t from = at + mark.size();
            skip = child.output.substr(from, child.output.find("\n\n", from) - from);
        }
        if (skip.empty()) skip = "skipped in the child process";
        return false;
    }
    EXPECT_EQ(child.status, 0) << "the child process failed:\n" << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
    return false;
}

}  // namespace wkt

// LeakSanitizer asks the program for its suppressions (sanitizer builds only).
extern "C" const char* __lsan_default_suppressions() { return wkt::kLeakSuppressions; }
