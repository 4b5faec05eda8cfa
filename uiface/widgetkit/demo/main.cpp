// widgetkit-demo: the widget library as a desktop program uses it. Loads the library's
// and its own texts and Qt's in the shared language, registers its resource file,
// lets Ctrl+C and SIGTERM end it, and shows DemoWindow.
//   widgetkit-demo [--snapshot <file.png>]
// With --snapshot it grabs the window once it is on screen, saves the picture, prints
// what it shows (title, size, captions, menus) and exits.
#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPixmap>
#include <QTabWidget>
#include <QTimer>
#include <QWindow>
#include <stdio.h>
#include <string.h>
#include <widgetkit/ectrlc.h>
#include <widgetkit/edatetimebox.h>
#include <widgetkit/edirs.h>
#include <widgetkit/emessage.h>
#include <widgetkit/locmodules.h>
#include <widgetkit/resource.h>

#include "demotexts.h"
#include "demowindow.h"

namespace {

const char kResourceFile[] = "widgetkit-demo.rcc";

void printLine(const char* key, const QString& value) { printf("%s=%s\n", key, value.toUtf8().constData()); }

void printMenu(const QMenu* menu, const QString& path) {
    const QString here = path.isEmpty() ? menu->title() : path + QStringLiteral(" > ") + menu->title();
    printLine("menu", here);
    for (QAction* action : menu->actions()) {
        if (action->menu() != nullptr)
            printMenu(action->menu(), here);
        else if (!action->isSeparator())
            printLine("item", here + QStringLiteral(" > ") + action->text());
    }
}

// Prints what the window shows, for a test to compare.
void describe(DemoWindow& window, const QPixmap& grab) {
    printLine("title", window.windowTitle());
    printLine("size", QStringLiteral("%1x%2").arg(window.width()).arg(window.height()));
    printLine("grab", QStringLiteral("%1x%2").arg(grab.width()).arg(grab.height()));
    for (int i = 0; i < window.pages()->count(); ++i) printLine("page", window.pages()->tabText(i));
    for (const QGroupBox* box : window.findChildren<QGroupBox*>()) printLine("group", box->title());
    for (const EDateTimeBox* box : window.findChildren<EDateTimeBox*>()) printLine("datetime", box->text());
    for (const QAbstractButton* button : window.findChildren<QAbstractButton*>())
        if (!button->text().isEmpty()) printLine("button", button->text());
    for (QAction* action : window.menuBar()->actions())
        if (action->menu() != nullptr) printMenu(action->menu(), QString());
    fflush(stdout);
}

// Grabs the window once the window system shows it; gives up after 30 s.
void snapshotWhenExposed(DemoWindow& window, const QString& file, int& status) {
    auto* poll = new QTimer(&window);
    const QDeadlineTimer deadline(30000);
    QObject::connect(poll, &QTimer::timeout, &window, [&window, file, poll, deadline, &status] {
        QWindow* handle = window.windowHandle();
        if (handle == nullptr || !handle->isExposed()) {
            if (!deadline.hasExpired()) return;
            fprintf(stderr, "widgetkit-demo: the window was never shown\n");
            status = 1;
        } else {
            QPixmap grab = window.grab();
            status = grab.save(file, "PNG") ? 0 : 1;
            if (status != 0) fprintf(stderr, "widgetkit-demo: cannot save %s\n", qPrintable(file));
            describe(window, grab);
        }
        poll->stop();
        QCoreApplication::quit();
    });
    poll->start(20);
}

}  // namespace

int main(int argc, char** argv) {
    ECtrlC interrupt;
    QApplication app(argc, argv);

    const char* language = EDirs::getLanguage();
    Loc::Loader loader;
    loader.append(new Loc::GUIModule);
    loader.append(new Loc::QTLibModule);
    loader.append(makeDemoModule());
    ChArr error;
    if (!loader.load(language, &error)) EMessage::erro(nullptr, QString::fromUtf8(error.str()));

    const QString resources = EDirs::getResourceDir().filePath(QString::fromLatin1(kResourceFile));
    if (!Resource::load(resources)) fprintf(stderr, "widgetkit-demo: cannot register %s\n", qPrintable(resources));

    DemoWindow window;
    window.show();

    int status = 0;
    if (argc == 3 && strcmp(argv[1], "--snapshot") == 0)
        snapshotWhenExposed(window, QString::fromLocal8Bit(argv[2]), status);
    else if (argc != 1) {
        fprintf(stderr, "usage: widgetkit-demo [--snapshot <file.png>]\n");
        return 2;
    }
    int rc = app.exec();
    return status != 0 ? status : rc;
}
