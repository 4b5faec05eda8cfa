// The demo's main window.
#include "demowindow.h"

#include <QDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QVBoxLayout>
#include <widgetkit/ebrowser.h>
#include <widgetkit/echeckbox.h>
#include <widgetkit/edatetimebox.h>
#include <widgetkit/edirs.h>
#include <widgetkit/eeditbox.h>
#include <widgetkit/emenu.h>
#include <widgetkit/emessage.h>
#include <widgetkit/guitexts.h>
#include <widgetkit/esystemtrayicon.h>
#include <widgetkit/etoolbar.h>
#include <widgetkit/resource.h>

#include "demotexts.h"
#include "listspage.h"
#include "tablespage.h"

namespace {

// Menu entry ids.
enum : int {
    ID_OPEN = 1,
    ID_FIND = 11,
    ID_GO_TO_LINE = 12,
    ID_ENGLISH = 21,
    ID_RUSSIAN = 22,
    ID_CLOSE = 99,
    ID_HELP = 100,
};

// Standard images used here (Resource indexes).
enum : int { IMAGE_HELP = 4, IMAGE_FIND = 8, IMAGE_OPEN = 13, IMAGE_AGENT = 23, IMAGE_AGENT_16 = 25 };

// Tool bar entries.
enum : int { TOOL_OPEN = 1, TOOL_FIND = 2, TOOL_HELP = 3 };
const QKeySequence kFindKey(Qt::CTRL + Qt::Key_F);
const EToolBarItemData kToolBar[] = {
    {TOOL_OPEN, IMAGE_OPEN, &LCQT__Open, SLOT(openFile()), &LCQT__Open_file, nullptr},
    {TOOL_FIND, IMAGE_FIND, &LCQT__Find, SLOT(find()), nullptr, &kFindKey},
    {-1, -1, nullptr, nullptr, nullptr, nullptr},
    {TOOL_HELP, IMAGE_HELP, &LCQT__Help, SLOT(help()), nullptr, nullptr},
};

QString buttonName(QMessageBox::StandardButton button) {
    static const struct {
        QMessageBox::StandardButton button;
        const char* name;
    } names[] = {{QMessageBox::Yes, "Yes"},
                 {QMessageBox::No, "No"},
                 {QMessageBox::Cancel, "Cancel"},
                 {QMessageBox::YesToAll, "YesToAll"},
                 {QMessageBox::NoToAll, "NoToAll"}};
    for (const auto& entry : names)
        if (entry.button == button) return QString::fromLatin1(entry.name);
    return QString::number(button);
}

}  // namespace

DemoWindow::DemoWindow(QWidget* parent) : EStateWindow(parent, "DemoWindow", DEMO__Title, IMAGE_AGENT, IMAGE_AGENT_16) {
    pages_ = new QTabWidget(this);
    auto* basics = new QWidget;
    auto* columns = new QHBoxLayout(basics);
    columns->addWidget(makeMessageBoxes());
    columns->addWidget(makeInputs());
    pages_->addTab(basics, DEMO__Basics);
    lists_ = new ListsPage(nullptr);
    pages_->addTab(lists_, DEMO__Lists_and_dialogs);
    tables_ = new TablesPage(nullptr);
    pages_->addTab(tables_, DEMO__Tables_and_editors);
    setCentralWidget(pages_);
    makeMenus();
    makeToolBar();
    makeTrayIcon();
    statusBar()->showMessage(DEMO__Help_hint);
    EBrowser::setHelp(this, nullptr);
    loadState();
}

DemoWindow::~DemoWindow() { delete tray_; }

void DemoWindow::makeToolBar() {
    toolBar_ = new EToolBar(this, EToolBar::Main);
    toolBar_->fill(this, kToolBar, static_cast<int>(sizeof kToolBar / sizeof kToolBar[0]));
    addToolBar(toolBar_);
}

void DemoWindow::makeTrayIcon() {
    tray_ = new ESystemTrayIcon(this);
    const QPixmap* picture = Resource::getPixmap(IMAGE_AGENT_16);
    if (picture != nullptr && !picture->isNull()) tray_->setIcon(QIcon(*picture));
    tray_->trayIcon()->setToolTip(DEMO__Title);
    if (!tray_->trayIcon()->icon().isNull()) tray_->show();
}

QStringList DemoWindow::dialogNames() { return ListsPage::dialogNames() + TablesPage::dialogNames(); }

QDialog* DemoWindow::makeDialog(const QString& name) {
    if (ListsPage::dialogNames().contains(name)) return lists_->makeDialog(name);
    return tables_->makeDialog(name);
}

void DemoWindow::saveState(QSettings& settings) {
    saveLayout(settings);
    lists_->saveState(settings);
}

void DemoWindow::loadState(QSettings& settings) {
    loadLayout(settings);
    lists_->loadState(settings);
}

void DemoWindow::openFile() { statusBar()->showMessage(DEMO__Chosen_entry.arg(LCQT__Open_file)); }

void DemoWindow::find() {
    pages_->setCurrentWidget(lists_);
    lists_->findInList();
}

void DemoWindow::help() { EBrowser::help(QString::fromLatin1(EBrowser::NAME_HOME)); }

QWidget* DemoWindow::makeMessageBoxes() {
    struct Entry {
        const QString* caption;
        const char* slot;
    };
    const Entry entries[] = {
        {&DEMO__Show_info, SLOT(showInfo())},
        {&DEMO__Show_error, SLOT(showError())},
        {&DEMO__Show_warning, SLOT(showWarning())},
        {&DEMO__Ask_yes_no, SLOT(askYesNo())},
        {&DEMO__Ask_yes_no_cancel, SLOT(askYesNoCancel())},
        {&DEMO__Ask_no_to_all, SLOT(askNoToAll())},
        {&DEMO__Ask_yes_to_all, SLOT(askYesToAll())},
        {&DEMO__Ask_all, SLOT(askAll())},
    };
    auto* box = new QGroupBox(DEMO__Message_boxes);
    auto* layout = new QVBoxLayout(box);
    for (const Entry& entry : entries) {
        auto* button = new QPushButton(*entry.caption, box);
        connect(button, SIGNAL(clicked()), this, entry.slot);
        layout->addWidget(button);
    }
    answer_ = new QLabel(box);
    layout->addWidget(answer_);
    layout->addStretch();
    return box;
}

QWidget* DemoWindow::makeInputs() {
    auto* page = new QGroupBox(DEMO__Inputs);
    auto* form = new QFormLayout(page);
    auto* row = new QHBoxLayout;
    dateTime_ = new EDateTimeBox(page);
    dateTime_->setDisplayFormat(QStringLiteral("dd.MM.yyyy hh:mm:ss"));
    dateTime_->setCurrentDateTime();
    dateTime_->setSlotForUserChangeValue(this, SLOT(userChangedDateTime()));
    auto* now = new QPushButton(DEMO__Now, page);
    connect(now, &QPushButton::clicked, dateTime_, [this] { dateTime_->setCurrentDateTime(); });
    row->addWidget(dateTime_, 1);
    row->addWidget(now);
    form->addRow(DEMO__Date_and_time, row);
    userChanges_ = new QLabel(DEMO__User_changes.arg(0), page);
    form->addRow(QString(), userChanges_);
    form->addRow(DEMO__Comment, new EEditBox(page));
    form->addRow(QString(), new ECheckBox(DEMO__Remember, page));
    auto* popUp = new QPushButton(DEMO__Pop_up_menu, page);
    connect(popUp, SIGNAL(clicked()), this, SLOT(popUpMenu()));
    form->addRow(QString(), popUp);
    return page;
}

void DemoWindow::makeMenus() {
    auto* menu = menu_ = new EPopupMenu(nullptr, DEMO__Menu, QString());
    menu->setParent(this, menu->windowFlags());
    menu->insertItem(new EMenuItem(menu, ID_OPEN, Resource::getPixmap(IMAGE_OPEN), LCQT__Open_file, QString()));
    auto* view = new EPopupMenu(nullptr, LCQT__View, QString());
    view->insertItem(new EMenuItem(view, ID_FIND, Resource::getPixmap(IMAGE_FIND), LCQT__Find, QString()));
    view->insertItem(new EMenuItem(view, ID_GO_TO_LINE, nullptr, LCQT__Go_to_Line, QString()));
    menu->insertItem(view);
    auto* language = new EPopupMenu(nullptr, DEMO__Language, QString());
    for (auto [id, text] : {std::make_pair(ID_ENGLISH, &DEMO__English), std::make_pair(ID_RUSSIAN, &DEMO__Russian)}) {
        auto* item = new EMenuItem(language, id, nullptr, *text, QString());
        item->setCheckable(true);
        language->insertItem(item);
    }
    const bool russian = qstrcmp(EDirs::getLanguage(), "rus") == 0;
    language->setItemChecked(russian ? ID_RUSSIAN : ID_ENGLISH, true);
    menu->insertItem(language);
    menu->addSeparator();
    menu->insertItem(new EMenuItem(menu, ID_CLOSE, nullptr, LCQT__Close, QString()));
    menuBar()->addMenu(menu);

    auto* help = new EPopupMenu(nullptr, LCQT__Help, QString());
    help->setParent(this, help->windowFlags());
    auto* helpItem = new EMenuItem(help, ID_HELP, Resource::getPixmap(IMAGE_HELP), LCQT__Help, QString());
    helpItem->setShortcut(QKeySequence(Qt::Key_F1));
    helpItem->setShortcutContext(Qt::WidgetShortcut);  // F1 itself is bound by EBrowser::setHelp
    help->insertItem(helpItem);
    menuBar()->addMenu(help);

    connect(menuBar(), SIGNAL(triggered(QAction*)), this, SLOT(menuChosen(QAction*)));

    popup_ = new EPopupMenu(nullptr, QString(), QString());
    popup_->setParent(this, popup_->windowFlags());
    popup_->insertItem(new EMenuItem(popup_, ID_FIND, nullptr, LCQT__Find_Next, QString()));
    popup_->insertItem(new EMenuItem(popup_, ID_GO_TO_LINE, nullptr, LCQT__Go_to_Line, QString()));
}

void DemoWindow::showAnswer(const QString& answer) { answer_->setText(DEMO__Answer.arg(answer)); }

void DemoWindow::showInfo() { EMessage::info(this, DEMO__Sample_info); }

void DemoWindow::showError() { EMessage::erro(this, DEMO__Sample_error); }

void DemoWindow::showWarning() { showAnswer(EMessage::warn(this, DEMO__Sample_warning) ? "true" : "false"); }

void DemoWindow::askYesNo() { showAnswer(EMessage::ask(this, DEMO__Sample_question) ? "true" : "false"); }

void DemoWindow::askYesNoCancel() { showAnswer(buttonName(EMessage::ync(this, DEMO__Sample_question))); }

void DemoWindow::askNoToAll() { showAnswer(buttonName(EMessage::asknoall(this, DEMO__Sample_many))); }

void DemoWindow::askYesToAll() { showAnswer(buttonName(EMessage::askyesall(this, DEMO__Sample_many))); }

void DemoWindow::askAll() { showAnswer(buttonName(EMessage::askall(this, DEMO__Sample_many))); }

void DemoWindow::userChangedDateTime() { userChanges_->setText(DEMO__User_changes.arg(++userChangeCount_)); }

void DemoWindow::menuChosen(QAction* action) {
    const int id = EMenuItem::idOf(action);
    switch (id) {
        case ID_CLOSE: close(); return;
        case ID_HELP: EBrowser::help(QString::fromLatin1(EBrowser::NAME_HOME)); return;
        case ID_ENGLISH:
        case ID_RUSSIAN:
            EDirs::setLanguage(id == ID_ENGLISH ? "eng" : "rus");
            menu_->setItemChecked(ID_ENGLISH, id == ID_ENGLISH);
            menu_->setItemChecked(ID_RUSSIAN, id == ID_RUSSIAN);
            EMessage::info(this, DEMO__Language_after_restart);
            return;
        default: statusBar()->showMessage(DEMO__Chosen_entry.arg(action->text()));
    }
}

void DemoWindow::popUpMenu() {
    auto* button = qobject_cast<QWidget*>(sender());
    const int id = popup_->exec(button != nullptr ? button->mapToGlobal(QPoint(0, button->height())) : QCursor::pos());
    statusBar()->showMessage(DEMO__Chosen_entry.arg(id));
}
