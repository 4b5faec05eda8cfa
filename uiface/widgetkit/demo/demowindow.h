// The demo's main window: a button per message box, a menu bar with a submenu, a
// pop-up menu, the simple input widgets and F1 help. Later parts of the library add
// their pages to the central tab widget.
#pragma once

#include <QMainWindow>

class QLabel;
class QTabWidget;
class EDateTimeBox;
class EPopupMenu;

class DemoWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit DemoWindow(QWidget* parent = nullptr);

    QTabWidget* pages() const { return pages_; }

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

private:
    QWidget* makeMessageBoxes();
    QWidget* makeInputs();
    void makeMenus();
    void showAnswer(const QString& answer);

    QTabWidget* pages_ = nullptr;
    QLabel* answer_ = nullptr;
    QLabel* userChanges_ = nullptr;
    EDateTimeBox* dateTime_ = nullptr;
    EPopupMenu* menu_ = nullptr;
    EPopupMenu* popup_ = nullptr;
    int userChangeCount_ = 0;
};
