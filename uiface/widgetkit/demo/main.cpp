// widgetkit-demo: the widget library as a desktop program uses it. Loads the library's
// and its own texts and Qt's in the shared language, registers its resource file,
// lets Ctrl+C and SIGTERM end it, and shows DemoWindow, which reopens where it was left.
//   widgetkit-demo [--snapshot <directory>]
// With --snapshot it grabs the window once it is on screen, then each of its dialogs,
// saves the pictures there (window.png, <dialog>.png), prints what they show (titles,
// sizes, captions, menus), closes the window (which saves its state) and exits.
#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QDialog>
#include <QDir>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QWindow>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <widgetkit/ectrlc.h>
#include <widgetkit/edatetimebox.h>
#include <widgetkit/edirs.h>
#include <widgetkit/emessage.h>
#include <widgetkit/etoolbar.h>
#include <widgetkit/locmodules.h>
#include <widgetkit/resource.h>

#include "demotexts.h"
#include "demowindow.h"

namespace {

const char kResourceFile[] = "widgetkit-demo.rcc";

void printLine(const char* key, const QString& value) { printf("%s=%s\n", key, value.toUtf8().constData()); }

// Menus as "menu" and "item" lines (after prefix, for a dialog's).
void printMenu(const QMenu* menu, const QString& path, const QString& prefix = QString()) {
    const QString here = path.isEmpty() ? menu->title() : path + QStringLiteral(" > ") + menu->title();
    printLine((prefix + QStringLiteral("menu")).toUtf8().constData(), here);
    for (QAction* action : menu->actions()) {
        if (action->menu() != nullptr)
            printMenu(action->menu(), here, prefix);
        else if (!action->isSeparator())
            printLine((prefix + QStringLiteral("item")).toUtf8().constData(),
                      here + QStringLiteral(" > ") + action->text());
    }
}

// Widgets of the window itself, not of its dialogs.
template <class T>
QList<T*> own(QWidget& window) {
    QList<T*> found;
    for (T* widget : window.findChildren<T*>())
        if (widget->window() == &window) found << widget;
    return found;
}

// Prints what the window shows, for a test to compare.
void describe(DemoWindow& window, const QPixmap& grab) {
    printLine("title", window.windowTitle());
    printLine("size", QStringLiteral("%1x%2").arg(window.width()).arg(window.height()));
    printLine("pos", QStringLiteral("%1,%2").arg(window.x()).arg(window.y()));
    printLine("grab", QStringLiteral("%1x%2").arg(grab.width()).arg(grab.height()));
    for (int i = 0; i < window.pages()->count(); ++i) printLine("page", window.pages()->tabText(i));
    for (const QGroupBox* box : own<QGroupBox>(window)) printLine("group", box->title());
    for (const EDateTimeBox* box : own<EDateTimeBox>(window)) printLine("datetime", box->text());
    for (const QAbstractButton* button : own<QAbstractButton>(window))
        if (!button->text().isEmpty()) printLine("button", button->text());
    for (const QLabel* label : own<QLabel>(window))
        if (!label->text().isEmpty()) printLine("label", label->text());
    for (QAction* action : window.menuBar()->actions())
        if (action->menu() != nullptr) printMenu(action->menu(), QString());
    for (QAction* action : window.toolBar()->actions())
        printLine("toolbar", action->isSeparator() ? QStringLiteral("|") : action->text());
    fflush(stdout);
}

// The same for a dialog, each key after the dialog's name.
void describeDialog(const QString& name, QDialog& dialog, const QPixmap& grab) {
    const auto line = [&name](const char* key, const QString& value) {
        printLine((name + QLatin1Char('.') + QLatin1String(key)).toUtf8().constData(), value);
    };
    line("title", dialog.windowTitle());
    line("size", QStringLiteral("%1x%2").arg(dialog.width()).arg(dialog.height()));
    line("grab", QStringLiteral("%1x%2").arg(grab.width()).arg(grab.height()));
    for (const QAbstractButton* button : own<QAbstractButton>(dialog))
        if (!button->text().isEmpty()) line("caption", button->text().trimmed());
    for (const QLabel* label : own<QLabel>(dialog))
        if (!label->text().isEmpty()) line("caption", label->text());
    for (const QGroupBox* box : own<QGroupBox>(dialog)) line("caption", box->title());
    // The first lines an editor shows, as decoded.
    for (const QPlainTextEdit* editor : own<QPlainTextEdit>(dialog))
        for (QTextBlock block = editor->document()->firstBlock(); block.isValid() && block.blockNumber() < 2;
             block = block.next())
            line("line", block.text());
    for (const QMenuBar* bar : dialog.findChildren<QMenuBar*>())
        for (QAction* action : bar->actions())
            if (action->menu() != nullptr) printMenu(action->menu(), QString(), name + QLatin1Char('.'));
    fflush(stdout);
}

bool exposed(QWidget* widget) { return widget->windowHandle() != nullptr && widget->windowHandle()->isExposed(); }

// Grabs the window, then each dialog in turn, as each is on screen; gives up after 30 s
// for any one of them. Closes the window at the end.
class Snapshot : public QObject {
public:
    Snapshot(DemoWindow* window, const QString& directory, int& status)
        : window_(window), dir_(directory), status_(status), names_(DemoWindow::dialogNames()) {
        QDir().mkpath(dir_);
        connect(&poll_, &QTimer::timeout, this, &Snapshot::step);
        poll_.start(20);
        deadline_ = QDeadlineTimer(30000);
    }

private:
    void step() {
        QWidget* shown = dialog_ != nullptr ? static_cast<QWidget*>(dialog_) : window_;
        if (dialog_ == nullptr && page_ > 0) {
            // The further pages of the window, one picture each.
            QTabWidget* pages = window_->pages();
            const QPixmap grab = window_->grab();
            if (!grab.save(QDir(dir_).filePath(QStringLiteral("page%1.png").arg(page_)), "PNG")) status_ = 1;
            printLine("pagegrab", QStringLiteral("%1x%2").arg(grab.width()).arg(grab.height()));
            if (++page_ < pages->count()) {
                pages->setCurrentIndex(page_);
                return;
            }
            pages->setCurrentIndex(0);
            page_ = -1;
            openNextDialog();
            return;
        }
        if (!exposed(shown)) {
            if (!deadline_.hasExpired()) return;
            fprintf(stderr, "widgetkit-demo: %s was never shown\n", dialog_ != nullptr ? "a dialog" : "the window");
            status_ = 1;
            finish();
            return;
        }
        const QPixmap grab = shown->grab();
        const QString name = dialog_ != nullptr ? names_[next_ - 1] : QStringLiteral("window");
        if (!grab.save(QDir(dir_).filePath(name + QStringLiteral(".png")), "PNG")) {
            fprintf(stderr, "widgetkit-demo: cannot save %s.png\n", qPrintable(name));
            status_ = 1;
        }
        if (dialog_ != nullptr) {
            describeDialog(name, *dialog_, grab);
            dialog_->hide();
            if (dialog_->parent() != nullptr && name != QLatin1String("find")) delete dialog_;
            dialog_ = nullptr;
        } else {
            describe(*window_, grab);
            if (window_->pages()->count() > 1) {
                page_ = 1;
                window_->pages()->setCurrentIndex(page_);
                return;
            }
        }
        openNextDialog();
    }

    void openNextDialog() {
        if (next_ == names_.size()) {
            finish();
            return;
        }
        dialog_ = window_->makeDialog(names_[next_++]);
        dialog_->show();
        deadline_ = QDeadlineTimer(30000);
    }

    void finish() {
        poll_.stop();
        window_->close();  // saves the state; the last window closing ends the program
    }

    DemoWindow* window_;
    QString dir_;
    int& status_;
    QStringList names_;
    int next_ = 0;
    int page_ = 0;  // the page being grabbed after the first, -1 once all are
    QDialog* dialog_ = nullptr;
    QTimer poll_;
    QDeadlineTimer deadline_;
};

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

    const bool snapshot = argc == 3 && strcmp(argv[1], "--snapshot") == 0;
    if (argc != 1 && !snapshot) {
        fprintf(stderr, "usage: widgetkit-demo [--snapshot <directory>]\n");
        return 2;
    }
    auto* window = new DemoWindow;  // deletes itself when closed
    window->show();
    int status = 0;
    std::unique_ptr<Snapshot> grabber;
    if (snapshot) grabber = std::make_unique<Snapshot>(window, QString::fromLocal8Bit(argv[2]), status);
    int rc = app.exec();
    return status != 0 ? status : rc;
}
