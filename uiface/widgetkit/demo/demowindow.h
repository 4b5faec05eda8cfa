// The demo's main window, which reopens where it was left: a tool bar, a button per
// message box, a menu bar with a submenu, a pop-up menu, the simple input widgets, the
// page of lists and dialogs, a tray icon and F1 help. Pages are tabs of the central
// tab widget. It deletes itself when closed.
#pragma once

#include <widgetkit/estatewindow.h>

class QDialog;
class QLabel;
class QTabWidget;
class EDateTimeBox;
class EPopupMenu;
class ESystemTrayIcon;
class EToolBar;
class ListsPage;
class TablesPage;

class DemoWindow : public EStateWindow {
    Q_OBJECT
public:
    explicit DemoWindow(QWidget* parent = nullptr);
    ~DemoWindow() override;

    QTabWidget* pages() const { return pages_; }
    EToolBar* toolBar() const { return toolBar_; }
    ESystemTrayIcon* trayIcon() const { return tray_; }

    // The dialogs the window opens, by name, made and not shown (see ListsPage and
    // TablesPage).
    static QStringList dialogNames();
    QDialog* makeDialog(const QString& name);

    using EStateWindow::loadState;
    using EStateWindow::saveState;
    // The placement and the splitter of the lists page.
    void saveState(QSettings& settings) override;
    void loadState(QSettings& settings) override;

private slots:
    void showInfo();
    void showError();
    void showWarning();
    void askYesNo();
    void askYesNoCancel();
    void askNoToAll();
    void askYesToAll();
    void askAll();
    void userChangedDateTime();
    void menuChosen(QAction* action);
    void popUpMenu();
    void openFile();
    void find();
    void help();

private:
    QWidget* makeMessageBoxes();
    QWidget* makeInputs();
    void makeMenus();
    void makeToolBar();
    void makeTrayIcon();
    void showAnswer(const QString& answer);

    QTabWidget* pages_ = nullptr;
    ListsPage* lists_ = nullptr;
    TablesPage* tables_ = nullptr;
    EToolBar* toolBar_ = nullptr;
    ESystemTrayIcon* tray_ = nullptr;
    QLabel* answer_ = nullptr;
    QLabel* userChanges_ = nullptr;
    EDateTimeBox* dateTime_ = nullptr;
    EPopupMenu* menu_ = nullptr;
    EPopupMenu* popup_ = nullptr;
    int userChangeCount_ = 0;
};
