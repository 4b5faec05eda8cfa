// Runs one widget-library operation in a process of its own, for the tests that need
// their own HOME, locale, product tree or signal handlers, and prints what it saw as
// key=value lines (line feeds in values as \n):
//   paths                     the directories EDirs names
//   language                  EDirs::getLanguage()
//   set-language CODE         the language before, then setLanguage(CODE), and after
//   settings GROUP KEY VALUE [FILE]
//                             writes through ESettings(GROUP) or ESettings(FILE, GROUP);
//                             prints the file name
//   help PAGE record|open     EBrowser::help; "record" takes file URLs itself, error
//                             boxes are answered and their text printed
//   qtlib LANGUAGE            Loc::QTLibModule::load and a message box's Cancel caption
//   gui LANGUAGE              the host loader with Loc::GUIModule; LCQT__Cancel after
//   ctrlc before|after        ECtrlC made before (then SIGINT raised before the
//                             application exists) or after the application; SIGTERM
//                             must end exec()
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <widgetkit/ebrowser.h>
#include <widgetkit/ectrlc.h>
#include <widgetkit/edirs.h>
#include <widgetkit/esettings.h>
#include <widgetkit/guitexts.h>
#include <widgetkit/locmodules.h>

#include "probe_recorder.h"

namespace {

// One line per value: line feeds are written as \n and backslashes doubled.
void put(const char* key, const QString& value) {
    QString escaped = value;
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
    printf("%s=%s\n", key, escaped.toUtf8().constData());
}
void put(const char* key, const char* value) { put(key, QString::fromUtf8(value != nullptr ? value : "(null)")); }

int usage() {
    fprintf(stderr, "widgetkit_probe: unknown command\n");
    return 2;
}

// Answers every message box that opens: prints its text and presses its default (or
// escape) button.
void answerBoxes(QObject* owner) {
    auto* poll = new QTimer(owner);
    QObject::connect(poll, &QTimer::timeout, owner, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        put("error", box->text());
        box->done(QMessageBox::Ok);
    });
    poll->start(5);
}

int help(int argc, char** argv) {
    if (argc != 4) return usage();
    QApplication app(argc, argv);
    ProbeRecorder recorder;
    if (strcmp(argv[3], "record") == 0) QDesktopServices::setUrlHandler("file", &recorder, "open");
    answerBoxes(&app);
    EBrowser::help(QString::fromUtf8(argv[2]));
    return 0;
}

int qtlib(int argc, char** argv) {
    if (argc != 3) return usage();
    QApplication app(argc, argv);
    Loc::QTLibModule module;
    ChArr error;
    bool ok = module.load(argv[2], &error);
    put("result", ok ? "1" : "0");
    put("error", error.str());
    put("translators", QString::number(app.findChildren<QTranslator*>().size()));
    QMessageBox box(QMessageBox::Question, QString(), QString(), QMessageBox::Cancel);
    put("cancel", box.button(QMessageBox::Cancel)->text());
    return 0;
}

int gui(int argc, char** argv) {
    if (argc != 3) return usage();
    Loc::Loader loader;
    loader.append(new Loc::GUIModule);
    ChArr error;
    put("result", loader.load(argv[2], &error) ? "1" : "0");
    put("error", error.str());
    put("cancel", LCQT__Cancel);
    return 0;
}

int ctrlc(int argc, char** argv) {
    if (argc != 3) return usage();
    const bool before = strcmp(argv[2], "before") == 0;
    if (before) {
        ECtrlC handler;
        raise(SIGINT);
        put("alive", "1");
    }
    QApplication app(argc, argv);
    if (!before) ECtrlC handler;
    QTimer::singleShot(0, &app, [] {
        put("loop", "1");
        fflush(stdout);
        raise(SIGTERM);
    });
    // Only a handler that failed to end the loop lets this fire.
    QTimer::singleShot(30000, &app, [] {
        put("timeout", "1");
        QCoreApplication::exit(1);
    });
    int rc = app.exec();
    put("exec", QString::number(rc));
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const char* command = argv[1];
    int rc = 0;
    if (strcmp(command, "paths") == 0) {
        put("common", EDirs::getCommonSettingsDir().path());
        put("settings", EDirs::getSettingsDir().path());
        put("etc", EDirs::getResourceDir().path());
    } else if (strcmp(command, "language") == 0) {
        put("language", EDirs::getLanguage());
    } else if (strcmp(command, "set-language") == 0 && argc == 3) {
        put("before", EDirs::getLanguage());
        EDirs::setLanguage(argv[2]);
        put("after", EDirs::getLanguage());
    } else if (strcmp(command, "settings") == 0 && (argc == 5 || argc == 6)) {
        const QString group = QString::fromUtf8(argv[2]);
        std::unique_ptr<ESettings> settings(argc == 6 ? new ESettings(argv[5], group) : new ESettings(group));
        settings->setValue(QString::fromUtf8(argv[3]), QString::fromUtf8(argv[4]));
        put("file", settings->fileName());
    } else if (strcmp(command, "help") == 0) {
        rc = help(argc, argv);
    } else if (strcmp(command, "qtlib") == 0) {
        rc = qtlib(argc, argv);
    } else if (strcmp(command, "gui") == 0) {
        rc = gui(argc, argv);
    } else if (strcmp(command, "ctrlc") == 0) {
        rc = ctrlc(argc, argv);
    } else {
        rc = usage();
    }
    fflush(stdout);
    return rc;
}
